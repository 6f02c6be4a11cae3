/*
 * Describes the JSON form of each model list as constant tables and reads list text through them.
 * A field table ties JSON keys to struct members, a record descriptor wraps the table, and a list
 * descriptor wraps the record; reply records then use that list for their own single field. The
 * tables come first and refer to record descriptors that the header declares and the lower half
 * defines. The functions at the end hand the list descriptors to the JSON reader, so a bare list
 * and a list inside a reply follow the same element rules.
 */
#include "app/ai/model_lists.hpp"

#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

// Marks a field that may be absent: the member then keeps its empty value, where an unmarked field
// fails with "missing field". It does not make null acceptable for a list, so {"data":null} is
// still refused.
constexpr json::FieldOptions kDefaulted{.has_default = true};

namespace oa = openai_models;
namespace an = anthropic_models;
namespace ge = gemini_models;

constexpr json::FieldDesc kShapeAFields[] = {
    json::field<&oa::ModelsListEntry::id>("id"),
};
// The entry descriptor is only declared at this point, so this constant can refer to it but cannot
// read its contents. That is what lets the tables stand above the definitions.
constexpr auto kShapeAList = json::list_of(oa::kModelsListEntryJson);
constexpr json::FieldDesc kShapeAResponseFields[] = {
    json::field<&oa::ModelsListResponse::data>("data", kShapeAList, kDefaulted),
};

// Table order is also the order of the array form: ["m","M"] gives id "m" and display_name "M".
// Swapping the rows would silently swap those values, and a required field must stay ahead of the
// defaulted ones so that ["m"] still reads.
constexpr json::FieldDesc kShapeBFields[] = {
    json::field<&an::ModelsListEntry::id>("id"),
    json::field<&an::ModelsListEntry::display_name>("display_name", kDefaulted),
};
constexpr auto kShapeBList = json::list_of(an::kModelsListEntryJson);
constexpr json::FieldDesc kShapeBResponseFields[] = {
    json::field<&an::ModelsListResponse::data>("data", kShapeBList, kDefaulted),
};

// The keys are camelCase while the members are not. An entry with the key display_name therefore
// has it skipped as unknown, and the member stays empty.
constexpr json::FieldDesc kShapeCFields[] = {
    json::field<&ge::ModelsListEntry::name>("name"),
    json::field<&ge::ModelsListEntry::display_name>("displayName", kDefaulted),
    json::field<&ge::ModelsListEntry::supported_generation_methods>("supportedGenerationMethods",
                                                                    kDefaulted),
};
constexpr auto kShapeCList = json::list_of(ge::kModelsListEntryJson);
constexpr json::FieldDesc kShapeCResponseFields[] = {
    json::field<&ge::ModelsListResponse::models>("models", kShapeCList, kDefaulted),
};

// With its only field defaulted, both {} and [] are valid details without a size.
constexpr json::FieldDesc kTagDetailsFields[] = {
    json::field<&TagDetails::parameter_size>("parameter_size", kDefaulted),
};
// Adds null as a valid value, read as no details. It serves both the details field of a tag model
// and the standalone reader deserialize_tag_details.
constexpr auto kOptionalTagDetails = json::optional_of(kTagDetailsJson);
// An absent or null details gives an empty optional, but {} gives a present TagDetails whose size
// is empty. Code looking for the size has to check both levels.
constexpr json::FieldDesc kTagModelFields[] = {
    json::field<&TagModel::name>("name"),
    json::field<&TagModel::details>("details", kOptionalTagDetails, kDefaulted),
};
constexpr auto kTagModelList = json::list_of(kTagModelJson);
constexpr json::FieldDesc kTagsResponseFields[] = {
    json::field<&TagsResponse::models>("models", kTagModelList, kDefaulted),
};

// Position matters here too: ["m","llm","loaded"] fills id, type and state in that order.
constexpr json::FieldDesc kV0EntryFields[] = {
    json::field<&V0Entry::id>("id"),
    json::field<&V0Entry::type>("type", kDefaulted),
    json::field<&V0Entry::state>("state", kDefaulted),
};
constexpr auto kV0EntryList = json::list_of(kV0EntryJson);
constexpr json::FieldDesc kV0ResponseFields[] = {
    json::field<&V0Response::data>("data", kV0EntryList, kDefaulted),
};

constexpr json::FieldDesc kModelEntryFields[] = {
    json::field<&ModelEntry::id>("id"),
};
constexpr auto kModelEntryList = json::list_of(kModelEntryJson);
constexpr json::FieldDesc kModelsResponseFields[] = {
    json::field<&ModelsResponse::data>("data", kModelEntryList, kDefaulted),
};

}  // namespace

namespace openai_models {
// The three entry records share this name in their error texts, so a message tells the shapes
// apart only by the element count it may carry: 1, 2 or 3. constinit makes the compiler reject any
// initializer that needs run-time work, so other files can use the descriptors during their own
// static initialization.
constinit const json::Type<ModelsListEntry> kModelsListEntryJson =
    json::record<ModelsListEntry>("ModelsListEntry", kShapeAFields);
constinit const json::Type<ModelsListResponse> kModelsListResponseJson =
    json::record<ModelsListResponse>("ModelsListResponse", kShapeAResponseFields);
}  // namespace openai_models

namespace anthropic_models {
constinit const json::Type<ModelsListEntry> kModelsListEntryJson =
    json::record<ModelsListEntry>("ModelsListEntry", kShapeBFields);
constinit const json::Type<ModelsListResponse> kModelsListResponseJson =
    json::record<ModelsListResponse>("ModelsListResponse", kShapeBResponseFields);
}  // namespace anthropic_models

namespace gemini_models {
constinit const json::Type<ModelsListEntry> kModelsListEntryJson =
    json::record<ModelsListEntry>("ModelsListEntry", kShapeCFields);
constinit const json::Type<ModelsListResponse> kModelsListResponseJson =
    json::record<ModelsListResponse>("ModelsListResponse", kShapeCResponseFields);
}  // namespace gemini_models

constinit const json::Type<TagDetails> kTagDetailsJson =
    json::record<TagDetails>("TagDetails", kTagDetailsFields);
constinit const json::Type<TagModel> kTagModelJson =
    json::record<TagModel>("TagModel", kTagModelFields);
constinit const json::Type<TagsResponse> kTagsResponseJson =
    json::record<TagsResponse>("TagsResponse", kTagsResponseFields);
constinit const json::Type<V0Entry> kV0EntryJson = json::record<V0Entry>("V0Entry", kV0EntryFields);
constinit const json::Type<V0Response> kV0ResponseJson =
    json::record<V0Response>("V0Response", kV0ResponseFields);
constinit const json::Type<ModelEntry> kModelEntryJson =
    json::record<ModelEntry>("ModelEntry", kModelEntryFields);
constinit const json::Type<ModelsResponse> kModelsResponseJson =
    json::record<ModelsResponse>("ModelsResponse", kModelsResponseFields);

// Takes the bare array, not the object around it. For a whole reply, read with
// kModelsListResponseJson instead.
std::expected<std::vector<oa::ModelsListEntry>, json::Error> deserialize_models_list_entries(
    std::string_view text) {
  return json::from_text(text, kShapeAList);
}

std::expected<std::vector<an::ModelsListEntry>, json::Error>
deserialize_anthropic_models_list_entry(std::string_view text) {
  return json::from_text(text, kShapeBList);
}

std::expected<std::vector<ge::ModelsListEntry>, json::Error> deserialize_gemini_models_list_entries(
    std::string_view text) {
  return json::from_text(text, kShapeCList);
}

std::expected<std::vector<TagModel>, json::Error> deserialize_tag_model(std::string_view text) {
  return json::from_text(text, kTagModelList);
}

// Success and presence are separate: the text null succeeds with an empty optional, while 1 fails
// with an error.
std::expected<std::optional<TagDetails>, json::Error> deserialize_tag_details(
    std::string_view text) {
  return json::from_text(text, kOptionalTagDetails);
}

std::expected<std::vector<V0Entry>, json::Error> deserialize_v0_entries(std::string_view text) {
  return json::from_text(text, kV0EntryList);
}

std::expected<std::vector<ModelEntry>, json::Error> deserialize_model_entries(
    std::string_view text) {
  return json::from_text(text, kModelEntryList);
}

}  // namespace kovrin::app
