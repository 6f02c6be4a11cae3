// The direct AI call of the interface and the question-bank assistant. Both hand their request
// to call_ai_with_fallback (consent, keys, fallback models, retry, call log, price) and reply
// with the model's text, the token usage and the cost of the attempt that answered.
//
//   auto reply = kovrin::app::ai_invoke(root, request);
//   if (!reply) return fail(std::move(reply.error()));     // E-EXT-AI-…, passed through
//
// The assistant first refuses a query with nothing to stand on ("RAG prompt 不能为空",
// "RAG model 不能为空", "RAG 缺少候选题目，拒绝在无依据时生成回答", all E-CMD-IO) before any
// provider is contacted, then judges the answer's "[Q:<id>]" markers against the candidates.
// Blocking for the whole call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/chat_wire.hpp"
#include "app/ai/rag_conversation.hpp"
#include "app/ai_providers/ai_call.hpp"
#include "app/error/app_error.hpp"
#include "base/credential_store.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

struct AiTextReply {
  std::string text{};
  TokenUsage usage{};
  double cost_cny = 0;
};

// "explain" … "tikz": the purpose as the call log and the audit record name it.
std::string_view ai_purpose_text(AiPurpose purpose) noexcept;

// {"text":…,"usage":{"input_tokens":…,"output_tokens":…},"cost_cny":…}.
void serialize_ai_text_reply(json::Writer& w, const AiTextReply& reply);

// The request goes out unchanged; the purpose's name labels the log rows; no candidates.
std::expected<AiTextReply, AppError> ai_invoke(const std::filesystem::path& library_root,
                                               const ChatRequest& request,
                                               CredentialStore& store = system_credential_store());

struct RagQueryRequest {
  Provider provider{};
  std::string model{};
  std::string prompt{};
  std::vector<std::string> candidate_qids{};
  std::vector<std::string> candidate_qid_hashes{};
  bool stats_context = false;
  std::vector<RagConversationMessage> conversation{};
  std::optional<float> temperature{};
  std::optional<std::uint32_t> max_tokens{};
};

struct RagQueryReply {
  std::string text{};
  std::vector<RagCitation> citations{};
  TokenUsage usage{};
  double cost_cny = 0;
};

// The "[Q:<id>]" markers of `text` in order of first appearance, each id (trimmed) once, valid
// when it is one of `candidates`. An id holding a further "[Q:" yields to the inner marker; an
// empty id or a marker never closed yields nothing.
std::vector<RagCitation> scan_rag_citations(std::string_view text,
                                            const std::set<std::string>& candidates);

// {"text":…,"citations":[{"qid":…,"valid":…},…],"usage":{…},"cost_cny":…}.
void serialize_rag_query_reply(json::Writer& w, const RagQueryReply& reply);

// The candidates are the request's ids and every id an earlier turn validated; the hashed ids
// (trimmed, blanks and repeats dropped) go to the call log. The prompt, model and options are
// sent exactly as received, purpose explain, logged as "rag".
std::expected<RagQueryReply, AppError> ai_rag_query(
    const std::filesystem::path& library_root, const RagQueryRequest& request,
    CredentialStore& store = system_credential_store());

}  // namespace kovrin::app
