/*
 * Checks the conversion of question-language text into one candidate, from rejected input through
 * the current format to the old header comments. Most cases go through a helper that unwraps the
 * single candidate, then compare its members, its text or the META parsed back out of that text.
 * Two shared samples, one per format, are copied and altered to form the variants. The header
 * reader is also tested directly.
 */
#include "app/import_extract/structured_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/meta_scalar.hpp"

namespace kovrin::app {
namespace {

// Uses EXPECT because ASSERT needs a void function. On failure an empty candidate is returned, so
// the remaining checks of the test still run.
CandidateQuestion only(std::string_view text, std::string_view name = "a.txt") {
  auto got = parse_structured_import_text(text, name);
  EXPECT_TRUE(got.has_value()) << (got ? std::string() : coded_error_text(got.error()));
  if (!got || got->size() != 1) return {};
  return got->front();
}

std::string field(const CandidateQuestion& c, const std::string& key) {
  const ParsedMeta meta = parse_meta_block(c.tex);
  const auto it = meta.fields.find(key);
  if (it == meta.fields.end()) return "<none>";
  if (it->second.is_list()) {
    std::string out;
    for (const std::string& item : std::get<std::vector<std::string>>(it->second.value)) {
      out += "[" + item + "]";
    }
    return out;
  }
  return meta_scalar_text(it->second).value_or("<none>");
}

// Nine lines, each ended by a line feed; SourceRefCountsEveryLine relies on that number.
const std::string kCurrent =
    "%%KOVRIN-META v=0.1\n%% id: 0m3k2x9a1b2c4\n%% type: 解答题\n%% subject: 数学\n"
    "%%END-META\n\n\\begin{question}\n  求 $x$。\n\\end{question}\n";

// Letter B names the second item, $4$. Tests replace "\paren[B]" and "\item $3$" by their length
// of 9 bytes, so a change to either needs new lengths there.
const std::string kOldChoice =
    "% !KV subject: 数学\n"
    "% !KV questionType: 单选\n"
    "\\begin{question}\n"
    "  下列数中最大的是 \\paren[B]\n"
    "  \\begin{choices}\n"
    "    \\item $1$\n"
    "    \\item $4$\n"
    "    \\item $2$\n"
    "    \\item $3$\n"
    "  \\end{choices}\n"
    "\\end{question}\n";

// Numbered lines alone are not structure: one of the two markers must be present.
TEST(ParseStructuredImportText, TextWithoutStructureFails) {
  const auto got = parse_structured_import_text("1. 求 x\n2. 求 y\n", "a.txt");
  ASSERT_FALSE(got);
  EXPECT_EQ(coded_error_text(got.error()), "E-CMD-IMPORT-PARSE: 未找到可识别的题目结构");
}

TEST(ParseStructuredImportText, CurrentFormatClosedAndUnclosed) {
  const CandidateQuestion c = only(kCurrent);
  EXPECT_EQ(c.confidence, 1.0);
  EXPECT_FALSE(c.note);
  EXPECT_EQ(c.type, "解答题");
  EXPECT_EQ(c.subject, "数学");
  EXPECT_EQ(c.source_type, "text-direct");
  EXPECT_EQ(c.status, "pending");
  EXPECT_EQ(c.tex, kCurrent.substr(0, kCurrent.size() - 1));  // trimmed

  std::string unclosed = kCurrent;
  // The closing line is 11 bytes with its line feed, so the lines around it stay intact.
  unclosed.erase(unclosed.find("%%END-META\n"), 11);
  const CandidateQuestion u = only(unclosed);
  EXPECT_EQ(u.confidence, 0.0);
  EXPECT_EQ(u.note, "E-CMD-IMPORT-PARSE: META 块未闭合（缺 %%END-META）");
}

// Only acceptance is fixed here, not the confidence or note such a text receives.
TEST(ParseStructuredImportText, MarkerInsideACommentIsAccepted) {
  const auto got = parse_structured_import_text("% %%KOVRIN-META\n题目\n", "a.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
}

TEST(ParseStructuredImportText, SourceRefCountsEveryLine) {
  std::string text = "\n\n" + kCurrent;  // 2 blank lines + 9 lines
  text += "% end";                       // line 12, no final line feed
  EXPECT_EQ(only(text).source_ref, "a.txt#L1-L12");
  EXPECT_EQ(only(text + "\n", "b.tex").source_ref, "b.tex#L1-L12");
}

TEST(ParseStructuredImportText, OldAnswerLetterStarsTheChoice) {
  const CandidateQuestion c = only(kOldChoice);
  EXPECT_NE(c.tex.find("\\paren[]"), std::string::npos) << c.tex;
  EXPECT_NE(c.tex.find("\\item $1$\n    \\item* $4$\n    \\item $2$"), std::string::npos) << c.tex;
  EXPECT_EQ(field(c, "type"), "单选题");
  EXPECT_EQ(field(c, "subject"), "数学");
  // The sample has no META of its own; full confidence shows that migration supplied a closed
  // block.
  EXPECT_EQ(c.confidence, 1.0);
}

TEST(ParseStructuredImportText, OldAnswerLettersWithEitherComma) {
  // A and C are the first and third items, so $1$ and $2$ get the stars. The last variant also
  // covers blanks around the letters.
  for (std::string_view letters : {"A,C", "A，C", " A ， C "}) {
    std::string text = kOldChoice;
    text.replace(text.find("\\paren[B]"), 9, "\\paren[" + std::string(letters) + "]");
    const CandidateQuestion c = only(text);
    EXPECT_NE(c.tex.find("\\item* $1$\n    \\item $4$\n    \\item* $2$\n    \\item $3$"),
              std::string::npos)
        << letters << "\n"
        << c.tex;
  }
}

// One text has two letter commands, the other an item already starred. In both, the letter must
// stay in \paren and $4$ must stay unstarred.
TEST(ParseStructuredImportText, DoubtfulOldAnswersStayUnmarked) {
  std::string two = kOldChoice;
  two.replace(two.find("\\paren[B]"), 9, "\\paren[B] 或 \\paren[C]");
  std::string starred = kOldChoice;
  starred.replace(starred.find("\\item $3$"), 9, "\\item* $3$");
  for (const std::string& text : {two, starred}) {
    const CandidateQuestion c = only(text);
    EXPECT_NE(c.tex.find("\\paren[B]"), std::string::npos) << c.tex;
    EXPECT_EQ(c.tex.find("\\item* $4$"), std::string::npos) << c.tex;
  }
}

TEST(ParseStructuredImportText, HeaderFields) {
  // The chapter line has a full-width colon, the first subject has no value and the second stands
  // inside the question, so none of the three may supply a value.
  const std::string text =
      "% !KV questionType: 计算题\n"
      "% !KV knowledgePoints: 函数，导数, 极值\n"
      "% !KV chapter：导数\n"
      "% !KV subject:\n"
      "\\begin{question}\n"
      "% !KV subject: 物理\n"
      "  求 $f'(x)$。\n"
      "\\end{question}\n";
  const CandidateQuestion c = only(text);
  EXPECT_EQ(field(c, "type"), "解答题");
  EXPECT_EQ(field(c, "points"), "[函数][导数][极值]");
  EXPECT_EQ(field(c, "chapter"), "<none>");  // full-width colon: skipped
  EXPECT_NE(field(c, "subject"), "物理");    // after the question: never read

  // A type missing from the conversion table must arrive unchanged.
  std::string essay = text;
  essay.replace(essay.find("计算题"), std::string_view("计算题").size(), "论述题");
  EXPECT_EQ(field(only(essay), "type"), "论述题");
}

TEST(NextLegacyHeaderField, StopsForGoodAtTheQuestion) {
  // Covers a CRLF ending, an ordinary line between fields and a value that holds a colon. The
  // field after the question must stay unread, even on a repeated call.
  LegacyHeaderReader r{"% !KV a: 1\r\nplain\n% !KV b:2:3\n\\begin{question}\n% !KV c: 4\n"};
  EXPECT_EQ(next_legacy_header_field(r), (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(next_legacy_header_field(r), (std::pair<std::string, std::string>{"b", "2:3"}));
  EXPECT_EQ(next_legacy_header_field(r), std::nullopt);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(next_legacy_header_field(r), std::nullopt);
}

TEST(ParseStructuredImportText, EmptyOldSectionLinesAreEmptied) {
  const std::string text =
      "% !KV questionType: 解答\n"
      "\\begin{question}\n"
      "  求 $x$。\n"
      "\\end{question}\n"
      "  \\begin{hints}  \\end{hints} \t\n"
      "\\begin{conditions}\\end{conditions} 留下\n";
  const CandidateQuestion c = only(text);
  EXPECT_EQ(c.tex.find("\\begin{hints}"), std::string::npos) << c.tex;
  // The removed line leaves its line feed behind, hence the two in a row. The conditions line
  // survives because text follows its environment.
  EXPECT_NE(c.tex.find("\\end{question}\n\n\\begin{conditions}\\end{conditions} 留下"),
            std::string::npos)
      << c.tex;
}

}  // namespace
}  // namespace kovrin::app
