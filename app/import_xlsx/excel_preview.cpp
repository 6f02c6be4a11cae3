/*
 * Opens a workbook and reduces each sheet to its header, a few sample rows, a row count and a role
 * guess per header cell. preview_excel_import drives the loop: it reads a sheet or copies an
 * earlier record, and sheet_preview builds the new records with guess_column_role. Running totals
 * of cells and text bytes are checked before a record is appended, so the sheet that passes a
 * limit ends the whole call.
 */
#include "app/import_xlsx/excel_preview.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include "app/import_xlsx/xlsx_reader.hpp"
#include "base/text.hpp"

namespace kovrin::app {

namespace {

bool contains(std::string_view s, std::string_view word) {
  return s.find(word) != std::string_view::npos;
}

struct RoleTest {
  std::string_view role;
  std::vector<std::string_view> chinese;
  std::vector<std::string_view> english;
};

const std::vector<RoleTest>& role_tests() {
  // Row order is priority. "答案解析" holds words of both the answer and the solution rows and becomes
  // "answer" because that row stands first.
  static const std::vector<RoleTest> tests = {
      {"stem", {"题干", "题目"}, {"stem"}},
      {"answer", {"答案"}, {"answer"}},
      {"solution", {"解析", "解答"}, {"analysis", "solution"}},
      {"subject", {"学科", "科目"}, {}},
      {"difficulty", {"难度"}, {}},
      {"raw-question", {"整题", "原文"}, {}},
  };
  return tests;
}

std::optional<std::string> choice_of_letter(char c) {
  if (c >= 'A' && c <= 'D') c = static_cast<char>(c - 'A' + 'a');
  if (c < 'a' || c > 'd') return std::nullopt;
  return std::string("choice-") + c;
}

}  // namespace

std::optional<std::string> guess_choice_role(std::string_view trimmed, std::string_view lower) {
  if (trimmed.size() == 1) return choice_of_letter(trimmed[0]);
  // Only the last byte counts: "选项B" gives choice-b, while "选项A（正确）" ends in a byte of the
  // full-width bracket and gives none.
  if (contains(trimmed, "选项") && !lower.empty()) return choice_of_letter(lower.back());
  return std::nullopt;
}

std::string guess_column_role(std::string_view header) {
  const std::string_view t = trim(header);
  const std::string l = ascii_lower(t);
  for (const RoleTest& test : role_tests()) {
    const bool hit = std::any_of(test.chinese.begin(), test.chinese.end(),
                                 [&](std::string_view w) { return contains(t, w); }) ||
                     std::any_of(test.english.begin(), test.english.end(),
                                 [&](std::string_view w) { return contains(l, w); });
    if (hit) return std::string(test.role);
  }
  if (auto choice = guess_choice_role(t, l)) return *choice;
  return "ignore";
}

ExcelSheetPreview sheet_preview(std::string name, const SheetText& text) {
  ExcelSheetPreview p;
  p.name = std::move(name);
  p.headers = text.header;
  for (const auto& h : text.header) p.guessed.push_back(guess_column_role(h));
  const std::size_t samples = std::min<std::size_t>(3, text.rows.size());
  p.sample_rows.assign(text.rows.begin(), text.rows.begin() + static_cast<std::ptrdiff_t>(samples));
  p.row_count = text.rows.size();
  return p;
}

std::expected<std::vector<ExcelSheetPreview>, AppError> preview_excel_import(
    std::string_view path) {
  auto book = open_excel_workbook_file(path);
  if (!book) return std::unexpected(std::move(book.error()));
  std::vector<ExcelSheetPreview> out;
  // Sheets naming a part already read take its record: each part is parsed once, however many
  // sheets name it.
  struct PartRead {
    std::size_t first;  // the index in `out` of the first sheet that read the part
    std::uint64_t cells;
  };
  // The records are kept by index because `out` may reallocate as it grows, which would leave a
  // pointer dangling. std::less<> lets find take the string_view directly.
  std::map<std::string, PartRead, std::less<>> read_parts;
  std::uint64_t total = 0;
  std::uint64_t text_bytes = 0;  // the bytes of header and sample text in `out`
  for (const std::string& name : book->sheet_names()) {
    const std::string_view part = book->sheet_part(name);
    std::uint64_t cells = 0;
    ExcelSheetPreview preview;
    // An empty part name is neither looked up nor stored, so such sheets are each read on their
    // own.
    if (auto seen = part.empty() ? read_parts.end() : read_parts.find(part);
        seen != read_parts.end()) {
      preview = out[seen->second.first];
      preview.name = name;
      // A reused part still adds its cells again: two sheets naming one part of 10 cells add 20 to
      // the total.
      cells = seen->second.cells;
    } else {
      auto range = book->read_sheet(name);
      if (!range) {
        // A limit refusal goes out unchanged, so `refusal` must be set whenever over_limit is;
        // other read errors are wrapped with the sheet name.
        if (range.error().over_limit) return std::unexpected(std::move(*range.error().refusal));
        return std::unexpected(
            excel_map_error(fmt::format("读 sheet `{}` 失败：{}", name, range.error().text)));
      }
      auto count = check_sheet_cell_limit(name, *range);
      if (!count) return std::unexpected(std::move(count.error()));
      cells = *count;
      preview = sheet_preview(name, sheet_rows_as_text(*range));
      // The record is appended at the end of this pass, so out.size() is already its index.
      if (!part.empty()) read_parts.emplace(std::string(part), PartRead{out.size(), cells});
    }
    // Saturates instead of wrapping: a wrapped sum could come out small and pass the limit test
    // below.
    total = cells > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + cells;
    if (total > kMaxPreviewCells)
      return std::unexpected(excel_map_error(
          fmt::format("Excel 累计单元格数超上限（{} > 上限 {}），出于安全考虑拒绝解析", total,
                      kMaxPreviewCells)));
    for (const auto& h : preview.headers) text_bytes += h.size();
    for (const auto& row : preview.sample_rows)
      for (const auto& cell : row) text_bytes += cell.size();
    if (text_bytes > kMaxSheetTextBytes)
      return std::unexpected(excel_map_error(
          fmt::format("Excel 预览文本超上限（{} 字节 > 上限 {} 字节），出于安全考虑拒绝解析",
                      text_bytes, kMaxSheetTextBytes)));
    out.push_back(std::move(preview));
  }
  return out;
}

}  // namespace kovrin::app
