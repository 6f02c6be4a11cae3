// The one way into an AI chat call from the rest of the program. Each call checks the user's
// consent, picks the key from the provider's pool, sends the request (a `custom` provider
// through its library record), retries once after a transient failure (429 after a pause of
// 800–1199 ms, 500 and network failures at once) and records the call in the library's AI call
// log. call_ai_with_fallback, which the AI commands use, also walks the user's fallback models,
// prices the successful call from the built-in price list and uploads an audit record.
//
//   auto reply = kovrin::app::call_ai_with_fallback(root, request, "explain", {});
//   if (!reply) return std::unexpected(std::move(reply.error()));
//
// Blocking for the whole call, pauses and upload included. No lock of its own. Writing the log
// row or the audit row and the upload never change the result. A provider's error text loses
// the call's key and anything shaped like a secret (secret_scrub.hpp) before it is logged,
// stored, uploaded or returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ai_providers/ai_call.hpp"
#include "app/error/app_error.hpp"
#include "app/ocr/ocr_error.hpp"
#include "base/credential_store.hpp"

namespace kovrin::app {

// 429, 500 and network failures; a time-out is not transient.
bool is_transient_ai_error(const AiError& error) noexcept;

// 800 ms plus (the wall clock's nanoseconds within the second modulo 400) ms.
std::chrono::milliseconds ai_retry_delay();

// The requested model first, then every allowed fallback entry in its stored order as a copy
// of the request with the entry's provider and model: after mi_lm, ollama or lm_studio only
// those three; after `custom` only custom ones and those three; after a cloud provider all.
// Entries are neither de-duplicated nor compared with the request.
std::vector<ChatRequest> build_fallback_chain(const ChatRequest& request,
                                              const std::vector<FallbackModel>& fallback_models);

// The key of one attempt from the pool's answer: a key or none as it is; a read failure is
// none after a warning for ollama and lm_studio (they need no key) and Unknown
// "读 key 失败：<error>" for every other provider.
std::expected<std::optional<std::string>, AiError> resolve_attempt_key(
    const Provider& provider, const std::expected<std::optional<std::string>, std::string>& pool);

// The call-log row of a pipeline call: on success the reply's tokens and cost and whether the
// price list knows the model; on failure `failure_tokens` (or 0) and cost 0, price unknown.
std::expected<void, std::string> append_ai_log_row(
    const std::filesystem::path& library_root, const ChatRequest& request,
    const std::optional<ChatReply>& reply,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> failure_tokens, std::string_view status,
    std::string_view error_code, std::string_view output);

// The call-log row of one attempt of a command call (tokens and cost 0 without a reply); a
// failure is logged as "[ai::commands] 写审计日志失败：…" and otherwise ignored.
void append_ai_audit_row(const std::filesystem::path& library_root, const ChatRequest& request,
                         const std::optional<ChatReply>& reply, std::string_view status,
                         std::string_view error_code, std::string_view output,
                         std::string_view purpose_label,
                         const std::vector<std::string>& candidate_qid_hashes);

// A pipeline call (temperature 0.1). `inline_key`, when given, is used as it is; otherwise the
// next pool key, a pool that cannot be read meaning no key. One log row per call. Fails with
// OcrError AiSplit carrying "读 AI 设置失败：…", "AI 已在设置中关闭" (nothing sent, nothing
// logged) or "AI 调用失败：<message>（<code>）".
std::expected<ChatReply, OcrError> call_ai_with_retry(
    const std::filesystem::path& library_root, std::optional<std::string> system_prompt,
    std::string prompt, Provider provider, std::string model, std::optional<std::string> inline_key,
    std::uint32_t max_tokens, AiPurpose purpose, bool json_mode,
    CredentialStore& store = system_credential_store());

// A command call: the request and its fallback chain, one log row per attempt (a single one
// when consent or the requested provider's key stops the call first), the successful reply
// with its cost in yuan, and one audit upload for a call that reached the chain. A chain that
// fails reports the requested model's error. `purpose_label` is what the log and the upload
// record as the purpose.
std::expected<ChatReply, AppError> call_ai_with_fallback(
    const std::filesystem::path& library_root, const ChatRequest& request,
    std::string_view purpose_label, const std::vector<std::string>& candidate_qid_hashes,
    CredentialStore& store = system_credential_store());

}  // namespace kovrin::app
