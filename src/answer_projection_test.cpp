/*
 * Pins the exact results and refusal texts of the static scan, the projection and their string
 * helpers. Sources are built with `meta` and `question`, which put the header and the environment
 * around a test's own text; `blocks_of` and `source_of` then run the projection and hand back one
 * half of its result. Several tests are tables of input and wanted output, and strings are
 * compared byte for byte, newlines included. The tests share nothing but the constant prefix, so
 * their order does not matter.
 */
#include "src/answer_projection.hpp"

#include <gtest/gtest.h>

namespace kovrin {
namespace {

// Leads the string errors of project_answers, scan_answer_structure and read_bracketed_argument.
// ProjectionRefusal::reason comes without it, so the tables hold bare reasons and add it when
// comparing.
const std::string kPrefix = "[E_ANSWER_PROJECTION] ";

// Header lines in `lines` must bring their own newline, because "%%END-META" is appended directly;
// without one the end marker would be glued to the last entry. An empty string gives a closed
// block with no answer.
std::string meta(const std::string& lines) {
  return "%%KOVRIN-META v=0.1\n%% id: q1\n" + lines + "%%END-META\n";
}

// The newline before "\end" keeps a comment at the end of `body` from swallowing the closing
// command. Wanted sources are built with this same function, so both newlines count in the
// comparison.
std::string question(const std::string& body) {
  return "\\begin{question}\n" + body + "\n\\end{question}\n";
}

std::vector<AnswerBlock> blocks_of(const std::string& source) {
  auto p = project_answers(source);
  if (!p) {
    // The ASSERT macros return void and cannot be used in a function with a result, so the refusal
    // is recorded here without stopping the test. The empty list then fails the caller's
    // comparison too, since no test wants zero blocks.
    ADD_FAILURE() << p.error() << "\n" << source;
    return {};
  }
  return p->blocks;
}

std::string source_of(const std::string& source) {
  auto p = project_answers(source);
  if (!p) {
    ADD_FAILURE() << p.error() << "\n" << source;
    return {};
  }
  return p->source;
}

// ---- Refusals ------------------------------------------------------------------------------

TEST(AnswerProjection, EveryScanRefusalHasItsMessage) {
  // The bodies have no META block, so one text fits both entry points. Near misses matter here: a
  // "\fi" inside a comment closes nothing, "$a$$b$" fails because "$$" is read as one delimiter
  // while "$" is open, and "\newcommand" takes at most two optional arguments.
  struct Case {
    std::string body, message;
  } cases[] = {
      {"\\iffalse x", "iffalse 条件块未闭合"},
      {"\\iffalse % \\fi\n x", "iffalse 条件块未闭合"},
      {"\\iffalse a\\else b\\fi", "暂不支持含可执行 else/or 分支的条件块"},
      {"\\iffalse a\\or b\\fi", "暂不支持含可执行 else/or 分支的条件块"},
      {"\\iftrue x\\fi", "不配对或暂不支持的可执行条件命令"},
      {"x\\fi", "不配对或暂不支持的可执行条件命令"},
      {"\\else", "不配对或暂不支持的可执行条件命令"},
      {"\\or", "不配对或暂不支持的可执行条件命令"},
      {"\\ifx\\a\\b x\\fi", "不配对或暂不支持的可执行条件命令"},
      {"\\ifdefined\\a\\fi", "不配对或暂不支持的可执行条件命令"},
      {"\\let\\a\\b", "暂不支持动态或跨作用域宏定义，请使用模板中的静态定义"},
      {"\\gdef\\a{}", "暂不支持动态或跨作用域宏定义，请使用模板中的静态定义"},
      {"\\edef\\a{}", "暂不支持动态或跨作用域宏定义，请使用模板中的静态定义"},
      {"\\xdef\\a{}", "暂不支持动态或跨作用域宏定义，请使用模板中的静态定义"},
      {"\\newif\\ifa", "暂不支持动态或跨作用域宏定义，请使用模板中的静态定义"},
      {"\\csname a\\endcsname", "暂不支持动态或跨作用域宏定义，请使用模板中的静态定义"},
      {"\\futurelet\\a", "暂不支持动态或跨作用域宏定义，请使用模板中的静态定义"},
      {"\\expandafter\\a", "暂不支持动态或跨作用域宏定义，请使用模板中的静态定义"},
      {"\\newenvironment{a}{}{}", "暂不支持动态或跨作用域宏定义，请使用模板中的静态定义"},
      {"\\renewenvironment{a}{}{}", "暂不支持动态或跨作用域宏定义，请使用模板中的静态定义"},
      {"\\def x{}", "def 缺少宏名"},
      {"\\def", "def 缺少宏名"},
      {"\\def\\x\\y{}", "暂不支持动态 def 参数"},
      {"\\def\\x#1", "命令缺少完整参数"},
      {"\\newcommand", "宏定义缺少命令名"},
      {"\\newcommand*  ", "宏定义缺少命令名"},
      {"\\renewcommand x{}", "宏定义缺少命令名"},
      {"\\newcommand{\\a\\b}{x}", "宏定义名称无效"},
      {"\\newcommand{ }{x}", "宏定义名称无效"},
      {"\\providecommand{x}{y}", "宏定义名称无效"},
      {"\\newcommand{\\x}[1][a][b]{y}", "命令缺少完整参数"},
      {"\\DeclareMathOperator\\x", "命令缺少完整参数"},
      {"\\graphicspath x", "命令缺少完整参数"},
      {"\\hbox to 3cm{x}", "命令缺少完整参数"},
      {"\\begin x", "命令缺少完整参数"},
      {"\\newcommand{\\x}{abc", "参数未闭合"},
      {"\\DeclareRobustCommand\\x[1]{\\{", "参数未闭合"},
      {"\\newcommand{\\x}[}]{y}", "参数花括号不配对"},
      {"\\paren[}]", "参数花括号不配对"},
      {"\\text{$x}", "文字盒内数学分隔符未闭合"},
      {"$a$$b$", "数学分隔符不配对"},
      {"$$a$", "数学分隔符不配对"},
      {"$\\(x\\)$", "数学分隔符发生嵌套"},
      {"\\[\\[", "数学分隔符发生嵌套"},
      {"\\)", "数学分隔符关闭不匹配"},
      {"\\(x\\]", "数学分隔符关闭不匹配"},
      {"$x\\)$", "数学分隔符关闭不匹配"},
      {"}", "花括号无匹配起点"},
      {"\\endgroup", "分组结束标记没有起点"},
      {"\\egroup", "分组结束标记没有起点"},
      {"\\begin{problem}x\\end{problem}", "problem 不在 question 中"},
      {"\\end{question}", "环境关闭标记没有对应起点"},
      {"\\begin{question}\\end{choices}", "LaTeX 环境不配对"},
      {"\\begin{question}", "LaTeX 环境未闭合"},
      {"$x", "数学分隔符未闭合"},
      {"\\(x", "数学分隔符未闭合"},
      {"{x", "花括号或局部分组未闭合"},
      {"\\begingroup x", "花括号或局部分组未闭合"},
      // Pass 1 runs to its end before the structure is read.
      {"} \\iffalse", "iffalse 条件块未闭合"},
  };
  for (const auto& c : cases) {
    auto scan = scan_answer_structure(c.body);
    // Reading error() while a value is held is undefined, so this has to stop the test rather than
    // carry on to the next line.
    ASSERT_FALSE(scan.has_value()) << c.body;
    EXPECT_EQ(scan.error(), kPrefix + c.message) << c.body;
    // The projection passes the scan's text on unchanged. Rows such as "x\fi" have no question
    // environment either, yet get the scan's message, so the scan comes before the count of
    // questions.
    auto p = project_answers(c.body);
    ASSERT_FALSE(p.has_value()) << c.body;
    EXPECT_EQ(p.error(), kPrefix + c.message) << c.body;
  }
}

TEST(AnswerProjection, EveryProjectionRefusalHasItsMessage) {
  // Four options give the letters A to D. So "E" is out of range, and so are lowercase "a", the
  // full-width letter and the plain string "A, C", whose comma is not an option letter. "true" and
  // "2" fail earlier, on their type.
  std::string four = "\\begin{choices}\\item a \\item b \\item c \\item d\\end{choices}";
  std::string many = "\\begin{choices}";
  // 27 items are one more than the letters A to Z can label.
  for (int i = 0; i < 27; ++i) many += "\\item x ";
  many += "\\end{choices}";
  struct Case {
    // These sources pass the scan's structure checks or fail in the header before it, so the
    // message comes from the projection itself. An "\item" of an `itemize` inside `choices` is no
    // option, which is why that row counts as having none.
    std::string source, message;
  } cases[] = {
      {"%%KOVRIN-META v=0.1\n%% id: a\n" + question("x"), "META 未闭合"},
      {"plain text", "每份题源须恰有一个 question 环境"},
      {question("a") + question("b"), "每份题源须恰有一个 question 环境"},
      {question("x") + "\\begin{solution}\\begin{solution}y\\end{solution}\\end{solution}",
       "solution 内嵌 solution 尚不支持答案投影"},
      {question("\\begin{choices}\\begin{itemize}\\item a\\end{itemize}\\end{choices}"),
       "choices 中没有有效选项"},
      {question("\\begin{choices}\\end{choices}"), "choices 中没有有效选项"},
      {question(many), "答案投影仅支持 A-Z 共 26 个选项"},
      {meta("%% answer: true\n") + question(four), "选择题 META answer 类型无效"},
      {meta("%% answer: 2\n") + question(four), "选择题 META answer 类型无效"},
      {meta("%% answer: [A, '']\n") + question(four), "选择题 META answer 含空选项"},
      {meta("%% answer: ''\n") + question(four), "选择题 META answer 含空选项"},
      {meta("%% answer: a\n") + question(four), "选择题 META answer 超出选项范围"},
      {meta("%% answer: A, C\n") + question(four), "选择题 META answer 超出选项范围"},
      {meta("%% answer: E\n") + question(four), "选择题 META answer 超出选项范围"},
      {meta("%% answer: Ａ\n") + question(four), "选择题 META answer 超出选项范围"},
  };
  for (const auto& c : cases) {
    auto p = project_answers(c.source);
    ASSERT_FALSE(p.has_value()) << c.source;
    EXPECT_EQ(p.error(), kPrefix + c.message) << c.source;
  }
}

TEST(AnswerProjection, RefusalsPointAtWhatStoppedThem) {
  // "^" marks where the refusal points in the source (and is taken out); no mark, nowhere.
  struct Case {
    // Only the first "^" is taken as the mark, so a row cannot hold a superscript unless a mark
    // stands before it.
    std::string marked, reason;
  } cases[] = {
      {meta("") + question("区间 \\fillin^[a"), "参数未闭合"},
      {meta("") + question("\\fillin[a^}]"), "参数花括号不配对"},
      {meta("") + question("求 ^$x"), "数学分隔符未闭合"},
      {meta("") + question("$a^$$b$"), "数学分隔符不配对"},
      {meta("") + question("x") + "^\\begin{solution} y", "LaTeX 环境未闭合"},
      {meta("") + question("x ^\\iffalse y"), "iffalse 条件块未闭合"},
      {meta("") + question("x") + "^\\begin{question}y\\end{question}\n",
       "每份题源须恰有一个 question 环境"},
      {meta("") + question("^\\begin{choices}\\end{choices}"), "choices 中没有有效选项"},
      {meta("%% answer: a\n") + question("\\begin{choices}\\item x\\end{choices}"),
       "选择题 META answer 超出选项范围"},
      {"%%KOVRIN-META v=0.1\n" + question("x"), "META 未闭合"},
  };
  for (const auto& c : cases) {
    const std::size_t mark = c.marked.find('^');
    std::string source = c.marked;
    // The mark sits directly before the byte it points at, so once it is erased that byte moves to
    // the mark's own index: in "ab^$x" the mark is at 2, and in "ab$x" so is the "$". Offsets
    // count bytes from the start of the whole source, header included, and a Chinese character
    // adds three.
    if (mark != std::string::npos) source.erase(mark, 1);
    const auto p = project_answers_located(source);
    ASSERT_FALSE(p.has_value()) << source;
    const std::optional<std::size_t> at =
        mark == std::string::npos ? std::nullopt : std::optional<std::size_t>(mark);
    EXPECT_EQ(p.error().reason, c.reason) << source;
    EXPECT_EQ(p.error().offset, at) << source;
    // Both entry points must agree: the string form is the prefix followed by the located form's
    // reason, with the offset dropped.
    EXPECT_EQ(project_answers(source).error(), kPrefix + c.reason) << source;
  }
}

// ---- Scan ----------------------------------------------------------------------------------

TEST(AnswerScan, ControlWords) {
  // `pos` is the backslash and `end` the offset just after the name. Letters run on until
  // something else, so "\a1" ends at 2 and the star of "\item*" is left out. Any other name is one
  // whole character: "\题x" ends at 4, one byte of backslash and three of UTF-8. A lone backslash
  // gives an empty name and end 1.
  struct Case {
    std::string text;
    std::size_t pos;
    std::string name;
    std::size_t end;
  } cases[] = {
      {"\\item* x", 0, "item", 5}, {"\\\\x", 0, "\\", 2}, {"\\$", 0, "$", 2},
      {"a\\(", 1, "(", 3},         {"\\", 0, "", 1},      {"\\题x", 0, "题", 4},
      {"\\a1", 0, "a", 2},
  };
  for (const auto& c : cases) {
    ControlWord w = read_control_word(c.text, c.pos);
    EXPECT_EQ(w.name, c.name) << c.text;
    EXPECT_EQ(w.end, c.end) << c.text;
  }
}

TEST(AnswerScan, BracketedArguments) {
  // Leading spaces are skipped, so the group opens at 2 and its content starts at 3. The inner
  // pair at 4 and 6 is balanced and the escaped brace at 8 is not counted, which leaves the brace
  // at 10 as the closer.
  auto a = read_bracketed_argument("  {a{b}\\}c}d", 0, '{', '}');
  ASSERT_TRUE(a);
  EXPECT_EQ(a->inner_start, 3u);
  EXPECT_EQ(a->inner_end, 10u);
  EXPECT_EQ(a->end, 11u);
  // Three brackets must not close the argument: the one at 3 is inside braces, the one at 7 closes
  // the nested "[y]", and the one at 9 is escaped. The closer is at 10.
  auto s = read_bracketed_argument("[x{]}[y]\\]]", 0, '[', ']');
  ASSERT_TRUE(s);
  EXPECT_EQ(s->inner_end, 10u);
  EXPECT_EQ(read_bracketed_argument("x", 0, '{', '}').error(), kPrefix + "命令缺少完整参数");
}

TEST(AnswerScan, ConditionalsAndMathEnvironments) {
  // Names are matched whole and by case, not by the prefix "if"; "ifthenelse" is an ordinary
  // command and must not wait for a "\fi".
  EXPECT_TRUE(is_tex_conditional("ifcsname"));
  EXPECT_TRUE(is_tex_conditional("if"));
  EXPECT_FALSE(is_tex_conditional("ifthenelse"));
  EXPECT_FALSE(is_tex_conditional("IFX"));
  EXPECT_TRUE(in_math_environment({"question", "align*"}));
  // `aligned` does not start math by itself, it is used inside math that is already open, so its
  // name alone proves nothing.
  EXPECT_FALSE(in_math_environment({"question", "aligned"}));
  EXPECT_FALSE(in_math_environment({}));
}

// The counterpart of the refusal table: similar constructs that must pass. In a hidden block an
// inner conditional owns its "\else" and "\or" and uses up one "\fi", so only the last "\fi"
// closes the block. A brace and "\egroup" or "\begingroup" may close each other, and "$" inside
// "\text" opens math of its own.
TEST(AnswerScan, AcceptsWhatItCanFollow) {
  for (std::string body : {
           "\\iffalse \\ifx\\a\\b \\else \\fi \\fi", "\\iffalse \\ifnum1=1 \\else\\or \\fi\\fi",
           "% \\iffalse\n", "$x \\text{ and $y$ } z$", "{ \\egroup", "\\begingroup } ", "\\$ 5",
           "\\def\\x#1#2{#1}", "\\newcommand*{\\R}[1][x]{\\mathbb{R}}",
           "\\DeclareMathOperator{\\argmax}{arg\\,max}",
           "\\newcommand{\\x}{\\iftrue}",  // definitions are not looked into
           "\\paren[x]",                   // outside a question: balanced, not recorded
       }) {
    auto scan = scan_answer_structure(body);
    EXPECT_TRUE(scan.has_value()) << body << ": " << (scan ? "" : scan.error());
  }
}

TEST(AnswerScan, HiddenBlocksAndDefinitions) {
  // Four hidden blocks stand between two definitions: a named text analysis, an unnamed one, a
  // video analysis and plain hidden text.
  const std::string body =
      "\\newcommand{\\R}{\\mathbb{R}}\n"
      "\\iffalse\n%%ANALYSIS:text:思路\n  先看 \\\u200Bfi 再做  \n\\fi\n"
      "\\iffalse %%ANALYSIS:text\nnote\\fi"
      "\\iffalse\n%%ANALYSIS:video:v\nclip\\fi"
      "\\iffalse plain\\fi"
      "\\def\\y{1}";
  auto scan = scan_answer_structure(body);
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_EQ(scan->hidden_blocks.size(), 4u);
  EXPECT_EQ(scan->hidden_blocks[0].label, "解析 [思路]");
  // The zero-width space after the backslash keeps the hidden "\fi" from being read as the end of
  // the block. It is taken out again in `content`, so the text shows a real "\fi"; the outer
  // spaces and newlines are trimmed.
  EXPECT_EQ(scan->hidden_blocks[0].content, "先看 \\fi 再做");
  EXPECT_EQ(scan->hidden_blocks[1].label, "解析");
  EXPECT_EQ(scan->hidden_blocks[1].content, "note");
  // Blocks that are not text analyses have no label but are still recorded, because the projection
  // must cut them from the source as well.
  EXPECT_FALSE(scan->hidden_blocks[2].label);
  EXPECT_EQ(scan->hidden_blocks[2].content, "");
  EXPECT_FALSE(scan->hidden_blocks[3].label);
  const auto& h = scan->hidden_blocks[0];
  EXPECT_EQ(body.substr(h.start, 8), "\\iffalse");
  EXPECT_EQ(body.substr(h.end - 3, 3), "\\fi");
  ASSERT_EQ(scan->definitions.size(), 2u);
  // The range stops at the closing brace; the newline after the definition is not part of it.
  EXPECT_EQ(body.substr(scan->definitions[0].start,
                        scan->definitions[0].end - scan->definitions[0].start),
            "\\newcommand{\\R}{\\mathbb{R}}");
  EXPECT_EQ(body.substr(scan->definitions[1].start), "\\def\\y{1}");
}

TEST(AnswerScan, EnvironmentsPathsItemsAndSlots) {
  // Environments are numbered by their "\begin": question 0, problem 1, choices 2, itemize 3,
  // problem 4 and, nested in it, problem 5. The indices below rely on this order.
  const std::string body =
      "\\begin{question}[x]"
      "\\begin{problem}\\begin{choices}\\item* a \\item *b \\item c"
      "\\begin{itemize}\\item n\\end{itemize}\\end{choices}\\end{problem}"
      "\\begin{problem}\\begin{problem}\\paren[ \\true ]\\end{problem}"
      "\\paren[\\true x]\\fillin*[ 3 ]$\\fillin$\\text{\\fillin}\\end{problem}"
      "\\end{question}\\paren[\\false]";
  auto scan = scan_answer_structure(body);
  ASSERT_TRUE(scan) << scan.error();
  const auto& envs = scan->environments;
  ASSERT_EQ(envs.size(), 6u);
  EXPECT_EQ(envs[0].name, "question");
  EXPECT_EQ(envs[0].body_start, std::string("\\begin{question}[x]").size());
  // Only direct children are counted: the nested problem raises the counter of environment 4, not
  // this one.
  EXPECT_EQ(envs[0].child_counter, 2u);
  EXPECT_EQ(envs[1].problem_path, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(envs[2].name, "choices");
  EXPECT_EQ(envs[2].parent, 1u);
  EXPECT_EQ(envs[2].problem_path, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(envs[4].problem_path, (std::vector<std::uint32_t>{2}));
  // The path adds the number under each enclosing problem: second problem of the question, then
  // first problem within it.
  EXPECT_EQ(envs[5].problem_path, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(envs[4].child_counter, 1u);
  EXPECT_EQ(body.substr(envs[0].end), "\\paren[\\false]");
  EXPECT_EQ(body.substr(envs[0].body_end, 14), "\\end{question}");

  // The item of the nested `itemize` is left out, so three remain.
  ASSERT_EQ(scan->choice_items.size(), 3u);
  EXPECT_TRUE(scan->choice_items[0].starred);
  // In "\item *b" a space comes before the star, so the star belongs to the option text and does
  // not mark the answer.
  EXPECT_FALSE(scan->choice_items[1].starred);
  EXPECT_EQ(body[scan->choice_items[0].position], '*');

  ASSERT_EQ(scan->slots.size(), 5u);  // the \paren after the question is not a slot
  EXPECT_EQ(scan->slots[0].judge_value, true);
  EXPECT_EQ(scan->slots[0].environment_stack, (std::vector<std::size_t>{0, 4, 5}));
  // A judge value is read only when the trimmed content is exactly the command; "\true x" leaves
  // it unset though the bracket has content.
  EXPECT_EQ(scan->slots[1].judge_value, std::nullopt);
  EXPECT_EQ(scan->slots[2].kind, SlotKind::Fill);
  EXPECT_EQ(scan->slots[2].fill_content, "3");
  EXPECT_FALSE(scan->slots[2].in_math);
  EXPECT_TRUE(scan->slots[3].in_math);
  EXPECT_FALSE(scan->slots[3].has_bracket);
  EXPECT_FALSE(scan->slots[4].in_math);
}

// ---- Projection ----------------------------------------------------------------------------

TEST(AnswerProjection, ChoiceAnswers) {
  const std::string starred = "\\begin{choices}\\item a \\item* b \\item c \\item d\\end{choices}";
  const std::string plain = "\\begin{choices}\\item a \\item b \\item c \\item d\\end{choices}";
  auto p = project_answers(meta("%% answer: C\n") + question(starred));
  ASSERT_TRUE(p) << p.error();
  // Only the star is removed. Here a space already follows it, so nothing has to take its place.
  EXPECT_EQ(p->source, question(plain));
  EXPECT_EQ(p->blocks, (std::vector<AnswerBlock>{{"答案", "B"}}));  // the star wins

  struct Case {
    // A string is read letter by letter, and the letters of a list are pooled: "[AD, B]" gives A,
    // D and B, which are sorted into "A、B、D". Repeats count once, so "AA" is "A".
    std::string answer_line, want;
  } cases[] = {
      {"%% answer: CA\n", "A、C"},       {"%% answer: AA\n", "A"},
      {"%% answer: [C, A]\n", "A、C"},   {"%% answer: [AD, B]\n", "A、B、D"},
      {"%% answer: []\n", "未提供答案"}, {"", "未提供答案"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(blocks_of(meta(c.answer_line) + question(plain)),
              (std::vector<AnswerBlock>{{"答案", c.want}}))
        << c.answer_line;

  // The star goes without gluing the command to the option text.
  EXPECT_EQ(source_of(question("\\begin{choices}\\item*a \\item b\\end{choices}")),
            question("\\begin{choices}\\item a \\item b\\end{choices}"));

  // Only the first question-level choices takes the META answer.
  EXPECT_EQ(blocks_of(meta("%% answer: A\n") +
                      question(plain + "\\begin{choices}\\item x \\item* y\\end{choices}" + plain)),
            (std::vector<AnswerBlock>{{"答案", "A"}, {"答案", "B"}, {"答案", "未提供答案"}}));
}

TEST(AnswerProjection, JudgeAnswers) {
  auto p = project_answers(meta("%% answer: false\n") + question("对吗 \\paren[\\true]"));
  ASSERT_TRUE(p) << p.error();
  // The bracket stays and only its content goes, so the student's copy keeps the slot and a second
  // projection finds it again.
  EXPECT_EQ(p->source, question("对吗 \\paren[]"));
  EXPECT_EQ(p->blocks, (std::vector<AnswerBlock>{{"答案", "正确"}}));

  EXPECT_EQ(blocks_of(meta("%% answer: false\n") + question("对吗 \\paren 与 \\paren[]")),
            (std::vector<AnswerBlock>{{"答案", "错误"}, {"答案", "错误"}}));
  // A question-level choices takes the answer; the empty bracket gets none of its own.
  EXPECT_EQ(blocks_of(meta("%% answer: [A]\n") +
                      question("\\paren[] \\begin{choices}\\item a\\end{choices}")),
            (std::vector<AnswerBlock>{{"答案", "A"}}));
  // A boolean answer fills no judge bracket inside a sub-problem.
  EXPECT_EQ(
      blocks_of(meta("%% answer: true\n") + question("\\begin{problem}\\paren[]\\end{problem}")),
      (std::vector<AnswerBlock>{{"(1) 答案", "未提供答案"}}));
}

TEST(AnswerProjection, FillAnswers) {
  // List entries belong to blanks by position. The second blank has its own "x", yet it still uses
  // up the entry '2', so the third blank gets '3'.
  auto p = project_answers(meta("%% answer: ['1', '2', '3']\n") +
                           question("\\fillin, \\fillin[x], \\fillin*"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->blocks,
            (std::vector<AnswerBlock>{{"填空答案", "1"}, {"填空答案", "x"}, {"填空答案", "3"}}));
  EXPECT_EQ(p->source, question("\\fillin, \\fillin[], \\fillin*"));

  struct Case {
    // An answer taken out of math needs its own "$" to typeset alone, while "\text" inside math
    // returns to text and needs none. A comment is blanked to the same length with its newline
    // kept: " % note" becomes seven spaces after the "a".
    std::string body, want;
  } cases[] = {
      {"$a = \\fillin[3]$", "$3$"},
      {"$\\text{\\fillin[3]}$", "3"},
      {"\\begin{align*}\\fillin[x^2]\\end{align*}", "$x^2$"},
      {"\\fillin[ a % note\n b ]", "a       \n b"},
      {"\\fillin[ ]", "未提供答案"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(blocks_of(question(c.body)), (std::vector<AnswerBlock>{{"填空答案", c.want}}))
        << c.body;
  // A list shorter than the blanks leaves the rest open.
  EXPECT_EQ(blocks_of(meta("%% answer: [7]\n") + question("\\fillin \\fillin")),
            (std::vector<AnswerBlock>{{"填空答案", "7"}, {"填空答案", "未提供答案"}}));
}

TEST(AnswerProjection, SolutionsAndAnalyses) {
  // Without an answer in the header, the blocks can come only from the solutions and the analysis.
  const std::string src = meta("") + question("求值") +
                          "\\begin{solution}\n  答：1 \\iffalse 隐藏\\fi\n\\end{solution}\n"
                          "\\begin{solution} \\end{solution}\n"
                          "\\iffalse\n%%ANALYSIS:text:思路\n先化简\n\\fi\n"
                          "\\iffalse\n旧答案\n\\fi\n尾";
  auto p = project_answers(src);
  ASSERT_TRUE(p) << p.error();
  // Two solutions and two hidden blocks are cut out, and the newline after each one stays, which
  // makes four before the last character.
  EXPECT_EQ(p->source, question("求值") + "\n\n\n\n尾");
  // The hidden block inside the first solution is removed from its text. The blank solution and
  // the unlabelled hidden block yield no block of their own.
  EXPECT_EQ(p->blocks,
            (std::vector<AnswerBlock>{{"参考解答", "答：1"}, {"解析 [思路]", "先化简"}}));

  // When nothing gives an answer, one placeholder block is still returned, so the list is not
  // empty.
  EXPECT_EQ(blocks_of(question("x") + "\\begin{solution}\\end{solution}"),
            (std::vector<AnswerBlock>{{"答案", "未提供答案"}}));
  EXPECT_EQ(blocks_of(question("x")), (std::vector<AnswerBlock>{{"答案", "未提供答案"}}));
}

TEST(AnswerProjection, MaterialQuestionLabels) {
  // Labels join the problem path with dots. A placeholder is given only to a problem without
  // sub-problems, so the third problem shows up as (3.1) and (3.2) and not as (3).
  const std::string src = meta("") + question(
                                         "材料\n"
                                         "\\begin{problem}问一 \\fillin[a]\\end{problem}\n"
                                         "\\begin{problem}问二\\end{problem}\n"
                                         "\\begin{problem}"
                                         "\\begin{problem}\\paren[\\true]\\end{problem}"
                                         "\\begin{problem}\\end{problem}"
                                         "\\end{problem}");
  EXPECT_EQ(blocks_of(src), (std::vector<AnswerBlock>{{"(1) 填空答案", "a"},
                                                      {"(2) 答案", "未提供答案"},
                                                      {"(3.1) 答案", "正确"},
                                                      {"(3.2) 答案", "未提供答案"}}));
}

TEST(AnswerProjection, BlocksCarryTheDefinitionsTheyUse) {
  // The comment inside the definition ends at its newline, so the text must be copied as it
  // stands; on a single line the rest of the definition would be commented out.
  const std::string def = "\\newcommand{\\R}{% 实数集\n\\mathbb{R}}";
  const std::string src =
      meta("") + def + "\n\\graphicspath{{img/}}\n" + "\\newcommand{\\Rp}{\\R^+}\n" +
      question("\\fillin[$\\Rp$] \\fillin[plain] \\fillin[\\includegraphics{a}]") +
      "\\begin{solution}$x \\in \\R$\\end{solution}";
  // Definitions are followed through one another: the first answer names only "\Rp", but that uses
  // "\R", so both are carried, in source order. "\includegraphics" brings the graphics path
  // although the answer never names it. An answer that needs nothing gets no group around it.
  EXPECT_EQ(
      blocks_of(src),
      (std::vector<AnswerBlock>{
          {"填空答案", "\\begingroup\n" + def + "\n\\newcommand{\\Rp}{\\R^+}\n$\\Rp$\n\\endgroup"},
          {"填空答案", "plain"},
          {"填空答案", "\\begingroup\n\\graphicspath{{img/}}\n\\includegraphics{a}\n\\endgroup"},
          {"参考解答", "\\begingroup\n" + def + "\n$x \\in \\R$\n\\endgroup"}}));
}

TEST(AnswerProjection, DefinitionsStayInTheirScope) {
  // Definitions end with the problem, brace group or solution that holds them, so an answer
  // outside keeps its bare command.
  const std::string src = question(
                              "\\begin{problem}\\def\\a{1}\\fillin[\\a]\\end{problem}"
                              "\\begin{problem}\\fillin[\\a]\\end{problem}"
                              "{\\def\\b{2}} \\fillin[\\b]"
                              "\\fillin[\\c]") +
                          "\\begin{solution}\\def\\c{3}\\end{solution}";
  // The solution's own definition is already in its body, so it is not put in front a second time.
  EXPECT_EQ(blocks_of(src), (std::vector<AnswerBlock>{
                                {"(1) 填空答案", "\\begingroup\n\\def\\a{1}\n\\a\n\\endgroup"},
                                {"(2) 填空答案", "\\a"},
                                {"填空答案", "\\b"},
                                {"填空答案", "\\c"},
                                {"参考解答", "\\def\\c{3}"}}));
  // A definition after the answer does not reach it.
  EXPECT_EQ(blocks_of(question("\\fillin[\\z] \\def\\z{1}")),
            (std::vector<AnswerBlock>{{"填空答案", "\\z"}}));
}

TEST(AnswerProjection, ByteOrderMarksAndMetaNeverReachSource) {
  const std::string body = question("\\paren[]");
  const std::string bom = "\xEF\xBB\xBF";
  // The META reader passes over one mark; behind a second one there is no header, so the
  // block's answer is not read, while the body still starts after all of them.
  struct Case {
    // `prefix` holds zero to three marks; `answer` tells whether the header was read.
    std::string prefix, answer;
  } cases[] = {
      {"", "正确"},
      {bom, "正确"},
      {bom + bom, "未提供答案"},
      {bom + bom + bom, "未提供答案"},
  };
  for (const Case& c : cases) {
    auto p = project_answers(c.prefix + meta("%% answer: true\n") + body);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->source, body);
    // The marks are invisible in a failure message, so the prefix length in bytes (0, 3, 6 or 9)
    // names the row.
    EXPECT_EQ(p->blocks, (std::vector<AnswerBlock>{{"答案", c.answer}})) << c.prefix.size();
  }
  // Behind two marks an unclosed block is no header either, so it is not refused.
  EXPECT_TRUE(project_answers(bom + bom + "%%KOVRIN-META v=0.1\n%% answer: true\n" + body));
  // Behind a single mark the header is recognised, so leaving it unclosed is an error again.
  EXPECT_EQ(project_answers(bom + "%%KOVRIN-META v=0.1\n" + body).error(), kPrefix + "META 未闭合");
  // Without any META block the body is the whole text.
  EXPECT_EQ(source_of(bom + body), body);
}

TEST(AnswerProjection, ProjectingTwiceChangesNothing) {
  // Combines the kinds of answer in one source. The star beats the A of the list, and the '9' goes
  // to the second blank because the first, which has its own 2, takes the first position. The
  // "\fillin[c]" in the comment is no slot.
  const std::string src =
      meta("%% answer: [A, '9']\n") + "\\newcommand{\\R}{\\mathbb{R}}\n" +
      question(
          "已知 $x \\in \\R$。 % 注释 \\fillin[c]\n"
          "\\begin{choices}\\item a \\item* b\\end{choices}\n"
          "\\paren[\\false] \\fillin[ 2 ] \\fillin\n"
          "\\begin{problem}\\begin{choices}\\item* p\\end{choices}\\end{problem}\n"
          "\\begin{problem}\\fillin*[{q}]\\end{problem}") +
      "\\begin{solution}解\\end{solution}\n\\iffalse\n%%ANALYSIS:text\n析\n\\fi\n";
  auto first = project_answers(src);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->blocks, (std::vector<AnswerBlock>{{"答案", "B"},
                                                     {"答案", "错误"},
                                                     {"填空答案", "2"},
                                                     {"填空答案", "9"},
                                                     {"(1) 答案", "A"},
                                                     {"(2) 填空答案", "{q}"},
                                                     {"参考解答", "解"},
                                                     {"解析", "析"}}));
  auto second = project_answers(first->source);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->source, first->source);
  // The first pass removed the header, stars, bracket contents, solution and analysis, so nothing
  // is left that could answer a slot.
  for (const auto& b : second->blocks) EXPECT_EQ(b.body, "未提供答案") << b.label;
  // Five of the eight blocks remain: two choices and three blanks. The solution and the analysis
  // are gone, and the emptied "\paren" gets no block beside a question-level `choices`.
  EXPECT_EQ(second->blocks.size(), 5u);
  EXPECT_EQ(first->source.find("\\item*"), std::string::npos);
  EXPECT_NE(first->source.find("% 注释 \\fillin[c]"), std::string::npos);  // comments stay
}

TEST(CutRanges, MergesOverlapsAndClips) {
  using internal::Range;
  // The ranges may come unsorted: {1, 3} and {2, 4} merge into 1 to 4, and with 6 to 8 also gone
  // the characters 0, 4, 5, 8 and 9 are left.
  EXPECT_EQ(internal::cut_ranges("0123456789", 0, 10, {{6, 8}, {1, 3}, {2, 4}}), "04589");
  // Within 2 to 7 the first range cuts only the 2 and the second only the 6; the empty range {4,
  // 4} cuts nothing.
  EXPECT_EQ(internal::cut_ranges("0123456789", 2, 7, {{0, 3}, {6, 9}, {4, 4}}), "345");
  EXPECT_EQ(internal::cut_ranges("abc", 0, 3, {}), "abc");
}

TEST(CommandNames, IgnoresComments) {
  // The digit ends the name "b", the double backslash counts as a command named by a backslash,
  // and "\c" is lost with its comment while "\d" on the next line is found.
  EXPECT_EQ(internal::collect_command_names("\\a\\b1 \\\\ % \\c\n\\d*"),
            (std::set<std::string>{"a", "b", "\\", "d"}));
}

}  // namespace
}  // namespace kovrin
