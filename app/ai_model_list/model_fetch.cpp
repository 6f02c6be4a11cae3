#include "app/ai_model_list/model_fetch.hpp"

#include "app/ai_providers/ai_call.hpp"
#include "app/ai_providers/ai_http.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/secret_scrub.hpp"
#include "base/json/codec.hpp"
#include "base/text.hpp"

namespace kovrin::app {

std::expected<std::vector<RemoteModel>, AiError> list_openai_compatible_models(
    std::optional<std::string_view> key, std::string_view base) {
  const std::optional<std::string> usable = clean_api_key(key);
  if (!usable) return std::unexpected(ai_error(AiErrorKind::Unauthorized));
  auto body = fetch_model_listing(openai_compatible_url(base, "models"),
                                  {{"Authorization", "Bearer " + *usable}}, false);
  if (!body) return std::unexpected(scrub_ai_error(std::move(body.error()), key));
  if (!is_valid_utf8(*body))
    return std::unexpected(ai_error(AiErrorKind::Network, "reply body is not valid UTF-8"));
  auto parsed = json::from_text(*body, openai_models::kModelsListResponseJson);
  // The reader quotes what it did not expect, which may be the key itself.
  if (!parsed)
    return std::unexpected(scrub_ai_error(
        ai_error(AiErrorKind::Unknown, "解析 /models 响应失败：" + parsed.error().text()), key));
  std::vector<RemoteModel> models;
  for (auto& entry : parsed->data) {
    if (is_blank(entry.id)) continue;
    models.push_back({std::move(entry.id), std::nullopt});
  }
  return models;
}

std::expected<AiHttpReply, AiError> send_model_listing(std::string url,
                                                       std::vector<HttpHeader> headers,
                                                       bool bad_request_is_bad_key) {
  auto reply =
      ai_http_short().send({.method = "GET", .url = std::move(url), .headers = std::move(headers)});
  if (!reply) {
    if (bad_request_is_bad_key && reply.error().kind == AiHttpFailure::Kind::status &&
        reply.error().status == 400)
      return std::unexpected(ai_error(AiErrorKind::Unauthorized));
    return std::unexpected(classify_http_failure(reply.error()));
  }
  return std::move(*reply);
}

std::expected<std::string, AiError> fetch_model_listing(std::string url,
                                                        std::vector<HttpHeader> headers,
                                                        bool bad_request_is_bad_key) {
  auto reply = send_model_listing(std::move(url), std::move(headers), bad_request_is_bad_key);
  if (!reply) return std::unexpected(reply.error());
  if (reply->body_error) return std::unexpected(classify_http_failure(body_failure(*reply)));
  return std::move(reply->body);
}

std::expected<ModelsResponse, json::Error> deserialize_models_response(std::string_view body) {
  return json::from_text(body, kModelsResponseJson);
}

}  // namespace kovrin::app
