// The model lists that providers and local model servers reply when asked which models they
// offer: the cloud providers' lists (three entry shapes), Ollama's tag list and LM Studio's two
// model lists.
//
//   auto ids = kovrin::app::deserialize_models_list_entries(R"([{"id":"m","object":"model"}])");
//   // (*ids)[0].id == "m"
//
// Every record is also read from an array of its field values; optional and defaulted values
// may be left off its end. Keys the records do not declare are skipped; one bad element fails
// the whole list with the JSON reader's error, which names the record ("struct V0Entry").
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"

namespace kovrin::json {
template <class T>
struct Type;
}

namespace kovrin::app {

// OpenAI-compatible providers and Zhipu: `GET <base>/models`.
namespace openai_models {

struct ModelsListEntry {
  std::string id;
  friend bool operator==(const ModelsListEntry&, const ModelsListEntry&) = default;
};

struct ModelsListResponse {
  std::vector<ModelsListEntry> data;  // empty when absent
  friend bool operator==(const ModelsListResponse&, const ModelsListResponse&) = default;
};

extern const json::Type<ModelsListEntry> kModelsListEntryJson;
extern const json::Type<ModelsListResponse> kModelsListResponseJson;

}  // namespace openai_models

// The messages-API provider: `GET <base>/v1/models?limit=1000`.
namespace anthropic_models {

struct ModelsListEntry {
  std::string id;
  std::optional<std::string> display_name;
  friend bool operator==(const ModelsListEntry&, const ModelsListEntry&) = default;
};

struct ModelsListResponse {
  std::vector<ModelsListEntry> data;  // empty when absent
  friend bool operator==(const ModelsListResponse&, const ModelsListResponse&) = default;
};

extern const json::Type<ModelsListEntry> kModelsListEntryJson;
extern const json::Type<ModelsListResponse> kModelsListResponseJson;

}  // namespace anthropic_models

// The generate-content provider: `GET <base>/models?pageSize=1000` (camelCase keys).
namespace gemini_models {

struct ModelsListEntry {
  std::string name;                                       // "models/<model>"
  std::optional<std::string> display_name;                // key `displayName`
  std::vector<std::string> supported_generation_methods;  // key `supportedGenerationMethods`
  friend bool operator==(const ModelsListEntry&, const ModelsListEntry&) = default;
};

struct ModelsListResponse {
  std::vector<ModelsListEntry> models;  // empty when absent
  friend bool operator==(const ModelsListResponse&, const ModelsListResponse&) = default;
};

extern const json::Type<ModelsListEntry> kModelsListEntryJson;
extern const json::Type<ModelsListResponse> kModelsListResponseJson;

}  // namespace gemini_models

// Ollama: `GET <endpoint>/api/tags`.
struct TagDetails {
  std::optional<std::string> parameter_size;  // as the server prints it, e.g. "7.6B"
  friend bool operator==(const TagDetails&, const TagDetails&) = default;
};

struct TagModel {
  std::string name;
  std::optional<TagDetails> details;
  friend bool operator==(const TagModel&, const TagModel&) = default;
};

struct TagsResponse {
  std::vector<TagModel> models;  // empty when absent
  friend bool operator==(const TagsResponse&, const TagsResponse&) = default;
};

// LM Studio: `GET <server>/api/v0/models`.
struct V0Entry {
  std::string id;
  std::optional<std::string> type;   // "llm", "embedding", …
  std::optional<std::string> state;  // "loaded", "not-loaded"
  friend bool operator==(const V0Entry&, const V0Entry&) = default;
};

struct V0Response {
  std::vector<V0Entry> data;  // empty when absent
  friend bool operator==(const V0Response&, const V0Response&) = default;
};

// LM Studio: `GET …/v1/models`.
struct ModelEntry {
  std::string id;
  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};

struct ModelsResponse {
  std::vector<ModelEntry> data;  // empty when absent
  friend bool operator==(const ModelsResponse&, const ModelsResponse&) = default;
};

extern const json::Type<TagDetails> kTagDetailsJson;
extern const json::Type<TagModel> kTagModelJson;
extern const json::Type<TagsResponse> kTagsResponseJson;
extern const json::Type<V0Entry> kV0EntryJson;
extern const json::Type<V0Response> kV0ResponseJson;
extern const json::Type<ModelEntry> kModelEntryJson;
extern const json::Type<ModelsResponse> kModelsResponseJson;

// Readers of the JSON text of a reply's list (only white space may follow); the list must be a
// JSON array.

// Entries of shape A (`id`).
std::expected<std::vector<openai_models::ModelsListEntry>, json::Error>
deserialize_models_list_entries(std::string_view text);
// Entries of shape B (`id`, `display_name`).
std::expected<std::vector<anthropic_models::ModelsListEntry>, json::Error>
deserialize_anthropic_models_list_entry(std::string_view text);
// Entries of shape C (`name`, `displayName`, `supportedGenerationMethods`; the last refuses
// null).
std::expected<std::vector<gemini_models::ModelsListEntry>, json::Error>
deserialize_gemini_models_list_entries(std::string_view text);
// Ollama's tag models.
std::expected<std::vector<TagModel>, json::Error> deserialize_tag_model(std::string_view text);
// One model's details, or none for null.
std::expected<std::optional<TagDetails>, json::Error> deserialize_tag_details(
    std::string_view text);
// LM Studio's /api/v0 entries.
std::expected<std::vector<V0Entry>, json::Error> deserialize_v0_entries(std::string_view text);
// LM Studio's /v1 entries.
std::expected<std::vector<ModelEntry>, json::Error> deserialize_model_entries(
    std::string_view text);

}  // namespace kovrin::app
