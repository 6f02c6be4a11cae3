// The codec on the exam plan records and exam template enumerations, described here as their
// owning module describes them, read by the three input paths and written back.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/reader.hpp"

namespace kovrin::json {
namespace {

// The initialisers only give a fresh struct defined values. Whether a member may be left out of
// the JSON is decided by the field table: `score` starts at 0 here, yet a text without it is
// refused.
struct ExamItemWire {
  std::string qid;
  std::int32_t score = 0;
  std::int32_t spacing_after_mm = 0;
  friend bool operator==(const ExamItemWire&, const ExamItemWire&) = default;
};
// `instruction` has two states, not three: absent and null both read as nullopt, and nullopt is
// written as null, so the difference is lost on a round trip.
struct ExamGroupWire {
  std::string title;
  std::optional<std::string> instruction;
  std::vector<ExamItemWire> items;
  friend bool operator==(const ExamGroupWire&, const ExamGroupWire&) = default;
};
// `sealline` is required although it starts as false; leaving it out is an error, not a false.
// `title_preset` is a plain string, and no set of known presets is enforced.
struct ExamLayoutWire {
  std::string paper;
  std::string title_preset;
  bool sealline = false;
  friend bool operator==(const ExamLayoutWire&, const ExamLayoutWire&) = default;
};
struct ExamPlanWire {
  std::vector<ExamGroupWire> groups;
  std::optional<ExamLayoutWire> layout;
  friend bool operator==(const ExamPlanWire&, const ExamPlanWire&) = default;
};

// The order of this table is part of the format: the array form assigns elements by position, so
// `["q-1",5,0]` is qid, score, spacing, and the writer emits members in the same order. Reordering
// rows would change how stored arrays are read. The default on the last field lets both forms omit
// it, so an array may have two elements.
constexpr FieldDesc kItemFields[] = {
    field<&ExamItemWire::qid>("qid"),
    field<&ExamItemWire::score>("score"),
    field<&ExamItemWire::spacing_after_mm>("spacingAfterMm", {.has_default = true}),
};
constexpr auto kItem = record<ExamItemWire>("ExamItemWire", kItemFields);
constexpr auto kItems = list_of(kItem);

// `instruction` carries no default flag. The object form may still omit it because its type is
// optional, but the array form must hold a null in its place. `items` names its element
// description explicitly, which is why `kItems` is defined above.
constexpr FieldDesc kGroupFields[] = {
    field<&ExamGroupWire::title>("title"),
    field<&ExamGroupWire::instruction>("instruction"),
    field<&ExamGroupWire::items>("items", kItems),
};
constexpr auto kGroup = record<ExamGroupWire>("ExamGroupWire", kGroupFields);
constexpr auto kGroups = list_of(kGroup);

// Three required fields, of which none may be absent or null; a plan without a layout is expressed
// by the optional wrapper below, not by empty fields.
constexpr FieldDesc kLayoutFields[] = {
    field<&ExamLayoutWire::paper>("paper"),
    field<&ExamLayoutWire::title_preset>("titlePreset"),
    field<&ExamLayoutWire::sealline>("sealline"),
};
constexpr auto kLayout = record<ExamLayoutWire>("ExamLayoutWire", kLayoutFields);
constexpr auto kOptionalLayout = optional_of(kLayout);

// An absent `layout` reads as nullopt without a default flag, like the instruction of a group, and
// is written back as null.
constexpr FieldDesc kPlanFields[] = {
    field<&ExamPlanWire::groups>("groups", kGroups),
    field<&ExamPlanWire::layout>("layout", kOptionalLayout),
};
constexpr auto kPlan = record<ExamPlanWire>("ExamPlanWire", kPlanFields);

enum class ExamScenario { gaokao_standard, school_standard, daily_practice, workbook, mistakes };
// Names pair with enumerators by position alone, so both lists must keep the same order and
// length: `workbook` is fourth in each. The spelling gives no help, as the last enumerator
// `mistakes` is written `mistake-collection`.
constexpr VariantDesc kScenarioNames[] = {
    unit_variant("gaokao-standard"), unit_variant("school-standard"),
    unit_variant("daily-practice"), unit_variant("workbook"), unit_variant("mistake-collection")};
constexpr auto kScenario = enumeration<ExamScenario>("ExamScenario", kScenarioNames);
constexpr auto kOptionalScenario = optional_of(kScenario);

enum class ExamStatus { draft, archived };
// Same pairing by position: `draft` first, `archived` second.
constexpr VariantDesc kStatusNames[] = {unit_variant("draft"), unit_variant("archived")};
constexpr auto kStatus = enumeration<ExamStatus>("ExamStatus", kStatusNames);

// The same input through all three paths: JSON text, a parsed value, command arguments.
template <class T>
struct Paths {
  // The results stay side by side because their errors differ: only the text path knows positions,
  // so only its errors end in a line and column. `read_all` fills the members by position, in this
  // order.
  std::expected<T, Error> text, value, args;
};
template <class T>
Paths<T> read_all(std::string_view json, const Type<T>& type) {
  // The input must be well-formed JSON, since `value()` throws on a failed parse. The default
  // policy also folds repeated keys into one before the last two paths see them, so a repeated-key
  // refusal cannot be tested through this helper.
  const Value v = parse(json).value();
  return {from_text(json, type), from_value(v, type), from_args(v, type)};
}

// Five spellings of one item: members in any order, an unknown member skipped, and the spacing
// either given as 0 or left to its default, in both the object and the array form.
TEST(ExamItemWire, ReadsObjectAndArrayForms) {
  const ExamItemWire plain{"q-1", 5, 0};
  for (const char* json : {R"({"qid":"q-1","score":5})", R"(["q-1",5])", R"(["q-1",5,0])",
                           R"({"score":5,"note":"dropped","qid":"q-1"})",
                           R"({"qid":"q-1","score":5,"spacingAfterMm":0})"}) {
    const auto r = read_all(json, kItem);
    EXPECT_EQ(r.text.value(), plain) << json;
    EXPECT_EQ(r.value.value(), plain) << json;
    EXPECT_EQ(r.args.value(), plain) << json;
  }
  // No range test beyond the width: negative scores and spacings are read unchanged.
  EXPECT_EQ(from_text(R"({"qid":"q","score":-5,"spacingAfterMm":-3})", kItem).value(),
            (ExamItemWire{"q", -5, -3}));
  // Both ends of the 32-bit range are accepted; the refusals below include 2147483648, the first
  // integer past the upper end.
  EXPECT_EQ(from_text(R"(["q",2147483647,-2147483648])", kItem).value(),
            (ExamItemWire{"q", 2147483647, INT32_MIN}));
}

// Wrong scalars are reported at their last byte: `5.0` spans bytes 20 to 22, so column 22. A
// missing field is known only at the closing brace. An overlong array differs by path: the text
// reader stops at the fourth element, byte 10, while the value paths already know the length and
// name it. "3 elements" counts the whole record, though two suffice. `5e1` is refused although it
// is whole, because an exponent makes a float. A null spacing is refused too: the default covers
// absence only.
TEST(ExamItemWire, Refusals) {
  const struct {
    const char* json;
    const char* text;
    const char* value;
  } cases[] = {
      {"[]", "invalid length 0, expected struct ExamItemWire with 3 elements at line 1 column 2",
       "invalid length 0, expected struct ExamItemWire with 3 elements"},
      {R"(["q"])",
       "invalid length 1, expected struct ExamItemWire with 3 elements at line 1 column 5",
       "invalid length 1, expected struct ExamItemWire with 3 elements"},
      {R"(["q",1,2,3])", "trailing characters at line 1 column 10",
       "invalid length 4, expected fewer elements in array"},
      {R"({"qid":"q","score":5.0})",
       "invalid type: floating point `5.0`, expected i32 at line 1 column 22",
       "invalid type: floating point `5.0`, expected i32"},
      {R"({"qid":"q","score":5e1})",
       "invalid type: floating point `50.0`, expected i32 at line 1 column 22",
       "invalid type: floating point `50.0`, expected i32"},
      {R"({"qid":"q","score":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 29",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"qid":"q","score":"5"})", "invalid type: string \"5\", expected i32 at line 1 column 22",
       "invalid type: string \"5\", expected i32"},
      {R"({"qid":7,"score":5})", "invalid type: integer `7`, expected a string at line 1 column 8",
       "invalid type: integer `7`, expected a string"},
      {R"({"qid":"q","spacingAfterMm":null,"score":1})",
       "invalid type: null, expected i32 at line 1 column 32", "invalid type: null, expected i32"},
      {R"({"score":5})", "missing field `qid` at line 1 column 11", "missing field `qid`"},
      {R"({"qid":"q"})", "missing field `score` at line 1 column 11", "missing field `score`"},
      {R"("q-1")", "invalid type: string \"q-1\", expected struct ExamItemWire at line 1 column 5",
       "invalid type: string \"q-1\", expected struct ExamItemWire"},
  };
  for (const auto& c : cases) {
    const auto r = read_all(c.json, kItem);
    EXPECT_EQ(r.text.error().text(), c.text) << c.json;
    EXPECT_EQ(r.value.error().text(), c.value) << c.json;
    // Command arguments name the record exactly as a parsed value does.
    EXPECT_EQ(r.args.error(), r.value.error()) << c.json;
  }
  // Read straight from text, because a parsed value would already hold a single `qid` with the
  // value b. The column is the closing quote of the second key, byte 26.
  EXPECT_EQ(from_text(R"({"qid":"a","score":1,"qid":"b"})", kItem).error().text(),
            "duplicate field `qid` at line 1 column 26");
}

// The three inputs give the instruction as absent, as null and as a null array element, and mix
// array and object items within one list. All must yield the same group, in which q-1 gets spacing
// 0 from the default.
TEST(ExamGroupWire, InstructionNullOrAbsentWritesNull) {
  const ExamGroupWire expected{"一、选择题", std::nullopt, {{"q-1", 5, 0}, {"q-2", 5, 10}}};
  for (const char* json :
       {R"({"title":"一、选择题","items":[["q-1",5],{"qid":"q-2","score":5,"spacingAfterMm":10}]})",
        R"({"instruction":null,"title":"一、选择题","items":[["q-1",5],["q-2",5,10]]})",
        R"(["一、选择题",null,[["q-1",5],["q-2",5,10]]])"}) {
    const auto r = read_all(json, kGroup);
    ASSERT_TRUE(r.text.has_value()) << json << ": " << r.text.error().text();
    EXPECT_EQ(*r.text, expected) << json;
    EXPECT_EQ(r.args.value(), expected) << json;
  }
  // The writer uses the object form only, with every field present: the null instruction and the
  // defaulted 0 are spelled out, so the output is longer than any of the inputs.
  EXPECT_EQ(
      to_text(expected, kGroup).value(),
      R"({"title":"一、选择题","instruction":null,"items":[)"
      R"({"qid":"q-1","score":5,"spacingAfterMm":0},{"qid":"q-2","score":5,"spacingAfterMm":10}]})");
  // An empty list satisfies the required `items`; only its absence is an error.
  EXPECT_EQ(from_text(R"({"title":"t","items":[]})", kGroup).value().items.size(), 0u);
}

TEST(ExamGroupWire, Refusals) {
  EXPECT_EQ(from_text(R"({"title":"t"})", kGroup).error().text(),
            "missing field `items` at line 1 column 13");
  // The column is that of the colon, byte 21, not of the brace at 22: a map where a list is
  // expected is refused before its opening brace is consumed. Scalars differ, being read to their
  // end first.
  EXPECT_EQ(from_text(R"({"title":"t","items":{}})", kGroup).error().text(),
            "invalid type: map, expected a sequence at line 1 column 21");
  // The instruction has no default, so the array form must give it.
  EXPECT_EQ(from_text(R"(["t"])", kGroup).error().text(),
            "invalid length 1, expected struct ExamGroupWire with 3 elements at line 1 column 5");
  EXPECT_EQ(from_text(R"({"title":"t","instruction":3,"items":[]})", kGroup).error().text(),
            "invalid type: integer `3`, expected a string at line 1 column 28");
  // The first bad element fails the whole list.
  EXPECT_EQ(from_text(R"({"title":"t","items":[["a",1],["b"],["c",true]]})", kGroup).error().text(),
            "invalid length 1, expected struct ExamItemWire with 3 elements at line 1 column 35");
}

// Null is taken by the optional wrapper before the record is consulted. Anything else goes to the
// record unchanged, so an incomplete layout is an error and does not fall back to no layout.
TEST(ExamLayoutWire, NullGivesNoLayout) {
  EXPECT_EQ(from_text("null", kOptionalLayout).value(), std::nullopt);
  EXPECT_EQ(from_value(Value(), kOptionalLayout).value(), std::nullopt);
  EXPECT_EQ(from_text(R"({"paper":"A3","titlePreset":"anything at all","sealline":true})",
                      kOptionalLayout)
                .value(),
            (ExamLayoutWire{"A3", "anything at all", true}));
  EXPECT_EQ(from_text(R"({"paper":"A4","titlePreset":"standard"})", kOptionalLayout).error().text(),
            "missing field `sealline` at line 1 column 39");
  EXPECT_EQ(from_text(R"(["A4","standard","yes"])", kOptionalLayout).error().text(),
            "invalid type: string \"yes\", expected a boolean at line 1 column 22");
  EXPECT_EQ(from_text(R"("abc")", kLayout).error().text(),
            "invalid type: string \"abc\", expected struct ExamLayoutWire at line 1 column 5");
}

// The stored text mixes both item forms, omits the layout and carries an unknown member with
// nested content, which is skipped whole. Writing normalises all of this: array items become
// objects, the defaulted spacing appears, `layout` is null and `extra` is gone.
TEST(ExamPlanWire, StoredPlanRoundTripsCompactAndPretty) {
  const char* stored = R"({
  "groups": [
    {
      "title": "一、选择题",
      "instruction": "每题 5 分",
      "items": [
        {"qid": "q-1", "score": 5},
        ["q-2", 5, 12]
      ]
    }
  ],
  "extra": {"ignored": [1, 2, 3]}
})";
  const auto plan = from_text(stored, kPlan);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  EXPECT_EQ(plan->layout, std::nullopt);
  const std::string compact = to_text(*plan, kPlan).value();
  EXPECT_EQ(
      compact,
      R"({"groups":[{"title":"一、选择题","instruction":"每题 5 分","items":[)"
      R"({"qid":"q-1","score":5,"spacingAfterMm":0},{"qid":"q-2","score":5,"spacingAfterMm":12}]}],)"
      R"("layout":null})");
  const std::string pretty = to_text(*plan, kPlan, Layout::pretty).value();
  EXPECT_EQ(pretty,
            "{\n"
            "  \"groups\": [\n"
            "    {\n"
            "      \"title\": \"一、选择题\",\n"
            "      \"instruction\": \"每题 5 分\",\n"
            "      \"items\": [\n"
            "        {\n"
            "          \"qid\": \"q-1\",\n"
            "          \"score\": 5,\n"
            "          \"spacingAfterMm\": 0\n"
            "        },\n"
            "        {\n"
            "          \"qid\": \"q-2\",\n"
            "          \"score\": 5,\n"
            "          \"spacingAfterMm\": 12\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"layout\": null\n"
            "}");
  // Reading either output must give the same plan, so the normalisation happens once and a second
  // save changes nothing.
  EXPECT_EQ(from_text(compact, kPlan).value(), *plan);
  EXPECT_EQ(from_text(pretty, kPlan).value(), *plan);
  EXPECT_EQ(from_value(parse(pretty).value(), kPlan).value(), *plan);
}

TEST(ExamPlanWire, ErrorsDeepInAStoredPlanNameTheirPlace) {
  const char* stored =
      "{\n"
      "  \"groups\": [\n"
      "    {\"title\": \"a\", \"items\": [[\"q-1\", 5], [\"q-2\", 2147483648]]}\n"
      "  ]\n"
      "}";
  EXPECT_EQ(from_text(stored, kPlan).error().text(),
            "invalid value: integer `2147483648`, expected i32 at line 3 column 59");
  EXPECT_EQ(
      from_text(R"({"groups":[{"title":"a","items":[{"qid":"x","qid":"y","score":1}]}]})", kPlan)
          .error()
          .text(),
      "duplicate field `qid` at line 1 column 49");
}

// A variant without data may be written as its bare name or as a map from that name to null. Any
// other payload is refused at the payload, here byte 13. Names are matched with case, so
// `Workbook` is unknown.
TEST(ExamScenario, TemplateFileForms) {
  EXPECT_EQ(from_text(R"("workbook")", kOptionalScenario).value(), ExamScenario::workbook);
  EXPECT_EQ(from_text(R"({"workbook":null})", kOptionalScenario).value(), ExamScenario::workbook);
  EXPECT_EQ(from_text("null", kOptionalScenario).value(), std::nullopt);
  EXPECT_EQ(from_text(R"("Workbook")", kOptionalScenario).error().text(),
            "unknown variant `Workbook`, expected one of `gaokao-standard`, `school-standard`, "
            "`daily-practice`, `workbook`, `mistake-collection` at line 1 column 10");
  EXPECT_EQ(from_text(R"({"workbook":1})", kOptionalScenario).error().text(),
            "invalid type: integer `1`, expected unit at line 1 column 13");
}

// The map form must have exactly one key, checked before the key is looked at: the two-key row
// fails although `workbook` with null is valid by itself. Other kinds are refused with the two
// accepted forms named. Since the description is optional, a null argument is no error but means
// no scenario.
TEST(ExamScenario, CommandArgumentForms) {
  const struct {
    const char* json;
    const char* error;  // null: reads as workbook
  } cases[] = {
      {R"("workbook")", nullptr},
      {R"({"workbook":null})", nullptr},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"workbook":null,"daily-practice":null})",
       "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {R"({"workbook":1})", "invalid type: integer `1`, expected unit"},
      {R"("Workbook")",
       "unknown variant `Workbook`, expected one of `gaokao-standard`, `school-standard`, "
       "`daily-practice`, `workbook`, `mistake-collection`"},
  };
  for (const auto& c : cases) {
    const auto r = from_args(parse(c.json).value(), kOptionalScenario);
    if (c.error == nullptr) {
      EXPECT_EQ(r.value(), ExamScenario::workbook) << c.json;
    } else {
      EXPECT_EQ(r.error().text(), c.error) << c.json;
    }
  }
  EXPECT_EQ(from_args(Value(), kOptionalScenario).value(), std::nullopt);
}

// `write` puts out only the value, so the caller must write the key first. The writer itself
// places the comma: none before the first key of an object, one before `status` when `examId`
// precedes it. Code that added its own separator would double it.
TEST(ExamStatus, WrittenAsAMemberWithSeparatorOnlyAfterTheFirst) {
  std::string first;
  Writer a(first);
  a.begin_object();
  a.key("status");
  write(a, kStatus, ExamStatus::draft);
  a.end_object();
  EXPECT_EQ(first, R"({"status":"draft"})");

  std::string later;
  Writer b(later);
  b.begin_object();
  b.key("examId");
  b.string("e1");
  b.key("status");
  write(b, kStatus, ExamStatus::archived);
  b.end_object();
  EXPECT_EQ(later, R"({"examId":"e1","status":"archived"})");

  EXPECT_EQ(from_text(R"("archived")", kStatus).value(), ExamStatus::archived);
  // With two variants the message joins the names by "or"; the five scenarios above get "one of"
  // and a list. `message` leaves out the position that `text()` adds.
  EXPECT_EQ(from_text(R"("deleted")", kStatus).error().message,
            "unknown variant `deleted`, expected `draft` or `archived`");
}

}  // namespace
}  // namespace kovrin::json
