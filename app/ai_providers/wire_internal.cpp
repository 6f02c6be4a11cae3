/*
 * Builds the JSON bodies and headers of OpenAI-style chat requests and turns error replies into
 * short text that can be shown. The writers append members to an object that the caller has
 * already opened and will close. On the error side the body is made valid UTF-8, cut, scrubbed and
 * cut again, in that order.
 */
#include "app/ai_providers/wire_internal.hpp"

#include <cmath>

#include "app/ai_providers/secret_scrub.hpp"
#include "base/text.hpp"

namespace kovrin::app::internal {

void write_f32(json::Writer& w, std::string_view key, float value) {
  w.key(key);
  if (std::isfinite(value))
    w.number(value);
  else
    w.null();
}

void write_chat_messages(json::Writer& w, const ChatRequest& request) {
  w.key("messages");
  w.begin_array();
  if (request.system_prompt) {
    w.begin_object();
    w.key("role");
    w.string("system");
    w.key("content");
    w.string(*request.system_prompt);
    w.end_object();
  }
  w.begin_object();
  w.key("role");
  w.string("user");
  w.key("content");
  w.string(request.prompt);
  w.end_object();
  w.end_array();
}

// Absent options leave their member out of the body instead of writing null. The optionals are
// tested for presence, so a temperature of 0 is still sent.
void write_openai_style_members(json::Writer& w, const ChatRequest& request) {
  w.key("model");
  w.string(request.model);
  write_chat_messages(w, request);
  if (request.temperature) write_f32(w, "temperature", *request.temperature);
  if (request.max_tokens) {
    w.key("max_tokens");
    w.unsigned_integer(*request.max_tokens);
  }
  if (request.json_mode) serialize_response_format(w, ResponseFormat{});
}

// Characters are counted as code points and the cut is made at a byte offset, so a sequence is not
// split: with n = 2, "héllo" gives pos = 3 and returns "hé".
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) decode_utf8(text, pos);
  return std::string(text.substr(0, pos));
}

std::string error_body_text(const AiHttpReply& reply) {
  if (reply.body_error) return {};
  return lossy_utf8(reply.body);
}

std::string error_body_head(const AiHttpReply& reply, std::size_t n, std::string_view key) {
  // Scrubbed a little beyond the cut, so that a secret across it goes whole, without walking
  // a body of megabytes.
  constexpr std::size_t kMargin = 512;
  const std::string head = first_chars(error_body_text(reply), n + kMargin);
  const std::string_view keys[] = {key};
  return first_chars(scrub_provider_text(head, keys), n);
}

std::vector<HttpHeader> bearer_json_headers(const std::string& key) {
  return {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
}

}  // namespace kovrin::app::internal
