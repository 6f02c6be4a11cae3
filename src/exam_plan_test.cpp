/*
 * Pins the exact messages, ids and LaTeX text produced for exam plans, so a change in wording,
 * order or layout shows up here. Most tests run a table of cases. The validation cases each edit a
 * fresh copy of one valid plan and compare the whole list of messages, so an unexpected extra
 * message fails as well as a missing one. The writer tests use a fuller plan with most optional
 * fields set, and a bare one with none, and compare the source text.
 */
#include "src/exam_plan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/meta_scalar.hpp"

namespace kovrin {
namespace {

using Messages = std::vector<std::string>;

// The scores 4 and 6 must add up to the total of 10; otherwise the cases built on this plan would
// gain a sum message.
ExamPlan valid_plan() {
  ExamPlan p;
  p.name = "期中测试";
  p.subject = "数学";
  p.total_score = 10;
  // Items are given as qid, score and spacing in mm.
  p.groups = {{"一、选择题", {{"q1", 4, 0}, {"q2", 6, 20}}, std::nullopt}};
  return p;
}

// Success maps to an empty list, so an empty `want` means that the plan passes.
Messages messages_of(const ExamPlan& p) {
  auto r = validate_exam_plan(p);
  if (r) return {};
  // Without this check a failure that carries no message would look the same as success.
  EXPECT_FALSE(r.error().empty()) << "failure without messages";
  return r.error();
}

// Repeats a whole UTF-8 character, which std::string(n, c) cannot do for "题" with its three bytes.
std::string chars(std::size_t n, std::string_view ch) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.append(ch);
  return s;
}

TEST(ValidateExamPlan, ValidPlanPasses) { EXPECT_TRUE(validate_exam_plan(valid_plan())); }

// A sum message is expected only where an edit moves the scores or the total away from 10. The
// line feed added to 200 characters counts as character 201, which gives that case two messages.
TEST(ValidateExamPlan, ReportsEveryProblemInCheckOrder) {
  struct Case {
    const char* what;
    std::function<void(ExamPlan&)> edit;
    Messages want;
  } cases[] = {
      {"no groups, zero total",
       [](ExamPlan& p) {
         // No sum message follows: the comparison is skipped when there are no groups.
         p.groups.clear();
         p.total_score = 0;
       },
       {"[E_CMD_PARSE] total_score 必须 ≥ 1", "[E_CMD_PARSE] groups 至少 1 个"}},
      {"200 CJK characters pass", [](ExamPlan& p) { p.name = chars(200, "题"); }, {}},
      {"201 characters with a line break",
       [](ExamPlan& p) { p.name = chars(200, "题") + "\n"; },
       {"[E_CMD_PARSE] name 必须非空且 ≤ 200 字符", "[E_CMD_PARSE] name 不能含换行"}},
      {"empty name",
       [](ExamPlan& p) { p.name.clear(); },
       {"[E_CMD_PARSE] name 必须非空且 ≤ 200 字符"}},
      {"carriage return in name",
       [](ExamPlan& p) { p.name = "a\rb"; },
       {"[E_CMD_PARSE] name 不能含换行"}},
      {"notice line break",
       [](ExamPlan& p) { p.notice = "一\n二"; },
       {"[E_CMD_PARSE] notice 不能含换行（多行用 LaTeX \"\\\\\" 表达）"}},
      {"notice with LaTeX break passes", [](ExamPlan& p) { p.notice = "一\\\\二"; }, {}},
      {"empty subject", [](ExamPlan& p) { p.subject.clear(); }, {"[E_CMD_PARSE] subject 必须非空"}},
      {"subject line break",
       [](ExamPlan& p) { p.subject = "数\n学"; },
       {"[E_CMD_PARSE] subject 不能含换行"}},
      {"exam_date line feed",
       [](ExamPlan& p) { p.exam_date = "2024-06-01\n%% variant: teacher"; },
       {"[E_CMD_PARSE] exam_date 不能含换行"}},
      {"exam_date carriage return",
       [](ExamPlan& p) { p.exam_date = "6月\r1日"; },
       {"[E_CMD_PARSE] exam_date 不能含换行"}},
      {"exam_date free text passes", [](ExamPlan& p) { p.exam_date = "2024 年 6 月"; }, {}},
      {"good template", [](ExamPlan& p) { p.template_name = "exam_a4-b"; }, {}},
      {"template with CJK",
       [](ExamPlan& p) { p.template_name = "考试"; },
       {"[E_CMD_PARSE] template \"考试\" 非法字符集,允许 [a-zA-Z0-9_-]"}},
      {"65-byte template, bad characters unexamined",
       [](ExamPlan& p) { p.template_name = std::string(65, '!'); },
       {"[E_CMD_PARSE] template 长度必须 1..=64"}},
      {"empty template",
       [](ExamPlan& p) { p.template_name = ""; },
       {"[E_CMD_PARSE] template 长度必须 1..=64"}},
      {"bad exam id first",
       [](ExamPlan& p) {
         p.exam_id = "Exam1";
         p.subject.clear();
       },
       {"[E_CMD_PARSE] exam_id \"Exam1\" 非法，允许 [a-z0-9-] 长度 1..=64",
        "[E_CMD_PARSE] subject 必须非空"}},
      {"upper-case qid still counts to the sum",
       [](ExamPlan& p) { p.groups[0].items[0].qid = "Q1"; },
       {"[E_CMD_PARSE] qid \"Q1\" 非法字符集"}},
      {"underscore qid",
       [](ExamPlan& p) { p.groups[0].items[0].qid = "a_b"; },
       {"[E_CMD_PARSE] qid \"a_b\" 非法字符集"}},
      {"65-byte qid",
       [](ExamPlan& p) { p.groups[0].items[0].qid = std::string(65, 'a'); },
       {"[E_CMD_PARSE] qid \"" + std::string(65, 'a') + "\" 非法字符集"}},
      {"same qid in two groups",
       [](ExamPlan& p) {
         // The score of 0 keeps the sum at 10, so the repetition is the only problem; it also
         // shows that the check spans groups.
         p.groups.push_back({"二", {{"q1", 0, 0}}, std::nullopt});
       },
       {"[E_CMD_PARSE] qid \"q1\" 在 plan 内重复出现"}},
      {"same qid three times",
       [](ExamPlan& p) {
         // The first occurrence is not reported, so three uses give two messages.
         p.groups[0].items.push_back({"q1", 0, 0});
         p.groups.push_back({"二", {{"q1", 0, 0}}, std::nullopt});
       },
       {"[E_CMD_PARSE] qid \"q1\" 在 plan 内重复出现",
        "[E_CMD_PARSE] qid \"q1\" 在 plan 内重复出现"}},
      {"invalid qid repeated",
       [](ExamPlan& p) {
         // Each "Q" breaks the character rule, and the second one is then also reported as
         // repeated.
         p.groups[0].items[0].qid = "Q";
         p.groups[0].items[1].qid = "Q";
       },
       {"[E_CMD_PARSE] qid \"Q\" 非法字符集", "[E_CMD_PARSE] qid \"Q\" 非法字符集",
        "[E_CMD_PARSE] qid \"Q\" 在 plan 内重复出现"}},
      {"negative score, sum off",
       [](ExamPlan& p) { p.groups[0].items[0].score = -4; },
       {"[E_CMD_PARSE] item(q1).score 必须 ≥ 0",
        "[E_CMD_PARSE] 分值不一致：items sum=2 ≠ total_score=10"}},
      {"spacing -1 and 101",
       [](ExamPlan& p) {
         p.groups[0].items[0].spacing_after_mm = -1;
         p.groups[0].items[1].spacing_after_mm = 101;
       },
       {"[E_CMD_PARSE] item(q1).spacing_after_mm 必须在 0..=100 之间",
        "[E_CMD_PARSE] item(q2).spacing_after_mm 必须在 0..=100 之间"}},
      {"spacing 0 and 100 pass",
       [](ExamPlan& p) {
         p.groups[0].items[0].spacing_after_mm = 0;
         p.groups[0].items[1].spacing_after_mm = 100;
       },
       {}},
      {"item faults in item order, qid shown as is",
       [](ExamPlan& p) {
         // The scores become -1 and 6, so the sum is 5. The qid message shows the id in quoted
         // form, with its quote escaped, while the score and spacing messages print it raw.
         p.groups[0].items[0] = {"A\"1", -1, 101};
       },
       {"[E_CMD_PARSE] qid \"A\\\"1\" 非法字符集", "[E_CMD_PARSE] item(A\"1).score 必须 ≥ 0",
        "[E_CMD_PARSE] item(A\"1).spacing_after_mm 必须在 0..=100 之间",
        "[E_CMD_PARSE] 分值不一致：items sum=5 ≠ total_score=10"}},
      {"saturating sum",
       [](ExamPlan& p) {
         // 2147483647 + 1 is held at 2147483647, which equals the total, so the plan passes.
         p.groups[0].items = {{"a", 2147483647, 0}, {"b", 1, 0}};
         p.total_score = 2147483647;
       },
       {}},
      {"saturated sum shown",
       [](ExamPlan& p) {
         p.groups[0].items = {{"a", 2147483647, 0}, {"b", 2147483647, 0}};
       },
       {"[E_CMD_PARSE] 分值不一致：items sum=2147483647 ≠ total_score=10"}},
      {"negative saturation",
       [](ExamPlan& p) {
         // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit a
         // 32-bit int before the minus is applied. Adding -1 to it is clamped at the same value.
         p.groups[0].items = {{"a", -2147483647 - 1, 0}, {"b", -1, 0}};
       },
       {"[E_CMD_PARSE] item(a).score 必须 ≥ 0", "[E_CMD_PARSE] item(b).score 必须 ≥ 0",
        "[E_CMD_PARSE] 分值不一致：items sum=-2147483648 ≠ total_score=10"}},
      {"empty group, title quoted",
       [](ExamPlan& p) {
         // The group adds no score, so only its lack of items is reported. The tab and the quotes
         // in the title come out escaped.
         p.groups.push_back({"二\t\"附加\"", {}, std::nullopt});
       },
       {"[E_CMD_PARSE] group \"二\\t\\\"附加\\\"\" items 至少 1 项"}},
      {"group title line break",
       [](ExamPlan& p) { p.groups[0].title = "一\n\\kovrinq{x}{5}"; },
       {"[E_CMD_PARSE] group \"一\\n\\\\kovrinq{x}{5}\" title 不能含换行"}},
      {"group instruction line break, before its items",
       [](ExamPlan& p) {
         // CR and LF together give one message, and it precedes the message about the item in the
         // same group.
         p.groups[0].instruction = "每题\r\n4分";
         p.groups[0].items[0].qid = "Q";
       },
       {"[E_CMD_PARSE] group \"一、选择题\" instruction 不能含换行",
        "[E_CMD_PARSE] qid \"Q\" 非法字符集"}},
      {"instruction without break passes",
       [](ExamPlan& p) { p.groups[0].instruction = "每题 4 分"; },
       {}},
      {"everything at once",
       [](ExamPlan& p) {
         // A present but empty id is checked and refused, whereas an absent one is skipped.
         p.exam_id = "";
         p.name = "";
         p.notice = "\n";
         p.subject = "";
         p.exam_date = "\r";
         // The scores still add up to 10, so the sum check fails as well and closes the list.
         p.total_score = 0;
         p.template_name = "a b";
         p.groups[0].title = "\n";
         p.groups[0].items[1].qid = "q1";
       },
       {"[E_CMD_PARSE] exam_id \"\" 非法，允许 [a-z0-9-] 长度 1..=64",
        "[E_CMD_PARSE] name 必须非空且 ≤ 200 字符",
        "[E_CMD_PARSE] notice 不能含换行（多行用 LaTeX \"\\\\\" 表达）",
        "[E_CMD_PARSE] subject 必须非空", "[E_CMD_PARSE] exam_date 不能含换行",
        "[E_CMD_PARSE] total_score 必须 ≥ 1",
        "[E_CMD_PARSE] template \"a b\" 非法字符集,允许 [a-zA-Z0-9_-]",
        "[E_CMD_PARSE] group \"\\n\" title 不能含换行",
        "[E_CMD_PARSE] qid \"q1\" 在 plan 内重复出现",
        "[E_CMD_PARSE] 分值不一致：items sum=10 ≠ total_score=0"}},
  };
  for (const auto& c : cases) {
    ExamPlan p = valid_plan();
    c.edit(p);
    EXPECT_EQ(messages_of(p), c.want) << c.what;
  }
}

// Dashes alone are a valid id, and 64 bytes is the longest one: 64 pass and 65 fail.
TEST(ValidateExamId, IdRule) {
  for (const std::string& ok :
       {std::string("exam-01"), std::string("a"), std::string(64, 'z'), std::string("---")})
    EXPECT_TRUE(validate_exam_id(ok)) << ok;
  struct Case {
    std::string id, quoted;
  } bad[] = {
      {"", "\"\""},         {"Exam1", "\"Exam1\""},
      {"a_b", "\"a_b\""},   {std::string(65, 'a'), "\"" + std::string(65, 'a') + "\""},
      {"期中", "\"期中\""},
  };
  for (const auto& c : bad) {
    auto r = validate_exam_id(c.id);
    // Stops here on success, since error() may only be read on a failed result.
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), "[E_CMD_PARSE] exam_id " + c.quoted + " 非法，允许 [a-z0-9-] 长度 1..=64");
  }
}

TEST(QuotePlanValue, EscapesLikeADebugString) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "\"abc\""},
      {"\"\\", "\"\\\"\\\\\""},
      {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"a b", "\"a b\""},
      {"\u3000\u200b\u2028\ue000", "\"\\u{3000}\\u{200b}\\u{2028}\\u{e000}\""},
      {"数学'", "\"数学'\""},
      {"é", "\"é\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_plan_value(c.in), c.out) << c.in;
}

// 2176782336 is 36^6, so its last six digits are all 0, and adding 35 leaves "z" at the end. "数学"
// yields no slug, so the fallback is used, and with an empty fallback the word "exam".
TEST(DeriveExamId, SlugFallbackAndDigits) {
  struct Case {
    std::string name, fallback;
    std::uint64_t n;
    std::string want;
  } cases[] = {
      {"Mid Term", "", 36, "mid-term-000010"},   {"数学", "", 0, "exam-000000"},
      {"数学", "Unit 3", 0, "unit-3-000000"},    {"x", "", 2176782336ULL, "x-000000"},
      {"x", "", 2176782336ULL + 35, "x-00000z"}, {"x", "", 1700000000, "x-s44we8"},
      {"x", "", UINT64_MAX, "x-64sgsf"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_exam_id(c.name, c.fallback, c.n), c.want) << c.name;
}

// The slug may take 57 bytes: 64 less one dash and six digits. Names of 57 and 58 letters
// therefore give the same slug.
TEST(DeriveExamId, LongSlugIsCutSoTheIdStaysValid) {
  struct Case {
    std::string name, want_slug;
  } cases[] = {
      {std::string(57, 'a'), std::string(57, 'a')},
      {std::string(58, 'a'), std::string(57, 'a')},
      {std::string(200, 'b'), std::string(57, 'b')},
      // Cut right after a dash: the dash goes too.
      {std::string(56, 'c') + " d" + std::string(20, 'e'), std::string(56, 'c')},
      {std::string(55, 'c') + " d" + std::string(20, 'e'), std::string(55, 'c') + "-d"},
  };
  for (const auto& c : cases) {
    const std::string id = derive_exam_id(c.name, "", 36);
    EXPECT_EQ(id, c.want_slug + "-000010") << c.name;
    EXPECT_TRUE(validate_exam_id(id)) << id;
  }
  EXPECT_TRUE(validate_exam_id(derive_exam_id("", std::string(300, 'f'), UINT64_MAX)));
}

// The "\documentclass{article}" case sets both flags, yet neither shows in the result. A line feed
// is added when the raw text lacks one, as with the empty text, and is not doubled when it is
// there.
TEST(ExamPreambleTex, GeneratedAndRaw) {
  struct Case {
    ExamPreambleLayout layout;
    std::string want;
  } cases[] = {
      {{"5", std::nullopt, false, false},
       "\\documentclass[a4paper, zihao=5]{exam-zh}\n\\usepackage{kovrin-macros}\n"},
      {{"5", std::nullopt, true, false},
       "\\documentclass[zihao=5]{exam-zh}\n\\usepackage{kovrin-macros}\n"
       "\\examsetup{\n  page/size=a3paper,\n}\n"},
      {{"-4", std::nullopt, true, true},
       "\\documentclass[zihao=-4]{exam-zh}\n\\usepackage{kovrin-macros}\n"
       "\\examsetup{\n  page/size=a3paper,\n  sealline/show=true,\n}\n"},
      {{"5", std::nullopt, false, true},
       "\\documentclass[a4paper, zihao=5]{exam-zh}\n\\usepackage{kovrin-macros}\n"
       "\\examsetup{\n  sealline/show=true,\n}\n"},
      {{"5", "\\documentclass{article}", true, true}, "\\documentclass{article}\n"},
      {{"5", "x\n", false, false}, "x\n"},
      {{"5", "", false, false}, "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(exam_preamble_tex(c.layout), c.want);
}

// The name has quotes and a backslash, and the notice a LaTeX line break, so quoting in the META
// block can be told apart from the raw body text. The second group has no items, which
// validate_exam_plan would refuse but the writer accepts.
ExamPlan full_plan() {
  ExamPlan p;
  p.name = "期中 \"A\" 卷\\";
  p.subject = "数学";
  p.total_score = 10;
  p.variant = ExamVariant::AnswersOnly;
  p.exam_date = "2024 年 6 月 1 日";
  p.duration_min = 90;
  p.notice = "请用黑色笔\\\\答题";
  p.template_name = "gaokao";
  p.groups = {{"一、选择题", {{"q1", 4, 0}, {"q2", 6, 15}}, "每题 2 分"},
              {"二、空组", {}, std::nullopt}};
  return p;
}

// The same text appears twice in different forms: the META block doubles each backslash of name
// and notice, and the macros below the preamble take them unchanged. Only q2 has spacing, so there
// is a single \vspace line.
TEST(WriteExamSource, FullLayout) {
  const std::string preamble = "\\documentclass[a4paper, zihao=5]{exam-zh}\n";
  const std::string want =
      "%%KOVRIN-EXAM-META v=0.1\n"
      "%% name: \"期中 \\\"A\\\" 卷\\\\\"\n"
      "%% subject: 数学\n"
      "%% total_score: 10\n"
      "%% exam_date: 2024 年 6 月 1 日\n"
      "%% duration_min: 90\n"
      "%% notice: \"请用黑色笔\\\\\\\\答题\"\n"
      "%% variant: answers_only\n"
      "%% created_at: 2023-11-14T22:13:20Z\n"
      "%% template: gaokao\n"
      "%%END-EXAM-META\n"
      "\n"
      "\\documentclass[a4paper, zihao=5]{exam-zh}\n"
      "\\providecommand{\\true}{\\ensuremath{\\checkmark}}\n"
      "\\providecommand{\\false}{\\ensuremath{\\times}}\n"
      "\\kovrinvariant{answers\\_only}\n"
      "\\examsetup{question/show-answer=false, solution/show-solution=hide}\n"
      "\\kovrinname{期中 \"A\" 卷\\}\n"
      "\\kovrinsubject{数学}\n"
      "\\kovrinexamdate{2024 年 6 月 1 日}\n"
      "\\kovrinduration{90}\n"
      "\\kovrinnotice{请用黑色笔\\\\答题}\n"
      "\\kovrintotalscore{10}\n"
      "\\begin{document}\n"
      "\n"
      "\\begingroup\n"
      "\\footnotesize\n"
      "\\kovrinexamheader\n"
      "\\endgroup\n"
      "\n"
      "\\kovringroup{0}{一、选择题}[每题 2 分]\n"
      "\\kovrinq{q1}{4}\n"
      "\\kovrinq{q2}{6}\n"
      "\\vspace{15mm}\n"
      "\n"
      "\\kovringroup{1}{二、空组}\n"
      "\n"
      "\\end{document}\n";
  EXPECT_EQ(write_exam_source(full_plan(), preamble, "2023-11-14T22:13:20Z", "minimal"), want);
}

// The quoted name must survive the way back through parse_meta_string; this ties the writer to the
// reader's quoting rules.
TEST(WriteExamSource, MetaNameReadsBack) {
  const std::string src = write_exam_source(full_plan(), "", "t", "standard");
  const std::string prefix = "%% name: ";
  const auto at = src.find(prefix);
  ASSERT_NE(at, std::string::npos);
  const auto eol = src.find('\n', at);
  EXPECT_EQ(parse_meta_string(src.substr(at + prefix.size(), eol - at - prefix.size())),
            full_plan().name);
}

// Optional fields left unset must produce no line at all, except the template, which is written as
// "default".
TEST(WriteExamSource, OptionalLinesAndPresets) {
  ExamPlan p;
  p.name = "n";
  p.subject = "s";
  p.total_score = -3;
  p.variant = ExamVariant::Teacher;
  const std::string head =
      "%%KOVRIN-EXAM-META v=0.1\n%% name: \"n\"\n%% subject: s\n%% total_score: -3\n"
      "%% variant: teacher\n%% created_at: c\n%% template: default\n%%END-EXAM-META\n\n"
      "P\n";
  const std::string body =
      "\\providecommand{\\true}{\\ensuremath{\\checkmark}}\n"
      "\\providecommand{\\false}{\\ensuremath{\\times}}\n"
      "\\kovrinvariant{teacher}\n"
      "\\examsetup{question/show-answer=false, solution/show-solution=hide}\n"
      "\\kovrinname{n}\n\\kovrinsubject{s}\n\\kovrintotalscore{-3}\n\\begin{document}\n\n";
  const std::string tail = "\n\\end{document}\n";
  // Only the lines around \kovrinexamheader depend on the preset; matching is case-sensitive, so
  // "Compact" acts like "standard".
  struct Case {
    std::string preset, header;
  } cases[] = {
      {"standard", "\\kovrinexamheader\n"},
      {"Compact", "\\kovrinexamheader\n"},
      {"", "\\kovrinexamheader\n"},
      {"compact", "\\begingroup\n\\small\n\\kovrinexamheader\n\\endgroup\n"},
      {"minimal", "\\begingroup\n\\footnotesize\n\\kovrinexamheader\n\\endgroup\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_exam_source(p, "P\n", "c", c.preset), head + body + c.header + tail)
        << c.preset;
}

// These texts are written to the META block and to \kovrinvariant, so a changed text alters both.
TEST(ExamVariant, SourceTexts) {
  EXPECT_EQ(exam_variant_source_text(ExamVariant::Student), "student");
  EXPECT_EQ(exam_variant_source_text(ExamVariant::Teacher), "teacher");
  EXPECT_EQ(exam_variant_source_text(ExamVariant::AnswersOnly), "answers_only");
  EXPECT_EQ(exam_variant_source_text(ExamVariant::Mixed), "mixed");
}

}  // namespace
}  // namespace kovrin
