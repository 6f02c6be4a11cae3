/*
 * Sends one chat request to the service named by its provider kind and turns the JSON answer into
 * a common ChatReply of text and token counts. A switch picks a handler; the handlers written here
 * check the key or endpoint first, build a body, send it through a shared post helper, parse the
 * reply into a small per-service struct and map its odd cases to AiError kinds. Other cloud
 * services are delegated to OpenAI-compatible and Gemini code. The public entry point wraps that
 * switch so that failures pass through key scrubbing before a caller sees them.
 */
#include "app/ai_providers/chat_dispatch.hpp"

#include "app/ai/chat_wire.hpp"
#include "app/ai_providers/gemini_chat.hpp"
#include "app/ai_providers/local_servers.hpp"
#include "app/ai_providers/openai_chat.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/secret_scrub.hpp"
#include "app/ai_providers/wire_internal.hpp"
#include "app/endpoint_binding/endpoint_binding.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

namespace cc = chat_completions;
// Put on members such as usage and stop_reason, whose absence the handlers tolerate. The content
// and choices lists are described without it.
constexpr json::FieldOptions kDefaulted{.has_default = true};

// The text may be spread over several content blocks, and stop_reason must be examined before them
// because a refusal is reported there.
struct MessagesResponse {
  std::vector<messages_api::ContentBlock> content;
  std::optional<messages_api::Usage> usage;
  std::optional<std::string> stop_reason;
};
constexpr auto kContentBlocks = json::list_of(messages_api::kContentBlockJson);
constexpr auto kMessagesUsage = json::optional_of(messages_api::kUsageJson);
constexpr json::FieldDesc kMessagesFields[] = {
    json::field<&MessagesResponse::content>("content", kContentBlocks),
    json::field<&MessagesResponse::usage>("usage", kMessagesUsage, kDefaulted),
    json::field<&MessagesResponse::stop_reason>("stop_reason", kDefaulted),
};
constexpr auto kMessagesResponse =
    json::record<MessagesResponse>("MessagesResponse", kMessagesFields);

constexpr auto kOptUsage = json::optional_of(cc::kUsageJson);

struct ZhipuResp {
  std::vector<zhipu_chat::Choice> choices;
  std::optional<cc::Usage> usage;
};
constexpr auto kZhipuChoices = json::list_of(zhipu_chat::kChoiceJson);
constexpr json::FieldDesc kZhipuFields[] = {
    json::field<&ZhipuResp::choices>("choices", kZhipuChoices),
    json::field<&ZhipuResp::usage>("usage", kOptUsage, kDefaulted),
};
constexpr auto kZhipuResp = json::record<ZhipuResp>("Resp", kZhipuFields);

// Kept apart from the Zhipu shape because the choice type differs: message content is optional
// here, so the handler supplies an empty string when it is missing.
struct LmStudioResponse {
  std::vector<lmstudio_chat::Choice> choices;
  std::optional<cc::Usage> usage;
};
constexpr auto kLmChoices = json::list_of(lmstudio_chat::kChoiceJson);
constexpr json::FieldDesc kLmFields[] = {
    json::field<&LmStudioResponse::choices>("choices", kLmChoices),
    json::field<&LmStudioResponse::usage>("usage", kOptUsage, kDefaulted),
};
constexpr auto kLmStudioResponse = json::record<LmStudioResponse>("ChatResponse", kLmFields);

// Token counts sit at the top level of this reply instead of in a usage object. They start at 0,
// so a reply without them yields zero counts, not an error.
struct OllamaResponse {
  std::optional<ollama_chat::MessageOut> message;
  std::uint32_t prompt_eval_count = 0;
  std::uint32_t eval_count = 0;
};
constexpr auto kOllamaMessage = json::optional_of(ollama_chat::kMessageOutJson);
constexpr json::FieldDesc kOllamaFields[] = {
    json::field<&OllamaResponse::message>("message", kOllamaMessage, kDefaulted),
    json::field<&OllamaResponse::prompt_eval_count>("prompt_eval_count", kDefaulted),
    json::field<&OllamaResponse::eval_count>("eval_count", kDefaulted),
};
constexpr auto kOllamaResponse = json::record<OllamaResponse>("ChatResponse", kOllamaFields);

// Treats an empty endpoint setting as not set, so that the handlers fall back to their default
// endpoint instead of building a URL with no host.
std::optional<std::string_view> given(std::optional<std::string_view> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// Lets callers append a path that starts with a slash without doubling it: "host/base//" becomes
// "host/base". Input made up only of slashes, or empty input, gives an empty string.
std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Moves the URL, headers and body into the request, so callers hand them over for good. A failed
// send is translated to an AiError here; a delivered reply goes back unparsed for the handler to
// decode.
std::expected<AiHttpReply, AiError> post(const AiHttpClient& client, std::string url,
                                         std::vector<HttpHeader> headers, std::string body) {
  auto sent =
      client.send({.url = std::move(url), .headers = std::move(headers), .body = std::move(body)});
  if (!sent) return std::unexpected(classify_http_failure(sent.error()));
  return std::move(*sent);
}

// The key is cleaned before anything is sent, so an unusable one ends as Unauthorized without a
// network call. This service takes the key in its own x-api-key header, not as a bearer token.
std::expected<ChatReply, AiError> chat_anthropic(const ChatRequest& request,
                                                 std::optional<std::string_view> key) {
  auto cleaned = clean_api_key(key);
  if (!cleaned) return std::unexpected(ai_error(AiErrorKind::Unauthorized));
  auto reply = post(ai_http_standard(),
                    cloud_base_address(ProviderKind::anthropic).value_or("") + "/v1/messages",
                    {{"x-api-key", *cleaned},
                     {"anthropic-version", "2023-06-01"},
                     {"Content-Type", "application/json"}},
                    anthropic_chat_body(request));
  if (!reply) return std::unexpected(reply.error());
  auto parsed = internal::parse_reply(*reply, kMessagesResponse, "解析 Anthropic 响应失败：");
  if (!parsed) return std::unexpected(parsed.error());
  // Tested before the text is gathered: a refusal may carry no text block, and would then be
  // reported as Unknown instead of ContentFilter.
  if (parsed->stop_reason == "refusal")
    return std::unexpected(ai_error(AiErrorKind::ContentFilter));
  std::string text;
  // Text blocks are joined in order with no separator, so "Hel" and "lo" give "Hello". Blocks of
  // another type, or without text, are skipped.
  for (const auto& block : parsed->content) {
    if (block.type == "text" && block.text) text += *block.text;
  }
  if (text.empty())
    return std::unexpected(ai_error(AiErrorKind::Unknown, "Anthropic 响应无 text 块"));
  const auto usage = parsed->usage.value_or(messages_api::Usage{});
  return ChatReply{std::move(text), usage.input_tokens, usage.output_tokens, 0};
}

std::expected<ChatReply, AiError> chat_zhipu(const ChatRequest& request,
                                             std::optional<std::string_view> key) {
  auto cleaned = clean_api_key(key);
  if (!cleaned) return std::unexpected(ai_error(AiErrorKind::Unauthorized));
  auto reply = post(ai_http_standard(),
                    cloud_base_address(ProviderKind::zhipu).value_or("") + "/chat/completions",
                    internal::bearer_json_headers(*cleaned), zhipu_chat_body(request));
  if (!reply) return std::unexpected(reply.error());
  auto parsed = internal::parse_reply(*reply, kZhipuResp, "解析 Zhipu 响应失败：");
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->choices.empty())
    return std::unexpected(ai_error(AiErrorKind::Unknown, "Zhipu 响应缺 choices"));
  // A non-const reference, so the content can be moved into the reply below. Only the first choice
  // is used.
  auto& first = parsed->choices.front();
  // The service signals filtered output through finish_reason inside a parsed reply, so it has to
  // be turned into an error here or it would pass as a normal answer.
  if (first.finish_reason == "sensitive")
    return std::unexpected(ai_error(AiErrorKind::ContentFilter));
  const auto usage = parsed->usage.value_or(cc::Usage{});
  return ChatReply{std::move(first.message.content), usage.prompt_tokens, usage.completion_tokens,
                   0};
}

// Takes no key and sends no Authorization header. An absent endpoint means the default one; a
// present one is expected to be non-empty, which the dispatcher ensures through given().
std::expected<ChatReply, AiError> chat_ollama(const ChatRequest& request,
                                              std::optional<std::string_view> endpoint) {
  const std::string base = strip_trailing_slashes(endpoint ? *endpoint : kOllamaDefaultEndpoint);
  auto reply = post(ai_http_long(), base + "/api/chat", {{"Content-Type", "application/json"}},
                    ollama_chat_body(request));
  if (!reply) return std::unexpected(reply.error());
  auto parsed = internal::parse_reply(*reply, kOllamaResponse, "解析 Ollama 响应失败：");
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->message)
    return std::unexpected(ai_error(AiErrorKind::Unknown, "Ollama 响应缺 message"));
  return ChatReply{std::move(parsed->message->content), parsed->prompt_eval_count,
                   parsed->eval_count, 0};
}

std::expected<ChatReply, AiError> chat_lmstudio(const ChatRequest& request,
                                                std::optional<std::string_view> key,
                                                std::optional<std::string_view> endpoint,
                                                CredentialStore& store) {
  // Must come before the key is put into a header: when the check on key and endpoint fails,
  // nothing is sent. It receives the endpoint as configured, before the default is filled in.
  if (auto bound = check_lmstudio_key_binding(endpoint, key, store); !bound)
    return std::unexpected(ai_error(AiErrorKind::EndpointChanged, bound.error()));
  // The key is optional for this server. A missing or blank one leaves the token unset and the
  // request goes out without an Authorization header.
  std::optional<std::string> token;
  if (key && !is_blank(*key)) {
    token = std::string(trim(*key));
    // Checked after trimming, on the exact text that goes into the header. A line break left
    // inside it could otherwise split the header.
    if (holds_control_character(*token))
      return std::unexpected(ai_error(AiErrorKind::Unauthorized));
  }
  const std::string base = strip_trailing_slashes(endpoint ? *endpoint : kLmStudioDefaultEndpoint);
  std::vector<HttpHeader> headers{{"Content-Type", "application/json"}};
  if (token) headers.push_back({"Authorization", "Bearer " + *token});
  auto reply = post(ai_http_long(), openai_compatible_url(base, "chat/completions"),
                    std::move(headers), zhipu_chat_body(request));
  if (!reply) return std::unexpected(reply.error());
  auto parsed = internal::parse_reply(*reply, kLmStudioResponse, "解析 LM Studio 响应失败：");
  if (!parsed) return std::unexpected(parsed.error());
  std::string text;
  // An empty choices list or missing content gives a successful reply with empty text, unlike the
  // Zhipu handler, which rejects an empty list.
  if (!parsed->choices.empty()) text = parsed->choices.front().message.content.value_or("");
  const auto usage = parsed->usage.value_or(cc::Usage{});
  return ChatReply{std::move(text), usage.prompt_tokens, usage.completion_tokens, 0};
}

std::expected<ChatReply, AiError> chat_mimo(const ChatRequest& request,
                                            std::optional<std::string_view> key,
                                            std::optional<std::string_view> endpoint,
                                            CredentialStore& store) {
  // There is no default endpoint for this provider, so a missing one is an error and not a
  // fallback.
  const auto base = configured_endpoint(endpoint);
  if (!base) return std::unexpected(ai_error(AiErrorKind::Unknown, "小米 MiMo endpoint 尚未配置"));
  // Verifies the key against this endpoint before delegating, because the OpenAI-compatible call
  // below sends the request there.
  if (auto bound = verify_endpoint_binding(ai_key_service(), provider_ident(request.provider),
                                           *base, key, store);
      !bound)
    return std::unexpected(ai_error(AiErrorKind::EndpointChanged, bound.error()));
  return chat_openai_compatible(request, key, *base);
}

}  // namespace

std::string anthropic_chat_body(const ChatRequest& request) {
  std::string out;
  json::Writer w(out, json::Layout::pretty);
  w.begin_object();
  w.key("model");
  w.string(request.model);
  w.key("max_tokens");
  // The Messages API requires max_tokens, so a value is written even when the request has none:
  // unset gives 1024, while 300 stays 300.
  w.unsigned_integer(request.max_tokens.value_or(1024));
  // The Messages API takes the system prompt as a top-level member, not as a message. Clearing it
  // on a copy keeps the message writer from seeing it, while the original request still supplies
  // the "system" member below.
  ChatRequest user_only = request;
  user_only.system_prompt.reset();
  internal::write_chat_messages(w, user_only);
  if (request.temperature) internal::write_f32(w, "temperature", *request.temperature);
  if (request.system_prompt) {
    w.key("system");
    w.string(*request.system_prompt);
  }
  w.end_object();
  return out;
}

// Also used for LM Studio requests, so a change here alters what both services receive.
std::string zhipu_chat_body(const ChatRequest& request) {
  std::string out;
  json::Writer w(out, json::Layout::pretty);
  w.begin_object();
  internal::write_openai_style_members(w, request);
  w.end_object();
  return out;
}

std::string ollama_chat_body(const ChatRequest& request) {
  std::string out;
  json::Writer w(out, json::Layout::pretty);
  w.begin_object();
  w.key("model");
  w.string(request.model);
  internal::write_chat_messages(w, request);
  // Ollama streams its answer in pieces unless told otherwise, and the handler parses the body as
  // one JSON document.
  w.key("stream");
  w.boolean(false);
  // The options object appears only when it has something to hold. With max_tokens 256 and no
  // temperature it is {"num_predict": 256}; with neither set it is left out.
  if (request.temperature || request.max_tokens) {
    w.key("options");
    w.begin_object();
    if (request.temperature) internal::write_f32(w, "temperature", *request.temperature);
    if (request.max_tokens) {
      w.key("num_predict");
      w.unsigned_integer(*request.max_tokens);
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

namespace {

// Errors from here may still contain the key, so call it through chat_with_provider. Ollama and LM
// Studio endpoints pass through given(), while the MiMo one goes on unchanged, since its handler
// resolves it with configured_endpoint.
std::expected<ChatReply, AiError> chat_unscrubbed(const ChatRequest& request,
                                                  std::optional<std::string_view> key,
                                                  std::optional<std::string_view> ollama_endpoint,
                                                  std::optional<std::string_view> milm_endpoint,
                                                  std::optional<std::string_view> lmstudio_endpoint,
                                                  CredentialStore& store) {
  switch (request.provider.kind) {
    case ProviderKind::open_ai:
    case ProviderKind::deep_seek:
    case ProviderKind::qwen:
    case ProviderKind::kimi_cn:
    case ProviderKind::kimi_intl:
      return chat_openai_compatible(request, key,
                                    cloud_base_address(request.provider.kind).value_or(""));
    case ProviderKind::anthropic:
      return chat_anthropic(request, key);
    case ProviderKind::gemini:
      return chat_gemini(request, key);
    case ProviderKind::zhipu:
      return chat_zhipu(request, key);
    case ProviderKind::mi_lm:
      return chat_mimo(request, key, milm_endpoint, store);
    case ProviderKind::ollama:
      return chat_ollama(request, given(ollama_endpoint));
    case ProviderKind::lm_studio:
      return chat_lmstudio(request, key, given(lmstudio_endpoint), store);
    // Leaves the switch and ends in Unimplemented, without any request being sent.
    case ProviderKind::custom:
      break;
  }
  return std::unexpected(ai_error(AiErrorKind::Unimplemented));
}

}  // namespace

std::expected<ChatReply, AiError> chat_with_provider(
    const ChatRequest& request, std::optional<std::string_view> key,
    std::optional<std::string_view> ollama_endpoint, std::optional<std::string_view> milm_endpoint,
    std::optional<std::string_view> lmstudio_endpoint, CredentialStore& store) {
  auto reply =
      chat_unscrubbed(request, key, ollama_endpoint, milm_endpoint, lmstudio_endpoint, store);
  // Every error text may hold what the provider echoed back, the key included.
  if (!reply) return std::unexpected(scrub_ai_error(std::move(reply.error()), key));
  // Only errors are scrubbed; a successful reply is returned as the handler built it.
  return reply;
}

}  // namespace kovrin::app
