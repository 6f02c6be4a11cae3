/*
 * Holds the JSON names and layouts of the AI call settings and the functions that read and write
 * them. Each enum has a table of names in which a row's position is the enumerator's value, and
 * both the JSON descriptors and the name lookups rely on that. Provider is a struct rather than a
 * plain enum, so it brings its own accessors that map a row number to a kind and a place for the
 * name.
 */
#include "app/ai/provider.hpp"

#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

// Rows must stay in the order of ProviderKind, because an index is cast straight to the enum:
// "gemini" is row 2 and so ProviderKind::gemini. A row inserted in only one of the two places
// would shift every provider after it.
constexpr json::VariantDesc kProviderVariants[] = {
    json::unit_variant("open_ai", "OpenAi"),
    json::unit_variant("anthropic", "Anthropic"),
    json::unit_variant("gemini", "Gemini"),
    json::unit_variant("deep_seek", "DeepSeek"),
    json::unit_variant("qwen", "Qwen"),
    json::unit_variant("zhipu", "Zhipu"),
    json::unit_variant("kimi_cn", "KimiCn"),
    json::unit_variant("kimi_intl", "KimiIntl"),
    json::unit_variant("mi_lm", "MiLm"),
    json::unit_variant("ollama", "Ollama"),
    json::unit_variant("lm_studio", "LmStudio"),
    json::data_variant("custom", "Custom", json::kString),
};

// The provider is a kind plus a name that only `custom` carries; selecting a variant drops any
// name left from an earlier one so a unit provider never holds one.
constexpr json::EnumOps kProviderOps{
    [](const void* p) { return static_cast<int>(static_cast<const Provider*>(p)->kind); },
    [](void* p, int i) -> void* {
      // For {"kind":"custom","name":"my-llm"} the index is 11: the kind becomes custom and the
      // address of the cleared name is returned as the place for the content. Other kinds return
      // null, as they have no content. The pointer must lead to a std::string, to match
      // json::kString in the custom row.
      auto* provider = static_cast<Provider*>(p);
      provider->kind = static_cast<ProviderKind>(i);
      provider->name.clear();
      return provider->kind == ProviderKind::custom ? &provider->name : nullptr;
    },
    [](const void* p) -> const void* {
      const auto* provider = static_cast<const Provider*>(p);
      return provider->kind == ProviderKind::custom ? &provider->name : nullptr;
    }};

// Neither field is defaulted, so an entry without its provider or its model is refused.
constexpr json::FieldDesc kFallbackModelFields[] = {
    json::field<&FallbackModel::provider>("provider", kProviderJson),
    json::field<&FallbackModel::model>("model"),
};

// Same rule as for providers: row order must equal the order of AiPurpose, so "solve" at row 6 is
// AiPurpose::solve.
constexpr json::VariantDesc kAiPurposeVariants[] = {
    json::unit_variant("explain"), json::unit_variant("variant"), json::unit_variant("difficulty"),
    json::unit_variant("polish"),  json::unit_variant("extract"), json::unit_variant("classify"),
    json::unit_variant("solve"),   json::unit_variant("tikz"),
};

constexpr json::VariantDesc kResponseFormatTypeVariants[] = {json::unit_variant("json_object")};
constexpr auto kResponseFormatType =
    json::enumeration<ResponseFormatType>("ResponseFormatType", kResponseFormatTypeVariants);

// The C++ member has a default but the JSON field does not, so an object without type is an error.
constexpr json::FieldDesc kResponseFormatFields[] = {
    json::field<&ResponseFormat::type>("type", kResponseFormatType),
};

// Returns the first row whose name matches exactly, case included, and turns its index into the
// enumerator; "qwen" is found at 4. N comes from the array itself, so the loop follows the table
// when rows are added.
template <class E, std::size_t N>
std::optional<E> variant_named(const json::VariantDesc (&variants)[N], std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (variants[i].name == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

constinit const json::Type<Provider> kProviderJson = json::enumeration<Provider>(
    "Provider", kProviderVariants, kProviderOps,
    {.style = json::EnumStyle::adjacent, .tag = "kind", .content = "name"});
constinit const json::Type<FallbackModel> kFallbackModelJson =
    json::record<FallbackModel>("FallbackModel", kFallbackModelFields);
constinit const json::Type<AiPurpose> kAiPurposeJson =
    json::enumeration<AiPurpose>("AiPurpose", kAiPurposeVariants);
constinit const json::Type<ResponseFormat> kResponseFormatJson =
    json::record<ResponseFormat>("ResponseFormat", kResponseFormatFields);

// Knows only the fixed JSON names. A user-defined provider's own name, such as "my-llm", gives
// none.
std::optional<ProviderKind> ai_provider_variant_index(std::string_view name) {
  return variant_named<ProviderKind>(kProviderVariants, name);
}

std::expected<Provider, json::Error> deserialize_ai_provider(std::string_view text) {
  return json::from_text(text, kProviderJson);
}

std::expected<Provider, json::Error> deserialize_ai_provider_value(const json::Value& value) {
  return json::from_value(value, kProviderJson);
}

std::expected<Provider, json::Error> deserialize_ai_provider_args(const json::Value& value) {
  return json::from_args(value, kProviderJson);
}

// Writes a key and its value, so the writer must be inside an open object.
// serialize_fallback_model writes only a value and leaves any key to its caller.
void serialize_ai_provider(json::Writer& w, std::string_view key, const Provider& provider) {
  w.key(key);
  json::write(w, kProviderJson, provider);
}

void serialize_fallback_model(json::Writer& w, const FallbackModel& model) {
  json::write(w, kFallbackModelJson, model);
}

std::optional<AiPurpose> ai_purpose_variant_index(std::string_view name) {
  return variant_named<AiPurpose>(kAiPurposeVariants, name);
}

std::expected<AiPurpose, json::Error> deserialize_ai_purpose_args(const json::Value& value) {
  return json::from_args(value, kAiPurposeJson);
}

std::expected<std::optional<ResponseFormat>, json::Error> deserialize_response_format(
    const json::Value& value) {
  // Wraps the descriptor so that null is a success with no format; any other bad value still comes
  // back as an error.
  static constexpr auto kOptional = json::optional_of(kResponseFormatJson);
  return json::from_args(value, kOptional);
}

// Takes a format, not an optional, so a caller without one skips the call and the key is left out.
void serialize_response_format(json::Writer& w, const ResponseFormat& format) {
  w.key("response_format");
  json::write(w, kResponseFormatJson, format);
}

}  // namespace kovrin::app
