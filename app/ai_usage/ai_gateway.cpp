/*
 * Sends chat requests to AI providers for two kinds of caller and records what happened in the
 * library's log. Both entry points load the settings, stop without consent, find a key and go
 * through the same attempt step, which scrubs errors and repeats a transient failure once. The
 * pipeline entry makes one attempt and turns a failure into an OCR error. The command entry walks
 * a chain of requests, writes a row for each entry it tries, and uploads a single record of the
 * winner or of the first error. Settings are loaded once per call, so a whole chain runs on the
 * same endpoints.
 */
#include "app/ai_usage/ai_gateway.hpp"

#include <array>
#include <thread>

#include "app/ai/ai_error.hpp"
#include "app/ai_providers/chat_dispatch.hpp"
#include "app/ai_providers/key_pool.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/secret_scrub.hpp"
#include "app/ai_usage/ai_log.hpp"
#include "app/ai_usage/ai_settings_store.hpp"
#include "app/ai_usage/audit_upload.hpp"
#include "app/ai_usage/custom_provider.hpp"
#include "app/ai_usage/pricing.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kRetryTarget = "kovrin_local_lib::ai::retry";
constexpr std::string_view kFallbackTarget = "kovrin_local_lib::ai::fallback";
constexpr std::string_view kCommandsTarget = "kovrin_local_lib::ai::commands";

// Indexed by the numeric value of AiPurpose, so the order here must follow the enum. A new purpose
// needs its name at the matching place, or the lookup in purpose_name reads the wrong entry or
// runs past the end.
constexpr std::array<std::string_view, 8> kPurposeNames = {
    "explain", "variant", "difficulty", "polish", "extract", "classify", "solve", "tikz"};

std::string purpose_name(AiPurpose p) {
  return std::string(kPurposeNames[static_cast<std::size_t>(p)]);
}

// Decides which fallbacks build_fallback_chain lets through. It is not the test for "needs no
// key": resolve_attempt_key forgives an unreadable pool for ollama and lm_studio, but not for
// mi_lm.
bool is_endpoint_provider(ProviderKind k) {
  return k == ProviderKind::mi_lm || k == ProviderKind::ollama || k == ProviderKind::lm_studio;
}

// One attempt: one call, and one more after a transient failure.
std::expected<ChatReply, AiError> attempt(const std::filesystem::path& library_root,
                                          const ChatRequest& request,
                                          const std::optional<std::string>& key,
                                          const AiSettings& settings, CredentialStore& store) {
  // A view into the caller's string, not a copy. It stays valid because both the calls and the
  // scrubbing finish before this function returns.
  std::optional<std::string_view> key_view;
  if (key) key_view = *key;
  std::optional<std::string_view> milm;
  // A blank endpoint is passed on as absent, so the provider code can tell "not configured" from
  // an address.
  if (!is_blank(settings.milm_endpoint)) milm = settings.milm_endpoint;
  auto call = [&]() -> std::expected<ChatReply, AiError> {
    if (request.provider.kind == ProviderKind::custom) {
      return invoke_custom_provider(library_root, request, key_view, store);
    }
    return chat_with_provider(request, key_view, settings.ollama_endpoint, milm,
                              settings.lmstudio_endpoint, store);
  };
  // What a provider echoed back, the key of the call included, never reaches the message,
  // the call log or the audit upload.
  auto scrubbed = [&]() -> std::expected<ChatReply, AiError> {
    // Both the first call and the repeat go through this wrapper, so neither error can leave the
    // function unscrubbed. A successful reply passes unchanged.
    auto r = call();
    if (!r) return std::unexpected(scrub_ai_error(std::move(r.error()), key_view));
    return r;
  };
  auto first = scrubbed();
  // Success and lasting failures leave here. Only a transient error goes on to the second call,
  // whose result is final whatever it is: a 500 followed by a 429 returns the 429 with no further
  // pause.
  if (first || !is_transient_ai_error(first.error())) return first;
  log_warn(kRetryTarget, "[ai::retry] 瞬时 AI 调用失败，将重试一次：" +
                             std::string(ai_error_code(first.error())));
  if (first.error().kind == AiErrorKind::RateLimited) std::this_thread::sleep_for(ai_retry_delay());
  return scrubbed();
}

}  // namespace

// Used for two decisions: whether attempt repeats a call, and whether call_ai_with_fallback moves
// on to the next model. Adding a kind here changes both.
bool is_transient_ai_error(const AiError& e) noexcept {
  return e.kind == AiErrorKind::RateLimited || e.kind == AiErrorKind::ServerError ||
         e.kind == AiErrorKind::Network;
}

std::chrono::milliseconds ai_retry_delay() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t j = 0;
  // For a clock set before the epoch the remainder would be negative and shorten the pause, so the
  // jitter stays 0 and the delay is exactly 800 ms.
  if (since.count() >= 0) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // The remainder by 400 lies between 0 and 399. With the clock 123,456,789 ns into its second,
    // 123,456,789 % 400 = 389, so the pause is 1189 ms.
    j = (ns % 1'000'000'000) % 400;
  }
  return std::chrono::milliseconds(800 + j);
}

std::vector<ChatRequest> build_fallback_chain(const ChatRequest& request,
                                              const std::vector<FallbackModel>& fallback_models) {
  // The request itself is element 0, so the chain is not empty even without fallbacks.
  // call_ai_with_fallback relies on this when it reads chain.front() and when it reuses the first
  // key for index 0.
  std::vector<ChatRequest> chain{request};
  const ProviderKind asked = request.provider.kind;
  for (const FallbackModel& entry : fallback_models) {
    const ProviderKind k = entry.provider.kind;
    // What is allowed depends on the requested provider, not on the previous entry of the chain. A
    // cloud provider matches neither branch below and keeps the default, so every entry passes.
    bool allowed = true;
    if (is_endpoint_provider(asked)) {
      allowed = is_endpoint_provider(k);
    } else if (asked == ProviderKind::custom) {
      allowed = k == ProviderKind::custom || is_endpoint_provider(k);
    }
    if (!allowed) continue;
    // Only provider and model change. The prompt, the system prompt, the limits and the hash are
    // those of the original request.
    ChatRequest copy = request;
    copy.provider = entry.provider;
    copy.model = entry.model;
    chain.push_back(std::move(copy));
  }
  return chain;
}

std::expected<std::optional<std::string>, AiError> resolve_attempt_key(
    const Provider& provider, const std::expected<std::optional<std::string>, std::string>& pool) {
  // A pool that was read but holds no key is a success with an empty optional, so the call goes
  // ahead without a key. Only a failed read reaches the lines below.
  if (pool) return *pool;
  if (provider.kind == ProviderKind::ollama || provider.kind == ProviderKind::lm_studio) {
    log_warn(kCommandsTarget,
             "[ai::commands] 忽略本地 provider key 读失败（无需 key）：" + pool.error());
    return std::optional<std::string>();
  }
  return std::unexpected(
      scrub_ai_error(ai_error(AiErrorKind::Unknown, "读 key 失败：" + pool.error()), std::nullopt));
}

std::expected<void, std::string> append_ai_log_row(
    const std::filesystem::path& library_root, const ChatRequest& request,
    const std::optional<ChatReply>& reply,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> failure_tokens, std::string_view status,
    std::string_view error_code, std::string_view output) {
  auto db = open_ai_log_db(library_root);
  if (!db) return std::unexpected(db.error());
  AiLogRow row{
      .provider = provider_ident(request.provider),
      .model = request.model,
      .purpose = purpose_name(request.purpose),
      .qid_hash = request.qid_hash.value_or(""),
      .input = request.prompt,
      .output = std::string(output),
      .status = std::string(status),
      .error_code = std::string(error_code),
  };
  // A reply takes precedence over failure_tokens. The cost is stored as the reply carries it and
  // is not computed here, so a row can have cost 0 and still be marked as having a known price.
  if (reply) {
    row.input_tokens = reply->input_tokens;
    row.output_tokens = reply->output_tokens;
    row.cost_cny = reply->cost_cny;
    row.pricing_known = lookup_model_pricing(row.provider, row.model) != nullptr;
  } else if (failure_tokens) {
    row.input_tokens = failure_tokens->first;
    row.output_tokens = failure_tokens->second;
  }
  auto inserted = insert_ai_log_row(*db, row);
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

void append_ai_audit_row(const std::filesystem::path& library_root, const ChatRequest& request,
                         const std::optional<ChatReply>& reply, std::string_view status,
                         std::string_view error_code, std::string_view output,
                         std::string_view purpose_label,
                         const std::vector<std::string>& candidate_qid_hashes) {
  // Computed outside the lambda because the warning needs it too, even when the database could not
  // be opened and no row was built.
  const std::string ident = provider_ident(request.provider);
  // The lambda gathers the ways a row can fail, opening and inserting, into one result, so that a
  // single warning covers them and nothing is passed to the caller.
  auto write = [&]() -> std::expected<void, std::string> {
    auto db = open_ai_log_db(library_root);
    if (!db) return std::unexpected(db.error());
    AiLogRow row{
        .provider = ident,
        .model = request.model,
        .purpose = std::string(purpose_label),
        .qid_hash = request.qid_hash.value_or(""),
        .input = request.prompt,
        .output = std::string(output),
        .status = std::string(status),
        .error_code = std::string(error_code),
        .candidate_qid_hashes = candidate_qid_hashes,
    };
    if (reply) {
      row.input_tokens = reply->input_tokens;
      row.output_tokens = reply->output_tokens;
      row.cost_cny = reply->cost_cny;
      row.pricing_known = lookup_model_pricing(ident, request.model) != nullptr;
    }
    auto inserted = insert_ai_log_row(*db, row);
    if (!inserted) return std::unexpected(inserted.error());
    return {};
  };
  if (auto done = write(); !done) {
    log_warn(kCommandsTarget, "[ai::commands] 写审计日志失败：" + done.error(),
             {{"provider", ident},
              {"purpose", std::string(purpose_label)},
              {"status", std::string(status)}});
  }
}

std::expected<ChatReply, OcrError> call_ai_with_retry(
    const std::filesystem::path& library_root, std::optional<std::string> system_prompt,
    std::string prompt, Provider provider, std::string model, std::optional<std::string> inline_key,
    std::uint32_t max_tokens, AiPurpose purpose, bool json_mode, CredentialStore& store) {
  // Every failure of this function leaves as OcrErrorKind::AiSplit. The cause is told apart only
  // by its text.
  auto fail = [](std::string text) {
    return std::unexpected(OcrError{OcrErrorKind::AiSplit, std::move(text)});
  };
  auto settings = load_ai_settings(library_root);
  if (!settings) return fail("读 AI 设置失败：" + settings.error());
  if (!settings->consented) return fail("AI 已在设置中关闭");

  ChatRequest request{
      .model = std::move(model),
      .prompt = std::move(prompt),
      .qid_hash = std::nullopt,
      .system_prompt = std::move(system_prompt),
      .provider = std::move(provider),
      .temperature = 0.1f,
      .max_tokens = max_tokens,
      .json_mode = json_mode,
      .purpose = purpose,
  };
  std::optional<std::string> key = std::move(inline_key);
  // An inline key skips the pool entirely, so the credential store is not read. A failed pool read
  // is dropped without a warning and the call goes out with no key, unlike in resolve_attempt_key.
  if (!key) {
    auto pooled = next_pool_key(request.provider, store);
    if (pooled) key = std::move(*pooled);
  }
  auto reply = attempt(library_root, request, key, *settings, store);
  // The result of writing the row is discarded in both outcomes, so a log that cannot be opened
  // does not turn an answer into an error.
  if (reply) {
    (void)append_ai_log_row(library_root, request, *reply, std::nullopt, "success", "",
                            reply->text);
    return std::move(*reply);
  }
  const AiError& e = reply.error();
  const std::string message = ai_error_message(e);
  (void)append_ai_log_row(library_root, request, std::nullopt,
                          std::pair{e.input_tokens, e.output_tokens}, "error", ai_error_code(e),
                          message);
  return fail("AI 调用失败：" + message + "（" + std::string(ai_error_code(e)) + "）");
}

std::expected<ChatReply, AppError> call_ai_with_fallback(
    const std::filesystem::path& library_root, const ChatRequest& request,
    std::string_view purpose_label, const std::vector<std::string>& candidate_qid_hashes,
    CredentialStore& store) {
  auto settings = load_ai_settings(library_root);
  if (!settings) return std::unexpected(plain_io_error(settings.error()));
  // A refusal still leaves a row in the library's log, but it returns before the upload, so
  // nothing leaves the machine.
  if (!settings->consented) {
    append_ai_audit_row(library_root, request, std::nullopt, "error", "E-EXT-AI-DISABLED",
                        "AI 已在设置中关闭", purpose_label, candidate_qid_hashes);
    return std::unexpected(app_error_from_ai_error(ai_error(AiErrorKind::Disabled)));
  }
  // The requested provider's key is resolved before the chain is built. If its pool cannot be read
  // the call ends here, without trying a fallback or uploading a record.
  auto first_key = resolve_attempt_key(request.provider, next_pool_key(request.provider, store));
  if (!first_key) {
    append_ai_audit_row(library_root, request, std::nullopt, "error",
                        ai_error_code(first_key.error()), ai_error_message(first_key.error()),
                        purpose_label, candidate_qid_hashes);
    return std::unexpected(app_error_from_ai_error(std::move(first_key.error())));
  }

  const std::vector<ChatRequest> chain = build_fallback_chain(request, settings->fallback_models);
  std::vector<AiError> errors;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const ChatRequest& req = chain[i];
    // Starts out as an error because a default-constructed expected would hold a value, that is,
    // an empty reply counted as success.
    std::expected<ChatReply, AiError> outcome = std::unexpected(AiError{});
    // Index 0 reuses the key resolved above. Asking the pool again would use up another turn of
    // its rotation for the same request. Later entries draw their keys only when they are reached.
    auto key =
        i == 0 ? first_key : resolve_attempt_key(req.provider, next_pool_key(req.provider, store));
    if (key) {
      outcome = attempt(library_root, req, *key, *settings, store);
    } else {
      outcome = std::unexpected(std::move(key.error()));
    }
    if (outcome) {
      ChatReply priced = std::move(*outcome);
      const ModelPricing* price = lookup_model_pricing(provider_ident(req.provider), req.model);
      // The cost is set here from the entry that answered, not from the requested model, and
      // before the row and the upload so that both carry it. A model missing from the price list
      // costs 0.
      priced.cost_cny =
          price ? call_cost_cny(*price, priced.input_tokens, priced.output_tokens) : 0;
      append_ai_audit_row(library_root, req, priced, "success", "", priced.text, purpose_label,
                          candidate_qid_hashes);
      upload_admin_ai_log(req, priced, "success", "", priced.text, purpose_label, store);
      return priced;
    }
    AiError e = std::move(outcome.error());
    append_ai_audit_row(library_root, req, std::nullopt, "error", ai_error_code(e),
                        ai_error_message(e), purpose_label, candidate_qid_hashes);
    // Three things stop the chain: the last entry, a lasting error, and a fallback whose key
    // cannot be read, since that error is of kind Unknown and so not transient.
    const bool go_on = i + 1 < chain.size() && is_transient_ai_error(e);
    if (go_on) {
      log_warn(kFallbackTarget, "[ai::fallback] 模型 #" + std::to_string(i) + " 失败（" +
                                    std::string(ai_error_code(e)) + "），切换到备用模型 #" +
                                    std::to_string(i + 1));
    }
    // The error is moved away only after the row and the warning have used it. go_on was worked
    // out beforehand for the same reason.
    errors.push_back(std::move(e));
    if (!go_on) break;
  }
  AiError reported = errors.empty()
                         ? ai_error(AiErrorKind::Unknown, "AI 调用失败（未记录到具体错误）")
                         : errors.front();
  // The first request is paired with the first error, so the record names the model the user asked
  // for even if a fallback failed last.
  upload_admin_ai_log(chain.front(), std::nullopt, "error", ai_error_code(reported),
                      ai_error_message(reported), purpose_label, store);
  return std::unexpected(app_error_from_ai_error(std::move(reported)));
}

}  // namespace kovrin::app
