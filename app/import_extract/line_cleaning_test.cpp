/*
 * Runs tables of single lines and whole texts through the cleaning, and checks the flag removal by
 * exact code. A helper drains the reader into a vector, so blanked lines show up as empty strings
 * and exhaustion as the end of the vector.
 */
#include "app/import_extract/line_cleaning.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrin::app {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
  CleanedLineReader r{text};
  std::vector<std::string> out;
  while (auto line = next_cleaned_text_line(r)) out.push_back(*line);
  return out;
}

TEST(NextCleanedTextLine, LineTable) {
  // The rows pair near misses with hits: full-width digits and ideographic spaces still make a
  // page number, but a space is no separator between two notices.
  const std::vector<std::pair<std::string, bool>> cases = {
      // line, blanked
      {"第 3 页", true},
      {"第3页共10页", true},
      {"  - 12 -  ", true},
      {"-7-", true},
      {"\u3000第 ３ 页\u3000", true},
      {"第 3 页的内容", false},
      {"- 12", false},
      {"版权所有，翻印必究", true},
      {"  内部资料  ", true},
      {"版权所有 | 严禁外传", true},
      {"版权所有,,,", true},
      {"仅供内部使用；严禁外传", true},
      {"版权所有 翻印必究", false},
      {"内部资料：第一章", false},
      {",,,", false},
      {"", false},
      {"   ", false},
      {"版权所有，翻印必究，严禁外传，内部资料，", true},     // 20 characters
      {"版权所有，翻印必究，严禁外传，内部资料，仅", false},  // 21 characters
      {"版权所有，翻印必究，严禁外传，内部资料，内部资料", false},
  };
  for (const auto& [line, blanked] : cases) {
    // The added line feed matters for the empty row: "" alone yields no line, whereas "\n" yields
    // one empty line.
    EXPECT_EQ(lines_of(line + "\n"), std::vector<std::string>{blanked ? "" : line}) << line;
  }
}

TEST(NextCleanedTextLine, LinesKeepTheirPositions) {
  EXPECT_EQ(lines_of("a\r\n第 2 页\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(lines_of(""), std::vector<std::string>{});
  EXPECT_EQ(lines_of("a\n"), std::vector<std::string>{"a"});
  // Two line feeds end two lines, and nothing follows the second, so there is no third entry.
  EXPECT_EQ(lines_of(" a \n\n"), (std::vector<std::string>{" a ", ""}));
}

TEST(NormalizeLineEndings, CleaningTable) {
  // The joined form drops the final break: "a\n\n" is read as "a" and "", giving "a\n". In "a\r"
  // no line feed follows, so the carriage return stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // text, cleaned
      {"a\r\nb\r\n", "a\nb"},
      {"a\n\nb", "a\n\nb"},
      {"a\n\n", "a\n"},
      {"", ""},
      {"a\r", "a\r"},
      {"a\rb\n", "a\rb"},
      {"一\n- 3 -\n二", "一\n\n二"},
      {"一\n第 2 页 共 9 页\n二", "一\n\n二"},
      {"一\n版权所有，翻印必究\n二", "一\n\n二"},
      {"内部资料：第一章\n", "内部资料：第一章"},
      {"版权所有，翻印必究，严禁外传，内部资料，仅\n",
       "版权所有，翻印必究，严禁外传，内部资料，仅"},
      {"，；|\n", "，；|"},
      {"x\n   \ny", "x\n   \ny"},
  };
  for (const auto& [text, cleaned] : cases) {
    EXPECT_EQ(normalize_line_endings(text), cleaned) << text;
  }
}

TEST(StripSemanticCheckFlags, OnlyTheFourExactCodes) {
  // The lower-case code must survive, which shows that the comparison is case-sensitive.
  std::vector<Flag> flags = {{"TYPE_UNCERTAIN", "r", "warning"}, {"X", "r", "warning"},
                             {"STEM_INCOMPLETE", "r", "error"},  {"type_uncertain", "r", "info"},
                             {"ANSWER_INCOHERENT", "", ""},      {"SUSPECTED_MISREAD", "", ""}};
  strip_semantic_check_flags(flags);
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags[0].code, "X");
  EXPECT_EQ(flags[1].code, "type_uncertain");
}

}  // namespace
}  // namespace kovrin::app
