/*
 * Describes the preview records to the JSON codec once and lets the public functions pass those
 * descriptions on. Text and already parsed values go through the same image list description, so
 * both accept the same shapes.
 */
#include "app/import/preview_records.hpp"

#include "base/json/codec.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using json::field;

constexpr json::FieldDesc kSheetFields[] = {
    field<&ExcelSheetPreview::name>("name"),
    field<&ExcelSheetPreview::headers>("headers"),
    field<&ExcelSheetPreview::sample_rows>("sample_rows"),
    field<&ExcelSheetPreview::guessed>("guessed"),
    field<&ExcelSheetPreview::row_count>("row_count"),
};
constexpr json::FieldDesc kWebImageFields[] = {
    field<&WebImage::url>("url"),
    field<&WebImage::filename>("filename"),
};
constexpr auto kWebImage = json::record<WebImage>("WebImage", kWebImageFields);

}  // namespace

// Initialised at compile time, so static initialisers in other source files can use it whatever
// order they run in. The extern declaration in the header gives this const object external
// linkage.
constinit const json::Type<ExcelSheetPreview> kExcelSheetPreviewJson =
    json::record<ExcelSheetPreview>("ExcelSheetPreview", kSheetFields);
constinit const json::Type<std::vector<WebImage>> kWebImagesJson = json::list_of(kWebImage);

void serialize_excel_sheet_preview(json::Writer& w, const ExcelSheetPreview& sheet) {
  json::write(w, kExcelSheetPreviewJson, sheet);
}

std::expected<std::vector<WebImage>, json::Error> deserialize_web_images(std::string_view text) {
  return json::from_text(text, kWebImagesJson);
}

std::expected<std::vector<WebImage>, json::Error> deserialize_web_images_value(
    const json::Value& value) {
  return json::from_value(value, kWebImagesJson);
}

}  // namespace kovrin::app
