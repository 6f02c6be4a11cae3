// Records of what an import is offered before it runs: one worksheet of a workbook as the
// spreadsheet preview shows it, and one image of a web page that the web import takes in.
//
//   auto images = kovrin::app::deserialize_web_images(R"([["https://a/x.png","x.png"]])");
//   // (*images)[0].filename == "x.png"
//
// Keys are snake_case. Writers append compact JSON to a writer that the caller owns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace kovrin::json {
class Writer;
template <class T>
struct Type;
}  // namespace kovrin::json

namespace kovrin::app {

// One worksheet offered for import.
struct ExcelSheetPreview {
  std::string name;
  std::vector<std::string> headers;                   // the header row's cells, in column order
  std::vector<std::vector<std::string>> sample_rows;  // at most three rows below the header
  std::vector<std::string> guessed;                   // one column role per header
  std::uint64_t row_count = 0;                        // data rows below the header
  friend bool operator==(const ExcelSheetPreview&, const ExcelSheetPreview&) = default;
};

// One image of a web page: its absolute address and the name the page text refers to it by
// (the placeholder "[图片: <filename>]").
struct WebImage {
  std::string url;
  std::string filename;
  friend bool operator==(const WebImage&, const WebImage&) = default;
};

// Writes one sheet as an object with `name`, `headers`, `sample_rows`, `guessed`,
// `row_count`; every key always, empty lists as [].
void serialize_excel_sheet_preview(json::Writer& w, const ExcelSheetPreview& sheet);

// The record form of one sheet, as the writer above uses it.
extern const json::Type<ExcelSheetPreview> kExcelSheetPreviewJson;

// The list form of `images` in a page payload, for the payload's own record.
extern const json::Type<std::vector<WebImage>> kWebImagesJson;

// Reads the value of `images`: an array of images, each an object (keys in any order, unknown
// keys skipped, each key once, `url` and `filename` required) or an array of the two values.
// A value that is not an array fails expecting "a sequence"; one bad image fails the list.
std::expected<std::vector<WebImage>, json::Error> deserialize_web_images(std::string_view text);
// The same from an already parsed value.
std::expected<std::vector<WebImage>, json::Error> deserialize_web_images_value(
    const json::Value& value);

}  // namespace kovrin::app
