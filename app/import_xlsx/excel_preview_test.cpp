/*
 * Checks the header guesses and the sheet record on values built in memory, without opening a
 * workbook.
 */
#include "app/import_xlsx/excel_preview.hpp"

#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

TEST(ExcelPreview, ColumnRoleGuess) {
  // "System" is a stem because its lower-cased form contains "stem"; "Subject" and "Difficulty"
  // are ignored because those roles have Chinese words only. "Ａ" is one character but three bytes
  // in UTF-8, so the one-byte rule does not take it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"题目编号", "stem"},     {"System", "stem"},
      {"题干", "stem"},         {"答案解析", "answer"},
      {"Analysis", "solution"}, {"解答", "solution"},
      {"SOLUTION", "solution"}, {"Subject", "ignore"},
      {"Difficulty", "ignore"}, {"科目", "subject"},
      {"学科", "subject"},      {"  难度\u3000", "difficulty"},
      {"整题", "raw-question"}, {"原文", "raw-question"},
      {"选项B", "choice-b"},    {"b", "choice-b"},
      {"D", "choice-d"},        {" a ", "choice-a"},
      {"E", "ignore"},          {"Option A", "ignore"},
      {"A选项", "ignore"},      {"选项A（正确）", "ignore"},
      {"答案", "answer"},       {"参考答案", "answer"},
      {"", "ignore"},           {"Ａ", "ignore"},
      {"选项ｄ", "ignore"},
  };
  for (const auto& [header, role] : cases) EXPECT_EQ(guess_column_role(header), role) << header;
}

TEST(ExcelPreview, SheetRecord) {
  SheetText text;
  text.header = {"题干", "答案"};
  for (int i = 0; i < 500; ++i) text.rows.push_back({"q" + std::to_string(i), "A"});
  text.rows[1] = {"", ""};  // a blank row inside the sheet counts
  auto p = sheet_preview("表1", text);
  EXPECT_EQ(p.name, "表1");
  EXPECT_EQ(p.headers, text.header);
  EXPECT_EQ(p.guessed, (std::vector<std::string>{"stem", "answer"}));
  ASSERT_EQ(p.sample_rows.size(), 3u);
  // The blank row 1 takes a sample place too, so the third sample is q2 and not q3.
  EXPECT_EQ(p.sample_rows[2], (std::vector<std::string>{"q2", "A"}));
  EXPECT_EQ(p.row_count, 500u);

  // A grid without header or rows gives an empty record, not a failure.
  auto empty = sheet_preview("空", SheetText{});
  EXPECT_TRUE(empty.headers.empty());
  EXPECT_TRUE(empty.guessed.empty());
  EXPECT_TRUE(empty.sample_rows.empty());
  EXPECT_EQ(empty.row_count, 0u);
}

}  // namespace
}  // namespace kovrin::app
