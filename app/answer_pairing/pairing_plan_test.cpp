#include "app/answer_pairing/pairing_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/answer_pairing/pairing_keys.hpp"

namespace kovrin::app {
namespace {

using Texts = std::vector<std::optional<std::string>>;

AnswerPairingPlan plan_of(std::string_view text) { return build_answer_pairing_plan({{text, 0}}); }

Texts answers(const AnswerPairingPlan& plan) {
  Texts out;
  for (const QuestionRecord& q : plan.questions)
    out.push_back(q.answer ? std::optional(q.answer->text) : std::nullopt);
  return out;
}

std::vector<std::optional<std::string>> notes(const AnswerPairingPlan& plan) {
  std::vector<std::optional<std::string>> out;
  for (const QuestionRecord& q : plan.questions)
    out.push_back(q.answer ? q.answer->note : std::optional<std::string>("<none>"));
  return out;
}

TEST(AnswerPairingPlan, PairsByKindHeadingAndNumber) {
  const AnswerPairingPlan plan = build_answer_pairing_plan(
      {{"习题1\n一、选择题\n1. 下列说法正确的是\n2. 求函数的值\n二、填空题\n1. 填写结果", 0},
       {"参考答案\n一、选择题\n1. A 2. C\n二、填空题\n1. 答：3；5", 1}});
  ASSERT_EQ(plan.questions.size(), 3u);
  EXPECT_EQ(plan.questions[0].key, pairing_text_key("下列说法正确的是"));
  EXPECT_EQ(plan.questions[2].page, 0u);
  EXPECT_EQ(answers(plan), (Texts{"A", "C", "3；5"}));
  EXPECT_EQ(*plan.questions[1].answer, (PairedAnswer{.text = "C",
                                                     .kind = "choice",
                                                     .note = std::nullopt,
                                                     .answer_page = 1,
                                                     .answer_number = 2}));
  EXPECT_EQ(plan.questions[2].answer->kind, "fill");
  EXPECT_EQ(plan.paired, 3u);
  EXPECT_EQ(plan.answer_keys,
            (std::vector<AnswerKey>{{"a", 1}, {"c", 1}, {pairing_text_key("答：3；5"), 1}}));
  EXPECT_EQ(plan.answer_pages, (std::set<std::uint32_t>{1}));
  EXPECT_TRUE(plan.multi_page);
}

TEST(AnswerPairingPlan, EmptyHeadingPairsOnlyWithEmptyHeading) {
  // Answers right under "参考答案" have no kind heading: they cannot fill the choice group.
  const AnswerPairingPlan kinded =
      plan_of("习题\n一、选择题\n1. 甲题干\n2. 乙题干\n参考答案\n1. A 2. B");
  EXPECT_EQ(answers(kinded), (Texts{std::nullopt, std::nullopt}));
  EXPECT_EQ(kinded.paired, 0u);
  EXPECT_EQ(kinded.answer_keys.size(), 2u);

  const AnswerPairingPlan bare = plan_of("习题\n1. 甲题干\n2. 乙题干\n参考答案\n1. A 2. B");
  EXPECT_EQ(answers(bare), (Texts{"A", "B"}));
  EXPECT_EQ(bare.questions[0].answer->note, "答案区未标注题型小节");
  EXPECT_EQ(bare.questions[0].answer->kind, "");
}

TEST(AnswerPairingPlan, ChaptersChooseTheirQuestionGroup) {
  const std::string questions =
      "第1章 函数\n习题\n一、选择题\n1. 第一章甲\n2. 第一章乙\n"
      "第2章 极限\n习题\n一、选择题\n1. 第二章甲\n2. 第二章乙\n参考答案\n";
  // Only chapter 2's answers are printed: they go to chapter 2's questions.
  EXPECT_EQ(answers(plan_of(questions + "第2章\n一、选择题\n1. C 2. D\n")),
            (Texts{std::nullopt, std::nullopt, "C", "D"}));
  EXPECT_EQ(
      answers(plan_of(questions + "第1章\n一、选择题\n1. A 2. B\n第2章\n一、选择题\n1. C 2. D\n")),
      (Texts{"A", "B", "C", "D"}));

  // A chapter without questions of its own takes the first candidate, without a chapter note.
  const AnswerPairingPlan third = plan_of(questions + "第3章\n一、选择题\n1. E 2. F\n");
  EXPECT_EQ(answers(third), (Texts{"E", "F", std::nullopt, std::nullopt}));
  EXPECT_EQ(third.questions[0].answer->note, std::nullopt);

  // The second chapter-2 block finds chapter 2 used and falls back to chapter 1: the note says
  // that the chapter the answers name exists.
  const AnswerPairingPlan twice =
      plan_of(questions + "第2章\n一、选择题\n1. C 2. D\n一、选择题\n1. A 2. B\n");
  EXPECT_EQ(answers(twice), (Texts{"A", "B", "C", "D"}));
  EXPECT_EQ(twice.questions[0].answer->note, "答案区第 2 章与题目第 1 章不一致");
  EXPECT_EQ(twice.questions[2].answer->note, std::nullopt);
}

TEST(AnswerPairingPlan, MoreAnswersThanQuestions) {
  const AnswerPairingPlan plan = plan_of(
      "习题\n一、选择题\n1. 甲\n2. 乙\n3. 丙\n4. 丁\n参考答案\n一、选择题\n1. A 2. B 3. C 4. D 5. "
      "C");
  EXPECT_EQ(answers(plan), (Texts{"A", "B", "C", "D"}));
  EXPECT_EQ(notes(plan), (Texts{"答案题号超出该组题目数量", "答案题号超出该组题目数量",
                                "答案题号超出该组题目数量", "答案题号超出该组题目数量"}));
  EXPECT_EQ(plan.paired, 4u);
  // Both reservations, in their order, joined by "；".
  const AnswerPairingPlan bare = plan_of("习题\n1. 甲\n参考答案\n1. A 2. B");
  EXPECT_EQ(bare.questions[0].answer->note, "答案题号超出该组题目数量；答案区未标注题型小节");
}

TEST(AnswerPairingPlan, SectionsAndUsedGroups) {
  const std::string questions =
      "习题\n一、选择题\n1. 甲一\n2. 甲二\n习题\n一、选择题\n1. 乙一\n2. 乙二\n";
  // Two answer groups of one section take two different question groups.
  EXPECT_EQ(answers(plan_of(questions + "参考答案\n一、选择题\n1. A 2. B\n一、选择题\n1. C 2. D")),
            (Texts{"A", "B", "C", "D"}));
  // A second answer section may not go back to the group the first one paired.
  const AnswerPairingPlan later = plan_of(questions +
                                          "习题\n一、选择题\n1. 丙一\n参考答案\n"
                                          "一、选择题\n1. A 2. B\n参考答案\n一、选择题\n"
                                          "1. C 2. D\n");
  EXPECT_EQ(answers(later), (Texts{"A", "B", "C", "D", std::nullopt}));
  // The first section pairs chapter 2's group; the second may then neither take that group
  // nor chapter 1's unused one before it, only chapter 3's after it.
  const AnswerPairingPlan floor = plan_of(
      "第1章\n习题\n一、选择题\n1. 甲一\n2. 甲二\n第2章\n习题\n一、选择题\n1. 乙一\n2. 乙二\n"
      "第3章\n习题\n一、选择题\n1. 丙一\n参考答案\n第2章\n一、选择题\n1. A 2. B\n参考答案\n"
      "一、选择题\n1. C 2. D\n");
  EXPECT_EQ(answers(floor), (Texts{std::nullopt, std::nullopt, "A", "B", "C"}));
  EXPECT_EQ(floor.questions[4].answer->note,
            "答案区第 2 章与题目第 3 章不一致；答案题号超出该组题目数量");
}

TEST(AnswerPairingPlan, EntryTextsAndLabels) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"答：A", "A"},     {"答案：A", "答案：A"}, {"答: 解: x", "解: x"},
      {"解:  12 ", "12"}, {"答：", std::nullopt}, {"解：\u3000", std::nullopt},
      {"答A", "答A"},
  };
  for (const auto& [printed, want] : cases) {
    const AnswerPairingPlan plan = plan_of("习题\n1. 甲题\n参考答案\n1. " + printed);
    ASSERT_EQ(plan.questions.size(), 1u) << printed;
    EXPECT_EQ(answers(plan), (Texts{want})) << printed;
    EXPECT_EQ(plan.paired, want ? 1u : 0u) << printed;
  }
  // Two entries numbered 3 in one group: the first one's text stays.
  const AnswerPairingPlan dup =
      plan_of("习题\n1. 甲\n2. 乙\n3. 丙\n参考答案\n1. A\n2. B\n3. 先\n3. 后\n");
  EXPECT_EQ(answers(dup), (Texts{"A", "B", "先"}));
  EXPECT_EQ(dup.paired, 3u);
}

TEST(AnswerPairingPlan, EmptyAndUnstructuredSources) {
  for (const std::vector<PairingPage>& pages :
       {std::vector<PairingPage>{}, std::vector<PairingPage>{{"1. 甲\n2. 乙\n没有标题", 0}}}) {
    const AnswerPairingPlan plan = build_answer_pairing_plan(pages);
    EXPECT_TRUE(plan.questions.empty());
    EXPECT_TRUE(plan.answer_keys.empty());
    EXPECT_TRUE(plan.answer_pages.empty());
    EXPECT_EQ(plan.paired, 0u);
    EXPECT_FALSE(plan.multi_page);
  }
  EXPECT_TRUE(build_answer_pairing_plan({{"甲", 0}, {"乙", 1}}).multi_page);
}

}  // namespace
}  // namespace kovrin::app
