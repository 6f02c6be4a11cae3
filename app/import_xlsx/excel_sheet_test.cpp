/*
 * Pins the cell count and its limit, the text grid made from typed cells, and the exact wording of
 * two size errors. The ranges are built by hand from their corners, so no workbook is parsed.
 */
#include "app/import_xlsx/excel_sheet.hpp"

#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

// Leaves `cells` empty, which is enough for counting; a test that reads cells fills them itself to
// match the corners.
SheetRange range_of(std::uint32_t r0, std::uint32_t c0, std::uint32_t r1, std::uint32_t c1) {
  SheetRange r;
  r.empty = false;
  r.first_row = r0;
  r.first_col = c0;
  r.last_row = r1;
  r.last_col = c1;
  return r;
}

TEST(ExcelSheet, CellLimit) {
  EXPECT_EQ(sheet_cell_count(SheetRange{}), 0u);
  EXPECT_EQ(sheet_cell_count(range_of(0, 0, 999, 25)), 26'000u);  // A1 and Z1000
  // 2000 rows of 1000 columns is exactly the limit and passes; the next row adds 1000 cells and is
  // refused.
  EXPECT_EQ(check_sheet_cell_limit("S", range_of(0, 0, 1999, 999)).value(), 2'000'000u);
  auto over = check_sheet_cell_limit("表", range_of(0, 0, 2000, 999));
  ASSERT_FALSE(over);
  EXPECT_EQ(coded_error_text(over.error()),
            "E-CMD-IMPORT-EXCEL_MAP: sheet `表` 单元格数超上限（2001000 > 上限 2000000），"
            "出于安全考虑拒绝解析");
  // The factors are 32-bit, the product is not.
  EXPECT_EQ(sheet_cell_count(range_of(0, 0, 4'294'967'295u, 1)), 8'589'934'592u);
}

TEST(ExcelSheet, TextGrid) {
  auto r = range_of(4, 2, 6, 3);  // C5:D7
  r.cells = {std::string(" 题干 "), 3.0,        true, CellError::NotAvailable,
             CellDateTime{45292},   CellEmpty{}};
  auto t = sheet_rows_as_text(r);
  EXPECT_EQ(t.header, (std::vector<std::string>{"题干", "3"}));
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0], (std::vector<std::string>{"true", "#N/A"}));
  // The empty cell keeps its place as an empty string.
  EXPECT_EQ(t.rows[1], (std::vector<std::string>{"45292", ""}));

  EXPECT_EQ(sheet_rows_as_text(SheetRange{}), SheetText{});
  auto one_row = range_of(0, 0, 0, 1);
  one_row.cells = {std::string("a"), std::string("b")};
  EXPECT_TRUE(sheet_rows_as_text(one_row).rows.empty());
}

TEST(ExcelSheet, SizeMessage) {
  // One byte above 50 MiB still shifts down to 50, so both figures are equal.
  EXPECT_EQ(coded_error_text(workbook_size_error(52'428'801)),
            "E-CMD-IMPORT-EXCEL_MAP: Excel 文件体量超上限（50 MiB > 上限 50 MiB），"
            "出于安全考虑拒绝解析");
}

}  // namespace
}  // namespace kovrin::app
