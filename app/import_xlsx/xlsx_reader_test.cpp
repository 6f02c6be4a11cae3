/*
 * Checks the workbook reader against stored sample files, against the output of the external
 * xlsx2csv tool and against archives built while the tests run. A workbook is opened from a path
 * or from bytes, a sheet is read as a rectangle, and `sheet_rows_as_text` turns that into a header
 * and rows of text that can be compared. Refusals are compared as their full coded text where it
 * is predictable, otherwise by its fixed beginning or end. Running everything needs `xlsx2csv` on
 * the path and `/usr/bin/python3`. Generated files go into a temporary folder.
 */
#include "app/import_xlsx/xlsx_reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

fs::path fixture(std::string_view name) {
  return fs::path(KOVRIN_SOURCE_DIR) / "app/import_xlsx/testdata" / std::string(name);
}

// Binary mode keeps the bytes exactly as stored. A file that cannot be opened gives an empty
// string, not an error.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed read is recorded as a test failure and gives an empty SheetText, so the calling test
// carries on. An expected empty sheet therefore cannot be confused with a failed read.
SheetText sheet_text(const XlsxWorkbook& book, std::string_view name) {
  auto range = book.read_sheet(name);
  EXPECT_TRUE(range) << name << ": " << (range ? "" : range.error().text);
  return range ? sheet_rows_as_text(*range) : SheetText{};
}

using Rows = std::vector<std::vector<std::string>>;

TEST(XlsxReader, OpenpyxlWorkbook) {
  auto book = open_excel_workbook_file(fixture("openpyxl_values.xlsx").string());
  ASSERT_TRUE(book) << coded_error_text(book.error());
  EXPECT_EQ(book->sheet_names(),
            (std::vector<std::string>{"题目", "空表", "隐藏", "图表", "数据"}));

  auto range = book->read_sheet("题目");
  ASSERT_TRUE(range);
  // Positions count from zero: row 5 is index 4 and column C is index 2.
  EXPECT_EQ(range->first_row, 4u);  // C5
  EXPECT_EQ(range->first_col, 2u);
  const auto text = sheet_rows_as_text(*range);
  EXPECT_EQ(text.header, (std::vector<std::string>{"题干", "日期", "数", "真假", "错误"}));
  // Dates stay serial numbers: 45292 is 2024-01-01 and the .5 adds half a day, noon. Empty cells
  // inside the rectangle show as empty strings, so each row keeps the width of the header.
  EXPECT_EQ(text.rows, (Rows{{"1+1=?", "45292", "3", "true", "#N/A"},
                             {"中午", "45292.5", "45292.5", "false", "#DIV/0!"},
                             {"-7", "", "0.1", "", "1234567.25"}}));

  // An empty sheet and a chart sheet read as empty rectangles; a hidden sheet reads.
  EXPECT_EQ(sheet_text(*book, "空表"), SheetText{});
  EXPECT_EQ(sheet_text(*book, "图表"), SheetText{});
  EXPECT_EQ(sheet_text(*book, "隐藏").header, (std::vector<std::string>{"题干"}));
  EXPECT_EQ(sheet_text(*book, "数据").rows, (Rows{{"2"}, {"3"}}));
  EXPECT_FALSE(book->read_sheet("题目 "));  // names compare byte for byte
  EXPECT_FALSE(book->read_sheet("数据").error().over_limit);
}

TEST(XlsxReader, LibreOfficeWorkbook) {
  // Goes through the entry point that takes bytes, where the test above uses the one that takes a
  // path.
  auto book = open_excel_workbook(read_bytes(fixture("lo_rows500.xlsx")));
  ASSERT_TRUE(book) << coded_error_text(book.error());
  ASSERT_EQ(book->sheet_names().size(), 1u);
  const auto text = sheet_text(*book, book->sheet_names()[0]);
  EXPECT_EQ(text.header, (std::vector<std::string>{"题目", "答案", "公式"}));
  // The header is held apart, so 500 data rows mean 501 rows in the rectangle.
  ASSERT_EQ(text.rows.size(), 500u);
  EXPECT_EQ(text.rows[0], (std::vector<std::string>{"第1题", "3", "q1"}));
  EXPECT_EQ(text.rows[1], (std::vector<std::string>{"第2题", "0.5", "q2"}));  // a cached string
  EXPECT_EQ(text.rows[499], (std::vector<std::string>{"第500题", "125", "q500"}));
}

TEST(XlsxReader, PartFormsNoProducerAboveWrites) {
  auto book = open_excel_workbook_file(fixture("handmade_parts.xlsx").string());
  ASSERT_TRUE(book) << coded_error_text(book.error());
  EXPECT_EQ(book->sheet_names(), (std::vector<std::string>{"A&B"}));
  auto range = book->read_sheet("A&B");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first_row, 1u);
  EXPECT_EQ(range->first_col, 1u);
  const auto text = sheet_rows_as_text(*range);
  // Rich runs joined without the phonetic run; cells and rows without `r` follow the previous.
  // B2:E4; the styled cell B4 without a value is an empty position.
  EXPECT_EQ(text.header, (std::vector<std::string>{"漢字", "a<b", "内联", ""}));
  // The first date stays as ISO text, unlike the serial numbers of the openpyxl workbook. Row 2 is
  // the header, so B2:E4 leaves two rows of four cells.
  EXPECT_EQ(text.rows,
            (Rows{{"2024-01-01T12:00:00", "公式", "false", "#REF!"}, {"", "0.001", "", ""}}));
}

// The rows of `xlsx2csv -s <n>` on the file, cells trimmed.
Rows xlsx2csv_rows(const fs::path& file, std::size_t sheet_number) {
  const std::string cmd =
      "xlsx2csv -s " + std::to_string(sheet_number) + " '" + file.string() + "' 2>/dev/null";
  // The tool's error output is discarded, so a missing or failing tool shows up as empty output,
  // which the caller asserts against.
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  // Starts with one open row so that `rows.back()` is valid from the first character on.
  Rows rows(1);
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one quote character, and the second is skipped.
      // The line a,"b,""c""" gives two cells, a and b,"c": the comma after b is plain text because
      // the field is still open.
      if (c == '"' && i + 1 < out.size() && out[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back(trim(cell));
      cell.clear();
    } else if (c == '\n') {
      rows.back().emplace_back(trim(cell));
      cell.clear();
      // Each line end opens the next row at once, so output ending in a newline leaves one row
      // without cells, dropped after the loop. A blank line in the middle still counts as a row
      // with one empty cell, which keeps later row numbers aligned.
      rows.emplace_back();
    } else if (c != '\r') {
      cell += c;
    }
  }
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

TEST(XlsxReader, TextsAgreeWithXlsx2csv) {
  struct Case {
    std::string file;
    std::size_t sheet_number;  // 1-based, as xlsx2csv counts
    std::string sheet;
    std::optional<std::size_t> date_column;  // xlsx2csv prints dates, we keep serials
  };
  const std::vector<Case> cases = {
      {"openpyxl_values.xlsx", 1, "题目", 3},
      {"openpyxl_values.xlsx", 5, "数据", std::nullopt},
      {"lo_questions.xlsx", 1, "questions", std::nullopt},
      {"lo_rows500.xlsx", 1, "rows500", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.sheet);
    auto book = open_excel_workbook_file(fixture(c.file).string());
    ASSERT_TRUE(book) << coded_error_text(book.error());
    auto range = book->read_sheet(c.sheet);
    ASSERT_TRUE(range);
    const auto text = sheet_rows_as_text(*range);
    const auto theirs = xlsx2csv_rows(fixture(c.file), c.sheet_number);
    ASSERT_FALSE(theirs.empty()) << "xlsx2csv gave nothing";
    std::size_t compared = 0;
    for (std::size_t r = 0; r < theirs.size(); ++r) {
      for (std::size_t col = 0; col < theirs[r].size(); ++col) {
        // Columns are counted from the sheet's column A, not from the rectangle: 3 is column D,
        // the second column of a rectangle that starts at C.
        if (c.date_column && col == *c.date_column) continue;
        std::string want = theirs[r][col];
        if (want == "TRUE" || want == "FALSE") want = ascii_lower(want);  // its spelling
        std::string ours;
        // The tool's rows start at A1 while ours start at the rectangle's corner, so the corner is
        // subtracted. With the corner at C5, r=5 and col=2 become rr=1 and cc=0, the first cell of
        // `text.rows[0]`. Positions before the corner leave `ours` empty and must be empty in the
        // tool's output too. The first test of the condition also keeps the unsigned subtraction
        // from wrapping.
        if (r >= range->first_row && col >= range->first_col) {
          const std::size_t rr = r - range->first_row;
          const std::size_t cc = col - range->first_col;
          // Row 0 of the rectangle is the header, so data row rr sits at index rr - 1; past the
          // last row the pointer is null and `ours` stays empty.
          const auto* row =
              rr == 0 ? &text.header : (rr - 1 < text.rows.size() ? &text.rows[rr - 1] : nullptr);
          if (row && cc < row->size()) ours = (*row)[cc];
        }
        EXPECT_EQ(ours, want) << "row " << r + 1 << " column " << col + 1;
        ++compared;
      }
    }
    // Keeps a case from passing without having compared a single cell.
    EXPECT_GT(compared, 0u);
  }
}

TEST(XlsxReader, CellBoundingBox) {
  struct Case {
    std::string file;
    std::uint64_t cells;  // 0: over the limit
  };
  // 26 x 1000 is 26,000 cells, well inside the limit; 2000 x 1000 is exactly 2,000,000 and still
  // reads; 2001 x 1000 is 2,001,000 and is refused.
  for (const Case& c : std::vector<Case>{{"box_a1_z1000.xlsx", 26'000},
                                         {"box_2000x1000.xlsx", 2'000'000},
                                         {"box_2001x1000.xlsx", 0}}) {
    SCOPED_TRACE(c.file);
    auto book = open_excel_workbook_file(fixture(c.file).string());
    ASSERT_TRUE(book) << coded_error_text(book.error());
    auto range = book->read_sheet("Sheet");
    if (c.cells == 0) {
      ASSERT_FALSE(range);
      EXPECT_TRUE(range.error().over_limit);
      EXPECT_EQ(coded_error_text(*range.error().refusal),
                "E-CMD-IMPORT-EXCEL_MAP: sheet `Sheet` 单元格数超上限（2001000 > 上限 2000000），"
                "出于安全考虑拒绝解析");
      continue;
    }
    ASSERT_TRUE(range);
    EXPECT_EQ(check_sheet_cell_limit("Sheet", *range).value(), c.cells);
  }
}

TEST(XlsxReader, RefusedContainers) {
  const std::string not_zip =
      "E-CMD-IMPORT-EXCEL_MAP: .xlsx 文件内容与扩展名不符（按文件头嗅探不是 ZIP/OOXML 容器），"
      "文件可能已损坏或被改名；若是旧版 .doc/.xls，请在 Office 中另存为对应 x 格式后重试";
  kovrin::testing::TempDir dir;
  auto write = [&](std::string name, std::string bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before the path is returned.
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return (dir.path() / name).string();
  };
  // The legacy workbook (and an encrypted workbook, which is the same compound-file container)
  // starts D0 CF 11 E0.
  const auto xls = fixture("lo_questions.xls");
  // Confirms that the sample really is a compound file, so that the refusal below is for the
  // intended reason.
  ASSERT_EQ(read_bytes(xls).substr(0, 4), "\xD0\xCF\x11\xE0");
  // Besides the old workbook: no bytes at all, the first three bytes of a four-byte zip signature,
  // and another format's header.
  for (const std::string& path : {xls.string(), write("empty.xlsx", ""),
                                  write("three.xlsx", "PK\x03"), write("pdf.xlsx", "%PDF-1.7\n")}) {
    auto book = open_excel_workbook_file(path);
    ASSERT_FALSE(book) << path;
    EXPECT_EQ(coded_error_text(book.error()), not_zip) << path;
    EXPECT_EQ(coded_error_text(open_excel_workbook(read_bytes(path)).error()), not_zip) << path;
  }
  // The signature is complete here, so the bytes pass the container check and fail only when
  // opened as an archive. The length 11 is four signature bytes plus seven letters.
  auto broken = open_excel_workbook(std::string("PK\x03\x04garbage", 11));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(coded_error_text(broken.error())
                  .starts_with("E-CMD-IMPORT-EXCEL_MAP: zip 结构损坏或非 xlsx："))
      << coded_error_text(broken.error());
  auto missing = open_excel_workbook_file((dir.path() / "none.xlsx").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(coded_error_text(missing.error())
                  .starts_with("E-CMD-IMPORT-EXCEL_MAP: 读 " + (dir.path() / "none.xlsx").string() +
                               " 元数据失败："));
}

TEST(XlsxReader, FileSizeLimit) {
  kovrin::testing::TempDir dir;
  const auto exact = dir.path() / "exact.xlsx";
  const auto over = dir.path() / "over.xlsx";
  // 50 MiB is 50 x 1,048,576 = 52,428,800 bytes: that size must open, and one byte more must be
  // refused.
  for (const auto& [path, size] : {std::pair{exact, 52'428'800}, std::pair{over, 52'428'801}}) {
    const std::string cmd = "/usr/bin/python3 '" + fixture("pad_workbook.py").string() + "' '" +
                            fixture("lo_questions.xlsx").string() + "' '" + path.string() + "' " +
                            std::to_string(size);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ASSERT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(size));
  }
  auto ok = open_excel_workbook_file(exact.string());
  ASSERT_TRUE(ok) << coded_error_text(ok.error());
  EXPECT_EQ(sheet_text(*ok, "questions").rows.size(), 3u);
  EXPECT_TRUE(open_excel_workbook(read_bytes(exact)));

  // Both figures read 50 because the message counts in MiB, where one extra byte does not show.
  const std::string too_big =
      "E-CMD-IMPORT-EXCEL_MAP: Excel 文件体量超上限（50 MiB > 上限 50 MiB），出于安全考虑拒绝解析";
  EXPECT_EQ(coded_error_text(open_excel_workbook_file(over.string()).error()), too_big);
  EXPECT_EQ(coded_error_text(open_excel_workbook(read_bytes(over)).error()), too_big);
}

}  // namespace
}  // namespace kovrin::app

namespace kovrin::app {
namespace {

TEST(XlsxReader, ArchiveLimitsInExcelWords) {
  const std::string code = "E-CMD-IMPORT-EXCEL_MAP: ";
  struct Case {
    std::string kind;  // of hostile_zip.py
    std::string error;
  };
  // The cases ending in a missing workbook part sit exactly on a limit: they get through the
  // archive guard and fail at the next step, which shows that 10000 entries and 20 MiB are still
  // allowed.
  const std::vector<Case> cases = {
      {"entries-10000",
       code + "打开 Excel 失败（文件损坏或格式不支持）：缺少工作簿部件 xl/workbook.xml"},
      {"entries-10001", code + "Excel 内 zip entry 数 10001 超上限 10000，出于安全考虑拒绝解析"},
      {"declared-20mib",
       code + "打开 Excel 失败（文件损坏或格式不支持）：缺少工作簿部件 xl/workbook.xml"},
      {"declared-over", code +
                            "Excel entry `xl/a.bin` CD 声明未压缩 20 MiB > 单 entry 上限 20 MiB，"
                            "出于安全考虑拒绝解析"},
      {"declared-total",
       code + "Excel 累计 CD 声明未压缩 104 MiB > 上限 100 MiB，出于安全考虑拒绝解析"},
      {"lying-size", code +
                         "Excel entry `xl/lie.bin` 实际解压超过 CD 声明 0 MiB（疑似 CD 撒谎的 zip "
                         "bomb），出于安全考虑拒绝解析"},
  };
  kovrin::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto path = dir.path() / (c.kind + ".xlsx");
    const std::string cmd = "/usr/bin/python3 '" + fixture("hostile_zip.py").string() + "' " +
                            c.kind + " '" + path.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto book = open_excel_workbook_file(path.string());
    ASSERT_FALSE(book);
    EXPECT_EQ(coded_error_text(book.error()), c.error);
    // Removes each archive once checked, so they do not pile up on disk during the loop.
    fs::remove(path);
  }
  // The ratio is whole-number division of the declared sizes, whatever the deflater made.
  const auto ratio = dir.path() / "ratio.xlsx";
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + fixture("hostile_zip.py").string() + "' ratio '" +
                         ratio.string() + "'")
                            .c_str()),
            0);
  auto book = open_excel_workbook_file(ratio.string());
  ASSERT_FALSE(book);
  // The ratio's figure depends on how well the deflater packed the data, so only the text before
  // and after it is compared.
  EXPECT_TRUE(
      coded_error_text(book.error()).starts_with(code + "Excel entry `xl/blob.bin` 压缩比 "))
      << coded_error_text(book.error());
  EXPECT_TRUE(coded_error_text(book.error())
                  .ends_with(":1 > 上限 100:1（疑似 zip bomb），出于安全考虑拒绝解析"))
      << coded_error_text(book.error());
}

}  // namespace
}  // namespace kovrin::app
