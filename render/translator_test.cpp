#include "render/translator.hpp"

#include <gtest/gtest.h>

#include <string>

#include "render/testing/print.hpp"
#include "render/translate_internal.hpp"
#include "render/translate_text.hpp"

namespace kovrin::render {
namespace {

constexpr std::string_view kGridOpen = "\n#grid(\n  columns: (1fr, 1fr),\n  gutter: 8pt,\n";

std::string block(std::string_view label, std::string_view body) {
  return "#block[\n#strong[" + std::string(label) + "] " + std::string(body) + "\n]";
}

TranslatedQuestion translated(std::string_view source, bool allow_assets = false) {
  auto got = translate_question_to_typst(source, allow_assets);
  EXPECT_TRUE(got.has_value()) << source << " -> " << fmt_translate_error(got.error());
  return got.value_or(TranslatedQuestion{});
}

TEST(TranslatorTest, ChoiceQuestion) {
  const std::string source =
      "%%KOVRIN-META v=0.1\n%% id: q-1\n%% answer: [B]\n%%END-META\n"
      "\\begin{question}\n下列哪个是偶数？\\paren\n\\begin{choices}\n"
      "\\item 1\n\\item* $2$\n\\end{choices}\n\\end{question}\n"
      "\\begin{solution}\n2 能被 2 整除。\n\\end{solution}\n";
  const TranslatedQuestion q = translated(source);
  EXPECT_EQ(q.kind, "choice");
  EXPECT_EQ(q.typst, block("题目：", "下列哪个是偶数？（\u3000）") + std::string(kGridOpen) +
                         "  [#strong[A. ]1],\n  [#strong[B. ]$2$],\n)");
  EXPECT_EQ(q.answer_letters, std::vector<std::string>{"B"});
}

TEST(TranslatorTest, SolutionNeverShowsWhereverItStands) {
  const std::string_view sources[] = {
      "\\begin{question}甲\\begin{solution}秘密\\end{solution}乙\\begin{choices}\\item x\\item "
      "y\\end{choices}\\end{question}",
      "\\begin{question}甲乙\\begin{choices}\\item x\\item y\\end{choices}\\begin{solution}秘密"
      "\\end{solution}\\end{question}",
      "\\begin{question}甲\\begin{choices}\\item x\\item y\\end{choices}乙\\begin{solution}秘密"
      "\\end{solution}\\end{question}",
  };
  for (std::string_view s : sources) {
    const TranslatedQuestion q = translated(s);
    EXPECT_EQ(q.typst.find("秘密"), std::string::npos) << s;
    EXPECT_NE(q.typst.find("#strong[B. ]y"), std::string::npos) << q.typst;
  }
  // Inside the choices environment it is part of a choice, which has no such environment.
  EXPECT_EQ(translate_question_to_typst("\\begin{question}题\\begin{choices}\\item x"
                                        "\\begin{solution}秘密\\end{solution}\\item y"
                                        "\\end{choices}\\end{question}",
                                        false)
                .error(),
            unsupported_macro_error("solution"));
  // With the solution between two stem pieces, the pieces are joined.
  EXPECT_EQ(translated(sources[0]).typst.substr(0, block("题目：", "甲乙").size()),
            block("题目：", "甲乙"));
}

TEST(TranslatorTest, MaterialQuestionLabelsItsProblems) {
  const std::string source =
      "\\begin{question}\n阅读材料，回答问题。\n"
      "\\begin{problem}\n求 $a_2$；\n\\end{problem}\n中间的文字不显示\n"
      "\\begin{problem}\n选出正确项\n\\begin{choices}\\item* 甲\\item 乙\\item* "
      "丙\\end{choices}\n\\end{problem}\n结尾也不显示\n\\end{question}\n";
  const TranslatedQuestion q = translated(source);
  EXPECT_EQ(q.kind, "material");
  EXPECT_EQ(q.typst, block("材料：", "阅读材料，回答问题。") + "\n\n#v(8pt)\n" +
                         block("第 1 问：", "求 $a_(2)$；") + "\n\n#v(8pt)\n" +
                         block("第 2 问：", "选出正确项") + std::string(kGridOpen) +
                         "  [#strong[A. ]甲],\n  [#strong[B. ]乙],\n  [#strong[C. ]丙],\n)");
  EXPECT_EQ(q.answer_letters, (std::vector<std::string>{"A", "C"}));
}

TEST(TranslatorTest, AnswerLettersOfSeveralChoiceGroupsInOrder) {
  const std::string source =
      "\\begin{question}材料\\begin{problem}一\\begin{choices}\\item a\\item* "
      "b\\end{choices}\\end{problem}\\begin{problem}二\\begin{choices}\\item* c\\item "
      "d\\end{choices}\\end{problem}\\end{question}";
  EXPECT_EQ(translated(source).answer_letters, (std::vector<std::string>{"B", "A"}));
}

TEST(TranslatorTest, LettersWrapAfterTheTwentySixthChoice) {
  std::string choices;
  for (int i = 0; i < 27; ++i) choices += (i == 26 ? "\\item* c" : "\\item c") + std::to_string(i);
  const TranslatedQuestion q =
      translated("\\begin{question}题\\begin{choices}" + choices + "\\end{choices}\\end{question}");
  EXPECT_NE(q.typst.find("  [#strong[Z. ]c25],\n  [#strong[A. ]c26],\n)"), std::string::npos);
  EXPECT_EQ(q.answer_letters, std::vector<std::string>{"A"});
}

TEST(TranslatorTest, CommentsAndRawBlocks) {
  const std::string source =
      "\\begin{question}\n第一行\n% 这一行是注释\n打折 50\\% 出售 % 行尾注释\n"
      "\\begin{kvqtypst}\n#let p = 50% \n\\end{kvqtypst}\n\\end{question}";
  EXPECT_EQ(translated(source).typst,
            block("题目：", "第一行\n" + std::string(20, ' ') + "\n打折 50% 出售 " +
                                std::string(14, ' ') + "\n\n#let p = 50%\n"));
}

struct ErrCase {
  std::string source;
  TranslateError error;
};

TEST(TranslatorTest, QuestionErrors) {
  const ErrCase cases[] = {
      {"没有题目环境", missing_question_error()},
      {"% \\begin{question}注释里的题\\end{question}", missing_question_error()},
      // The kind comes from the whole file, the body from the file without its META block.
      {"%%KOVRIN-META v=0.1\n\\begin{question}\\begin{choices}\\item "
       "a\\end{choices}\\end{question}\n%%END-META\n\\begin{question}题干\\end{question}",
       missing_choices_error()},
      {"\\begin{question}题\\begin{choices}没有选项\\end{choices}\\end{question}",
       invalid_choices_error()},
      {"\\begin{question}题\\begin{choices}\\item a\\item \n \\end{choices}\\end{question}",
       invalid_choices_error()},
      {"\\begin{question}材料\\begin{problem}一\\end{problem}\\begin{problem}二\\end{question}",
       malformed_environment_error("problem")},
      {"\\begin{question}\\begin{material}材料\\end{material}\\begin{problem}一\\end{problem}"
       "\\end{question}",
       unsupported_macro_error("material")},
      {"\\begin{question}$x\\end{question}", unterminated_math_error()},
      {"\\begin{question}\\emph\\end{question}", missing_argument_error("emph")},
      {"\\begin{question}\\begin{kvqtypst}#x\\end{question}",
       malformed_environment_error("kvqtypst")},
      {"\\begin{question}\\begin{kvqtypst}#csv(\"a\")\\end{kvqtypst}\\end{question}",
       disallowed_typst_block_error("#csv")},
      {"\\begin{question}\\includegraphics{x.png}\\end{question}",
       unsupported_macro_error("includegraphics")},
  };
  for (const ErrCase& c : cases) {
    const auto got = translate_question_to_typst(c.source, false);
    ASSERT_FALSE(got.has_value()) << c.source;
    EXPECT_EQ(got.error(), c.error) << c.source;
  }
}

template <typename T>
std::optional<TranslateError> error_of(const std::expected<T, TranslateError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST(TranslatorTest, EveryErrorKindFromAMinimalInput) {
  const std::string choice_in_meta =
      "%%KOVRIN-META\n\\begin{question}\\begin{choices}\\item a\\end{choices}\\end{question}\n"
      "%%END-META\n\\begin{question}\\end{question}";
  const struct {
    std::optional<TranslateError> got;
    std::string_view kind;
    std::string_view message;
  } cases[] = {
      {error_of(translate_question_to_typst("", false)), "missing_question", "缺少 question 环境"},
      {error_of(translate_question_to_typst(choice_in_meta, false)), "missing_choices",
       "选择题缺少 choices 环境"},
      {error_of(translate_question_to_typst(
           "\\begin{question}\\begin{choices}\\end{choices}\\end{question}", false)),
       "invalid_choices", "choices 环境没有有效选项"},
      {error_of(translate_fragment_to_typst("\\emph")), "missing_argument", "宏 emph 缺少完整参数"},
      {error_of(translate_fragment_to_typst("$")), "unterminated_math",
       "数学分隔符没有闭合（$ 或 $$）"},
      {error_of(translate_fragment_to_typst("\\")), "unsupported_macro", "不支持的正文宏："},
      {error_of(translate_fragment_to_typst("\\x")), "unsupported_macro", "不支持的正文宏：x"},
      {error_of(translate_fragment_to_typst("\\begin{kvqtypst}")), "malformed_environment",
       "环境没有闭合：kvqtypst"},
      {error_of(translate_question_to_typst(
           "\\begin{question}\\begin{problem}\\end{problem}\\begin{problem}\\end{question}",
           false)),
       "malformed_environment", "环境没有闭合：problem"},
      {error_of(translate_fragment_to_typst("\\begin{kvqtypst}#read\\end{kvqtypst}")),
       "disallowed_typst_block", "kvqtypst 直通块含禁止的文件/系统访问：#read"},
      {error_of(translate_text("\\includegraphics{a.png}", true)), "invalid_asset_reference",
       "图形资源引用不合法：prefix"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.message;
    EXPECT_EQ(translate_error_kind_name(c.got->kind), c.kind);
    EXPECT_EQ(fmt_translate_error(*c.got), c.message);
  }
}

TEST(TranslatorTest, ImageReferencesOnlyWhereAllowed) {
  const std::string source =
      "\\begin{question}如图\\includegraphics[width=3cm]{assets/fig-1.png}\\end{question}";
  EXPECT_EQ(translated(source, true).typst,
            block("题目：", "如图#image(\"assets/fig-1.png\", width: 3cm)"));
  EXPECT_EQ(translate_question_to_typst(source, false).error(),
            unsupported_macro_error("includegraphics"));
  EXPECT_EQ(translate_fragment_to_typst("\\includegraphics{assets/a.png}").error(),
            unsupported_macro_error("includegraphics"));
  EXPECT_EQ(translate_labelled_blocks({{"图", "\\includegraphics{assets/a.png}"}}).error(),
            unsupported_macro_error("includegraphics"));
}

TEST(TranslatorTest, QuestionBodyWithChoicesGetsTheGridWhateverTheKind) {
  const auto body = internal::translate_question_body(
      "判断：\\begin{choices}\\item 对\\item* 错\\end{choices}", "题目：", false, false);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->typst, block("题目：", "判断：") + std::string(kGridOpen) +
                             "  [#strong[A. ]对],\n  [#strong[B. ]错],\n)");
  EXPECT_EQ(body->answer_letters, std::vector<std::string>{"B"});
  // "\\itemize" does not begin a choice, so it stays in the first one and is refused there.
  EXPECT_EQ(internal::translate_question_body("\\begin{choices}\\item a\\itemize b\\end{choices}",
                                              "题目：", true, false)
                .error(),
            unsupported_macro_error("itemize"));
}

TEST(TranslatorTest, LabelledBlocks) {
  const auto got = translate_labelled_blocks({
      {"答案*", "$x=1$"},
      {"空", "  \n\t"},
      {"解析", "% 只有注释"},
      {"解析", "\n因为 \\emph{a}\n"},
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, block("答案\\*：", "$x=1$") + "\n#v(8pt)\n" + block("解析：", "因为 #emph[a]"));
  EXPECT_EQ(*translate_labelled_blocks({}), "");
  EXPECT_EQ(*translate_labelled_blocks({{"空", ""}}), "");
  EXPECT_EQ(translate_labelled_blocks({{"甲", "好"}, {"乙", "$"}}).error(),
            unterminated_math_error());
}

TEST(TranslatorTest, Fragments) {
  EXPECT_EQ(*translate_fragment_to_typst("\n\n  一、选择题（每题 5 分）\n\n"),
            "一、选择题（每题 5 分）");
  EXPECT_EQ(*translate_fragment_to_typst("总分 100 % 注释"), "总分 100");
  EXPECT_EQ(*translate_fragment_to_typst(""), "");
}

TEST(TranslatorTest, PreparationKeepsRawBlocks) {
  EXPECT_EQ(internal::blank_comments_outside_kvqtypst("a % c\nb"), "a    \nb");
  // A "%" in Typst code does not hide the end marker on its line.
  EXPECT_EQ(internal::blank_comments_outside_kvqtypst("\\begin{kvqtypst}%x\\end{kvqtypst}%y\nz%"),
            "\\begin{kvqtypst}%x\\end{kvqtypst}  \nz ");
  EXPECT_EQ(internal::blank_comments_outside_kvqtypst("%\\begin{kvqtypst}\n%x"),
            std::string(17, ' ') + "\n  ");
  EXPECT_EQ(internal::blank_comments_outside_kvqtypst("\\begin{kvqtypst}% open"),
            "\\begin{kvqtypst}% open");
  EXPECT_EQ(internal::blank_comments_outside_kvqtypst(
                "\\begin{kvqtypst}%1\\end{kvqtypst}%a\n\\begin{kvqtypst}%2\\end{kvqtypst}"),
            "\\begin{kvqtypst}%1\\end{kvqtypst}  \n\\begin{kvqtypst}%2\\end{kvqtypst}");
}

TEST(TranslatorTest, FindEnvironmentBody) {
  const std::string_view text = "x\\begin{a}1\\begin{a}2\\end{a}3\\end{a}y";
  const auto env = internal::find_environment_body(text, "a");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->body, "1\\begin{a}2\\end{a}3");
  EXPECT_EQ(env->begin, 1u);
  EXPECT_EQ(text.substr(env->end), "y");
  EXPECT_FALSE(internal::find_environment_body("\\begin{a}\\begin{a}\\end{a}", "a"));
}

}  // namespace
}  // namespace kovrin::render
