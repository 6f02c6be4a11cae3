// JSON forms of the small records of the OCR path: the provider choice, the protocol of a
// configured provider, the pages and images of the OCR page cache manifest and the answer
// choices of an AI split reply.
//
//   auto p = kovrin::app::deserialize_ocr_provider_args(args["ocrProvider"]);
//   std::string out;
//   kovrin::json::Writer w(out);
//   kovrin::app::serialize_ocr_provider(w, *p);   // {"kind":"custom","name":"我的服务"}
//
// A provider choice is an object with the tag `kind` ("mineru_saas", "mathpix", "custom") and,
// for "custom" only, the content `name`; also the array [kind, content]. Failures are the JSON
// layer's errors with the expectations "adjacently tagged enum OcrProvider",
// "unit variant OcrProvider::MineruSaas", "struct CachedPage" and the like.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"

namespace kovrin::app {

enum class OcrProviderKind { MineruSaas, Mathpix, Custom };

// The choice of OCR service. `name` identifies a provider of the custom provider list and is
// used only with `Custom` (any text, also empty); readers leave it empty otherwise.
struct OcrProvider {
  OcrProviderKind kind = OcrProviderKind::MineruSaas;
  std::string name;

  // The name counts only for custom providers, as in the JSON form.
  friend bool operator==(const OcrProvider& a, const OcrProvider& b) {
    return a.kind == b.kind && (a.kind != OcrProviderKind::Custom || a.name == b.name);
  }
};

// The protocol a configured provider speaks: "mineru_compatible", "mathpix".
enum class OcrApiFormat { MineruCompatible, Mathpix };

// The recognised text of one page.
struct CachedPage {
  std::uint64_t page_num = 0;  // as the recognition result numbers it
  std::string text;

  friend bool operator==(const CachedPage&, const CachedPage&) = default;
};

// One image that the recognition returned; `file_name` names the file under the cache's
// "images" folder.
struct CachedImage {
  std::string source_path;
  std::string name;
  std::string file_name;

  friend bool operator==(const CachedImage&, const CachedImage&) = default;
};

// One answer choice of a question in an AI split reply.
struct SplitChoice {
  std::string label;
  std::string content;
  bool is_correct = false;

  friend bool operator==(const SplitChoice&, const SplitChoice&) = default;
};

// Descriptors, for the records that hold these (OCR settings, the candidate's OCR origin, the
// page cache manifest, the split reply).
extern const json::Type<OcrProvider> kOcrProviderJson;
extern const json::Type<std::vector<OcrProvider>> kOcrProviderListJson;
extern const json::Type<OcrApiFormat> kOcrApiFormatJson;
extern const json::Type<CachedPage> kCachedPageJson;
extern const json::Type<std::vector<CachedPage>> kCachedPageListJson;
extern const json::Type<CachedImage> kCachedImageJson;
extern const json::Type<std::vector<CachedImage>> kCachedImageListJson;
extern const json::Type<SplitChoice> kSplitChoiceJson;
// Null gives none.
extern const json::Type<std::optional<std::vector<SplitChoice>>> kOptionalSplitChoiceListJson;

// A provider choice from a command argument (`ocrProvider`, `provider`). Fails with
// "missing field `kind`", "missing field `name`" (custom without name), "unknown variant `x`,
// expected one of `mineru_saas`, `mathpix`, `custom`", or a type mismatch.
std::expected<OcrProvider, json::Error> deserialize_ocr_provider_args(const json::Value& value);

// A JSON array of provider choices from JSON text (the `tried_providers` of a candidate).
std::expected<std::vector<OcrProvider>, json::Error> deserialize_ocr_provider_list(
    std::string_view text);

// Writes one provider choice as an object: `kind`, then `name` for a custom provider only.
// Compact or pretty as `w` is. Cannot fail.
void serialize_ocr_provider(json::Writer& w, const OcrProvider& provider);

// Writes the member `api_format` with the format's spelling into the object being written.
void serialize_ocr_api_format(json::Writer& w, OcrApiFormat format);

// The `pages` and `images` lists of a page cache manifest, from JSON text. Elements are
// objects or arrays ([pageNum, text], [sourcePath, name, fileName]).
std::expected<std::vector<CachedPage>, json::Error> deserialize_cached_pages(std::string_view text);
std::expected<std::vector<CachedImage>, json::Error> deserialize_cached_images(
    std::string_view text);

// One page or image as an object with every key, in the order pageNum, text /
// sourcePath, name, fileName.
void serialize_cached_page(json::Writer& w, const CachedPage& page);
void serialize_cached_image(json::Writer& w, const CachedImage& image);

// The `choices` of a split reply from JSON text: null gives none, else a list of
// [label, content, isCorrect] objects or arrays.
std::expected<std::optional<std::vector<SplitChoice>>, json::Error> deserialize_split_choices(
    std::string_view text);

}  // namespace kovrin::app
