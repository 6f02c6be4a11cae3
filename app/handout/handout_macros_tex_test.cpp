// The handout macro package compiles with XeLaTeX and the exam-zh class and sets every text
// it is given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "render/testing/tools.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kDocument = R"(\documentclass[a4paper, zihao=-4]{exam-zh}
\examsetup{font=lm, math-font=none}
\usepackage{kovrin-handout-macros}
\begin{document}
\kovrinhandoutcover{二次函数}{数学}{}
\kovrinhandoutcover{标题 A\&B\_1}{物理}{第一讲}
\kovrinhandoutheading{0}{零级标题}
\kovrinhandoutheading{2}{二、性质}
\kovrinhandoutheading{7}{深层标题}
\kovrinhandoutsummary{知识要点：顶点式}
\kovrinhandoutquestionlabel{例题 1}
{\examsetup{question/index=1}
\begin{question}求函数的最小值。\end{question}}
\kovrinhandoutmeta{来源：2024 北京卷；难度：0.6}
\begin{kovrinhandoutanswer}
\end{kovrinhandoutanswer}
\begin{kovrinhandoutanswer}
答案是一。
\end{kovrinhandoutanswer}
\clearpage
\section*{参考答案与解析}
\kovrinhandoutanswerlabel{练习 1}
\begin{kovrinhandoutanswer}
解答文字
\end{kovrinhandoutanswer}
\end{document}
)";

TEST(HandoutMacros, CompileWithXelatexAndTheExamClass) {
  kovrin::testing::TempDir dir;
  fs::copy_file(fs::path(KOVRIN_SOURCE_DIR) / "resources/handout/default/kovrin-handout-macros.sty",
                dir.path() / "kovrin-handout-macros.sty");
  kovrin::testing::write_file(dir.path() / "h.tex", kDocument);
  const std::string run = "cd '" + dir.path().string() +
                          "' && xelatex -interaction=nonstopmode -halt-on-error h.tex "
                          ">/dev/null 2>&1; echo $?";
  ASSERT_EQ(render::testing::command_output(run), "0\n")
      << kovrin::testing::read_file(dir.path() / "h.log");
  const std::string text =
      render::testing::command_output("pdftotext '" + (dir.path() / "h.pdf").string() + "' -");
  for (const char* want :
       {"二次函数", "数学", "标题 A&B_1", "物理", "第一讲", "零级标题", "二、性质", "深层标题",
        "知识要点：顶点式", "例题 1", "求函数的最小值", "来源：2024 北京卷；难度：0.6",
        "答案是一。", "参考答案与解析", "练习 1", "解答文字"}) {
    EXPECT_THAT(text, HasSubstr(want)) << text;
  }
  // An empty subtitle sets no line: the first cover runs straight from subject to the next.
  EXPECT_THAT(text, HasSubstr("二次函数\n数学\n\n标题")) << text;
}

}  // namespace
}  // namespace kovrin::app
