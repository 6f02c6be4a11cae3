/*
 * Checks how a printed answer is paired with a split question, from the search for the best record
 * to the counters decided on the built candidate. Most tests take a small plan from plan_with,
 * where the record under test sits behind unrelated fillers, run pair_answer_for_split on a fresh
 * split and used set, and compare the split, notes, flags, summary and used set with expected
 * values. One test builds its plan from source text instead, and the last two cover
 * apply_pairing_outcome and the small helpers. Messages are compared in full, so a new wording in
 * the tested code has to be repeated here.
 */
#include "app/answer_pairing/split_pairing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/answer_pairing/pairing_keys.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// 51 distinct ideographs; replacing k interior characters (never neighbours) and optionally
// the last one takes 2k (+1) of the 50 bigrams away, so the similarity is known exactly.
std::string stem(std::vector<std::size_t> replaced = {}) {
  std::string out;
  for (std::size_t i = 0; i < 51; ++i) {
    const bool swap = std::ranges::find(replaced, i) != replaced.end();
    // Untouched characters span U+4E00 to U+4E32 and replacements start at U+5000, so a replaced
    // character can never form a bigram that the base text also has. Adding i keeps the
    // replacements distinct from one another as well.
    append_utf8(out, static_cast<char32_t>((swap ? 0x5000 : 0x4E00) + i));
  }
  return out;
}

// The page is zero-based, so answer_page 1 appears as page 2 in the expected messages, while the
// number appears as it stands.
PairedAnswer printed(std::string text, std::uint32_t number = 7, std::string kind = "") {
  return PairedAnswer{.text = std::move(text),
                      .kind = std::move(kind),
                      .note = std::nullopt,
                      .answer_page = 1,
                      .answer_number = number};
}

// Records 0..8; 7 and 8 are given, the others are unrelated texts on page 0.
AnswerPairingPlan plan_with(QuestionRecord seven, std::optional<QuestionRecord> eight = {}) {
  AnswerPairingPlan plan;
  // The fillers hold indices 0 to 6, which is why the tests expect 7 or 8 in the used set. Each
  // has the answer "X", so picking one by mistake would show in the split.
  for (int i = 0; i < 7; ++i)
    plan.questions.push_back({.key = pairing_text_key("无关题目" + std::to_string(i) + "号"),
                              .answer = printed("X", i),
                              .page = 0});
  plan.questions.push_back(std::move(seven));
  if (eight) plan.questions.push_back(std::move(*eight));
  // Pairing does nothing while answer_keys is empty, so every plan needs one entry. A key of one
  // character is below kFragmentKeyChars and therefore raises no fragment flag.
  plan.answer_keys.push_back({.key = "x", .page = 1});
  plan.answer_pages = {1};
  return plan;
}

// Passing the text through pairing_text_key puts it in the form the plan stores, so a question
// with the same text is an exact match.
QuestionRecord record(std::string_view text, std::optional<PairedAnswer> answer,
                      std::uint32_t page = 0) {
  return {.key = pairing_text_key(text), .answer = std::move(answer), .page = page};
}

std::vector<SplitChoice> choices_a_to_d() {
  return {{"A", "甲", false}, {"B", "乙", false}, {"C", "丙", false}, {"D", "丁", false}};
}

// The note expected for a record made by printed() with its default number. A record with another
// number would give another text, so this comparison also shows whose answer was written.
constexpr std::string_view kWritten7 =
    "答案由答案区第 2 页第 7 题按章节与题号自动配对写入，请核对。";

TEST(PairAnswerForSplit, PlanWithoutAnswerKeysChangesNothing) {
  AnswerPairingPlan plan = plan_with(record("题干", printed("A")));
  // The record matches the question exactly and has an answer, so clearing the answer keys is the
  // only thing that can stop the pairing here.
  plan.answer_keys.clear();
  ParsedSplit split{.question = "题干", .type = "填空题"};
  const ParsedSplit before = split;
  UsedRecordSet used;
  const PairingOutcome out = pair_answer_for_split(plan, used, split, 0, 0, 0);
  EXPECT_EQ(split, before);
  EXPECT_TRUE(out.notes.empty());
  EXPECT_TRUE(out.flags.empty());
  EXPECT_EQ(out.summary, AnswerPairingSummary{});
  EXPECT_TRUE(used.empty());
}

TEST(PairAnswerForSplit, BestRecordNearTiesAndMissingAnswers) {
  const std::string base = stem();
  const std::string s90 = stem({10, 20, 50});
  const std::string s86 = stem({10, 20, 30, 50});
  const std::string s80 = stem({10, 20, 30, 40, 45});
  // The two interior replacements in s90 cost four bigrams and the last character one, leaving 45
  // of 50, or 0.9. In the same way s86 keeps 43 and s80 keeps 40. The near-tie cases below depend
  // on these exact distances, so they are asserted first.
  ASSERT_DOUBLE_EQ(bigram_similarity(pairing_text_key(base), pairing_text_key(s90)), 0.9);
  ASSERT_DOUBLE_EQ(bigram_similarity(pairing_text_key(base), pairing_text_key(s86)), 0.86);
  ASSERT_DOUBLE_EQ(bigram_similarity(pairing_text_key(base), pairing_text_key(s80)), 0.8);

  struct Case {
    std::string second_text;
    std::optional<PairedAnswer> second_answer;
    std::optional<PairedAnswer> best_answer;
    std::string want_answer;
    AnswerPairingSummary want;
    std::string want_flag;
  };
  const std::string tie =
      "附近有多道相似题干，未自动写入答案区第 2 页第 7 题的答案「甲」，请人工核对。";
  // The best record scores 0.9. A rival at 0.86 is only 0.04 behind, less than kPairingNearTie, so
  // the answer is withheld when the rival prints something else or has no answer, but written when
  // both print the same text. A rival at 0.8 is 0.1 behind and does not count. If the best record
  // itself has no answer, only no_answer_in_key rises and the rival's answer is not used instead.
  const std::vector<Case> cases = {
      {s86, printed("甲", 9), printed("甲"), "甲", {.filled = 1, .filled_objective = 1}, ""},
      {s86, printed("乙", 8), printed("甲"), "", {.uncertain = 1}, tie},
      {s86, std::nullopt, printed("甲"), "", {.uncertain = 1}, tie},
      {s80, printed("乙", 8), printed("甲"), "甲", {.filled = 1, .filled_objective = 1}, ""},
      {s86, printed("乙", 8), std::nullopt, "", {.no_answer_in_key = 1}, ""},
  };
  for (const Case& c : cases) {
    // The better record comes second in the list: the ranking, not the order, picks it.
    const AnswerPairingPlan plan =
        plan_with(record(c.second_text, c.second_answer), record(s90, c.best_answer));
    ParsedSplit split{.question = base, .type = "填空题"};
    UsedRecordSet used;
    const PairingOutcome out = pair_answer_for_split(plan, used, split, 0, 0, 0);
    EXPECT_EQ(split.answer, c.want_answer) << c.want_flag;
    EXPECT_EQ(out.summary, c.want) << c.want_flag;
    if (c.want_flag.empty()) {
      EXPECT_TRUE(out.flags.empty());
    } else {
      ASSERT_EQ(out.flags.size(), 1u);
      EXPECT_EQ(out.flags[0], (Flag{"ANSWER_PAIRING_UNCERTAIN", c.want_flag, "warn"}));
    }
    if (c.want.filled) {
      EXPECT_EQ(out.notes, (std::vector<std::string>{std::string(kWritten7)}));
      EXPECT_EQ(used, (UsedRecordSet{8}));
    } else {
      // A near tie or a best record without an answer reserves nothing, so the record stays
      // available to later splits of the batch.
      EXPECT_TRUE(used.empty());
    }
  }
}

TEST(PairAnswerForSplit, PageWindowAndThreshold) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::uint32_t page, first, last, record_page;
    bool found;
  };
  // The window reaches two pages below and above the split's page and its range: with range 4 to
  // 9, pages 2 and 11 are found and 12 is not. The rows with page 1 and with kMax guard the
  // unsigned arithmetic, where 1 - 2 or kMax + 2 would wrap around and lose a record that is in
  // reach.
  const std::vector<Case> cases = {
      {0, 0, 0, 2, true},           {0, 0, 0, 3, false}, {5, 5, 5, 3, true},
      {5, 5, 5, 2, false},          {5, 4, 9, 2, true},  {5, 4, 9, 11, true},
      {5, 4, 9, 12, false},         {1, 1, 1, 0, true},  {kMax, kMax, kMax, kMax, true},
      {kMax - 1, 0, kMax, 0, true},
  };
  for (const Case& c : cases) {
    const AnswerPairingPlan plan =
        plan_with(record("已知函数求导数", printed("甲"), c.record_page));
    ParsedSplit split{.question = "已知函数求导数", .type = "填空题"};
    UsedRecordSet used;
    const PairingOutcome out = pair_answer_for_split(plan, used, split, c.page, c.first, c.last);
    EXPECT_EQ(out.summary.filled, c.found ? 1u : 0u)
        << c.page << " " << c.first << " " << c.last << " " << c.record_page;
  }
  // 0.55 is enough, a little less is not: "abcdefghijklmnopqrstu" against variants keeping 11
  // and 10 of its 20 bigrams.
  const std::string base = "abcdefghijklmnopqrstu";
  // Four interior replacements cost eight of the 20 bigrams and the changed last letter one more,
  // which leaves 11, or 0.55. Moving that last change inside the text costs two instead, leaving
  // 10, or 0.5. The replacement letters V to Z do not occur in the base in either case, so case
  // folding could not restore a match.
  const std::string at = "abcXefgYijkZmnoWqrstV";
  const std::string below = "abcXefgYijkZmnoWqrVtu";
  ASSERT_DOUBLE_EQ(bigram_similarity(pairing_text_key(base), pairing_text_key(at)), 0.55);
  ASSERT_DOUBLE_EQ(bigram_similarity(pairing_text_key(base), pairing_text_key(below)), 0.5);
  for (const auto& [text, found] : {std::pair{at, true}, std::pair{below, false}}) {
    const AnswerPairingPlan plan = plan_with(record(text, printed("甲")));
    ParsedSplit split{.question = base, .type = "填空题"};
    UsedRecordSet used;
    EXPECT_EQ(pair_answer_for_split(plan, used, split, 0, 0, 0).summary.filled, found ? 1u : 0u)
        << text;
  }
}

TEST(PairAnswerForSplit, OnePrintedAnswerGoesToOneSplit) {
  const AnswerPairingPlan plan = plan_with(record("已知函数求导数", printed("甲")));
  UsedRecordSet used;
  ParsedSplit first{.question = "已知函数求导数", .type = "填空题"};
  // The copy has to be taken before the first call, because that call writes the answer into its
  // split.
  ParsedSplit second = first;
  EXPECT_EQ(pair_answer_for_split(plan, used, first, 0, 0, 0).summary.filled, 1u);
  // The same used set is passed again, so index 7 is already taken and the second split gets a
  // flag instead of the answer.
  const PairingOutcome again = pair_answer_for_split(plan, used, second, 0, 0, 0);
  EXPECT_EQ(first.answer, "甲");
  EXPECT_EQ(second.answer, "");
  EXPECT_EQ(again.summary, (AnswerPairingSummary{.uncertain = 1}));
  ASSERT_EQ(again.flags.size(), 1u);
  EXPECT_EQ(again.flags[0].reason,
            "原文第 7 题已配给同批另一道候选，未重复写入答案「甲」；可能是重复切题，请人工核对。");
}

struct ClassCase {
  std::string printed;
  std::string kind;
  std::optional<std::string> type;
  bool with_choices;
  std::string own_answer;
  std::string own_solution;
  // An index into the choices, so 1 marks B. It stands for a split that gives its answer through a
  // marked choice while its answer text is empty.
  std::optional<std::size_t> correct;  // a choice marked correct by the split
  std::string want_answer;
  std::string want_solution;
  AnswerPairingSummary want;
  std::optional<Flag> want_flag;
};

// The preview is the printed answer as it stands in the key, not a normalized form.
Flag mismatch(std::string_view preview) {
  return {"ANSWER_PAIRING_UNCERTAIN",
          "答案区第 2 页第 7 题的答案「" + std::string(preview) +
              "」与本题题型/选项对不上，未自动写入，请人工核对。",
          "warn"};
}
// Both arguments are the normalized forms that were compared, not the raw texts: "对" is shown as
// "true", "AC。" as "AC" and "3；5" as "3 5".
Flag conflict(std::string_view own, std::string_view printed_form) {
  return {"ANSWER_PAIRING_CONFLICT",
          "题目附近读到的答案「" + std::string(own) + "」与答案区第 2 页第 7 题的「" +
              std::string(printed_form) + "」不一致，未覆盖，请人工裁决。",
          "warn"};
}

TEST(PairAnswerForSplit, AnswerClassesWriteOrCompare) {
  const AnswerPairingSummary written{.filled = 1, .filled_objective = 1};
  // An empty split takes the printed answer in its normalized form: choice letters are sorted,
  // freed of duplicates and joined by commas, so "B、D；B" gives "B,D". A letter without a choice,
  // such as E among A to D, is a mismatch. A split with its own answer is never overwritten; it is
  // counted as agreed or as a conflict, or not at all when the printed text has no comparable
  // form. "C、A" agrees with "AC。" because the order of letters does not matter.
  const std::vector<ClassCase> cases = {
      // choices A to D
      {"AC。", "", {}, true, "", "", {}, "A,C", "", written, {}},
      {"c a..", "", {}, true, "", "", {}, "A,C", "", written, {}},
      {"B、D；B", "", {}, true, "", "", {}, "B,D", "", written, {}},
      {"E", "", {}, true, "", "", {}, "", "", {.uncertain = 1}, mismatch("E")},
      {"答案见解析", "", {}, true, "", "", {}, "", "", {.uncertain = 1}, mismatch("答案见解析")},
      {"AC。", "", {}, true, "C、A", "", {}, "C、A", "", {.agreed = 1}, {}},
      {"AC。", "", {}, true, "B", "", {}, "B", "", {.conflicts = 1}, conflict("B", "AC")},
      {"AC。", "", {}, true, "", "", 1, "", "", {.conflicts = 1}, conflict("B", "AC")},
      {"见解析", "", {}, true, "B", "", {}, "B", "", {}, {}},  // no printed form: no comparison
      // true/false, by type or by the kind of the printed answer
      {"×", "", "判断题", false, "", "", {}, "false", "", written, {}},
      {"√", "judge", {}, false, "", "", {}, "true", "", written, {}},
      {"见解析", "", "判断题", false, "", "", {}, "", "", {.uncertain = 1}, mismatch("见解析")},
      {"×",
       "judge",
       {},
       false,
       "对",
       "",
       {},
       "对",
       "",
       {.conflicts = 1},
       conflict("true", "false")},
      {"×", "judge", {}, false, "错", "", {}, "错", "", {.agreed = 1}, {}},
      // fill-in: the first line only
      {"3；5\n(详解略)", "", "填空题", false, "", "", {}, "3；5", "", written, {}},
      {"3；5\r\n(详解略)", "fill", {}, false, "", "", {}, "3；5", "", written, {}},
      {"3；5\n(详解略)", "fill", {}, false, "3 5", "", {}, "3 5", "", {.agreed = 1}, {}},
      {"3；5",
       "fill",
       {},
       false,
       "3 6",
       "",
       {},
       "3 6",
       "",
       {.conflicts = 1},
       conflict("3 6", "3 5")},
      // anything else: the whole answer becomes the solution
      {"由题意\n得 x=2", "calc", {}, false, "", "", {}, "", "由题意\n得 x=2", {.filled = 1}, {}},
      {"由题意", "calc", {}, false, "", "自己的解答", {}, "", "自己的解答", {}, {}},
  };
  for (const ClassCase& c : cases) {
    const AnswerPairingPlan plan =
        plan_with(record("下列函数中是奇函数的是", printed(c.printed, 7, c.kind)));
    ParsedSplit split{.question = "下列函数中是奇函数的是",
                      .choices = c.with_choices ? choices_a_to_d() : std::vector<SplitChoice>{},
                      .answer = c.own_answer,
                      .solution = c.own_solution,
                      .type = c.type};
    // Marking B here while the answer stays empty makes the comparison rest on the choice marks,
    // so printed "AC" still ends in a conflict.
    if (c.correct) split.choices[*c.correct].is_correct = true;
    UsedRecordSet used;
    const PairingOutcome out = pair_answer_for_split(plan, used, split, 0, 0, 0);
    const std::string label = c.printed + " / " + c.own_answer;
    EXPECT_EQ(split.answer, c.want_answer) << label;
    EXPECT_EQ(split.solution, c.want_solution) << label;
    EXPECT_EQ(out.summary, c.want) << label;
    EXPECT_EQ(out.flags, c.want_flag ? std::vector<Flag>{*c.want_flag} : std::vector<Flag>{})
        << label;
    // A note is expected only when something was written; mismatches and conflicts speak through
    // flags, and agreement leaves no text at all.
    EXPECT_EQ(out.notes, c.want.filled ? std::vector<std::string>{std::string(kWritten7)}
                                       : std::vector<std::string>{})
        << label;
    // The record is reserved in every row, even after a mismatch, a conflict or a split that keeps
    // its own solution. Once a single best record with an answer is found, it belongs to this
    // split whatever becomes of the answer.
    EXPECT_EQ(used, (UsedRecordSet{7})) << label;
  }
}

TEST(PairAnswerForSplit, ReservationsAndPreview) {
  PairedAnswer noted = printed("AC");
  // A note on the printed answer marks the pairing as doubtful without blocking it: the answer is
  // written, and both filled and uncertain are counted.
  noted.note = "答案区未标注题型小节";
  const AnswerPairingPlan plan = plan_with(record("下列函数中是奇函数的是", noted));
  ParsedSplit split{.question = "下列函数中是奇函数的是", .choices = choices_a_to_d()};
  UsedRecordSet used;
  const PairingOutcome out = pair_answer_for_split(plan, used, split, 0, 0, 0);
  EXPECT_EQ(split.answer, "A,C");
  EXPECT_EQ(out.summary,
            (AnswerPairingSummary{.filled = 1, .filled_objective = 1, .uncertain = 1}));
  EXPECT_EQ(out.flags,
            (std::vector<Flag>{{"ANSWER_PAIRING_UNCERTAIN",
                                "答案区第 2 页第 7 题的配对存疑（答案区未标注题型小节），已写入答"
                                "案，请重点核对。",
                                "warn"}}));

  // The preview is the first 40 characters of the whole answer, then "…".
  std::string long_answer;
  for (int i = 0; i < 41; ++i) long_answer += "解";
  // Each "解" takes three bytes in UTF-8, so 40 characters are 120 bytes. The full text has 41 and
  // is cut with an ellipsis; substr(3) drops one character, and the remaining 40 are shown whole.
  // Neither text is a choice answer, so the preview can be read from the mismatch flag.
  for (const auto& [text, shown] : {std::pair{long_answer, long_answer.substr(0, 40 * 3) + "…"},
                                    std::pair{long_answer.substr(3), long_answer.substr(3)}}) {
    const AnswerPairingPlan p = plan_with(record("下列函数中是奇函数的是", printed(text)));
    ParsedSplit s{.question = "下列函数中是奇函数的是", .choices = choices_a_to_d()};
    // A new set for each text is needed because both plans keep their record at index 7, which the
    // first round reserves.
    UsedRecordSet u;
    const PairingOutcome o = pair_answer_for_split(p, u, s, 0, 0, 0);
    EXPECT_EQ(o.flags, (std::vector<Flag>{mismatch(shown)}));
  }
}

TEST(PairAnswerForSplit, AnswerSectionFragment) {
  const std::string answer_text = "由导数的定义可知函数在该点连续";
  struct Case {
    bool multi_page;
    std::uint32_t page;
    std::string key_text;
    bool flagged;
  };
  // Only the first row meets all the conditions: a plan of several pages, a split on an answer
  // page, and a long enough key that resembles the question. Each later row breaks one of them.
  const std::vector<Case> cases = {
      {true, 1, answer_text, true},
      {false, 1, answer_text, false},  // a text import: one page, never checked
      {true, 0, answer_text, false},   // page 0 is not in an answer section
      {true, 1, "由导数定义", false},  // a key of five characters is too short
      {true, 1, "完全不同的一段说明文字内容", false},
  };
  for (const Case& c : cases) {
    AnswerPairingPlan plan;
    // This record shares too little with the split to be paired, so any flag that appears comes
    // from the fragment check.
    plan.questions.push_back(record("与此无关的一道题目", printed("甲", 1)));
    plan.answer_keys.push_back({.key = pairing_text_key(c.key_text), .page = 1});
    plan.answer_pages = {1};
    plan.multi_page = c.multi_page;
    ParsedSplit split{.question = answer_text};
    UsedRecordSet used;
    const PairingOutcome out = pair_answer_for_split(plan, used, split, c.page, c.page, c.page);
    EXPECT_EQ(out.summary.answer_fragments, c.flagged ? 1u : 0u) << c.key_text << c.page;
    EXPECT_EQ(out.flags.size(), c.flagged ? 1u : 0u) << c.key_text << c.page;
    if (c.flagged) {
      EXPECT_EQ(out.flags[0],
                (Flag{"ANSWER_SECTION_FRAGMENT",
                      "这段内容位于答案区，且与答案条目高度相似，疑似把答案误切成了题目；确认后可"
                      "丢弃。",
                      "warn"}));
    }
  }
}

TEST(PairAnswerForSplit, FromTheSourceTextToTheCandidate) {
  // Question number 1 occurs in both sections, so the plan must use the section as well as the
  // number to give each question its own answer. The records are numbered in source order: the two
  // choice questions are 0 and 1, the worked problem is 2.
  const AnswerPairingPlan plan = build_answer_pairing_plan(
      {{"习题1\n一、选择题\n1. 下列函数中是奇函数的是\n2. 下列数列中是等差数列的是\n"
        "二、解答题\n1. 求函数的单调区间\n参考答案\n一、选择题\n1. AC。\n2. B\n二、解答题\n"
        "1. 解：求导得 f'(x)>0\n",
        0}});
  UsedRecordSet used;
  // The printed number and the empty brackets are not in the source line in this form, yet the
  // question must still reach its record.
  ParsedSplit choice{.question = "1．下列函数中是奇函数的是（ ）", .choices = choices_a_to_d()};
  const PairingOutcome o1 = pair_answer_for_split(plan, used, choice, 0, 0, 0);
  EXPECT_EQ(choice.answer, "A,C");
  EXPECT_EQ(
      o1.notes,
      (std::vector<std::string>{"答案由答案区第 1 页第 1 题按章节与题号自动配对写入，请核对。"}));
  ParsedSplit calc{.question = "求函数的单调区间"};
  pair_answer_for_split(plan, used, calc, 0, 0, 0);
  // The leading "解：" of the printed answer does not reach the solution.
  EXPECT_EQ(calc.solution, "求导得 f'(x)>0");
  EXPECT_EQ(used, (UsedRecordSet{0, 2}));
}

TEST(ApplyPairingOutcome, NotesFlagsAndCounters) {
  CandidateQuestion c;
  c.note = "原有说明";
  c.flags = {{"OLD", "旧", "info"}};
  // The solution environment matters here: it is what lets a written answer without
  // filled_objective count as paired_subjective_answered.
  c.tex = "\\begin{question}x\\end{question}\n\\begin{solution}y\\end{solution}";
  PairingOutcome out{.notes = {"一", "二"},
                     .flags = {make_warn_flag("ANSWER_PAIRING_UNCERTAIN", "存疑")},
                     .summary = {.filled = 1, .uncertain = 1}};
  const AnswerPairingSummary sum = apply_pairing_outcome(std::move(out), c);
  EXPECT_EQ(c.note, "原有说明\n一\n二");
  EXPECT_EQ(c.flags, (std::vector<Flag>{{"OLD", "旧", "info"},
                                        {"ANSWER_PAIRING_UNCERTAIN", "存疑", "warn"}}));
  EXPECT_EQ(sum,
            (AnswerPairingSummary{.filled = 1, .uncertain = 1, .paired_subjective_answered = 1}));

  struct Case {
    AnswerPairingSummary in;
    std::optional<std::string> answer;
    bool solution;
    std::uint64_t objective, subjective;
  };
  // An objective answer counts only if the candidate still has an answer, and a subjective one
  // only if its TeX has a solution. The fourth row shows that the kind comes from filled_objective
  // and not from the candidate's answer "A". With nothing filled, neither counter rises, whatever
  // the candidate holds.
  for (const Case& k : std::vector<Case>{
           {{.filled = 1, .filled_objective = 1}, "A,C", true, 1, 0},
           {{.filled = 1, .filled_objective = 1}, std::nullopt, true, 0, 0},
           {{.filled = 1}, std::nullopt, false, 0, 0},
           {{.filled = 1}, "A", true, 0, 1},
           {{}, "A", true, 0, 0},
       }) {
    CandidateQuestion d;
    d.answer = k.answer;
    d.tex = k.solution ? "\\begin{solution}s\\end{solution}" : "\\begin{question}q\\end{question}";
    const AnswerPairingSummary s = apply_pairing_outcome(PairingOutcome{.summary = k.in}, d);
    EXPECT_EQ(s.paired_objective_answered, k.objective);
    EXPECT_EQ(s.paired_subjective_answered, k.subjective);
    EXPECT_EQ(s.filled, k.in.filled);
  }
}

TEST(PairingHelpers, LettersAndCorrectLabels) {
  // Letters come out in order of appearance, neither sorted nor reduced to a set; digits and
  // ideographs are skipped.
  EXPECT_EQ(answer_letters("a、C；b2甲"), (std::vector<std::string>{"A", "C", "B"}));
  EXPECT_TRUE(answer_letters("１２。").empty());
  // Labels are cleaned of brackets, spaces and full stops and then upper-cased, and B is left out
  // because it is not marked correct.
  EXPECT_EQ(correct_choice_labels({{"a)", "", true}, {"B", "", false}, {" c。", "", true}}),
            (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(make_warn_flag("X", "y"), (Flag{"X", "y", "warn"}));
}

}  // namespace
}  // namespace kovrin::app
