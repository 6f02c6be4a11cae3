// The records inside the chat replies of each provider API (choices, messages, content blocks,
// candidates, token counts), the `parts` list of a generate-content request and the token
// usage that the AI commands return.
//
//   auto choices = kovrin::app::deserialize_compat_chat_choices(
//       R"([{"message":{"content":"hi"},"finish_reason":"stop"}])");
//   // (*choices)[0].message.content == "hi"
//
// Each API has its own record types, also where their names coincide (three `Choice`, several
// `Usage`); they live in one namespace per API and name themselves in decoding errors by the
// plain record name ("struct Choice", "struct Usage"). Every record is also read from an array
// of its field values; missing trailing values of optional fields and token counts take their
// absent value. Token counts are unsigned 32-bit integers, 0 when absent; null, fractions,
// strings and out-of-range numbers fail the read. A failure yields no partial list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/writer.hpp"

namespace kovrin::json {
template <class T>
struct Type;
}

namespace kovrin::app {

// OpenAI-compatible chat completions; `Usage` is also the usage of the Zhipu and LM Studio
// replies.
namespace chat_completions {

struct MessageOut {
  std::optional<std::string> content;
  friend bool operator==(const MessageOut&, const MessageOut&) = default;
};

struct Choice {
  MessageOut message;  // required; null fails
  std::optional<std::string> finish_reason;
  friend bool operator==(const Choice&, const Choice&) = default;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

extern const json::Type<MessageOut> kMessageOutJson;
extern const json::Type<Choice> kChoiceJson;
extern const json::Type<Usage> kUsageJson;

}  // namespace chat_completions

namespace zhipu_chat {

struct MsgOut {
  std::string content;  // required
  friend bool operator==(const MsgOut&, const MsgOut&) = default;
};

struct Choice {
  MsgOut message;
  std::optional<std::string> finish_reason;
  friend bool operator==(const Choice&, const Choice&) = default;
};

extern const json::Type<MsgOut> kMsgOutJson;
extern const json::Type<Choice> kChoiceJson;

}  // namespace zhipu_chat

namespace lmstudio_chat {

// No finish reason: the key is skipped like any other.
struct Choice {
  chat_completions::MessageOut message;
  friend bool operator==(const Choice&, const Choice&) = default;
};

extern const json::Type<Choice> kChoiceJson;

}  // namespace lmstudio_chat

namespace ollama_chat {

struct MessageOut {
  std::string content;  // required
  friend bool operator==(const MessageOut&, const MessageOut&) = default;
};

extern const json::Type<MessageOut> kMessageOutJson;

}  // namespace ollama_chat

// The messages API.
namespace messages_api {

struct ContentBlock {
  std::string type;  // required; only "text" blocks carry reply text
  std::optional<std::string> text;
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

extern const json::Type<ContentBlock> kContentBlockJson;
extern const json::Type<Usage> kUsageJson;

}  // namespace messages_api

// The generate-content API (camelCase keys). No record here has a required key.
namespace generate_content {

struct ResponsePart {
  std::optional<std::string> text;
  friend bool operator==(const ResponsePart&, const ResponsePart&) = default;
};

struct CandidateContent {
  std::vector<ResponsePart> parts;
  friend bool operator==(const CandidateContent&, const CandidateContent&) = default;
};

struct Candidate {
  std::optional<CandidateContent> content;
  std::optional<std::string> finish_reason;  // key `finishReason`
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct UsageMetadata {
  std::uint32_t prompt_token_count = 0;      // key `promptTokenCount`
  std::uint32_t candidates_token_count = 0;  // key `candidatesTokenCount`
  friend bool operator==(const UsageMetadata&, const UsageMetadata&) = default;
};

struct PromptFeedback {
  std::optional<std::string> block_reason;  // key `blockReason`
  friend bool operator==(const PromptFeedback&, const PromptFeedback&) = default;
};

extern const json::Type<ResponsePart> kResponsePartJson;
extern const json::Type<CandidateContent> kCandidateContentJson;
extern const json::Type<Candidate> kCandidateJson;
extern const json::Type<UsageMetadata> kUsageMetadataJson;
extern const json::Type<PromptFeedback> kPromptFeedbackJson;

}  // namespace generate_content

// The token counts of one AI call as the AI commands return them.
struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};
extern const json::Type<TokenUsage> kTokenUsageJson;

// Readers of the values under the reply envelopes' keys, each given the JSON text of that value
// (only white space may follow). Lists refuse null; an optional record reads null as none.

// `choices` of an OpenAI-compatible reply.
std::expected<std::vector<chat_completions::Choice>, json::Error> deserialize_compat_chat_choices(
    std::string_view text);
// `usage` of an OpenAI-compatible reply.
std::expected<std::optional<chat_completions::Usage>, json::Error> deserialize_compat_chat_usage(
    std::string_view text);
// `choices` of a Zhipu reply.
std::expected<std::vector<zhipu_chat::Choice>, json::Error> deserialize_zhipu_chat_choices(
    std::string_view text);
// `usage` of a Zhipu reply.
std::expected<std::optional<chat_completions::Usage>, json::Error> deserialize_zhipu_chat_usage(
    std::string_view text);
// `choices` of an LM Studio reply.
std::expected<std::vector<lmstudio_chat::Choice>, json::Error> deserialize_lmstudio_chat_choices(
    std::string_view text);
// `usage` of an LM Studio reply.
std::expected<std::optional<chat_completions::Usage>, json::Error> deserialize_lmstudio_chat_usage(
    std::string_view text);
// `message` of an Ollama reply.
std::expected<std::optional<ollama_chat::MessageOut>, json::Error> deserialize_ollama_chat_message(
    std::string_view text);
// `content` of a messages-API reply.
std::expected<std::vector<messages_api::ContentBlock>, json::Error> deserialize_content_blocks(
    std::string_view text);
// `usage` of a messages-API reply.
std::expected<std::optional<messages_api::Usage>, json::Error> deserialize_anthropic_usage(
    std::string_view text);
// `candidates` of a generate-content reply.
std::expected<std::vector<generate_content::Candidate>, json::Error> deserialize_gemini_candidate(
    std::string_view text);
// `content` of a candidate.
std::expected<std::optional<generate_content::CandidateContent>, json::Error>
deserialize_gemini_candidate_content(std::string_view text);
// `parts` of a candidate's content.
std::expected<std::vector<generate_content::ResponsePart>, json::Error>
deserialize_gemini_response_parts(std::string_view text);
// `usageMetadata` of a generate-content reply.
std::expected<std::optional<generate_content::UsageMetadata>, json::Error>
deserialize_gemini_usage_metadata(std::string_view text);
// `promptFeedback` of a generate-content reply.
std::expected<std::optional<generate_content::PromptFeedback>, json::Error>
deserialize_gemini_prompt_feedback(std::string_view text);

// Writes the member `parts` of a generate-content request: an array with one {"text": …}
// object per text, in order ([] for none). The request writer decides the layout.
void serialize_gemini_parts(json::Writer& w, std::span<const std::string> texts);

// Writes the member `key` with {"input_tokens":…,"output_tokens":…}.
void serialize_token_usage(json::Writer& w, std::string_view key, std::uint32_t input_tokens,
                           std::uint32_t output_tokens);

}  // namespace kovrin::app
