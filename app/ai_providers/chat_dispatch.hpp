// The single chat entry for every built-in AI provider: OpenAI-style providers go to the
// OpenAI-compatible client at their base address, Gemini to the generate-content client, and
// the messages API, Zhipu, Ollama and LM Studio are served here in their own wire formats.
//
//   auto reply = kovrin::app::chat_with_provider(request, key, settings.ollama_endpoint,
//                                                settings.milm_endpoint,
//                                                settings.lmstudio_endpoint);
//
// Blocking; at most one exchange; nothing retried or logged. A `custom` provider is refused
// with Unimplemented before anything is sent. MiMo and LM Studio keys are checked against the
// address they are bound to first (EndpointChanged with the check's text). A status of 400 or
// more is classified; a reply that cannot be read whole or parsed is Unknown with the
// provider's "解析 … 响应失败：" text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/ai_providers/ai_call.hpp"
#include "base/credential_store.hpp"

namespace kovrin::app {

// Empty endpoint texts count as not given.
std::expected<ChatReply, AiError> chat_with_provider(
    const ChatRequest& request, std::optional<std::string_view> key,
    std::optional<std::string_view> ollama_endpoint, std::optional<std::string_view> milm_endpoint,
    std::optional<std::string_view> lmstudio_endpoint,
    CredentialStore& store = system_credential_store());

// The request bodies of the wire formats served here (two-space indentation).
std::string anthropic_chat_body(const ChatRequest& request);
std::string zhipu_chat_body(const ChatRequest& request);  // also LM Studio's
std::string ollama_chat_body(const ChatRequest& request);

}  // namespace kovrin::app
