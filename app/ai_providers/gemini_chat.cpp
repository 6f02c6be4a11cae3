/*
 * Sends one prompt to Gemini's generate-content call and turns the first candidate into a
 * ChatReply. The URL and body builders feed a single send, after which the status decides the
 * path: 400 is read for its error details, other error statuses are classified, and the rest are
 * parsed as a reply. chat_gemini wraps all of this so that errors have the key removed before they
 * leave.
 */
#include "app/ai_providers/gemini_chat.hpp"

#include <fmt/format.h>

#include "app/ai/chat_wire.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/secret_scrub.hpp"
#include "app/ai_providers/wire_internal.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

namespace gc = generate_content;

// All three members may be missing: a blocked prompt can come back without candidates and must
// still parse, so that its block reason can be read.
struct GenerateResponse {
  std::optional<std::vector<gc::Candidate>> candidates;
  std::optional<gc::UsageMetadata> usage_metadata;
  std::optional<gc::PromptFeedback> prompt_feedback;
};
constexpr auto kCandidateList = json::list_of(gc::kCandidateJson);
constexpr auto kCandidates = json::optional_of(kCandidateList);
constexpr auto kUsageMetadata = json::optional_of(gc::kUsageMetadataJson);
constexpr auto kPromptFeedback = json::optional_of(gc::kPromptFeedbackJson);
constexpr json::FieldOptions kDefaulted{.has_default = true};
constexpr json::FieldDesc kGenerateFields[] = {
    json::field<&GenerateResponse::candidates>("candidates", kCandidates, kDefaulted),
    json::field<&GenerateResponse::usage_metadata>("usageMetadata", kUsageMetadata, kDefaulted),
    json::field<&GenerateResponse::prompt_feedback>("promptFeedback", kPromptFeedback, kDefaulted),
};
constexpr auto kGenerateResponse =
    json::record<GenerateResponse>("GenerateResponse", kGenerateFields);

struct ErrorDetail {
  std::string message;
  std::string status;
};
constexpr json::FieldDesc kErrorDetailFields[] = {
    json::field<&ErrorDetail::message>("message", kDefaulted),
    json::field<&ErrorDetail::status>("status", kDefaulted),
};
constexpr auto kErrorDetail = json::record<ErrorDetail>("ErrorDetail", kErrorDetailFields);
// Members are defaulted at both levels, so an error body that lacks the message or status still
// parses and leaves those texts empty.
struct ErrorEnvelope {
  ErrorDetail error;
};
constexpr json::FieldDesc kErrorEnvelopeFields[] = {
    json::field<&ErrorEnvelope::error>("error", kErrorDetail, kDefaulted),
};
constexpr auto kErrorEnvelope = json::record<ErrorEnvelope>("ErrorEnvelope", kErrorEnvelopeFields);

// serialize_gemini_parts takes a list of texts and writes inside an object that is already open,
// so the single text is wrapped in an array of one. Used for the system instruction and for the
// prompt.
void write_parts_object(json::Writer& w, const std::string& text) {
  w.begin_object();
  const std::string texts[] = {text};
  serialize_gemini_parts(w, texts);
  w.end_object();
}

}  // namespace

std::string gemini_generate_url(std::string_view base, std::string_view model) {
  std::string escaped;
  // Escapes the characters that would end the path or break the URL: "a b?c" becomes "a%20b%3Fc".
  // A slash is kept as a path separator. Percent signs are escaped too, so a name must arrive
  // unescaped: "%20" would become "%2520".
  for (char c : model) {
    if (c == '%' || c == '?' || c == '#' || c == ' ')
      escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else
      escaped += c;
  }
  return fmt::format("{}/models/{}:generateContent", base, escaped);
}

std::string gemini_chat_body(const ChatRequest& request) {
  std::string out;
  json::Writer w(out, json::Layout::pretty);
  w.begin_object();
  if (request.system_prompt) {
    w.key("systemInstruction");
    write_parts_object(w, *request.system_prompt);
  }
  w.key("contents");
  w.begin_array();
  write_parts_object(w, request.prompt);
  w.end_array();
  // The object is left out when neither option is set, so no empty generationConfig is sent. The
  // tests are for presence, not value: a temperature of 0 is still written.
  if (request.temperature || request.max_tokens) {
    w.key("generationConfig");
    w.begin_object();
    if (request.temperature) internal::write_f32(w, "temperature", *request.temperature);
    if (request.max_tokens) {
      w.key("maxOutputTokens");
      w.unsigned_integer(*request.max_tokens);
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

namespace {

std::expected<ChatReply, AiError> chat_gemini_unscrubbed(const ChatRequest& request,
                                                         std::optional<std::string_view> key) {
  auto cleaned = clean_api_key(key);
  if (!cleaned) return std::unexpected(ai_error(AiErrorKind::Unauthorized));
  const std::string base = cloud_base_address(ProviderKind::gemini).value_or("");
  // The key travels in a header, which keeps it out of the URL. Statuses come back as replies
  // because the 400 branch needs the body.
  auto sent = ai_http_standard().send(
      {.url = gemini_generate_url(base, request.model),
       .headers = {{"x-goog-api-key", *cleaned}, {"Content-Type", "application/json"}},
       .body = gemini_chat_body(request),
       .statuses_as_failures = false});
  if (!sent) return std::unexpected(classify_http_failure(sent.error()));
  const AiHttpReply& reply = *sent;

  if (reply.status == 400) {
    if (reply.body_error) return std::unexpected(ai_error(AiErrorKind::Unknown, "HTTP 400"));
    auto envelope = json::from_text(reply.body, kErrorEnvelope);
    if (!envelope) return std::unexpected(ai_error(AiErrorKind::Unknown, "HTTP 400"));
    const ErrorDetail& e = envelope->error;
    // Gemini reports a bad key as 400, not 401, and shares INVALID_ARGUMENT with other bad input,
    // so the message must mention the key as well. Lowercasing makes "API key not valid" match.
    if (e.status == "INVALID_ARGUMENT" &&
        ascii_lower(e.message).find("api key") != std::string::npos)
      return std::unexpected(ai_error(AiErrorKind::Unauthorized));
    return std::unexpected(ai_error(AiErrorKind::Unknown, e.message));
  }
  if (reply.status >= 400) {
    // Rebuilds the failure that send would have returned for this status, so the shared classifier
    // can be used although statuses_as_failures is off.
    return std::unexpected(classify_http_failure({AiHttpFailure::Kind::status, reply.status,
                                                  "http status: " + std::to_string(reply.status)}));
  }
  auto parsed = internal::parse_reply(reply, kGenerateResponse, "解析 Gemini 响应失败：");
  if (!parsed) return std::unexpected(parsed.error());
  const gc::UsageMetadata usage = parsed->usage_metadata.value_or(gc::UsageMetadata{});
  // Must come before front(), which is undefined on an empty list. A block reason means the prompt
  // itself was filtered; without one, the reply is just unusable.
  if (!parsed->candidates || parsed->candidates->empty()) {
    if (parsed->prompt_feedback && parsed->prompt_feedback->block_reason)
      return std::unexpected(ai_error(AiErrorKind::ContentFilter));
    return std::unexpected(ai_error(AiErrorKind::Unknown, "Gemini 响应无 candidates"));
  }
  const gc::Candidate& first = parsed->candidates->front();
  // Checked before the text is collected, so partial output from a candidate stopped for safety is
  // dropped.
  if (first.finish_reason == "SAFETY") return std::unexpected(ai_error(AiErrorKind::ContentFilter));
  std::string text;
  if (first.content) {
    // An answer may be split over several parts, which are joined without a separator: "Hel" and
    // "lo" give "Hello". Parts without text are skipped.
    for (const auto& part : first.content->parts) {
      if (part.text) text += *part.text;
    }
  }
  if (text.empty())
    return std::unexpected(ai_error(AiErrorKind::Unknown, "Gemini 响应无 text 内容"));
  return ChatReply{std::move(text), usage.prompt_token_count, usage.candidates_token_count, 0};
}

}  // namespace

std::expected<ChatReply, AiError> chat_gemini(const ChatRequest& request,
                                              std::optional<std::string_view> key) {
  auto reply = chat_gemini_unscrubbed(request, key);
  // Needed because the 400 branch passes the provider's own message through, and that message may
  // quote the key.
  if (!reply) return std::unexpected(scrub_ai_error(std::move(reply.error()), key));
  return reply;
}

}  // namespace kovrin::app
