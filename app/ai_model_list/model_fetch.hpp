// The model list of an OpenAI-compatible provider (GET <base>/models with a Bearer key) and the
// reader of a local model server's OpenAI-style list.
//
//   auto models = kovrin::app::list_openai_compatible_models(key, "https://api.example/v1/");
//   if (!models) show(kovrin::app::ai_error_message(models.error()));
//
// The fetch never retries and keeps no state. Failures: Unauthorized for a missing, blank or
// control-character key (nothing sent) and for 401/403; the other statuses, time-outs and
// transport failures as every AI client classifies them; Unknown "解析 /models 响应失败：…" for
// a reply that is not a model list. Failure texts never hold the key (app/http/secret_scrub.hpp).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/ai_error.hpp"
#include "app/ai/model_lists.hpp"
#include "app/ai/remote_model.hpp"
#include "app/ai_providers/ai_http.hpp"
#include "app/http/http_types.hpp"
#include "base/json/error.hpp"

namespace kovrin::app {

// Every entry whose id is not blank becomes one model, id as received, no display name, in
// reply order (no sorting, no filtering, repeats kept). One entry without an `id` string fails
// the whole reply.
std::expected<std::vector<RemoteModel>, AiError> list_openai_compatible_models(
    std::optional<std::string_view> key, std::string_view base);

// One GET of a model listing through the shared 5-second client: the reply (a 2xx one; its
// body may have failed to arrive whole, see `body_error`), or the exchange's failure as every
// AI client classifies it; with `bad_request_is_bad_key` a 400 reply is Unauthorized (the
// generate-content provider answers a bad key so).
std::expected<AiHttpReply, AiError> send_model_listing(std::string url,
                                                       std::vector<HttpHeader> headers,
                                                       bool bad_request_is_bad_key);

// send_model_listing and the whole body; a body that did not arrive whole is the failure
// of the exchange it stands for.
std::expected<std::string, AiError> fetch_model_listing(std::string url,
                                                        std::vector<HttpHeader> headers,
                                                        bool bad_request_is_bad_key);

// Reads a local server's /v1/models reply: an object with optional `data`, or [data].
std::expected<ModelsResponse, json::Error> deserialize_models_response(std::string_view body);

}  // namespace kovrin::app
