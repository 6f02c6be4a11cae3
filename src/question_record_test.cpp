/*
 * Checks that a question's text yields the expected record columns, and that a whole source is
 * told from a cut one. A shared helper assembles META lines and a body into one string, which goes
 * to the public functions, and the results are compared with literals. The record tests divide the
 * ground: ordinary values for the columns, then values at or past their limits, then content flags
 * drawn from both META and body.
 */
#include "src/question_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrin {
namespace {

// Puts each entry of `meta` on its own "%% " line between the header and the end marker, then
// appends `body` untouched. A body without a last line feed stays without one, which one of the
// cases below relies on.
std::string question(const std::vector<std::string>& meta, std::string_view body) {
  std::string s = "%%KOVRIN-META v=0.1\n";
  for (const auto& m : meta) s += "%% " + m + "\n";
  s += "%%END-META\n";
  s += body;
  return s;
}

TEST(WholeQuestionSource, AnEmptiedOrCutSourceIsNotOne) {
  const std::string whole = question({"id: q1", "type: 解答题"},
                                     "\\begin{question}\n题干\n\\end{question}\n"
                                     "\\begin{solution}\n解答\n\\end{solution}\n");
  EXPECT_TRUE(is_whole_question_source(whole));
  // Every cut short of the end of the question environment is refused, and so is a cut within
  // the solution that was begun.
  const std::size_t question_end = whole.find("\\end{question}") + 14;
  // substr counts bytes, so cuts also fall inside the multi-byte Chinese characters. The 14 added
  // above is the length of "\end{question}", so the longest prefix tried lacks just its closing
  // brace.
  for (std::size_t n = 0; n < question_end; ++n)
    EXPECT_FALSE(is_whole_question_source(whole.substr(0, n))) << n;
  const std::size_t solution_at = whole.find("\\begin{solution}");
  // Starts 16 bytes in, the length of "\begin{solution}", because a cut right after the question
  // leaves a closed question with no solution begun, and that counts as whole.
  for (std::size_t n = solution_at + 16; n < whole.rfind("\\end{solution}") + 14; ++n)
    EXPECT_FALSE(is_whole_question_source(whole.substr(0, n))) << n;
  const struct {
    std::string text;
    bool whole;
  } cases[] = {
      {question({"id: q1"}, "\\begin{question}\n题\n\\end{question}\n"), true},
      {question({"id: q1"}, "\\begin{question}\n题\n\\end{question}"), true},  // no last LF
      {question({"id:  "}, "\\begin{question}\n题\n\\end{question}\n"), false},
      {question({"type: 解答题"}, "\\begin{question}\n题\n\\end{question}\n"), false},
      {question({"id: q1"}, "% \\begin{question}\n题\n% \\end{question}\n"), false},
      {question({"id: q1"}, "\\begin{question}\n题\n% \\end{question}\n"), false},
      {"%%KOVRIN-META v=0.1\n%% id: q1\n\\begin{question}\n题\n\\end{question}\n", false},
      {"\\begin{question}\n题\n\\end{question}\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_whole_question_source(c.text), c.whole) << c.text;
}

TEST(QuestionRecord, EveryColumnFromOneText) {
  QuestionRecord r = question_record(
      question({"id: q-1", "subject: 数学", "type: 单选", "chapter: 函数", "tags: [函数, 单调性]",
                "year: 2023", "score: 5", "difficulty: 60", "p_value: 0.45", "source: 2023 北京卷",
                "points: [导数]", "answer: B"},
               "\\begin{question}\n已知 $f(x)=x^2$\n\\end{question}\n"));
  EXPECT_EQ(r.id, "q-1");
  EXPECT_EQ(r.subject, "数学");
  EXPECT_EQ(r.type, "单选");
  EXPECT_EQ(r.chapter, "函数");
  EXPECT_EQ(r.tags, "\x1f函数\x1f单调性\x1f");
  EXPECT_EQ(r.filters, (DocFilters{60, 2023, 5.0, "2023 北京卷", "\x1f导数\x1f"}));
  EXPECT_EQ(r.p_value, 0.45);
  EXPECT_EQ(r.flags, kFlagAnswer);
  // The declared type and the answer B do not settle the kind: the body here holds no choices, so
  // the kind is "unknown" and the arity empty.
  EXPECT_EQ(r.kind, "unknown");
  EXPECT_EQ(r.choice_arity, "");
}

// A rejected value empties its own column and leaves the others alone. 1e400 exceeds the range of
// a double, so the score is none, while a p_value of 0 sits on the inclusive limit and is kept.
// Quotes, padding and a plus sign do not stop a year from being read, but the trailing letter in
// 20x does.
TEST(QuestionRecord, ValuesOutOfTheirRangeAreNone) {
  struct Case {
    std::vector<std::string> meta;
    DocFilters filters;
    std::optional<double> p_value;
    std::string id, tags;
  } cases[] = {
      {{"id: q-2", "difficulty: 101", "score: 1e400", "p_value: 1.5", "year: \" 2021 \"",
        "tags: 单个", "points: 一点"},
       {std::nullopt, 2021, std::nullopt, "", "\x1f一点\x1f"},
       std::nullopt,
       "q-2",
       "\x1f单个\x1f"},
      {{"id: [q-list]", "difficulty: -1", "score: nan", "year: +2020", "p_value: 0"},
       {std::nullopt, 2020, std::nullopt, "", ""},
       0.0,
       "",
       ""},
      {{"difficulty: \"40\"", "score: 2.50", "year: 20x", "tags: []"},
       {40, std::nullopt, 2.5, "", ""},
       std::nullopt,
       "",
       ""},
  };
  for (const Case& c : cases) {
    QuestionRecord r = question_record(question(c.meta, "\\begin{question}x\\end{question}"));
    // The first META line serves as the failure label, so a new case needs at least one entry.
    EXPECT_EQ(r.filters, c.filters) << c.meta[0];
    EXPECT_EQ(r.p_value, c.p_value) << c.meta[0];
    EXPECT_EQ(r.id, c.id) << c.meta[0];
    EXPECT_EQ(r.tags, c.tags) << c.meta[0];
  }
}

TEST(QuestionRecord, FlagsReadTheBodyWithoutItsComments) {
  struct Case {
    std::vector<std::string> meta;
    std::string body;
    // Compared for equality, not masked, so a stray extra bit fails the case as well as a missing
    // one.
    std::int64_t flags;
  } cases[] = {
      {{}, "\\begin{question}a % \\includegraphics{x.png} \\item*\n\\end{question}", 0},
      {{}, "\\begin{question}\\includegraphics{x.png}\\end{question}", kFlagImage},
      {{"media: [x.mp3, y.jpg]"},
       "\\begin{question}\\fillin*{3}\\end{question}",
       kFlagAnswer | kFlagImage | kFlagAudioVideo},
      {{}, "\\begin{question}\\begin{tabular}{c}a\\end{tabular}\\end{question}", kFlagTable},
      // The analysis markers are comments, read with comments intact; a blank answer is none.
      {{"answer_alt: \"  \""},
       "\\begin{question}x\n%%ANALYSIS:text:分析\n\\end{question}",
       kFlagAnalysis},
      {{},
       "\\begin{question}x\n%%ANALYSIS:video:v.mp4\n\\end{question}",
       kFlagAnalysis | kFlagAudioVideo},
      // A META line that mentions a command is not the body.
      {{"source: \\includegraphics"}, "\\begin{question}x\\end{question}", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(question_record(question(c.meta, c.body)).flags, c.flags) << c.body;
}

}  // namespace
}  // namespace kovrin
