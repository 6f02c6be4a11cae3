/*
 * Feeds one row holding every cell kind through the conversion and compares the whole result, so a
 * shifted, missing or extra text fails as well.
 */
#include "app/import/worksheet_cells.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace kovrin::app {
namespace {

TEST(ExcelRow, DisplayTexts) {
  // The two lists match by position, so a new cell needs its text at the same index below. The
  // inputs include an ideographic space to trim, and 0.1 + 0.2, which needs all 17 digits to read
  // back unchanged. The last cell has a null shared text.
  std::vector<WorksheetCell> row = {
      std::int64_t{-42},
      3.0,
      0.1,
      0.1 + 0.2,
      1e21,
      1e-7,
      -0.0,
      -2.5,
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::infinity(),
      std::string("\u3000题干\n"),
      true,
      false,
      CellDateTime{45292},
      CellDateTime{45292.5},
      CellDateTimeIso{" 2024-01-01T12:00:00 "},
      CellDurationIso{"PT1H"},
      CellError::NotAvailable,
      CellError::Div0,
      CellError::GettingData,
      CellEmpty{},
      CellSharedText{std::make_shared<const std::string>(" 共享\t")},
      CellSharedText{},
  };
  std::vector<std::string> expected = {
      "-42",
      "3",
      "0.1",
      "0.30000000000000004",
      "1000000000000000000000",
      "0.0000001",
      "-0",
      "-2.5",
      "NaN",
      "-inf",
      "inf",
      "题干",
      "true",
      "false",
      "45292",
      "45292.5",
      "2024-01-01T12:00:00",
      "PT1H",
      "#N/A",
      "#DIV/0!",
      "#DATA!",
      "",
      "共享",
      "",
  };
  EXPECT_EQ(excel_row_cell_texts(row), expected);
}

}  // namespace
}  // namespace kovrin::app
