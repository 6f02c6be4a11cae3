/*
 * Turns one chat request into a single HTTP exchange and judges the outcome as either a ChatReply
 * or a classified AiError. The checks run in a fixed order: key, transport, status, completeness
 * and encoding of the body, JSON shape, then the first choice, so each step can rely on the ones
 * before it. The inner function does this work and returns at the first failure. The public entry
 * wraps it, so an error from any step passes through the scrubber before a caller sees it.
 */
#include "app/ai_providers/openai_chat.hpp"

#include "app/ai/chat_wire.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/secret_scrub.hpp"
#include "app/ai_providers/wire_internal.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

namespace cc = chat_completions;

struct ChatResponse {
  std::vector<cc::Choice> choices;
  std::optional<cc::Usage> usage;
};
constexpr auto kChoices = json::list_of(cc::kChoiceJson);
constexpr auto kUsage = json::optional_of(cc::kUsageJson);
// Only usage is marked as having a default, so a reply without it still parses and can deliver its
// text.
constexpr json::FieldDesc kChatResponseFields[] = {
    json::field<&ChatResponse::choices>("choices", kChoices),
    json::field<&ChatResponse::usage>("usage", kUsage, {.has_default = true}),
};
constexpr auto kChatResponse = json::record<ChatResponse>("ChatResponse", kChatResponseFields);

// Keep these in lower case: they are searched for in a lower-cased copy of the body, so
// "Content_Policy_Violation" matches "content_policy".
constexpr std::string_view kContentMarkers[] = {"content_policy", "content_filter",
                                                "data_inspection_failed"};

// Used once the provider has answered, so that a call without a usable result still reports the
// tokens it consumed.
AiError with_tokens(AiErrorKind kind, std::string text, const cc::Usage& usage) {
  AiError e = ai_error(kind, std::move(text));
  e.input_tokens = usage.prompt_tokens;
  e.output_tokens = usage.completion_tokens;
  return e;
}

}  // namespace

bool deepseek_thinking_disabled(const ChatRequest& request) {
  if (request.provider.kind != ProviderKind::deep_seek) return false;
  if (request.purpose != AiPurpose::extract) return false;
  std::string_view model = request.model;
  // 9 is the length of "deepseek/". "deepseek/deepseek-v4-x" becomes "deepseek-v4-x" and matches,
  // while "deepseek-v4" without the final hyphen does not.
  if (starts_with(model, "deepseek/")) model.remove_prefix(9);
  return starts_with(model, "deepseek-v4-") || model == "deepseek-flash";
}

std::string openai_chat_body(const ChatRequest& request) {
  std::string out;
  json::Writer w(out, json::Layout::pretty);
  w.begin_object();
  // This adds members to the object opened above and leaves it open, which is why "thinking" can
  // still follow before end_object.
  internal::write_openai_style_members(w, request);
  if (deepseek_thinking_disabled(request)) {
    w.key("thinking");
    w.begin_object();
    w.key("type");
    w.string("disabled");
    w.end_object();
  }
  w.end_object();
  return out;
}

namespace {

std::expected<ChatReply, AiError> chat_openai_unscrubbed(const ChatRequest& request,
                                                         std::optional<std::string_view> key,
                                                         std::string_view base) {
  auto cleaned = clean_api_key(key);
  if (!cleaned) return std::unexpected(ai_error(AiErrorKind::Unauthorized));

  const AiHttpClient& client =
      request.purpose == AiPurpose::extract ? ai_http_long() : ai_http_standard();
  // Error statuses are asked for as ordinary replies, because the body of a 400 has to be searched
  // below.
  auto sent = client.send({.url = openai_compatible_url(base, "chat/completions"),
                           .headers = internal::bearer_json_headers(*cleaned),
                           .body = openai_chat_body(request),
                           .statuses_as_failures = false});
  if (!sent) return std::unexpected(classify_http_failure(sent.error()));
  const AiHttpReply& reply = *sent;

  // A 400 is handled before the other error statuses because its body can tell a content refusal
  // from a malformed request; without a marker it becomes Unknown with the head of the body as
  // detail.
  if (reply.status == 400) {
    const std::string body = internal::error_body_text(reply);
    const std::string lower = ascii_lower(body);
    for (std::string_view marker : kContentMarkers) {
      if (lower.find(marker) != std::string::npos)
        return std::unexpected(ai_error(AiErrorKind::ContentFilter));
    }
    return std::unexpected(ai_error(
        AiErrorKind::Unknown, "HTTP 400: " + internal::error_body_head(reply, 200, *cleaned)));
  }
  if (reply.status >= 400) {
    // Wrapped as a status failure so that the classifier used for transport failures also decides
    // the error kind here.
    return std::unexpected(classify_http_failure({AiHttpFailure::Kind::status, reply.status,
                                                  "http status: " + std::to_string(reply.status)}));
  }
  // The success body is held whole before parsing; one that cannot be read whole is a failed
  // exchange, which the caller's retry may try again.
  if (reply.body_error) return std::unexpected(classify_http_failure(body_failure(reply)));
  // Checked before parsing so that damaged bytes count as a network failure with status 0, not as
  // an Unknown parse error.
  if (!is_valid_utf8(reply.body))
    return std::unexpected(
        classify_http_failure({AiHttpFailure::Kind::network, 0, "响应正文不是有效的 UTF-8"}));

  auto parsed = json::from_text(reply.body, kChatResponse);
  if (!parsed)
    return std::unexpected(ai_error(AiErrorKind::Unknown,
                                    "解析 OpenAI-compatible 响应失败：" + parsed.error().text()));
  const cc::Usage usage = parsed->usage.value_or(cc::Usage{});
  if (parsed->choices.empty())
    return std::unexpected(ai_error(AiErrorKind::Unknown, "响应缺 choices"));
  const cc::Choice& first = parsed->choices.front();
  // The view points into `parsed`, which must stay alive and unchanged while `finish` is in use.
  const std::string_view finish = first.finish_reason ? *first.finish_reason : std::string_view();
  const bool has_finish = first.finish_reason.has_value();
  // This comes before the text is looked at, so partial text from a filtered answer is dropped.
  if (has_finish && finish == "content_filter")
    return std::unexpected(ai_error(AiErrorKind::ContentFilter));
  std::string text = first.message.content.value_or("");
  const bool length = has_finish && finish == "length";
  // Text of white space alone counts as empty. Text with any finish other than "length" or
  // "content_filter", or with none at all, is accepted.
  if (!is_blank(text)) {
    if (length) return std::unexpected(with_tokens(AiErrorKind::OutputTruncated, {}, usage));
    return ChatReply{std::move(text), usage.prompt_tokens, usage.completion_tokens, 0};
  }
  // The budget ran out with no text produced, so the message advises smaller windows or another
  // model instead of reporting a plain empty body.
  if (length)
    return std::unexpected(
        with_tokens(AiErrorKind::EmptyResponse,
                    "模型在生成正文前耗尽输出额度；请降低单窗口大小或换用非推理模型", usage));
  return std::unexpected(with_tokens(AiErrorKind::EmptyResponse,
                                     "provider 返回空正文；本次调用未产出可导入内容", usage));
}

}  // namespace

std::expected<ChatReply, AiError> chat_openai_compatible(const ChatRequest& request,
                                                         std::optional<std::string_view> key,
                                                         std::string_view base) {
  auto reply = chat_openai_unscrubbed(request, key, base);
  if (!reply) return std::unexpected(scrub_ai_error(std::move(reply.error()), key));
  return reply;
}

}  // namespace kovrin::app
