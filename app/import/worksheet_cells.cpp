/*
 * Turns a worksheet row into trimmed display texts, one per cell, so a text's index is still its
 * column. Each cell is dispatched on its variant type, and decimals and date serials share one
 * number format. Shared strings take a shorter path that avoids a second copy.
 */
#include "app/import/worksheet_cells.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "base/text.hpp"

namespace kovrin::app {

namespace {

std::string decimal_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest text that reads back as v.
  char buf[512];
  // No double overflows the buffer: the longest fixed texts, for values near -5e-324, take about
  // 330 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string_view error_text(CellError e) {
  switch (e) {
    case CellError::Div0:
      return "#DIV/0!";
    case CellError::NotAvailable:
      return "#N/A";
    case CellError::Name:
      return "#NAME?";
    case CellError::Null:
      return "#NULL!";
    case CellError::Num:
      return "#NUM!";
    case CellError::Ref:
      return "#REF!";
    case CellError::Value:
      return "#VALUE!";
    case CellError::GettingData:
      return "#DATA!";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new enumerator is not handled.
  return "";
}

// std::visit needs a matching overload for every alternative of WorksheetCell, so a new cell kind
// needs one here too.
struct CellText {
  std::string operator()(CellEmpty) const { return {}; }
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  std::string operator()(double v) const { return decimal_text(v); }
  std::string operator()(const std::string& v) const { return v; }
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  // A date stays a serial number: 45292.5 gives "45292.5", not a calendar date.
  std::string operator()(const CellDateTime& v) const { return decimal_text(v.serial); }
  std::string operator()(const CellDateTimeIso& v) const { return v.text; }
  std::string operator()(const CellDurationIso& v) const { return v.text; }
  std::string operator()(CellError v) const { return std::string(error_text(v)); }
  std::string operator()(const CellSharedText& v) const { return v.text ? *v.text : std::string(); }
};

}  // namespace

std::vector<std::string> excel_row_cell_texts(const std::vector<WorksheetCell>& cells) {
  std::vector<std::string> out;
  out.reserve(cells.size());
  for (const auto& c : cells) {
    // A shared text is trimmed in place, so the cell's text is copied once, not twice.
    if (const auto* shared = std::get_if<CellSharedText>(&c); shared && shared->text) {
      out.emplace_back(trim(*shared->text));
      continue;
    }
    // A shared cell whose pointer is null also comes here and yields "". The visited string is a
    // temporary, so its trimmed part has to be stored within this statement.
    out.emplace_back(trim(std::visit(CellText{}, c)));
  }
  return out;
}

}  // namespace kovrin::app
