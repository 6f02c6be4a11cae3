/*
 * Turns the JSON arguments of the AI commands into typed requests by means of constant field
 * tables. A table maps keys to struct members and is wrapped as a record, which serves both the
 * reader function and the exported descriptor, so the two cannot drift apart. Three records are
 * read straight into the structs the commands take; the call request passes through an
 * intermediate struct because one of its fields changes form. Only the shape is checked: blank
 * prompts or models are left to the commands.
 */
#include "app/ai_assist/command_args.hpp"

#include <utility>

#include "base/json/codec.hpp"

namespace kovrin::app {

namespace {

// Marks a key that may be absent; the member then keeps the value its struct starts with.
constexpr json::FieldOptions kOptional{.has_default = true};

// Holds the call request as it is sent, before `read_call_request` turns `response_format` into a
// flag. The initial `explain` is no default for senders, because `purpose` is not marked optional
// in the table below.
struct CallRequestWire {
  Provider provider{};
  std::string model{};
  std::string prompt{};
  AiPurpose purpose = AiPurpose::explain;
  std::optional<std::string> qid_hash{};
  std::optional<float> temperature{};
  std::optional<std::uint32_t> max_tokens{};
  std::optional<ResponseFormat> response_format{};
  std::optional<std::string> system_prompt{};
};

// Adds null as an accepted value, read as an empty optional just like an absent key.
constexpr auto kOptionalResponseFormat = json::optional_of(kResponseFormatJson);

// The order of entries matters: a record may also arrive as an array of its values, where position
// alone decides, so the fourth value is read as `purpose`. Moving an entry or inserting one in the
// middle changes the meaning of such arrays.
constexpr json::FieldDesc kCallFields[] = {
    json::field<&CallRequestWire::provider>("provider", kProviderJson),
    json::field<&CallRequestWire::model>("model"),
    json::field<&CallRequestWire::prompt>("prompt"),
    json::field<&CallRequestWire::purpose>("purpose", kAiPurposeJson),
    json::field<&CallRequestWire::qid_hash>("qid_hash", kOptional),
    json::field<&CallRequestWire::temperature>("temperature", kOptional),
    json::field<&CallRequestWire::max_tokens>("max_tokens", kOptional),
    json::field<&CallRequestWire::response_format>("response_format", kOptionalResponseFormat,
                                                   kOptional),
    json::field<&CallRequestWire::system_prompt>("system_prompt", kOptional),
};
constexpr auto kCallRequestJson = json::record<CallRequestWire>("CallRequest", kCallFields);

constexpr auto kConversation = json::list_of(kRagConversationMessageJson);

// There is no `purpose` key, unlike in a call request. `candidate_qids` may be absent here even
// though the query refuses to run without candidates unless `stats_context` is set; that rule
// depends on two fields and is applied later.
constexpr json::FieldDesc kRagFields[] = {
    json::field<&RagQueryRequest::provider>("provider", kProviderJson),
    json::field<&RagQueryRequest::model>("model"),
    json::field<&RagQueryRequest::prompt>("prompt"),
    json::field<&RagQueryRequest::candidate_qids>("candidate_qids", kOptional),
    json::field<&RagQueryRequest::candidate_qid_hashes>("candidate_qid_hashes", kOptional),
    json::field<&RagQueryRequest::stats_context>("stats_context", kOptional),
    json::field<&RagQueryRequest::conversation>("conversation", kConversation, kOptional),
    json::field<&RagQueryRequest::temperature>("temperature", kOptional),
    json::field<&RagQueryRequest::max_tokens>("max_tokens", kOptional),
};
constexpr auto kRagQueryRequestJson = json::record<RagQueryRequest>("RagQueryRequest", kRagFields);

// With every key optional, an empty object is a valid filter that selects all rows. `sort` is read
// as plain text, so an unknown name passes here and later means newest first.
constexpr json::FieldDesc kLogFilterFields[] = {
    json::field<&LogFilter::provider>("provider", kOptional),
    json::field<&LogFilter::purpose>("purpose", kOptional),
    json::field<&LogFilter::status>("status", kOptional),
    json::field<&LogFilter::from_ts>("from_ts", kOptional),
    json::field<&LogFilter::to_ts>("to_ts", kOptional),
    json::field<&LogFilter::sort>("sort", kOptional),
    json::field<&LogFilter::offset>("offset", kOptional),
    json::field<&LogFilter::limit>("limit", kOptional),
};
constexpr auto kLogFilterJson = json::record<LogFilter>("LogFilter", kLogFilterFields);

// Both directories are required along with the model fields; only the question hash may be left
// out.
constexpr json::FieldDesc kFigureFields[] = {
    json::field<&FigureRequest::provider>("provider", kProviderJson),
    json::field<&FigureRequest::model>("model"),
    json::field<&FigureRequest::prompt>("prompt"),
    json::field<&FigureRequest::template_dir>("template_dir"),
    json::field<&FigureRequest::cache_dir>("cache_dir"),
    json::field<&FigureRequest::qid_hash>("qid_hash", kOptional),
};
// The record carries the name `TizkGenerateRequest`-style wire name given here, not that of the
// C++ struct it fills.
constexpr auto kFigureRequestJson =
    json::record<FigureRequest>("TikzGenerateRequest", kFigureFields);

}  // namespace

// A constexpr variable at namespace scope normally has internal linkage; the `extern` declarations
// in the included header give these four external linkage, so other files can link to them.
constexpr json::TypeDesc kCallRequestDesc = kCallRequestJson.desc;
constexpr json::TypeDesc kRagQueryRequestDesc = kRagQueryRequestJson.desc;
constexpr json::TypeDesc kLogFilterDesc = kLogFilterJson.desc;
constexpr json::TypeDesc kFigureRequestDesc = kFigureRequestJson.desc;

std::expected<ChatRequest, json::Error> read_call_request(const json::Value& value) {
  auto wire = json::from_args(value, kCallRequestJson);
  if (!wire) return std::unexpected(std::move(wire.error()));
  // Any accepted `response_format` turns `json_mode` on, while null or an absent key leaves it
  // off. The strings and the provider are moved out of `wire`, which is not used afterwards.
  // Designated initializers must follow the member order of `ChatRequest`, not the key order of
  // the table.
  return ChatRequest{.model = std::move(wire->model),
                     .prompt = std::move(wire->prompt),
                     .qid_hash = std::move(wire->qid_hash),
                     .system_prompt = std::move(wire->system_prompt),
                     .provider = std::move(wire->provider),
                     .temperature = wire->temperature,
                     .max_tokens = wire->max_tokens,
                     .json_mode = wire->response_format.has_value(),
                     .purpose = wire->purpose};
}

// Blanks and repeats in the id lists are kept as sent; `ai_rag_query` does the cleaning.
std::expected<RagQueryRequest, json::Error> read_rag_query_request(const json::Value& value) {
  return json::from_args(value, kRagQueryRequestJson);
}

std::expected<LogFilter, json::Error> read_log_filter(const json::Value& value) {
  // Limits are not clamped here, so the filter may hold 0 or 5000 until `ai_log_effective_limit`
  // is applied.
  return json::from_args(value, kLogFilterJson);
}

std::expected<FigureRequest, json::Error> read_figure_request(const json::Value& value) {
  return json::from_args(value, kFigureRequestJson);
}

}  // namespace kovrin::app
