// One chat call against a provider that speaks the OpenAI-style chat-completions protocol:
// POST <base>/v1/chat/completions with a Bearer key, answered by choices and a token usage.
//
//   auto reply = kovrin::app::chat_openai_compatible(request, key, "https://api.deepseek.com");
//
// The reply is judged from its first choice: a "content_filter" finish is ContentFilter, text
// cut off by the output budget is OutputTruncated, no text is EmptyResponse, a status 400 whose
// body names a content policy is ContentFilter. A success body that cannot be read whole (over
// 10 MiB, broken off, not UTF-8) is a failed exchange, classified like one; a body that is not
// a chat reply is Unknown "解析 OpenAI-compatible 响应失败：…". At most one exchange, no retry.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/ai_providers/ai_call.hpp"

namespace kovrin::app {

// `base` is the provider's base address as the caller resolved it; the caller has chosen the
// key and checked its address binding. No usable key gives Unauthorized with nothing sent.
std::expected<ChatReply, AiError> chat_openai_compatible(const ChatRequest& request,
                                                         std::optional<std::string_view> key,
                                                         std::string_view base);

// The request body (two-space indentation): "model", "messages", then "temperature",
// "max_tokens", "response_format" and "thinking" where they apply.
std::string openai_chat_body(const ChatRequest& request);

// True when DeepSeek's thinking must be switched off: provider deep_seek, purpose extract, and
// the model (one leading "deepseek/" removed) starting "deepseek-v4-" or being "deepseek-flash".
bool deepseek_thinking_disabled(const ChatRequest& request);

}  // namespace kovrin::app
