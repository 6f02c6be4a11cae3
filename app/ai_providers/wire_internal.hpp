// Pieces shared by the chat and embedding clients of this folder: request-body writing, the
// reading of a reply body as one JSON record, and the first-characters cut of error bodies.
// Internal to app/ai_providers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai_providers/ai_call.hpp"
#include "base/json/codec.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app::internal {

// Writes `key` with a 32-bit float in its shortest form, or null when it is not finite.
void write_f32(json::Writer& w, std::string_view key, float value);

// Writes "messages": the system message when there is a system prompt (even empty), then the
// user message; each {"role", "content"}.
void write_chat_messages(json::Writer& w, const ChatRequest& request);

// Writes the members every OpenAI-style chat body opens with: "model", "messages", then
// "temperature", "max_tokens" and "response_format" where the request has them.
void write_openai_style_members(json::Writer& w, const ChatRequest& request);

// Reads a reply body that a client parses as it arrives: a body that could not be read whole
// fails like malformed JSON, with `prefix` before the description.
template <class T>
std::expected<T, AiError> parse_reply(const AiHttpReply& reply, const json::Type<T>& type,
                                      std::string_view prefix) {
  if (reply.body_error)
    return std::unexpected(ai_error(AiErrorKind::Unknown, std::string(prefix) + *reply.body_error));
  auto parsed = json::from_text(reply.body, type);
  if (!parsed)
    return std::unexpected(
        ai_error(AiErrorKind::Unknown, std::string(prefix) + parsed.error().text()));
  return std::move(*parsed);
}

// The first `n` characters of `text` (invalid UTF-8 already replaced).
std::string first_chars(std::string_view text, std::size_t n);

// The body of an error reply as text: invalid UTF-8 replaced; a body that could not be read
// whole counts as empty.
std::string error_body_text(const AiHttpReply& reply);

// The first `n` characters of an error body that may be shown, stored or sent: the call's
// `key` and anything shaped like a secret taken out first, so that no part of one survives
// the cut.
std::string error_body_head(const AiHttpReply& reply, std::size_t n, std::string_view key);

// "Authorization: Bearer <key>" and the JSON content type.
std::vector<HttpHeader> bearer_json_headers(const std::string& key);

}  // namespace kovrin::app::internal
