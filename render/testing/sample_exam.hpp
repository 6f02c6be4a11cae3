// Sample exam material for the preview tests and benchmarks: question sources of the question
// language and the 20-question exam (12 choice questions, then 8 worked questions with room to
// write after each).
//
//   kovrin::render::ExamDocumentMaterial m = kovrin::render::testing::twenty_questions();
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/preview.hpp"

namespace kovrin::render::testing {

inline std::string choice_question(int n, std::string_view stem = "下列哪个数是偶数？") {
  return "%%KOVRIN-META v=0.1\n%% id: q-" + std::to_string(n) +
         "\n%% answer: [B]\n%%END-META\n\\begin{question}\n" + std::string(stem) +
         "\\paren\n\\begin{choices}\n\\item 1\n\\item* $2$\n\\item 3\n\\item 5\n\\item "
         "7\n\\end{choices}\n\\end{question}\n\\begin{solution}\n2 能被 2 "
         "整除。\n\\end{solution}\n";
}

inline std::string solve_question(std::string_view stem) {
  return "\\begin{question}\n" + std::string(stem) +
         "\n\\end{question}\n\\begin{solution}\n由题意可得 $x = 1$。\n\\end{solution}\n";
}

inline ExamDocumentItem item(std::string qid, std::string source, int score = 5, int spacing = 0) {
  return ExamDocumentItem{std::move(qid), std::move(source), std::nullopt, score, spacing};
}

inline ExamDocumentMaterial material_of(std::vector<ExamDocumentGroup> groups,
                                        ExamVariant variant = ExamVariant::Student) {
  ExamDocumentMaterial m;
  m.title = "高一数学期中考试";
  m.subject = "数学";
  m.groups = std::move(groups);
  m.total_score = 100;
  m.duration_min = 120;
  m.variant = variant;
  return m;
}

// The stem of worked question `n` (13 to 20); `edit` gives a variant of equal length.
inline std::string worked_stem(int n, int edit = 0) {
  return fmt::format("已知函数 $f(x) = x^2 + {}x$，求 $f({})$ 的值。", n, 1 + edit);
}

inline ExamDocumentMaterial twenty_questions(int last_edit = 0) {
  ExamDocumentGroup choices{"一、选择题", {}, std::string("每小题 5 分。")};
  for (int i = 1; i <= 12; ++i)
    choices.items.push_back(item(fmt::format("q-{}", i), choice_question(i)));
  ExamDocumentGroup worked{"二、解答题", {}, std::nullopt};
  for (int i = 13; i <= 20; ++i)
    worked.items.push_back(item(fmt::format("q-{}", i),
                                solve_question(worked_stem(i, i == 20 ? last_edit : 0)), 5, 30));
  ExamDocumentMaterial m = material_of({choices, worked});
  m.notice = "答题前请写好姓名。";
  m.exam_date = "2026 年 1 月";
  return m;
}

}  // namespace kovrin::render::testing
