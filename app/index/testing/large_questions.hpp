// Test helpers: large question sources of the shapes a teacher's long question takes, each
// about `bytes` long and valid for the lint of a new question, for tests that bound what
// indexing such questions holds.
//
//   std::string text = kovrin::app::testutil::large_question("big-1", LargeShape::formulas,
//                                                            std::size_t{900} << 10);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovrin::app::testutil {

enum class LargeShape {
  // Display formulas line by line: TeX commands and braces, few Chinese characters, so that
  // nearly every character is a word of its own.
  formulas,
  // A worked solution under the teacher's comment lines and analysis blocks: text that the
  // index sees blanked.
  notes,
  // Reading material in Chinese with inline formulas, sub-question by sub-question.
  prose,
};

inline const char* large_shape_name(LargeShape shape) {
  switch (shape) {
    case LargeShape::formulas:
      return "formulas";
    case LargeShape::notes:
      return "notes";
    case LargeShape::prose:
      return "prose";
  }
  return "?";
}

inline std::string large_question(std::string_view id, LargeShape shape, std::size_t bytes) {
  std::string text = "%%KOVRIN-META v=0.1\n%% id: " + std::string(id) +
                     "\n%% type: 解答题\n%% subject: 数学\n%% chapter: 第3章/综合\n%%END-META\n"
                     "\\begin{question}\n";
  text += shape == LargeShape::notes ? "证明数列的通项公式。\n\\end{question}\n\\begin{solution}\n"
                                     : "求解下列各问。\n";
  for (std::size_t k = 0; text.size() < bytes; ++k) {
    const std::string n = std::to_string(k);
    switch (shape) {
      case LargeShape::formulas:
        text += "\\[ \\int_{0}^{" + n + "} \\frac{x^{2} + \\sqrt{x+" + n +
                "}}{1+x^2}\\,\\mathrm{d}x = \\sum_{n=1}^{" + n +
                "} \\left( \\frac{1}{n^2} - \\ln " + n + " \\right) \\]\n";
        break;
      case LargeShape::notes:
        text += "% 教师备注 " + n + "：此步易错，讲评时强调。\n第" + n + "步：由 $a_{" + n +
                "}$ 得下式成立。\n";
        if (k % 8 == 0) text += "%%ANALYSIS: text\n%% 第" + n + "步的分析：先化简再代入。\n";
        break;
      case LargeShape::prose:
        text += "已知函数 $f(x)=x^2-2x+" + n +
                "$，求 $f(x)$ 在区间 $[0,3]$ 上的最大值和最小值（第" + n + "问）。\n";
        break;
    }
  }
  text += shape == LargeShape::notes ? "\\end{solution}\n" : "\\end{question}\n";
  return text;
}

}  // namespace kovrin::app::testutil
