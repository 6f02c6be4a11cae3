/*
 * Checks the slug, base-36, LaTeX and UTC text forms against literal results. Most tests are
 * tables of input and output, chosen around edges such as empty results, digit carries and stray
 * control bytes. The UTC functions are also compared with a fixture file that is read row by row
 * at run time.
 */
#include "src/slug.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace kovrin {
namespace {

// The literal with the invalid byte is split in two because b is a hex digit and would otherwise
// be read as part of the \xff escape.
TEST(Slugify, MapsEveryCharacterAndCollapsesDashes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Hello, World!", "hello-world"},
      {"数学 期中", ""},
      {"--a--b--", "a-b"},
      {"Ünïcode", "n-code"},
      {"Mid Term", "mid-term"},
      {"ABC_xyz 09", "abc-xyz-09"},
      {"", ""},
      {"---", ""},
      {"a\xff"
       "b",
       "a-b"},  // an invalid byte is a character of its own
      {"第3单元Unit", "3-unit"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.out) << c.in;
}

// The values sit on digit boundaries: 1295 is 36² - 1, the last two-digit number, and 2176782336
// is 36⁶, the first with seven digits.
TEST(ToBase36, DigitsWithoutLeadingZeros) {
  struct Case {
    std::uint64_t in;
    std::string out;
  } cases[] = {
      {0, "0"},
      {35, "z"},
      {36, "10"},
      {1295, "zz"},
      {2176782336ULL, "1000000"},
      {UINT64_MAX, "3w5e11264sgsf"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_base36(c.in), c.out) << c.in;
}

// The explicit length 6 keeps the NUL byte in the input, which a plain literal would end at. Byte
// 0x7f passes through, as only those below 0x20 are dropped. In "\r\r\n" the first carriage return
// vanishes and the rest makes one break.
TEST(EscapeLatexText, EscapesSpecialsAndLineBreaks) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"50% & $x_1$", "50\\% \\& \\$x\\_1\\$"},
      {"a\r\nb", "a\\\\b"},
      {"a\rb", "ab"},
      {"a\nb\n", "a\\\\b\\\\"},
      {"\\", "\\textbackslash{}"},
      {"^~", "\\textasciicircum{}\\textasciitilde{}"},
      {"#{}", "\\#\\{\\}"},
      {"a\tb", "a\tb"},
      {std::string("a\0b\x1f"
                   "c\x7f",
                   6),
       "abc\x7f"},
      {"二次函数 y=x^2", "二次函数 y=x\\textasciicircum{}2"},
      {"\r\r\n", "\\\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_latex_text(c.in), c.out) << c.in;
}

TEST(UtcFormats, ReferenceValues) {
  EXPECT_EQ(format_rfc3339_utc(0), "1970-01-01T00:00:00Z");
  // A century year divisible by 400 keeps its leap day.
  EXPECT_EQ(format_rfc3339_utc(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_rfc3339_utc(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(format_compact_utc(1700000000), "20231114T221320Z");
  EXPECT_EQ(format_compact_utc(0), "19700101T000000Z");
}

TEST(UtcFormats, LargestInputDoesNotOverflow) {
  // 2^64-1 s is day 213503982334601 at 07:00:15; checked against a 400-year-cycle reduction.
  EXPECT_EQ(format_rfc3339_utc(UINT64_MAX), "584554051223-11-09T07:00:15Z");
}

// utc_times.tsv is written by gen_utc_times.py from GNU date's output.
TEST(UtcFormats, AgreeWithDateOnFixture) {
  std::ifstream in(KOVRIN_SOURCE_DIR "/src/testdata/utc_times.tsv");
  ASSERT_TRUE(in) << "missing fixture";
  std::string line;
  int rows = 0, leap_days = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::uint64_t seconds = 0;
    std::string rfc, compact;
    // Fields are split on whitespace, so a blank or short row stops the test instead of being
    // skipped.
    ASSERT_TRUE(fields >> seconds >> rfc >> compact) << line;
    EXPECT_EQ(format_rfc3339_utc(seconds), rfc) << seconds;
    EXPECT_EQ(format_compact_utc(seconds), compact) << seconds;
    if (rfc.find("-02-29T") != std::string::npos) ++leap_days;
    ++rows;
  }
  // An empty or truncated fixture would pass the loop with few comparisons or none; these minimums
  // make it fail.
  EXPECT_GT(rows, 2000);
  EXPECT_GT(leap_days, 100);
}

}  // namespace
}  // namespace kovrin
