// One worksheet as the workbook reader gives it (the used rectangle of typed cells), the cell
// limit of one sheet, and its text form: a header row and the data rows below it.
//
//   auto count = kovrin::app::check_sheet_cell_limit("Sheet1", range);   // or the refusal
//   kovrin::app::SheetText text = kovrin::app::sheet_rows_as_text(range);
//
// Every failure of the Excel import is the application error of "E-CMD-IMPORT-EXCEL_MAP" with
// a Chinese detail (excel_map_error): what app_error_from_message reads from the text
// "E-CMD-IMPORT-EXCEL_MAP: " + that detail.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/import/worksheet_cells.hpp"

namespace kovrin::app {

inline constexpr std::string_view kExcelMapCode = "E-CMD-IMPORT-EXCEL_MAP";
inline constexpr std::uint64_t kMaxWorkbookBytes = 52'428'800;  // 50 MiB
inline constexpr std::uint64_t kMaxSheetCells = 2'000'000;
inline constexpr std::uint64_t kMaxPreviewCells = 5'000'000;
// The text one sheet's cells may show, and the text one preview may assemble: 64 MiB.
inline constexpr std::uint64_t kMaxSheetTextBytes = 67'108'864;

// The smallest rectangle holding every cell with a value; positions inside it without a value
// are empty cells. Rows and columns are 0-based and inclusive; `cells` is row-major with
// (last_row - first_row + 1) * (last_col - first_col + 1) entries. A sheet without any value
// is `empty` with no cells.
struct SheetRange {
  bool empty = true;
  std::uint32_t first_row = 0;
  std::uint32_t first_col = 0;
  std::uint32_t last_row = 0;
  std::uint32_t last_col = 0;
  std::vector<WorksheetCell> cells;
};

// The header (first row of the rectangle) and the rows below it, every row exactly as long as
// the header; both empty for an empty rectangle.
struct SheetText {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  friend bool operator==(const SheetText&, const SheetText&) = default;
};

// The Excel import's error: code kExcelMapCode, its legacy message key and `detail`.
AppError excel_map_error(std::string detail);

// Rows times columns of the rectangle (64-bit, each factor 32-bit); 0 when empty.
std::uint64_t sheet_cell_count(const SheetRange& range) noexcept;

// The Excel error "sheet `{name}` 单元格数超上限（{count} > 上限 2000000），出于安全考虑拒绝解析".
AppError sheet_cell_limit_error(std::string_view sheet_name, std::uint64_t count);

// The refusal of a sheet whose cells show more than 64 MiB of text: "sheet `{name}`
// 单元格文本超上限（{bytes} 字节 > 上限 67108864 字节），出于安全考虑拒绝解析".
AppError sheet_text_limit_error(std::string_view sheet_name, std::uint64_t bytes);

// The cell count, or the cell-count error when it is greater than 2,000,000.
std::expected<std::uint64_t, AppError> check_sheet_cell_limit(std::string_view sheet_name,
                                                              const SheetRange& range);

// The text grid of the rectangle: every cell through the trimmed display text of
// excel_row_cell_texts.
SheetText sheet_rows_as_text(const SheetRange& range);

// The Excel error "Excel 文件体量超上限（{size >> 20} MiB > 上限 50 MiB），出于安全考虑拒绝解析".
AppError workbook_size_error(std::uint64_t size);

}  // namespace kovrin::app
