/*
 * Feeds edited copies of one valid plan to the validator and compares the complete message list,
 * so wording, order and the absence of extra messages are all pinned. A table covers most rules
 * one at a time, with the limits tried on both sides. Separate tests cover the count of repeated
 * references and call the text helper directly with a small limit.
 */
#include "src/handout_plan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kovrin {
namespace {

using Messages = std::vector<std::string>;

// The table edits blocks by index, so this order matters: 0 cover, 1 heading, 2 summary, 3
// example, 4 page break, 5 practice. The qids q1 to q5 are distinct, and cases that add a repeat
// rely on q1 being in the example.
HandoutPlan valid_plan() {
  HandoutPlan p;
  p.title = "二次函数";
  p.subject = "数学";
  p.blocks = {HandoutCover{"第一讲"},
              HandoutHeading{"一、概念", 1},
              HandoutKnowledgeSummary{"顶点式 y=a(x-h)^2+k"},
              HandoutExample{"q1", {"q2", "q3"}},
              HandoutPageBreak{},
              HandoutPractice{{"q4", "q5"}}};
  return p;
}

// Turns success into an empty list, so one comparison serves passing and failing plans. The inner
// expectation catches a failure that carries no messages, which would otherwise look like a pass.
Messages messages_of(const HandoutPlan& p) {
  auto r = validate_handout_plan(p);
  if (r) return {};
  EXPECT_FALSE(r.error().empty()) << "failure without messages";
  return r.error();
}

// Repeats a whole character, which may take several bytes, so n is a character count matching the
// validator's limits.
std::string chars(std::size_t n, std::string_view ch) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.append(ch);
  return s;
}

// Gives prefix0 up to prefix(n-1), all distinct; lists with different letter prefixes can be
// joined in one plan without causing repeat messages.
std::vector<std::string> qids(const std::string& prefix, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
  return v;
}

TEST(ValidateHandoutPlan, ValidPlanPasses) { EXPECT_TRUE(validate_handout_plan(valid_plan())); }

TEST(ValidateHandoutPlan, ReportsEveryProblemInCheckOrder) {
  struct Case {
    const char* what;
    // Changes the plan in place, so a case states just its difference from the valid one.
    std::function<void(HandoutPlan&)> edit;
    // An empty list means the edited plan must pass.
    Messages want;
  } cases[] = {
      {"no blocks",
       [](HandoutPlan& p) { p.blocks.clear(); },
       {"[E_CMD_PARSE] handout.blocks 数量必须在 1..=100 之间"}},
      {"101 blocks",
       [](HandoutPlan& p) { p.blocks.assign(101, HandoutKnowledgeSummary{"x"}); },
       {"[E_CMD_PARSE] handout.blocks 数量必须在 1..=100 之间"}},
      {"100 blocks pass",
       [](HandoutPlan& p) { p.blocks.assign(100, HandoutKnowledgeSummary{"x"}); },
       {}},
      {"blank title",
       [](HandoutPlan& p) { p.title = " \u3000\t"; },
       {"[E_CMD_PARSE] title 必须非空且最多 200 字符"}},
      {"empty title",
       [](HandoutPlan& p) { p.title = ""; },
       {"[E_CMD_PARSE] title 必须非空且最多 200 字符"}},
      {"200-character title passes", [](HandoutPlan& p) { p.title = chars(200, "讲"); }, {}},
      {"201-character title",
       [](HandoutPlan& p) { p.title = chars(201, "讲"); },
       {"[E_CMD_PARSE] title 必须非空且最多 200 字符"}},
      {"length counts the untrimmed text",
       [](HandoutPlan& p) { p.title = "a" + chars(200, " "); },
       {"[E_CMD_PARSE] title 必须非空且最多 200 字符"}},
      {"NUL and too long",
       [](HandoutPlan& p) { p.title = std::string(1, '\0') + chars(299, "a"); },
       {"[E_CMD_PARSE] title 不能包含 NUL", "[E_CMD_PARSE] title 必须非空且最多 200 字符"}},
      {"NUL only in subject",
       [](HandoutPlan& p) { p.subject = std::string("数\0学", 7); },
       {"[E_CMD_PARSE] subject 不能包含 NUL"}},
      {"101-character subject",
       [](HandoutPlan& p) { p.subject = chars(101, "x"); },
       {"[E_CMD_PARSE] subject 必须非空且最多 100 字符"}},
      {"bad document id",
       [](HandoutPlan& p) { p.document_id = "Handout-1"; },
       {"[E_CMD_PARSE] document_id \"Handout-1\" 非法，允许 [a-z0-9-] 长度 1..=64"}},
      {"good document id", [](HandoutPlan& p) { p.document_id = "handout-algebra-k3x9z1"; }, {}},
      {"long cover subtitle",
       [](HandoutPlan& p) { p.blocks[0] = HandoutCover{chars(8001, "副")}; },
       {"[E_CMD_PARSE] cover.subtitle 且最多 8000 字符"}},
      {"empty subtitle passes", [](HandoutPlan& p) { p.blocks[0] = HandoutCover{""}; }, {}},
      {"NUL subtitle",
       [](HandoutPlan& p) { p.blocks[0] = HandoutCover{std::string(1, '\0')}; },
       {"[E_CMD_PARSE] cover.subtitle 不能包含 NUL"}},
      {"cover second",
       [](HandoutPlan& p) { std::swap(p.blocks[0], p.blocks[1]); },
       {"[E_CMD_PARSE] cover 只能作为第一块"}},
      {"covers at 0 and 3",
       [](HandoutPlan& p) { p.blocks[3] = HandoutCover{}; },
       {"[E_CMD_PARSE] cover 只能作为第一块", "[E_CMD_PARSE] handout 最多包含一个 cover 块"}},
      {"three covers",
       [](HandoutPlan& p) {
         // The first cover is in its proper place. The other two each give a position message, and
         // the count message comes once, after all blocks were visited.
         p.blocks = {HandoutCover{}, HandoutCover{}, HandoutCover{}};
       },
       {"[E_CMD_PARSE] cover 只能作为第一块", "[E_CMD_PARSE] cover 只能作为第一块",
        "[E_CMD_PARSE] handout 最多包含一个 cover 块"}},
      {"page break alone",
       [](HandoutPlan& p) { p.blocks = {HandoutPageBreak{}}; },
       {"[E_CMD_PARSE] pageBreak 不能作为第一块"}},
      {"heading level 0 and 3",
       [](HandoutPlan& p) {
         // Levels 0 and 3 sit just outside the allowed 1 and 2. The second edit replaces the
         // summary block, so the two headings report in block order.
         p.blocks[1] = HandoutHeading{"a", 0};
         p.blocks[2] = HandoutHeading{"b", 3};
       },
       {"[E_CMD_PARSE] heading.level 必须为 1 或 2，实际为 0",
        "[E_CMD_PARSE] heading.level 必须为 1 或 2，实际为 3"}},
      {"level 255, blank text: text first",
       [](HandoutPlan& p) {
         // The ideographic space counts as blank, and 255 is the largest level the field can hold.
         // The text message comes first because the text is checked before the level.
         p.blocks[1] = HandoutHeading{"\u3000", 255};
       },
       {"[E_CMD_PARSE] heading.text 必须非空且最多 8000 字符",
        "[E_CMD_PARSE] heading.level 必须为 1 或 2，实际为 255"}},
      {"level 2 passes",
       [](HandoutPlan& p) {
         p.blocks[1] = HandoutHeading{"a", 2};
       },
       {}},
      {"8001-character summary",
       [](HandoutPlan& p) { p.blocks[2] = HandoutKnowledgeSummary{chars(8001, "知")}; },
       {"[E_CMD_PARSE] knowledgeSummary.text 必须非空且最多 8000 字符"}},
      {"qid in example and practice",
       [](HandoutPlan& p) { std::get<HandoutPractice>(p.blocks[5]).qids.push_back("q1"); },
       {"[E_CMD_PARSE] handout qid \"q1\" 重复引用"}},
      {"bad qid, then repeated",
       [](HandoutPlan& p) {
         // The main qid gives a character-set message; its copy among the variations gives that
         // message again and then the repeat; q2 is fine.
         p.blocks[3] = HandoutExample{"Q_1", {"Q_1", "q2"}};
       },
       {"[E_CMD_PARSE] handout qid \"Q_1\" 非法字符集",
        "[E_CMD_PARSE] handout qid \"Q_1\" 非法字符集",
        "[E_CMD_PARSE] handout qid \"Q_1\" 重复引用"}},
      {"empty and 65-byte qids",
       [](HandoutPlan& p) {
         // These lengths lie just outside the accepted 1 to 64. The two texts differ, so no repeat
         // message joins them.
         p.blocks[5] = HandoutPractice{{"", std::string(65, 'a')}};
       },
       {"[E_CMD_PARSE] handout qid \"\" 非法字符集",
        "[E_CMD_PARSE] handout qid \"" + std::string(65, 'a') + "\" 非法字符集"}},
      {"31 variations, all still checked",
       [](HandoutPlan& p) {
         // Thirty fresh qids plus q1 make 31, one over the limit. The added q1 repeats the main
         // qid and sits last, which shows that entries beyond the limit are still checked.
         auto v = qids("v", 30);
         v.push_back("q1");
         p.blocks[3] = HandoutExample{"q1", v};
       },
       {"[E_CMD_PARSE] example.variationQids 最多 30 题",
        "[E_CMD_PARSE] handout qid \"q1\" 重复引用"}},
      {"30 variations pass",
       [](HandoutPlan& p) {
         // The limit covers the variations alone: with the main qid this block holds 31 references
         // and passes.
         p.blocks[3] = HandoutExample{"q1", qids("v", 30)};
       },
       {}},
      {"empty practice",
       [](HandoutPlan& p) { p.blocks[5] = HandoutPractice{}; },
       {"[E_CMD_PARSE] practice.qids 数量必须在 1..=100 之间"}},
      {"101 practice qids, still checked",
       [](HandoutPlan& p) {
         // p0 to p99 fill the limit exactly, and the second p0 is entry 101, so the size message
         // comes first and the repeat follows.
         auto v = qids("p", 100);
         v.push_back("p0");
         p.blocks[5] = HandoutPractice{v};
       },
       {"[E_CMD_PARSE] practice.qids 数量必须在 1..=100 之间",
        "[E_CMD_PARSE] handout qid \"p0\" 重复引用"}},
      {"301 references",
       [](HandoutPlan& p) {
         // One example and three full practices make 1 + 3 * 100 = 301 distinct references. No
         // block breaks its own limit, which leaves the total as the sole problem.
         p.blocks = {HandoutExample{"e", {}}, HandoutPractice{qids("a", 100)},
                     HandoutPractice{qids("b", 100)}, HandoutPractice{qids("c", 100)}};
       },
       {"[E_CMD_PARSE] handout 引用题目总数不能超过 300"}},
      {"300 references pass",
       [](HandoutPlan& p) {
         // Exactly 300 is accepted, since the check is for more than 300. The plan also shows that
         // a cover is optional.
         p.blocks = {HandoutPractice{qids("a", 100)}, HandoutPractice{qids("b", 100)},
                     HandoutPractice{qids("c", 100)}};
       },
       {}},
      {"everything at once",
       [](HandoutPlan& p) {
         // Problems are spread over the fields and every block, so the expected list fixes the
         // order across sections, not just within one.
         p.title = "";
         // A lone NUL is one character and not blank, so the required-text message does not
         // appear.
         p.subject = std::string(1, '\0');
         p.document_id = "";
         // The single cover stands second, so it breaks the position rule but not the count rule.
         // The practice reuses the example's invalid qid, which adds a character-set message and a
         // repeat.
         p.blocks = {HandoutPageBreak{},      HandoutCover{chars(8001, "a")},
                     HandoutHeading{"", 9},   HandoutKnowledgeSummary{""},
                     HandoutExample{"A", {}}, HandoutPractice{{"A"}}};
       },
       {"[E_CMD_PARSE] title 必须非空且最多 200 字符", "[E_CMD_PARSE] subject 不能包含 NUL",
        "[E_CMD_PARSE] document_id \"\" 非法，允许 [a-z0-9-] 长度 1..=64",
        "[E_CMD_PARSE] pageBreak 不能作为第一块", "[E_CMD_PARSE] cover 只能作为第一块",
        "[E_CMD_PARSE] cover.subtitle 且最多 8000 字符",
        "[E_CMD_PARSE] heading.text 必须非空且最多 8000 字符",
        "[E_CMD_PARSE] heading.level 必须为 1 或 2，实际为 9",
        "[E_CMD_PARSE] knowledgeSummary.text 必须非空且最多 8000 字符",
        "[E_CMD_PARSE] handout qid \"A\" 非法字符集", "[E_CMD_PARSE] handout qid \"A\" 非法字符集",
        "[E_CMD_PARSE] handout qid \"A\" 重复引用"}},
  };
  for (const auto& c : cases) {
    // A fresh plan per case keeps one edit from leaking into the next.
    HandoutPlan p = valid_plan();
    c.edit(p);
    EXPECT_EQ(messages_of(p), c.want) << c.what;
  }
}

// Of 3 * 100 + 1 = 301 references to the same qid, the first is new and 300 are repeats. The total
// message follows them, which proves that references are counted rather than distinct qids.
TEST(ValidateHandoutPlan, RepeatedReferencesCountTowardsTheTotal) {
  HandoutPlan p = valid_plan();
  const std::vector<std::string> same(100, "x");
  p.blocks = {HandoutPractice{same}, HandoutPractice{same}, HandoutPractice{same},
              HandoutExample{"x", {}}};
  Messages want(300, "[E_CMD_PARSE] handout qid \"x\" 重复引用");
  want.push_back("[E_CMD_PARSE] handout 引用题目总数不能超过 300");
  EXPECT_EQ(messages_of(p), want);
}

// With a limit of 3 the edge cases stay readable: the three-character Chinese text passes although
// it takes nine bytes, and a line separator alone is blank.
TEST(CheckHandoutTextField, RequiredAndOptional) {
  struct Case {
    std::string text;
    bool required;
    Messages want;
  } cases[] = {
      {"abc", true, {}},
      {"abcd", true, {"[E_CMD_PARSE] f 必须非空且最多 3 字符"}},
      {"abcd", false, {"[E_CMD_PARSE] f 且最多 3 字符"}},
      {"", false, {}},
      {"\u2028", true, {"[E_CMD_PARSE] f 必须非空且最多 3 字符"}},
      {"\u200b", true, {}},  // zero-width space is not white space
      {std::string("a\0", 2), false, {"[E_CMD_PARSE] f 不能包含 NUL"}},
      {"题目一", true, {}},
  };
  for (const auto& c : cases) {
    // The helper appends, so each row needs its own empty list.
    Messages got;
    internal::check_handout_text_field("f", c.text, c.required, 3, got);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace kovrin
