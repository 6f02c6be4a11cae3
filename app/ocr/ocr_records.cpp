/*
 * Describes the OCR records to the JSON layer as constant tables, and offers thin readers and
 * writers over them. A field or variant table feeds a descriptor, descriptors nest into lists and
 * optionals, and the functions at the end hand the fitting descriptor to the shared codec. There
 * is no mutable state, so the functions can be called in any order.
 */
#include "app/ocr/ocr_records.hpp"

namespace kovrin::app {

namespace {

// The provider is held as a kind and a name rather than as a std::variant; only the custom
// kind exposes the name as its content.
constexpr json::EnumOps kOcrProviderOps{
    [](const void* p) { return static_cast<int>(static_cast<const OcrProvider*>(p)->kind); },
    [](void* p, int variant) -> void* {
      auto* provider = static_cast<OcrProvider*>(p);
      // The variant number is a position in kProviderKinds, cast straight to the enum.
      provider->kind = static_cast<OcrProviderKind>(variant);
      // Drops a name the object held before, so that a unit kind ends with an empty name. For
      // Custom the returned pointer is where the content is then stored.
      provider->name.clear();
      return provider->kind == OcrProviderKind::Custom ? &provider->name : nullptr;
    },
    [](const void* p) -> const void* {
      const auto* provider = static_cast<const OcrProvider*>(p);
      return provider->kind == OcrProviderKind::Custom ? &provider->name : nullptr;
    }};

// Must keep the order of OcrProviderKind, since kOcrProviderOps casts between position and
// enumerator: "custom" is at 2, as Custom is.
constexpr json::VariantDesc kProviderKinds[] = {
    json::unit_variant("mineru_saas", "MineruSaas"),
    json::unit_variant("mathpix", "Mathpix"),
    json::data_variant("custom", "Custom", json::kString),
};

constexpr json::VariantDesc kApiFormats[] = {
    json::unit_variant("mineru_compatible", "MineruCompatible"),
    json::unit_variant("mathpix", "Mathpix"),
};

// The order here is that of the written keys and of the array form: [7,"乙"] gives page_num 7 and
// text "乙".
constexpr json::FieldDesc kPageFields[] = {
    json::field<&CachedPage::page_num>("pageNum", json::kUsize),
    json::field<&CachedPage::text>("text"),
};
constexpr json::FieldDesc kImageFields[] = {
    json::field<&CachedImage::source_path>("sourcePath"),
    json::field<&CachedImage::name>("name"),
    json::field<&CachedImage::file_name>("fileName"),
};
// `isCorrect` is required like the others: a choice without it is refused, not taken as false.
constexpr json::FieldDesc kChoiceFields[] = {
    json::field<&SplitChoice::label>("label"),
    json::field<&SplitChoice::content>("content"),
    json::field<&SplitChoice::is_correct>("isCorrect"),
};

// kSplitChoiceJson is declared by the header but defined further down, so this constant expression
// can refer to the object but not yet read its value.
constexpr auto kSplitChoiceList = json::list_of(kSplitChoiceJson);

}  // namespace

// The header's extern declaration gives this constant external linkage; constexpr alone would keep
// it local to this file. The same holds for the descriptors below.
constexpr json::Type<OcrProvider> kOcrProviderJson = json::enumeration<OcrProvider>(
    "OcrProvider", kProviderKinds, kOcrProviderOps,
    {.style = json::EnumStyle::adjacent, .tag = "kind", .content = "name"});
constexpr json::Type<std::vector<OcrProvider>> kOcrProviderListJson =
    json::list_of(kOcrProviderJson);
constexpr json::Type<OcrApiFormat> kOcrApiFormatJson =
    json::enumeration<OcrApiFormat>("OcrApiFormat", kApiFormats);
constexpr json::Type<CachedPage> kCachedPageJson =
    json::record<CachedPage>("CachedPage", kPageFields);
constexpr json::Type<std::vector<CachedPage>> kCachedPageListJson = json::list_of(kCachedPageJson);
constexpr json::Type<CachedImage> kCachedImageJson =
    json::record<CachedImage>("CachedImage", kImageFields);
constexpr json::Type<std::vector<CachedImage>> kCachedImageListJson =
    json::list_of(kCachedImageJson);
constexpr json::Type<SplitChoice> kSplitChoiceJson =
    json::record<SplitChoice>("SplitChoice", kChoiceFields);
// The optional wraps the whole list, which keeps null (no value) apart from [] (an empty list).
constexpr json::Type<std::optional<std::vector<SplitChoice>>> kOptionalSplitChoiceListJson =
    json::optional_of(kSplitChoiceList);

// Works on an already parsed value, in which a repeated key has been reduced to its last
// occurrence; the text readers refuse such a key.
std::expected<OcrProvider, json::Error> deserialize_ocr_provider_args(const json::Value& value) {
  return json::from_args(value, kOcrProviderJson);
}

std::expected<std::vector<OcrProvider>, json::Error> deserialize_ocr_provider_list(
    std::string_view text) {
  return json::from_text(text, kOcrProviderListJson);
}

void serialize_ocr_provider(json::Writer& w, const OcrProvider& provider) {
  json::write(w, kOcrProviderJson, provider);
}

// Emits its key as well as the value, unlike the other writers here, so an object must be open in
// `w`.
void serialize_ocr_api_format(json::Writer& w, OcrApiFormat format) {
  w.key("api_format");
  json::write(w, kOcrApiFormatJson, format);
}

std::expected<std::vector<CachedPage>, json::Error> deserialize_cached_pages(
    std::string_view text) {
  return json::from_text(text, kCachedPageListJson);
}

std::expected<std::vector<CachedImage>, json::Error> deserialize_cached_images(
    std::string_view text) {
  return json::from_text(text, kCachedImageListJson);
}

// Writes a bare object without a key, so the caller can put it into an array or after a key of its
// own.
void serialize_cached_page(json::Writer& w, const CachedPage& page) {
  json::write(w, kCachedPageJson, page);
}

void serialize_cached_image(json::Writer& w, const CachedImage& image) {
  json::write(w, kCachedImageJson, image);
}

std::expected<std::optional<std::vector<SplitChoice>>, json::Error> deserialize_split_choices(
    std::string_view text) {
  return json::from_text(text, kOptionalSplitChoiceListJson);
}

}  // namespace kovrin::app
