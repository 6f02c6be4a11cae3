/*
 * Gets vectors for a list of texts with one HTTP exchange, on a route chosen by provider kind.
 * request_embeddings wraps the routing switch, so errors from every route pass through the key
 * scrubber in one place. Both request functions clean the key, send the same JSON body, parse the
 * reply and hand it to a shared count check. They differ on error statuses: the OpenAI-style one
 * quotes the status and body, while Zhipu's classifies the status into an error kind.
 */
#include "app/ai_providers/embeddings.hpp"

#include <fmt/format.h>

#include "app/ai/embedding_replies.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/secret_scrub.hpp"
#include "app/ai_providers/wire_internal.hpp"
#include "app/endpoint_binding/endpoint_binding.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Reads a reply body that the client parses as it arrives.
std::expected<EmbeddingResp, AiError> read_reply(
    const AiHttpReply& reply, std::expected<EmbeddingResp, json::Error> (*reader)(std::string_view),
    std::string_view prefix) {
  // A body that could not be read whole must not reach the parser, so this test comes first. Both
  // failures carry the same prefix.
  if (reply.body_error)
    return std::unexpected(ai_error(AiErrorKind::Unknown, std::string(prefix) + *reply.body_error));
  auto parsed = reader(reply.body);
  if (!parsed)
    return std::unexpected(
        ai_error(AiErrorKind::Unknown, std::string(prefix) + parsed.error().text()));
  return std::move(*parsed);
}

std::expected<EmbeddingBatch, AiError> batch_of(EmbeddingResp resp, std::size_t expected,
                                                std::string_view mismatch_prefix) {
  // Callers pair vectors with texts by position, so a short or long list is refused as a whole.
  // Three texts and two vectors give "期望 3，实际 2"; no texts and an empty list pass.
  if (resp.data.size() != expected)
    return std::unexpected(
        ai_error(AiErrorKind::Unknown, fmt::format("{}embedding 数量不匹配：期望 {}，实际 {}",
                                                   mismatch_prefix, expected, resp.data.size())));
  EmbeddingBatch batch;
  for (auto& d : resp.data) batch.vectors.push_back(std::move(d.embedding));
  // Usage is optional in the reply, so a count of 0 can also mean that none was reported.
  batch.input_tokens = resp.usage ? resp.usage->prompt_tokens : 0;
  return batch;
}

std::expected<EmbeddingBatch, AiError> zhipu_embeddings(const EmbeddingRequest& request,
                                                        std::optional<std::string_view> key) {
  auto cleaned = clean_api_key(key);
  if (!cleaned) return std::unexpected(ai_error(AiErrorKind::Unauthorized));
  // Error statuses arrive here as a failed send, so there is no status check after it: 429 becomes
  // RateLimited and 503 ServerError through classify_http_failure.
  auto sent = ai_http_standard().send(
      {.url = cloud_base_address(ProviderKind::zhipu).value_or("") + "/embeddings",
       .headers = internal::bearer_json_headers(*cleaned),
       .body = embeddings_body(request)});
  if (!sent) return std::unexpected(classify_http_failure(sent.error()));
  auto resp =
      read_reply(*sent, deserialize_zhipu_embedding_resp, "解析 Zhipu embedding 响应失败：");
  if (!resp) return std::unexpected(resp.error());
  return batch_of(std::move(*resp), request.texts.size(), "Zhipu ");
}

}  // namespace

// Must agree with the switch in embeddings_unscrubbed. A kind added only there would still be
// reported as having no embeddings, because of the default.
bool provider_has_embeddings(ProviderKind kind) noexcept {
  switch (kind) {
    case ProviderKind::open_ai:
    case ProviderKind::deep_seek:
    case ProviderKind::qwen:
    case ProviderKind::zhipu:
    case ProviderKind::kimi_cn:
    case ProviderKind::kimi_intl:
    case ProviderKind::mi_lm:
      return true;
    default:
      return false;
  }
}

std::string embeddings_body(const EmbeddingRequest& request) {
  std::string out;
  json::Writer w(out, json::Layout::pretty);
  w.begin_object();
  w.key("model");
  w.string(request.model);
  w.key("input");
  w.begin_array();
  for (const auto& t : request.texts) w.string(t);
  w.end_array();
  w.end_object();
  return out;
}

std::expected<EmbeddingBatch, AiError> request_openai_embeddings(
    const EmbeddingRequest& request, std::optional<std::string_view> key, std::string_view base) {
  auto cleaned = clean_api_key(key);
  if (!cleaned) return std::unexpected(ai_error(AiErrorKind::Unauthorized));
  // With statuses_as_failures off, an error status comes back as an ordinary reply, which keeps
  // its body available for the message below.
  auto sent = ai_http_standard().send({.url = openai_compatible_url(base, "embeddings"),
                                       .headers = internal::bearer_json_headers(*cleaned),
                                       .body = embeddings_body(request),
                                       .statuses_as_failures = false});
  if (!sent) return std::unexpected(classify_http_failure(sent.error()));
  if (sent->status >= 400)
    return std::unexpected(ai_error(
        AiErrorKind::Unknown,
        fmt::format("HTTP {}: {}", sent->status, internal::error_body_head(*sent, 200, *cleaned))));
  auto resp = read_reply(*sent, deserialize_embedding_resp, "解析 embedding 响应失败：");
  if (!resp) return std::unexpected(resp.error());
  return batch_of(std::move(*resp), request.texts.size(), "");
}

namespace {

std::expected<EmbeddingBatch, AiError> embeddings_unscrubbed(
    const EmbeddingRequest& request, std::optional<std::string_view> key,
    std::optional<std::string_view> milm_endpoint, CredentialStore& store) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new kind.
  switch (request.provider.kind) {
    case ProviderKind::open_ai:
    case ProviderKind::deep_seek:
    case ProviderKind::qwen:
    case ProviderKind::kimi_cn:
    case ProviderKind::kimi_intl:
      return request_openai_embeddings(request, key,
                                       cloud_base_address(request.provider.kind).value_or(""));
    case ProviderKind::mi_lm: {
      // The endpoint is checked before the key, so a missing endpoint is the error reported even
      // when the key is missing too.
      const auto base = configured_endpoint(milm_endpoint);
      if (!base)
        return std::unexpected(ai_error(AiErrorKind::Unknown, "小米 MiMo endpoint 尚未配置"));
      // Has to run before the request: it keeps a key bound to one address from being sent to
      // another. It gets the same base that the request uses below.
      if (auto bound = verify_endpoint_binding(ai_key_service(), "milm", *base, key, store); !bound)
        return std::unexpected(ai_error(AiErrorKind::EndpointChanged, bound.error()));
      return request_openai_embeddings(request, key, *base);
    }
    case ProviderKind::zhipu:
      return zhipu_embeddings(request, key);
    case ProviderKind::anthropic:
    case ProviderKind::gemini:
    case ProviderKind::ollama:
    case ProviderKind::lm_studio:
    case ProviderKind::custom:
      break;
  }
  return std::unexpected(ai_error(AiErrorKind::Unimplemented));
}

}  // namespace

std::expected<EmbeddingBatch, AiError> request_embeddings(
    const EmbeddingRequest& request, std::optional<std::string_view> key,
    std::optional<std::string_view> milm_endpoint, CredentialStore& store) {
  auto batch = embeddings_unscrubbed(request, key, milm_endpoint, store);
  if (!batch) return std::unexpected(scrub_ai_error(std::move(batch.error()), key));
  return batch;
}

}  // namespace kovrin::app
