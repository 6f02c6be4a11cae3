/*
 * Checks the note joining, the unfinished marking and the snippet lint through their public
 * functions. Marking is run twice on one candidate to show what accumulates and what is replaced.
 * The lint test compares the converted items with the linter's direct output on the same text.
 */
#include "app/import_extract/candidate_notes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/lint.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kLine = "TikZ 自动生成未完成，原题已保留，请人工审核或重试。";

TEST(JoinNoteLine, BlankNotesAreReplaced) {
  EXPECT_EQ(join_note_line(std::nullopt, "x"), "x");
  EXPECT_EQ(join_note_line(std::string(" \n\n "), "x"), "x");
  EXPECT_EQ(join_note_line(std::string("置信度偏低"), "x"), "置信度偏低\nx");
}

TEST(MarkCandidateTikzUnfinished, NoteErrorAndStamp) {
  CandidateQuestion c;
  c.tex = "unchanged";
  c.note = "置信度偏低";
  c = mark_candidate_tikz_unfinished(std::move(c), "TikZ AI 调用失败", 0);
  EXPECT_EQ(c.note, "置信度偏低\n" + std::string(kLine));
  ASSERT_TRUE(c.error);
  EXPECT_EQ(*c.error, (InboxError{.code = "E-CMD-IMPORT-TIKZ",
                                  .message = "TikZ AI 调用失败",
                                  .retryable = true,
                                  .attempts = 0}));
  ASSERT_TRUE(c.updated_at);
  // A UTC stamp to whole seconds, in the form YYYY-MM-DDThh:mm:ssZ, has exactly 20 characters.
  EXPECT_EQ(c.updated_at->size(), 20u);
  EXPECT_EQ(c.updated_at->back(), 'Z');
  EXPECT_EQ(c.tex, "unchanged");

  // A second marking appends the review line again without removing the duplicate, but message and
  // attempts hold only the latest values.
  c = mark_candidate_tikz_unfinished(std::move(c), tikz_compile_failed_message(), 3);
  EXPECT_EQ(c.note, "置信度偏低\n" + std::string(kLine) + "\n" + std::string(kLine));
  EXPECT_EQ(c.error->message, "TikZ 编译失败");
  EXPECT_EQ(c.error->attempts, 3u);
}

TEST(MarkCandidateTikzUnfinished, BlankNoteAndLongCause) {
  CandidateQuestion c;
  c.note = "  \n";
  std::string cause;
  for (int i = 0; i < 5000; ++i) cause += "图";
  c = mark_candidate_tikz_unfinished(std::move(c), cause, 1);
  EXPECT_EQ(c.note, std::string(kLine));
  // 图 takes three bytes in UTF-8, so 4000 kept characters make 12000 bytes; a limit counted in
  // bytes would give 4000 here.
  EXPECT_EQ(c.error->message.size(), 12000u);
  EXPECT_EQ(c.error->message, cause.substr(0, 12000));
}

TEST(LintSnippet, SeveritiesRulesAndLinesOfTheQuestionLint) {
  // A CRLF line end warns; a question without its end is an error.
  const std::string text =
      "%%KOVRIN-META v=0.1\n%% id: 0m3k2x9a1b2c4\n%% type: 解答题\r\n%% subject: 数学\n"
      "%%END-META\n\n\\begin{question}\n  论述。\n";
  const std::vector<LintItem> items = lint_snippet(text);
  bool error = false, warning = false;
  for (const LintItem& item : items) {
    // The flags accumulate over the items, so additional findings in the snippet do not break the
    // test.
    error |= item.severity == "error";
    warning |= item.severity == "warning" && item.rule == "V-ENC";
  }
  EXPECT_TRUE(error);
  EXPECT_TRUE(warning);
  const auto issues = lint_question_snippet(text);
  // Equal sizes are asserted first because the loop indexes both lists.
  ASSERT_EQ(items.size(), issues.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].rule, issues[i].rule);
    EXPECT_EQ(items[i].message, issues[i].message);
    EXPECT_EQ(items[i].line, issues[i].line.value_or(0));
  }
}

}  // namespace
}  // namespace kovrin::app
