/*
 * Sizes a worksheet's used rectangle against the import's limits and turns it into text rows. The
 * cell count comes from the corners alone, so a sheet can be refused without touching its cells.
 * The error builders are shared with the workbook reader, so a limit met while parsing is worded
 * like one met here.
 */
#include "app/import_xlsx/excel_sheet.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kovrin::app {

AppError excel_map_error(std::string detail) {
  return known_code_error(kExcelMapCode, std::move(detail));
}

std::uint64_t sheet_cell_count(const SheetRange& range) noexcept {
  if (range.empty) return 0;
  // Widening the first operand makes the whole expression 64-bit: rows 0 to 4294967295 give
  // 4294967296, which 32 bits would wrap to 0.
  const std::uint64_t rows = std::uint64_t{range.last_row} - range.first_row + 1;
  const std::uint64_t cols = std::uint64_t{range.last_col} - range.first_col + 1;
  return rows * cols;
}

AppError sheet_cell_limit_error(std::string_view sheet_name, std::uint64_t count) {
  return excel_map_error(
      fmt::format("sheet `{}` 单元格数超上限（{} > 上限 {}），出于安全考虑拒绝解析", sheet_name,
                  count, kMaxSheetCells));
}

AppError sheet_text_limit_error(std::string_view sheet_name, std::uint64_t bytes) {
  return excel_map_error(
      fmt::format("sheet `{}` 单元格文本超上限（{} 字节 > 上限 {} 字节），出于安全考虑拒绝解析",
                  sheet_name, bytes, kMaxSheetTextBytes));
}

std::expected<std::uint64_t, AppError> check_sheet_cell_limit(std::string_view sheet_name,
                                                              const SheetRange& range) {
  const std::uint64_t count = sheet_cell_count(range);
  if (count > kMaxSheetCells) return std::unexpected(sheet_cell_limit_error(sheet_name, count));
  return count;
}

SheetText sheet_rows_as_text(const SheetRange& range) {
  SheetText out;
  if (range.empty) return out;
  const std::size_t width = std::size_t{range.last_col} - range.first_col + 1;
  const std::size_t total = range.cells.size();
  auto row_at = [&](std::size_t start) {
    const std::size_t end = std::min(total, start + width);
    std::vector<WorksheetCell> cells(range.cells.begin() + static_cast<std::ptrdiff_t>(start),
                                     range.cells.begin() + static_cast<std::ptrdiff_t>(end));
    auto texts = excel_row_cell_texts(cells);
    // Forces the rectangle's width: a last row cut short by `total` is filled up with empty
    // strings.
    texts.resize(width);
    return texts;
  };
  out.header = row_at(0);
  // With width 2 and 6 cells the data rows start at 2 and 4. The step is above 0 as long as
  // last_col is not below first_col.
  for (std::size_t start = width; start < total; start += width) out.rows.push_back(row_at(start));
  return out;
}

AppError workbook_size_error(std::uint64_t size) {
  return excel_map_error(
      fmt::format("Excel 文件体量超上限（{} MiB > 上限 {} MiB），出于安全考虑拒绝解析", size >> 20,
                  kMaxWorkbookBytes >> 20));
}

}  // namespace kovrin::app
