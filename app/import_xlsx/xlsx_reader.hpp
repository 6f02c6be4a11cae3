// Our own reader of .xlsx workbooks (Office Open XML SpreadsheetML): the workbook's sheets in
// order, and one sheet as its used rectangle of typed cells. The whole file is held in memory
// (at most 50 MiB) and opened as a zip archive once; the archive guard and every part read run
// on that one archive, so what was checked is what is parsed.
//
//   auto book = kovrin::app::open_excel_workbook_file("/home/t/题库.xlsx");
//   if (!book) return book.error();                        // E-CMD-IMPORT-EXCEL_MAP
//   for (const auto& name : book->sheet_names()) {
//     auto range = book->read_sheet(name);                  // SheetRange or SheetReadError
//   }
//
// Parts read: `_rels/.rels` (the workbook part), the workbook and its relationships, the
// shared strings (rich runs joined, phonetic runs left out) and the worksheets with the cell
// types `s`, `str`, `inlineStr`, `b`, `e`, `d` and numbers. A date cell keeps its serial number,
// so number formats are never read. A chart sheet (or any sheet part that is not a worksheet)
// reads as an empty rectangle.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/import_xlsx/excel_sheet.hpp"

namespace kovrin::app {

// Why a sheet did not read: a sheet that passed the cell limit or the text limit while being
// read is `over_limit` and carries the limit's refusal ready to answer; any other failure is
// the reader's own text.
struct SheetReadError {
  bool over_limit = false;
  std::string text;
  std::optional<AppError> refusal;
};

class XlsxWorkbook {
 public:
  XlsxWorkbook(XlsxWorkbook&&) noexcept;
  XlsxWorkbook& operator=(XlsxWorkbook&&) noexcept;
  ~XlsxWorkbook();

  // The workbook's sheet names in workbook order, hidden sheets and chart sheets included.
  const std::vector<std::string>& sheet_names() const;

  // The sheet of exactly this name (byte for byte). Reading stops as soon as the bounding box of
  // the cells seen holds more than 2,000,000 cells: the box only grows, so the stop is exact and
  // a huge sheet is never held in memory. It stops too as soon as the text its cells show passes
  // 64 MiB (kMaxSheetTextBytes): cells showing a shared string hold that one string, not a copy,
  // and each counts its full length. A cell without `r` takes the place after the previous one
  // (a row without `r` the row after the previous one).
  std::expected<SheetRange, SheetReadError> read_sheet(std::string_view name) const;

  // The worksheet part read_sheet(name) reads, or "" when there is none (a chart sheet, a name
  // the workbook does not have). Sheets naming one part read the same rectangle.
  std::string_view sheet_part(std::string_view name) const;

  // The file's bytes as read.
  const std::string& bytes() const;

  struct Impl;

 private:
  friend std::expected<XlsxWorkbook, AppError> open_excel_workbook(std::string bytes);
  explicit XlsxWorkbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens a workbook from its bytes: the 50 MiB size limit, the container check (a zip
// signature: an old .xls or an encrypted workbook is a compound file and is refused), the
// archive guard under the Office limits, then the workbook part. Every failure is an
// excel_map_error.
std::expected<XlsxWorkbook, AppError> open_excel_workbook(std::string bytes);

// The same from a file: its metadata and size first, then one open of the file, which is read
// whole and handed to open_excel_workbook.
std::expected<XlsxWorkbook, AppError> open_excel_workbook_file(std::string_view path);

}  // namespace kovrin::app
