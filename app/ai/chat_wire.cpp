/*
 * Reads the records inside several providers' chat replies from JSON text. Field tables name the
 * keys of a record, record types are built from the tables, and the deserialize functions pass a
 * text with the matching type to one of two shared templates, one for lists and one for optional
 * records. Some tables use record types that are defined further down, which works because the
 * header declares them. Two writers go the other way, adding a request's `parts` or a token usage
 * member to an object the caller has open.
 */
#include "app/ai/chat_wire.hpp"

#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

// Optional values and counts may be left off the end of a record's array form.
constexpr json::FieldOptions kDefaulted{.has_default = true};

namespace cc = chat_completions;
namespace gc = generate_content;

// With the default, both {} and [] read as a message without content.
constexpr json::FieldDesc kCompatMessageFields[] = {
    json::field<&cc::MessageOut::content>("content", kDefaulted),
};
// `message` comes first and has no default, so the array form [[]] fails while [[{"content":"x"}]]
// reads with no finish reason. The table order sets these positions.
constexpr json::FieldDesc kCompatChoiceFields[] = {
    json::field<&cc::Choice::message>("message", cc::kMessageOutJson),
    json::field<&cc::Choice::finish_reason>("finish_reason", kDefaulted),
};
constexpr json::FieldDesc kChatUsageFields[] = {
    json::field<&cc::Usage::prompt_tokens>("prompt_tokens", kDefaulted),
    json::field<&cc::Usage::completion_tokens>("completion_tokens", kDefaulted),
};

// Content is a plain string without a default, so a null content, {} and [] fail here although the
// compat message accepts all three.
constexpr json::FieldDesc kZhipuMsgFields[] = {
    json::field<&zhipu_chat::MsgOut::content>("content"),
};
constexpr json::FieldDesc kZhipuChoiceFields[] = {
    json::field<&zhipu_chat::Choice::message>("message", zhipu_chat::kMsgOutJson),
    json::field<&zhipu_chat::Choice::finish_reason>("finish_reason", kDefaulted),
};

// With one entry the array form takes exactly one element; a second one, such as a finish reason,
// is an error, whereas an object may carry that key.
constexpr json::FieldDesc kLmStudioChoiceFields[] = {
    json::field<&lmstudio_chat::Choice::message>("message", cc::kMessageOutJson),
};

constexpr json::FieldDesc kOllamaMessageFields[] = {
    json::field<&ollama_chat::MessageOut::content>("content"),
};

// `type` must stay first: ["tool_use"] reads as a block of that type without text.
constexpr json::FieldDesc kContentBlockFields[] = {
    json::field<&messages_api::ContentBlock::type>("type"),
    json::field<&messages_api::ContentBlock::text>("text", kDefaulted),
};
constexpr json::FieldDesc kMessagesUsageFields[] = {
    json::field<&messages_api::Usage::input_tokens>("input_tokens", kDefaulted),
    json::field<&messages_api::Usage::output_tokens>("output_tokens", kDefaulted),
};

constexpr json::FieldDesc kResponsePartFields[] = {
    json::field<&gc::ResponsePart::text>("text", kDefaulted),
};
// kResponsePartJson is only declared at this point, so a constant expression can refer to it but
// not read its contents. Its definition may therefore follow below.
constexpr auto kResponsePartList = json::list_of(gc::kResponsePartJson);
constexpr json::FieldDesc kCandidateContentFields[] = {
    json::field<&gc::CandidateContent::parts>("parts", kResponsePartList, kDefaulted),
};
// A null `content` reads as none, but a null `parts` inside it fails, because only the outer value
// is wrapped in optional_of.
constexpr auto kOptionalCandidateContent = json::optional_of(gc::kCandidateContentJson);
// Keys are matched exactly: `finish_reason` would be skipped as unknown and leave the field empty.
constexpr json::FieldDesc kCandidateFields[] = {
    json::field<&gc::Candidate::content>("content", kOptionalCandidateContent, kDefaulted),
    json::field<&gc::Candidate::finish_reason>("finishReason", kDefaulted),
};
constexpr json::FieldDesc kUsageMetadataFields[] = {
    json::field<&gc::UsageMetadata::prompt_token_count>("promptTokenCount", kDefaulted),
    json::field<&gc::UsageMetadata::candidates_token_count>("candidatesTokenCount", kDefaulted),
};
constexpr json::FieldDesc kPromptFeedbackFields[] = {
    json::field<&gc::PromptFeedback::block_reason>("blockReason", kDefaulted),
};

constexpr json::FieldDesc kTokenUsageFields[] = {
    json::field<&TokenUsage::input_tokens>("input_tokens"),
    json::field<&TokenUsage::output_tokens>("output_tokens"),
};

}  // namespace

constinit const json::Type<TokenUsage> kTokenUsageJson =
    json::record<TokenUsage>("TokenUsage", kTokenUsageFields);

namespace chat_completions {
constinit const json::Type<MessageOut> kMessageOutJson =
    json::record<MessageOut>("MessageOut", kCompatMessageFields);
constinit const json::Type<Choice> kChoiceJson =
    json::record<Choice>("Choice", kCompatChoiceFields);
constinit const json::Type<Usage> kUsageJson = json::record<Usage>("Usage", kChatUsageFields);
}  // namespace chat_completions

namespace zhipu_chat {
constinit const json::Type<MsgOut> kMsgOutJson = json::record<MsgOut>("MsgOut", kZhipuMsgFields);
constinit const json::Type<Choice> kChoiceJson = json::record<Choice>("Choice", kZhipuChoiceFields);
}  // namespace zhipu_chat

namespace lmstudio_chat {
constinit const json::Type<Choice> kChoiceJson =
    json::record<Choice>("Choice", kLmStudioChoiceFields);
}  // namespace lmstudio_chat

namespace ollama_chat {
constinit const json::Type<MessageOut> kMessageOutJson =
    json::record<MessageOut>("MessageOut", kOllamaMessageFields);
}  // namespace ollama_chat

namespace messages_api {
constinit const json::Type<ContentBlock> kContentBlockJson =
    json::record<ContentBlock>("ContentBlock", kContentBlockFields);
constinit const json::Type<Usage> kUsageJson = json::record<Usage>("Usage", kMessagesUsageFields);
}  // namespace messages_api

namespace generate_content {
constinit const json::Type<ResponsePart> kResponsePartJson =
    json::record<ResponsePart>("ResponsePart", kResponsePartFields);
constinit const json::Type<CandidateContent> kCandidateContentJson =
    json::record<CandidateContent>("CandidateContent", kCandidateContentFields);
constinit const json::Type<Candidate> kCandidateJson =
    json::record<Candidate>("Candidate", kCandidateFields);
constinit const json::Type<UsageMetadata> kUsageMetadataJson =
    json::record<UsageMetadata>("UsageMetadata", kUsageMetadataFields);
constinit const json::Type<PromptFeedback> kPromptFeedbackJson =
    json::record<PromptFeedback>("PromptFeedback", kPromptFeedbackFields);
}  // namespace generate_content

namespace {

// The list type lives only for this call, which is enough because the returned vector holds the
// records themselves.
template <class T>
std::expected<std::vector<T>, json::Error> read_list(std::string_view text,
                                                     const json::Type<T>& element) {
  const auto list = json::list_of(element);
  return json::from_text(text, list);
}

// Gives three outcomes: an error, success holding no record for null, and success holding a
// record. Callers must test the expected before the optional; for a usage, {} is a present record
// with zero counts.
template <class T>
std::expected<std::optional<T>, json::Error> read_optional(std::string_view text,
                                                           const json::Type<T>& record) {
  const auto optional = json::optional_of(record);
  return json::from_text(text, optional);
}

}  // namespace

std::expected<std::vector<cc::Choice>, json::Error> deserialize_compat_chat_choices(
    std::string_view text) {
  return read_list(text, cc::kChoiceJson);
}

std::expected<std::optional<cc::Usage>, json::Error> deserialize_compat_chat_usage(
    std::string_view text) {
  return read_optional(text, cc::kUsageJson);
}

std::expected<std::vector<zhipu_chat::Choice>, json::Error> deserialize_zhipu_chat_choices(
    std::string_view text) {
  return read_list(text, zhipu_chat::kChoiceJson);
}

// Uses the compat usage record, so a change to that table reaches the Zhipu and LM Studio readers
// too.
std::expected<std::optional<cc::Usage>, json::Error> deserialize_zhipu_chat_usage(
    std::string_view text) {
  return read_optional(text, cc::kUsageJson);
}

std::expected<std::vector<lmstudio_chat::Choice>, json::Error> deserialize_lmstudio_chat_choices(
    std::string_view text) {
  return read_list(text, lmstudio_chat::kChoiceJson);
}

std::expected<std::optional<cc::Usage>, json::Error> deserialize_lmstudio_chat_usage(
    std::string_view text) {
  return read_optional(text, cc::kUsageJson);
}

// null gives no message, but {} is an error because the record requires `content`.
std::expected<std::optional<ollama_chat::MessageOut>, json::Error> deserialize_ollama_chat_message(
    std::string_view text) {
  return read_optional(text, ollama_chat::kMessageOutJson);
}

std::expected<std::vector<messages_api::ContentBlock>, json::Error> deserialize_content_blocks(
    std::string_view text) {
  return read_list(text, messages_api::kContentBlockJson);
}

std::expected<std::optional<messages_api::Usage>, json::Error> deserialize_anthropic_usage(
    std::string_view text) {
  return read_optional(text, messages_api::kUsageJson);
}

std::expected<std::vector<gc::Candidate>, json::Error> deserialize_gemini_candidate(
    std::string_view text) {
  return read_list(text, gc::kCandidateJson);
}

std::expected<std::optional<gc::CandidateContent>, json::Error>
deserialize_gemini_candidate_content(std::string_view text) {
  return read_optional(text, gc::kCandidateContentJson);
}

std::expected<std::vector<gc::ResponsePart>, json::Error> deserialize_gemini_response_parts(
    std::string_view text) {
  return read_list(text, gc::kResponsePartJson);
}

std::expected<std::optional<gc::UsageMetadata>, json::Error> deserialize_gemini_usage_metadata(
    std::string_view text) {
  return read_optional(text, gc::kUsageMetadataJson);
}

std::expected<std::optional<gc::PromptFeedback>, json::Error> deserialize_gemini_prompt_feedback(
    std::string_view text) {
  return read_optional(text, gc::kPromptFeedbackJson);
}

// Starts with a key, so an object must be open in `w`; that object is left open for further
// members and the caller has to close it.
void serialize_gemini_parts(json::Writer& w, std::span<const std::string> texts) {
  w.key("parts");
  w.begin_array();
  // Nothing is merged or dropped: an empty text still gets its own object.
  for (const std::string& text : texts) {
    w.begin_object();
    w.key("text");
    w.string(text);
    w.end_object();
  }
  w.end_array();
}

void serialize_token_usage(json::Writer& w, std::string_view key, std::uint32_t input_tokens,
                           std::uint32_t output_tokens) {
  w.key(key);
  // The aggregate is filled by position, so the arguments must follow the field order of
  // TokenUsage; both have the same integer type and a swap would compile.
  json::write(w, kTokenUsageJson, TokenUsage{input_tokens, output_tokens});
}

}  // namespace kovrin::app
