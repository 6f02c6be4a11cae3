// One chat call against the generate-content API: POST <base>/models/<model>:generateContent
// with the key in "x-goog-api-key", the prompts as lists of text parts, answered by candidates
// and a verdict on the prompt.
//
//   auto reply = kovrin::app::chat_gemini(request, key);
//
// A blocked prompt or a "SAFETY" finish is ContentFilter; a 400 that says the API key is
// invalid is Unauthorized; other 400s are Unknown with the provider's message; a body that
// cannot be read whole or parsed is Unknown "解析 Gemini 响应失败：…". At most one exchange.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/ai_providers/ai_call.hpp"

namespace kovrin::app {

// Always the built-in base address, over the 30-second client whatever the purpose.
std::expected<ChatReply, AiError> chat_gemini(const ChatRequest& request,
                                              std::optional<std::string_view> key);

// The address of a model's call. The model id keeps its "/" (which adds path segments) but
// "%", "?", "#" and spaces are percent-encoded, so an id cannot turn into a query or fragment.
std::string gemini_generate_url(std::string_view base, std::string_view model);

// The request body (two-space indentation): "systemInstruction" when there is a system prompt,
// "contents", and "generationConfig" when a temperature or output budget is given.
std::string gemini_chat_body(const ChatRequest& request);

}  // namespace kovrin::app
