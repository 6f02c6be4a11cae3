// The cells of a worksheet row as the workbook reader gives them, and their display texts,
// which importing questions from a spreadsheet reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kovrin::app {

// One worksheet cell as the workbook reader gives it.
struct CellEmpty {};
struct CellDateTime {
  double serial = 0;  // the serial day number as stored
};
struct CellDateTimeIso {
  std::string text{};
};
struct CellDurationIso {
  std::string text{};
};
// A text that many cells show (a workbook's shared string): every cell holds the one copy.
struct CellSharedText {
  std::shared_ptr<const std::string> text{};
};
enum class CellError { Div0, NotAvailable, Name, Null, Num, Ref, Value, GettingData };
using WorksheetCell = std::variant<CellEmpty, std::int64_t, double, std::string, bool, CellDateTime,
                                   CellDateTimeIso, CellDurationIso, CellError, CellSharedText>;

// One trimmed display text per cell, in order: integers in decimal; decimals and date serials
// in the shortest form that reads back the same, never with an exponent, "3" for 3.0, "-0",
// "NaN", "inf", "-inf"; texts as they are; "true"/"false"; the error codes ("#N/A", ...);
// "" for an empty cell.
std::vector<std::string> excel_row_cell_texts(const std::vector<WorksheetCell>& cells);

}  // namespace kovrin::app
