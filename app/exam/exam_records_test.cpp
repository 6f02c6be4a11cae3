/*
 * Checks the JSON readers and writers of the exam records against exact strings, so a changed
 * error wording, key order or name fails here. Refusal tables run through check_both, which reads
 * each input once as text and once as a parsed value and compares the messages without positions.
 * Separate tests compare error().text(), where the text path adds line and column. Write tests
 * compare the whole output, or its end, and several read it back or set it beside the value form.
 * The tests share no state, so their order does not matter.
 */
#include "app/exam/exam_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/testing/record_cases.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

using testing::message_of;

// One input read from JSON text and, parsed first, from a value. `value_error` is the
// expectation for the value path where it differs from the text path ("" = the same).
struct Case {
  // Must be well-formed JSON even when a refusal is expected, because check_both also parses it on
  // its own and stops at an input that does not parse.
  std::string input;
  std::string error;  // "ok" when the input reads
  // Filled in the tables below for two situations: a repeated key, which is gone once the text is
  // parsed, and an array with too many elements, which the two paths word differently. Since empty
  // stands for "same as error", an empty message cannot itself be expected here.
  std::string value_error = "";
};

// Runs each case through both readers. T has to be named at the call, since it cannot be deduced
// from a plain function passed where a std::function is wanted. The return type must stay void
// because ASSERT_TRUE leaves the function with a bare return.
template <class T>
void check_both(const std::function<std::expected<T, json::Error>(std::string_view)>& from_text,
                const std::function<std::expected<T, json::Error>(const json::Value&)>& from_args,
                std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    // The text reader gets the raw input, so it sees repeated keys and stops at the place where
    // the text goes wrong.
    EXPECT_EQ(message_of(from_text(c.input)), c.error) << "text: " << c.input;
    const auto parsed = json::parse(c.input);
    // A failed parse ends the whole table, not just this case, because the next line dereferences
    // the result. The EXPECT checks around it let the loop go on.
    ASSERT_TRUE(parsed) << c.input;
    // With {"qid":"a","score":5,"qid":"b"} the text reader gives "duplicate field `qid`" while
    // value_error is "ok"; with a bare ["a"] value_error is empty and the same message is expected
    // twice.
    EXPECT_EQ(message_of(from_args(*parsed)), c.value_error.empty() ? c.error : c.value_error)
        << "args: " << c.input;
  }
}

std::expected<std::vector<ExamItemWire>, json::Error> items_text(std::string_view t) {
  return deserialize_exam_items_json(t);
}
// Goes through the command-argument reader; deserialize_exam_items_value is called directly in the
// position test below.
std::expected<std::vector<ExamItemWire>, json::Error> items_args(const json::Value& v) {
  return deserialize_exam_items_args(v);
}

// Mixes both forms in one list to show that the form is chosen per element. The last object also
// has its keys out of order and an unknown key with a nested value, which is skipped.
TEST(ExamItemWire, ReadsObjectAndArrayForms) {
  const auto items = deserialize_exam_items_json(
      R"([{"qid":"q-1","score":5}, ["q-2",3], ["q-3",-5,12], {"score":2,"note":[1,{}],"qid":"q-4","spacingAfterMm":7}])");
  ASSERT_TRUE(items) << items.error().text();
  // Stops before the loop indexes four elements of a list that might be shorter.
  ASSERT_EQ(items->size(), 4u);
  // Expected qid, score and spacing. Spacing is 0 where it was left out, in the object form (q-1)
  // as well as in the two-element array (q-2). The negative score of q-3 is kept, so reading puts
  // no lower bound of zero on scores.
  const std::tuple<std::string, int, int> want[] = {
      {"q-1", 5, 0}, {"q-2", 3, 0}, {"q-3", -5, 12}, {"q-4", 2, 7}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*items)[i].qid, std::get<0>(want[i]));
    EXPECT_EQ((*items)[i].score, std::get<1>(want[i]));
    EXPECT_EQ((*items)[i].spacing_after_mm, std::get<2>(want[i]));
  }
}

// The rows cover the i32 limits, wrong types, missing and repeated keys, and array lengths. A
// number written with a fraction or an exponent counts as floating point even when it is whole, so
// 5e1 is refused as `50.0`. Spacing may be absent but not null. When both required keys are
// missing, `qid` is the one reported. An array of two elements reads, yet one of length 1 is told
// that 3 are expected, because the message names the full length. For a fourth element the text
// path says "trailing characters", while the value path can state the length.
TEST(ExamItemWire, Refusals) {
  check_both<std::vector<ExamItemWire>>(
      items_text, items_args,
      {
          {R"([{"qid":"a","score":2147483647}])", "ok"},
          {R"([{"qid":"a","score":-2147483648}])", "ok"},
          {R"([{"qid":"a","score":2147483648}])",
           "invalid value: integer `2147483648`, expected i32"},
          {R"([{"qid":"a","score":5.0}])", "invalid type: floating point `5.0`, expected i32"},
          {R"([{"qid":"a","score":5e1}])", "invalid type: floating point `50.0`, expected i32"},
          {R"([{"qid":"a","score":"5"}])", R"(invalid type: string "5", expected i32)"},
          {R"([{"qid":"a","score":5,"spacingAfterMm":null}])", "invalid type: null, expected i32"},
          {R"([{"qid":"a","score":5,"spacingAfterMm":true}])",
           "invalid type: boolean `true`, expected i32"},
          {R"([{"qid":7,"score":5}])", "invalid type: integer `7`, expected a string"},
          {R"([{"qid":"a"}])", "missing field `score`"},
          {R"([{"spacingAfterMm":1}])", "missing field `qid`"},
          {R"([{"qid":"a","score":5,"qid":"b"}])", "duplicate field `qid`", "ok"},
          {R"([["a"]])", "invalid length 1, expected struct ExamItemWire with 3 elements"},
          {R"([[]])", "invalid length 0, expected struct ExamItemWire with 3 elements"},
          {R"([["a",1,2,3]])", "trailing characters",
           "invalid length 4, expected fewer elements in array"},
          {R"(["a"])", R"(invalid type: string "a", expected struct ExamItemWire)"},
          {R"([null])", "invalid type: null, expected struct ExamItemWire"},
          {R"({"qid":"a","score":1})", "invalid type: map, expected a sequence"},
          {R"(null)", "invalid type: null, expected a sequence"},
          // The first bad element ends the read.
          {R"([["a",1],["b",1.5],["c"]])", "invalid type: floating point `1.5`, expected i32"},
      });
}

TEST(ExamItemWire, TextErrorsCarryThePosition) {
  EXPECT_EQ(deserialize_exam_items_json("[[]]").error().text(),
            "invalid length 0, expected struct ExamItemWire with 3 elements at line 1 column 3");
  EXPECT_EQ(deserialize_exam_items_json("[\n {\"qid\":\"a\",\n  \"qid\":\"b\"}]").error().text(),
            "duplicate field `qid` at line 3 column 7");
  // A parsed value has no position.
  EXPECT_EQ(deserialize_exam_items_value(*json::parse("[[]]")).error().text(),
            "invalid length 0, expected struct ExamItemWire with 3 elements");
}

std::expected<std::vector<ExamGroupWire>, json::Error> groups_text(std::string_view t) {
  return deserialize_exam_groups_json(t);
}
std::expected<std::vector<ExamGroupWire>, json::Error> groups_args(const json::Value& v) {
  return deserialize_exam_groups_args(v);
}

// Unlike an item's spacing, no place of the group array may be left off at the end: ["一",null]
// fails with length 2. Leaving out the middle one shifts the items list into the instruction's
// place, so ["一",[]] fails on the type of its second element and not on its length. Errors from
// nested items come through unchanged, as the row with [["q"]] shows, without naming the group
// they came from.
TEST(ExamGroupWire, Refusals) {
  check_both<std::vector<ExamGroupWire>>(
      groups_text, groups_args,
      {
          {R"([{"title":"一","items":[]}])", "ok"},
          {R"([["一",null,[]]])", "ok"},
          {R"([["一","说明",[["q",1]]]])", "ok"},
          {R"([{"title":"一"}])", "missing field `items`"},
          {R"([{"items":[]}])", "missing field `title`"},
          {R"([{"title":"一","items":null}])", "invalid type: null, expected a sequence"},
          {R"([{"title":"一","instruction":3,"items":[]}])",
           "invalid type: integer `3`, expected a string"},
          {R"([{"title":"一","items":[],"items":[]}])", "duplicate field `items`", "ok"},
          // The instruction's place must be filled in the array form.
          {R"([["一",[]]])", "invalid type: sequence, expected a string"},
          {R"([["一",null]])", "invalid length 2, expected struct ExamGroupWire with 3 elements"},
          {R"([["一"]])", "invalid length 1, expected struct ExamGroupWire with 3 elements"},
          {R"([["一",null,[],1]])", "trailing characters",
           "invalid length 4, expected fewer elements in array"},
          {R"([true])", "invalid type: boolean `true`, expected struct ExamGroupWire"},
          {R"([{"title":"一","items":[["q"]]}])",
           "invalid length 1, expected struct ExamItemWire with 3 elements"},
          {R"("groups")", R"(invalid type: string "groups", expected a sequence)"},
      });
}

// Reading makes no difference between a missing instruction and null, and writing gives null for
// both, so a read and a write can add the key to input that lacked it. Output follows the record's
// key order: the third group has its instruction first in the input and its title first in the
// output. The default spacing is written out as 0 too.
TEST(ExamGroupWire, AbsentAndNullInstructionReadAndWriteAlike) {
  const auto groups = deserialize_exam_groups_json(
      R"([{"title":"一","items":[]},{"title":"二","instruction":null,"items":[]},
          {"instruction":"每题 5 分","title":"三","items":[{"qid":"q","score":5}]}])");
  ASSERT_TRUE(groups) << groups.error().text();
  // The checks below index three groups, so a shorter list has to stop the test here.
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_FALSE((*groups)[0].instruction);
  EXPECT_FALSE((*groups)[1].instruction);
  EXPECT_EQ((*groups)[2].instruction, "每题 5 分");
  EXPECT_EQ(
      json::to_text(*groups, kExamGroupListJson).value(),
      R"([{"title":"一","instruction":null,"items":[]},)"
      R"({"title":"二","instruction":null,"items":[]},)"
      R"({"title":"三","instruction":"每题 5 分","items":[{"qid":"q","score":5,"spacingAfterMm":0}]}])");
}

// Fixes the pretty layout exactly: two spaces for each level, one space after the colon and no
// newline at the end. The instruction is never set on the record, so it appears as null.
TEST(ExamGroupWire, PrettyWriteReadsBack) {
  ExamGroupWire g;
  g.title = "一";
  g.items = {{"q-1", 5, 0}, {"q-2", -1, 30}};
  const std::string text = json::to_text(g, kExamGroupWireJson, json::Layout::pretty).value();
  EXPECT_EQ(text,
            "{\n"
            "  \"title\": \"一\",\n"
            "  \"instruction\": null,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"qid\": \"q-1\",\n"
            "      \"score\": 5,\n"
            "      \"spacingAfterMm\": 0\n"
            "    },\n"
            "    {\n"
            "      \"qid\": \"q-2\",\n"
            "      \"score\": -1,\n"
            "      \"spacingAfterMm\": 30\n"
            "    }\n"
            "  ]\n"
            "}");
  // Reading the same text back shows that the added whitespace and the null instruction are
  // accepted. The items are compared field by field, including the negative score.
  const auto back = json::from_text(text, kExamGroupWireJson);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->items.size(), 2u);
  EXPECT_EQ(back->items[1].qid, "q-2");
  EXPECT_EQ(back->items[1].score, -1);
  EXPECT_EQ(back->items[1].spacing_after_mm, 30);
}

std::expected<std::optional<ExamLayoutWire>, json::Error> layout_text(std::string_view t) {
  return deserialize_exam_layout_wire_json(t);
}
std::expected<std::optional<ExamLayoutWire>, json::Error> layout_args(const json::Value& v) {
  return deserialize_exam_layout_wire_args(v);
}

// Reading leaves the meaning of the strings alone: "A3" keeps its capital and a title preset that
// matches no TitlePreset name is still accepted.
TEST(ExamLayoutWire, Reads) {
  // Whitespace around the null is allowed in text.
  EXPECT_EQ(deserialize_exam_layout_wire_json(" null ").value(), std::nullopt);
  // A default-constructed Value is JSON null, so it gives no layout and no error.
  EXPECT_EQ(deserialize_exam_layout_wire_value(json::Value()).value(), std::nullopt);
  // Keys may come in any order, and the unknown `x` is ignored.
  EXPECT_EQ(deserialize_exam_layout_wire_json(
                R"({"sealline":true,"titlePreset":"任意文字","paper":"A3","x":1})")
                .value(),
            (ExamLayoutWire{"A3", "任意文字", true}));
  EXPECT_EQ(deserialize_exam_layout_wire_value(*json::parse(R"(["A4","compact",false])")).value(),
            (ExamLayoutWire{"A4", "compact", false}));
  // None of the three fields has a default when read, although the struct initialises sealline to
  // false: leaving it out is an error. The string "true" is not taken for a boolean. A top-level
  // value that is neither null, an object nor an array is refused with the struct's name, without
  // mentioning that null would do.
  check_both<std::optional<ExamLayoutWire>>(
      layout_text, layout_args,
      {
          {R"({"paper":"A4","titlePreset":"standard"})", "missing field `sealline`"},
          {R"({"paper":"A4","titlePreset":"standard","sealline":"true"})",
           R"(invalid type: string "true", expected a boolean)"},
          {R"({"paper":"A4","titlePreset":null,"sealline":true})",
           "invalid type: null, expected a string"},
          {R"({"paper":"A4","paper":"A3","titlePreset":"s","sealline":true})",
           "duplicate field `paper`", "ok"},
          {R"(["A4","compact"])",
           "invalid length 2, expected struct ExamLayoutWire with 3 elements"},
          {R"(["A4","compact",true,true])", "trailing characters",
           "invalid length 4, expected fewer elements in array"},
          {R"(5)", "invalid type: integer `5`, expected struct ExamLayoutWire"},
          {R"("A4")", R"(invalid type: string "A4", expected struct ExamLayoutWire)"},
      });
}

// The optional descriptor writes an absent layout as null, while the plain descriptor writes the
// object with its keys in field order.
TEST(ExamLayoutWire, Writes) {
  const std::optional<ExamLayoutWire> none;
  EXPECT_EQ(json::to_text(none, kOptionalExamLayoutJson).value(), "null");
  EXPECT_EQ(json::to_text(ExamLayoutWire{"A4", "minimal", true}, kExamLayoutWireJson).value(),
            R"({"paper":"A4","titlePreset":"minimal","sealline":true})");
}

// Both spellings of a name, the bare string and the one-key object with null, must give the same
// enumerator, and null must give none.
TEST(TemplateEnumerations, FromTemplateFiles) {
  EXPECT_EQ(deserialize_optional_exam_scenario(R"("workbook")").value(), ExamScenario::Workbook);
  EXPECT_EQ(deserialize_optional_exam_scenario(R"({"workbook":null})").value(),
            ExamScenario::Workbook);
  EXPECT_EQ(deserialize_optional_exam_scenario("null").value(), std::nullopt);
  EXPECT_EQ(deserialize_optional_exam_scenario(R"("mistake-collection")").value(),
            ExamScenario::MistakeCollection);
  EXPECT_EQ(deserialize_optional_title_preset(R"("compact")").value(), TitlePreset::Compact);
  EXPECT_EQ(deserialize_optional_exam_variant(R"({"answersOnly":null})").value(),
            ExamVariant::AnswersOnly);

  // Whole messages with positions. "Workbook" is refused at its closing quote, column 10, so names
  // are matched by case. In {"workbook":1} the name is accepted and the 1 at column 13 is refused.
  // With two members the text reader wants the object to end after the first null, whose last
  // letter is at column 16; the second key is never read.
  const std::pair<std::string, std::string> refusals[] = {
      {R"("Workbook")",
       "unknown variant `Workbook`, expected one of `gaokao-standard`, `school-standard`, "
       "`daily-practice`, `workbook`, `mistake-collection` at line 1 column 10"},
      {R"({"workbook":1})", "invalid type: integer `1`, expected unit at line 1 column 13"},
      {R"({"workbook":null,"daily-practice":null})", "expected value at line 1 column 16"},
  };
  for (const auto& [input, want] : refusals) {
    EXPECT_EQ(deserialize_optional_exam_scenario(input).error().text(), want) << input;
  }
  // message_of leaves the position out, so these two compare just the wording and the order in
  // which the names are listed.
  EXPECT_EQ(message_of(deserialize_optional_title_preset(R"("Standard")")),
            "unknown variant `Standard`, expected one of `standard`, `compact`, `minimal`");
  EXPECT_EQ(message_of(deserialize_optional_exam_variant(R"("answers_only")")),
            "unknown variant `answers_only`, expected one of `student`, `teacher`, "
            "`answersOnly`, `mixed`");
}

TEST(TemplateEnumerations, FromCommandArguments) {
  // Dereferences the parse result unchecked, so each text passed in must be well-formed JSON.
  const auto args = [](std::string_view text) {
    return deserialize_exam_scenario_args(*json::parse(text));
  };
  EXPECT_EQ(args(R"("workbook")").value(), ExamScenario::Workbook);
  EXPECT_EQ(args(R"({"workbook":null})").value(), ExamScenario::Workbook);
  EXPECT_EQ(args("null").value(), std::nullopt);
  // A parsed object can be counted before its member is read, so both {} and the two-member object
  // get the single-key message; the text reader answers the two-member input with "expected value"
  // instead. {"workbook":1} passes the count and then fails on its value. None of these messages
  // has a position.
  const std::pair<std::string, std::string> refusals[] = {
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"workbook":null,"daily-practice":null})",
       "invalid value: map, expected map with a single key"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {R"({"workbook":1})", "invalid type: integer `1`, expected unit"},
      {R"("Workbook")",
       "unknown variant `Workbook`, expected one of `gaokao-standard`, `school-standard`, "
       "`daily-practice`, `workbook`, `mistake-collection`"},
  };
  for (const auto& [input, want] : refusals) {
    EXPECT_EQ(message_of(args(input)), want) << input;
  }
  EXPECT_EQ(deserialize_title_preset_args(*json::parse(R"({"minimal":null})")).value(),
            TitlePreset::Minimal);
  EXPECT_EQ(message_of(deserialize_title_preset_args(*json::parse("true"))),
            "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(deserialize_exam_variant_args(*json::parse(R"("mixed")")).value(), ExamVariant::Mixed);
  EXPECT_EQ(message_of(deserialize_exam_variant_args(*json::parse(R"("Mixed")"))),
            "unknown variant `Mixed`, expected one of `student`, `teacher`, `answersOnly`, "
            "`mixed`");
}

// Covers the five scenarios in both directions: each is written, compared with its name, and the
// same text is read back to the same enumerator. A name changed on one side alone would fail here.
TEST(TemplateEnumerations, WriteTheirNames) {
  const std::pair<ExamScenario, std::string> scenarios[] = {
      {ExamScenario::GaokaoStandard, "\"gaokao-standard\""},
      {ExamScenario::SchoolStandard, "\"school-standard\""},
      {ExamScenario::DailyPractice, "\"daily-practice\""},
      {ExamScenario::Workbook, "\"workbook\""},
      {ExamScenario::MistakeCollection, "\"mistake-collection\""},
  };
  for (const auto& [v, text] : scenarios) {
    EXPECT_EQ(json::to_text(v, kExamScenarioJson).value(), text);
    EXPECT_EQ(deserialize_optional_exam_scenario(text).value(), v);
  }
  // This name is written in camel case, unlike the hyphenated scenario names.
  EXPECT_EQ(json::to_text(ExamVariant::AnswersOnly, kExamVariantJson).value(), "\"answersOnly\"");
  EXPECT_EQ(json::to_text(TitlePreset::Minimal, kTitlePresetJson).value(), "\"minimal\"");
}

// serialize_exam_status writes key and value together and must be called between begin_object and
// end_object. The three blocks call it as first member, as later member and in the pretty layout,
// each with its own string and writer.
TEST(ExamStatus, WritesAsMember) {
  std::string first;
  json::Writer a(first);
  a.begin_object();
  serialize_exam_status(a, ExamStatus::Draft);
  a.end_object();
  EXPECT_EQ(first, R"({"status":"draft"})");

  // The status follows another member here, so a comma must appear before it, although the calls
  // add none themselves.
  std::string later;
  json::Writer b(later);
  b.begin_object();
  b.key("examId");
  b.string("e-1");
  serialize_exam_status(b, ExamStatus::Archived);
  b.end_object();
  EXPECT_EQ(later, R"({"examId":"e-1","status":"archived"})");

  // The newline and the indent before `status` come from the writer's layout; the call is the same
  // as in the compact blocks.
  std::string pretty;
  json::Writer c(pretty, json::Layout::pretty);
  c.begin_object();
  c.key("examId");
  c.string("e-1");
  serialize_exam_status(c, ExamStatus::Draft);
  c.end_object();
  EXPECT_EQ(pretty, "{\n  \"examId\": \"e-1\",\n  \"status\": \"draft\"\n}");
}

// Same two spellings as the template enumerations, but null is not among the accepted inputs
// shown. With two names the message reads "expected `draft` or `archived`", without the "one of"
// used for longer lists.
TEST(ExamStatus, Reads) {
  EXPECT_EQ(json::from_text(R"("archived")", kExamStatusJson).value(), ExamStatus::Archived);
  EXPECT_EQ(json::from_text(R"({"archived":null})", kExamStatusJson).value(), ExamStatus::Archived);
  EXPECT_EQ(message_of(json::from_text(R"("Draft")", kExamStatusJson)),
            "unknown variant `Draft`, expected `draft` or `archived`");
  EXPECT_EQ(message_of(json::from_text(R"({"archived":1})", kExamStatusJson)),
            "invalid type: integer `1`, expected unit");
}

// The text reader adds the position: "Draft" with its quotes is seven characters long and the
// error sits on the closing quote.
TEST(ExamStatus, ReadsFromText) {
  EXPECT_EQ(deserialize_exam_status_json(R"({"archived":null})").value(), ExamStatus::Archived);
  EXPECT_EQ(deserialize_exam_status_json(R"("Draft")").error().text(),
            "unknown variant `Draft`, expected `draft` or `archived` at line 1 column 7");
}

// Each name is written and read back through the same descriptor. "Inline" shows that the match is
// by case here too.
TEST(AnswerDisplay, Names) {
  const std::pair<AnswerDisplay, std::string> names[] = {
      {AnswerDisplay::Hidden, R"("hidden")"},
      {AnswerDisplay::Inline, R"("inline")"},
      {AnswerDisplay::Appendix, R"("appendix")"},
  };
  for (const auto& [v, text] : names) {
    EXPECT_EQ(json::to_text(v, kAnswerDisplayJson).value(), text);
    EXPECT_EQ(json::from_text(text, kAnswerDisplayJson).value(), v);
  }
  EXPECT_EQ(message_of(json::from_text(R"("Inline")", kAnswerDisplayJson)),
            "unknown variant `Inline`, expected one of `hidden`, `inline`, `appendix`");
}

// The called function, not the item's status, decides whether `driftedQids` appears: the item is
// Archived, yet the drafts form leaves the key out.
TEST(ExamListItem, DraftsLeaveDriftOutArchivesAlwaysWriteIt) {
  // The quotes in the name check escaping, and the negative total and negative time check that
  // signs are written as they are, with no clamping to zero.
  ExamListItem item{"a", "期中\"卷\"",         "数学",      -3,
                    7,   ExamStatus::Archived, -1767225600, std::nullopt};
  EXPECT_EQ(serialize_exam_list_item(item),
            R"({"examId":"a","name":"期中\"卷\"","subject":"数学","totalScore":-3,"itemCount":7,)"
            R"("status":"archived","updatedAt":-1767225600})");
  EXPECT_EQ(serialize_exam_archive_list_item(item),
            R"({"examId":"a","name":"期中\"卷\"","subject":"数学","totalScore":-3,"itemCount":7,)"
            R"("status":"archived","updatedAt":-1767225600,"driftedQids":null})");
  // An empty list is written as [] and stays distinct from the null written when there is no list
  // at all.
  item.drifted_qids = std::vector<std::string>{};
  EXPECT_TRUE(serialize_exam_archive_list_item(item).ends_with(R"("driftedQids":[]})"));
  item.drifted_qids = std::vector<std::string>{"q-1", "q-2"};
  EXPECT_TRUE(serialize_exam_archive_list_item(item).ends_with(R"("driftedQids":["q-1","q-2"]})"));
  // A draft entry never shows the key, whatever the item holds.
  EXPECT_EQ(serialize_exam_list_item(item).find("driftedQids"), std::string::npos);
  // Ties the value form to the text form, so the two ways of building an archive entry cannot
  // drift apart for an item with ids.
  EXPECT_EQ(exam_archive_list_item_value(item),
            *json::parse(serialize_exam_archive_list_item(item)));
}

// Compares whole strings, which also fixes where the optional keys go: `scenario`,
// `defaultVariant` and `titlePreset` stand between `badOverride` and `hasRawPreamble`.
TEST(TemplateSummary, OptionalNamesAreLeftOutNotNull) {
  // The initialisers follow the field order, so the three empty braces are the scenario, the
  // variant and the title preset. The empty name is still written, because leaving out applies to
  // absent optionals and not to empty strings.
  TemplateSummary bare{"t-1", "", "user", "a4", false, false, {}, {}, {}, false};
  EXPECT_EQ(serialize_template_summary(bare),
            R"({"id":"t-1","name":"","source":"user","paper":"a4","sealline":false,)"
            R"("badOverride":false,"hasRawPreamble":false})");
  // Every optional is set and all three booleans are true, so each key of the entry shows up.
  TemplateSummary full{"gaokao",
                       "高考",
                       "builtin",
                       "a3",
                       true,
                       true,
                       ExamScenario::GaokaoStandard,
                       ExamVariant::Teacher,
                       TitlePreset::Compact,
                       true};
  EXPECT_EQ(serialize_template_summary(full),
            R"({"id":"gaokao","name":"高考","source":"builtin","paper":"a3","sealline":true,)"
            R"("badOverride":true,"scenario":"gaokao-standard","defaultVariant":"teacher",)"
            R"("titlePreset":"compact","hasRawPreamble":true})");
  // Sets one optional alone to show that each is left out on its own, and that the commas stay
  // right when the two before it are missing.
  TemplateSummary only_preset = bare;
  only_preset.title_preset = TitlePreset::Minimal;
  EXPECT_EQ(serialize_template_summary(only_preset),
            R"({"id":"t-1","name":"","source":"user","paper":"a4","sealline":false,)"
            R"("badOverride":false,"titlePreset":"minimal","hasRawPreamble":false})");
  // The fully filled entry is used, so the value form is compared with all the optional keys
  // present.
  EXPECT_EQ(template_summary_value(full), *json::parse(serialize_template_summary(full)));
}

}  // namespace
}  // namespace kovrin::app
