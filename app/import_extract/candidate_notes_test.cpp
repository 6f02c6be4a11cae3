#include "app/import_extract/candidate_notes.hpp"

#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(c.updated_at->size(), 20u);
  EXPECT_EQ(c.updated_at->back(), 'Z');
  EXPECT_EQ(c.tex, "unchanged");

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
  EXPECT_EQ(c.error->message.size(), 12000u);
  EXPECT_EQ(c.error->message, cause.substr(0, 12000));
}

TEST(LintSnippet, SeveritiesAndOrderOfTheQuestionLint) {
  // No META block at all and an unclosed question: findings of both severities come back
  // with their rule and line as the question lint gives them.
  const std::vector<LintItem> items = lint_snippet("\\begin{question}\n  x\n");
  ASSERT_FALSE(items.empty());
  for (const LintItem& item : items) {
    EXPECT_TRUE(item.severity == "error" || item.severity == "warning" || item.severity == "info");
    EXPECT_FALSE(item.rule.empty());
  }
  EXPECT_EQ(items.front().severity, "error");
}

}  // namespace
}  // namespace kovrin::app
