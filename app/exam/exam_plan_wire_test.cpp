/*
 * Pins the exchange form of the exam plan: which JSON is accepted, the exact wording of each
 * refusal, the written text, and the conversion into ExamPlan. The reader cases run through both
 * the text reader and the argument reader, since the two may answer differently. The conversion
 * cases start from one valid plan and spoil one or two things in it, which also fixes the order of
 * the checks.
 */
#include "app/exam/exam_plan_wire.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/exam/testing/exam_fixtures.hpp"
#include "app/testing/record_cases.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

using exam_testing::coded_error;
using testing::check_reads;
using testing::message_of;

std::expected<ExamPlanWire, json::Error> from_text(std::string_view t) {
  return deserialize_exam_plan_wire_json(t);
}
std::expected<ExamPlanWire, json::Error> from_args(const json::Value& v) {
  return deserialize_exam_plan_wire_args(v);
}

// Items in array form; the first leaves off the spacing. The scores 60 + 40 match the total of 100
// in plan_with, so the plan also passes the conversion.
constexpr std::string_view kGroups = R"([{"title":"一","items":[["q-1",60],["q-2",40,10]]}])";

// Puts `extra` just before the closing brace, so it has to begin with a comma.
std::string plan_with(std::string_view extra) {
  return std::string(R"({"name":"期中","subject":"数学","totalScore":100,"variant":"student",)") +
         R"("groups":)" + std::string(kGroups) + std::string(extra) + "}";
}

TEST(ExamPlanWire, StrictReader) {
  // Ten values with the bracket left open: each case adds what it needs and closes the array
  // itself.
  const std::string ten =
      R"(["e-1","期中","数学",100,null,null,null,"student",null,)" + std::string(kGroups);
  // A case with two outcomes names the text reader's first and the argument reader's second. They
  // part on repeated keys: parsed values hold a key once, with the last value, so a second `name`
  // reads fine and a second `groups` is judged by its own type. They also part on a thirteenth
  // value, which the text reader meets as trailing characters. 2147483648 is one above the largest
  // i32, and 1e2 counts as a floating-point number although it is whole.
  check_reads<ExamPlanWire>(
      from_text, from_args,
      {
          {plan_with(""), "ok"},
          {ten + "]", "ok"},
          {ten + R"(,null])", "ok"},
          {ten + R"(,["a4","standard",true],true])", "ok"},
          {R"(["e-1","期中","数学",100,null,null,null,"student",null])",
           "invalid length 9, expected struct ExamPlanWire with 12 elements"},
          {ten + R"(,null,false,1])", "trailing characters",
           "invalid length 13, expected fewer elements in array"},
          {plan_with(R"(,"name":"again")"), "duplicate field `name`", "ok"},
          // A key first given as null still counts as given.
          {plan_with(R"(,"notice":null,"notice":"x")"), "duplicate field `notice`", "ok"},
          {R"({"subject":"s","totalScore":1})", "missing field `name`"},
          {R"({"name":"n","totalScore":1,"groups":[]})", "missing field `subject`"},
          {R"({"name":"n","subject":"s","groups":[],"variant":"v"})", "missing field `totalScore`"},
          {R"({"name":"n","subject":"s","totalScore":1,"groups":[]})", "missing field `variant`"},
          {R"({"name":"n","subject":"s","totalScore":1,"variant":"v"})", "missing field `groups`"},
          {plan_with("").replace(plan_with("").find("100"), 3, "100.0"),
           "invalid type: floating point `100.0`, expected i32"},
          {plan_with("").replace(plan_with("").find("100"), 3, "\"100\""),
           R"(invalid type: string "100", expected i32)"},
          {plan_with("").replace(plan_with("").find("100"), 3, "2147483648"),
           "invalid value: integer `2147483648`, expected i32"},
          {plan_with(R"(,"allowMissing":null)"), "invalid type: null, expected a boolean"},
          {plan_with(R"(,"durationMin":1e2)"),
           "invalid type: floating point `100.0`, expected i32"},
          {plan_with(R"(,"layout":{"paper":"a4","titlePreset":"standard"})"),
           "missing field `sealline`"},
          {plan_with(R"(,"groups":{})"), "duplicate field `groups`",
           "invalid type: map, expected a sequence"},
          {R"({"name":null,"subject":"s","totalScore":1,"variant":"v","groups":[]})",
           "invalid type: null, expected a string"},
          {R"("plan")", R"(invalid type: string "plan", expected struct ExamPlanWire)"},
          {"7", "invalid type: integer `7`, expected struct ExamPlanWire"},
      });
}

// Unknown keys sit in the plan, a group, an item and the layout, some with nested values that must
// be skipped whole.
TEST(ExamPlanWire, UnknownKeysAreSkippedAtEveryLevel) {
  const auto plan = deserialize_exam_plan_wire_json(
      R"({"x":{"deep":[1,{"y":null}]},"name":"n","subject":"s","totalScore":5,"variant":"v",
          "groups":[{"title":"t","z":[],"items":[{"qid":"q","score":5,"w":{"k":1}}]}],
          "layout":{"paper":"a4","titlePreset":"minimal","sealline":false,"v":"u"}})");
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->groups.at(0).items.at(0).qid, "q");
  EXPECT_EQ(plan->layout, (ExamLayoutWire{"a4", "minimal", false}));
}

TEST(ExamPlanWire, WritesEveryKeyInOrderAndReadsBack) {
  // The shortest array form: layout and allowMissing are left off and must take their defaults.
  const auto ten = deserialize_exam_plan_wire_json(
      R"(["e-1","期中","数学",100,null,null,null,"Answers-Only",null,)" + std::string(kGroups) +
      "]");
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->layout, std::nullopt);
  EXPECT_FALSE(ten->allow_missing);
  const std::string written = serialize_exam_plan_wire(*ten);
  // Values absent from the input are written out: null for the instruction, 0 for the first item's
  // spacing. The variant keeps the caller's spelling, as reading does not interpret it.
  EXPECT_EQ(written,
            R"({"examId":"e-1","name":"期中","subject":"数学","totalScore":100,"examDate":null,)"
            R"("durationMin":null,"notice":null,"variant":"Answers-Only","template":null,)"
            R"("groups":[{"title":"一","instruction":null,"items":[{"qid":"q-1","score":60,)"
            R"("spacingAfterMm":0},{"qid":"q-2","score":40,"spacingAfterMm":10}]}],)"
            R"("layout":null,"allowMissing":false})");
  EXPECT_EQ(deserialize_exam_plan_wire_json(written).value(), *ten);
  EXPECT_EQ(deserialize_exam_plan_wire_value(exam_plan_wire_value(*ten)).value(), *ten);
}

TEST(ExamPlanWire, GroupValueReader) {
  EXPECT_EQ(deserialize_exam_group_wire(*json::parse(kGroups)).value().at(0).items.size(), 2u);
  // A single group object is refused; it has to be inside an array.
  EXPECT_EQ(message_of(deserialize_exam_group_wire(*json::parse(R"({"title":"t"})"))),
            "invalid type: map, expected a sequence");
}

ExamPlanWire valid_wire() {
  auto w = deserialize_exam_plan_wire_json(plan_with(""));
  EXPECT_TRUE(w);
  return *w;
}

TEST(ExamPlanFromWire, Conversion) {
  struct Case {
    std::string what;
    // Edits a valid plan in place, after the loop has given it a valid layout.
    std::function<void(ExamPlanWire&)> change;
    std::string error;  // "" when the conversion succeeds
  };
  const Case cases[] = {
      {"valid", [](ExamPlanWire&) {}, ""},
      {"null layout", [](ExamPlanWire& w) { w.layout.reset(); }, ""},
      {"upper-case paper",
       [](ExamPlanWire& w) {
         w.layout = ExamLayoutWire{"A4", "standard", true};
       },
       R"(E-CMD-PARSE layout.paper "A4" 无效，仅支持 a4)"},
      {"paper before preset",
       [](ExamPlanWire& w) {
         // Both layout values are wrong, and just the paper may be reported.
         w.layout = ExamLayoutWire{"a3", "Standard", true};
       },
       R"(E-CMD-PARSE layout.paper "a3" 无效，仅支持 a4)"},
      {"preset with a capital",
       [](ExamPlanWire& w) {
         w.layout = ExamLayoutWire{"a4", "Standard", false};
       },
       R"(E-CMD-PARSE layout.titlePreset "Standard" 无效)"},
      {"quoted preset",
       [](ExamPlanWire& w) {
         // A quote and a line break in the value must appear escaped in the message, so that it
         // stays on one line.
         w.layout = ExamLayoutWire{"a4", "a\"b\n", false};
       },
       R"(E-CMD-PARSE layout.titlePreset "a\"b\n" 无效)"},
      {"empty variant", [](ExamPlanWire& w) { w.variant = ""; },
       "E-CMD-PARSE variant 值无效: ,允许: student/teacher/answersOnly/mixed"},
      {"layout before variant",
       [](ExamPlanWire& w) {
         // The layout is checked before the variant, so the variant error must not show.
         w.variant = "x";
         w.layout = ExamLayoutWire{"b5", "standard", false};
       },
       R"(E-CMD-PARSE layout.paper "b5" 无效，仅支持 a4)"},
      {"all findings joined",
       [](ExamPlanWire& w) {
         // Two faults that validation finds together. The total of 100 no longer matches any
         // items, yet no third finding is expected.
         w.subject = "";
         w.groups.clear();
       },
       "E-CMD-PARSE [E_CMD_PARSE] subject 必须非空; [E_CMD_PARSE] groups 至少 1 个"},
      {"zero total",
       [](ExamPlanWire& w) {
         w.total_score = 0;
         // The single item also scores 0, so the sum agrees with the total and the lower limit is
         // the one rule broken.
         w.groups.at(0).items = {{"q", 0, 0}};
       },
       "E-CMD-PARSE [E_CMD_PARSE] total_score 必须 ≥ 1"},
  };
  for (const Case& c : cases) {
    ExamPlanWire w = valid_wire();
    // Makes sure the layout branch runs in each case; the "null layout" case takes it away again.
    w.layout = ExamLayoutWire{"a4", "compact", true};
    c.change(w);
    const auto plan = exam_plan_from_wire(w);
    EXPECT_EQ(plan ? std::string() : coded_error(plan.error()), c.error) << c.what;
  }
}

TEST(ExamPlanFromWire, CarriesEveryFieldAndParsesTheVariant) {
  ExamPlanWire w = valid_wire();
  w.exam_id = "e-1";
  w.exam_date = "2026-06-07";
  w.duration_min = 120;
  w.notice = "请用黑色笔";
  w.template_name = "my_layout";
  w.allow_missing = true;
  // Spaces, capitals and the hyphen are tolerated here, whereas the JSON name of the same variant
  // is answersOnly.
  w.variant = " Answers-Only ";
  const auto plan = exam_plan_from_wire(w);
  ASSERT_TRUE(plan) << coded_error(plan.error());
  EXPECT_EQ(plan->variant, ExamVariant::AnswersOnly);
  EXPECT_EQ(plan->name, "期中");
  EXPECT_EQ(plan->subject, "数学");
  EXPECT_EQ(plan->total_score, 100);
  EXPECT_EQ(plan->exam_id, "e-1");
  EXPECT_EQ(plan->exam_date, "2026-06-07");
  EXPECT_EQ(plan->duration_min, 120);
  EXPECT_EQ(plan->notice, "请用黑色笔");
  EXPECT_EQ(plan->template_name, "my_layout");
  EXPECT_TRUE(plan->allow_missing);
  // Comparing with w works because the conversion was given a copy; w still has its groups.
  EXPECT_EQ(plan->groups, w.groups);
  // The wire keeps the caller's text.
  EXPECT_EQ(w.variant, " Answers-Only ");
  EXPECT_EQ(exam_plan_item_count(w), 2u);
}

}  // namespace
}  // namespace kovrin::app
