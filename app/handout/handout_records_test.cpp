/*
 * Checks the JSON readers and writers of handout records against literal texts: block lists, plans
 * and whole stored records. Good input is read and written back, so one expected literal fixes
 * member order, defaults and spelling at once; bad input is mostly listed in tables that pair it
 * with its error. Block cases take two routes, raw text and an already parsed json::Value, because
 * the two may differ on the same input. The block table compares bare messages, while the manifest
 * table also fixes the line and column.
 */
#include "app/handout/handout_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/testing/record_cases.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using testing::message_of;

// The list `[<block>]` read from JSON text and from command arguments.
struct Case {
  // JSON text of one block without the list's brackets. It has to be valid JSON even when it is a
  // bad block, since check_blocks also parses it into a value.
  std::string block;
  std::string error;             // "ok" when the block reads
  std::string value_error = "";  // where the argument path differs ("" = the same)
};

// Puts each block into a one-element list and sends that list down both routes. With value_error
// empty the argument route must give the same message as the text route; a case sets it only where
// the two part ways.
void check_blocks(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const std::string list = "[" + c.block + "]";
    EXPECT_EQ(message_of(deserialize_handout_blocks(list)), c.error) << "text: " << c.block;
    const auto parsed = json::parse(list);
    // ASSERT_TRUE returns from this helper, so a block that is not valid JSON ends the table here
    // and the cases after it do not run.
    ASSERT_TRUE(parsed) << c.block;
    EXPECT_EQ(message_of(deserialize_handout_blocks_args(*parsed)),
              c.value_error.empty() ? c.error : c.value_error)
        << "args: " << c.block;
  }
}

// value() throws if the writer fails, which fails the calling test instead of comparing an empty
// text.
std::string compact(const std::vector<HandoutBlockWire>& blocks) {
  return json::to_text(blocks, kHandoutBlockListJson).value();
}

// Each kind comes once as an object and once as an array, with `kind` first or later among the
// members. What is left out or unknown shows in the output: the example without `variationQids`
// gets an empty list, `note` disappears, and a page break drops `level` 999 without checking it,
// although a heading could not hold that number.
TEST(HandoutBlockWire, ReadsEveryKindInBothForms) {
  const auto blocks = deserialize_handout_blocks(R"([
      {"subtitle":"第一讲","kind":"cover"},
      ["cover",null],
      {"kind":"heading","text":"一、函数","level":2},
      ["heading","二",0],
      {"kind":"knowledgeSummary","text":"要点","note":"x"},
      ["knowledgeSummary","要点二"],
      {"qid":"q-1","kind":"example"},
      ["example","q-2",["q-3","q-4"]],
      {"kind":"practice","qids":[]},
      ["practice",["q-5"]],
      {"kind":"pageBreak","text":"ignored","level":999},
      ["pageBreak"]])");
  ASSERT_TRUE(blocks) << blocks.error().text();
  EXPECT_EQ(
      compact(*blocks),
      R"([{"kind":"cover","subtitle":"第一讲"},{"kind":"cover","subtitle":null},)"
      R"({"kind":"heading","text":"一、函数","level":2},{"kind":"heading","text":"二","level":0},)"
      R"({"kind":"knowledgeSummary","text":"要点"},{"kind":"knowledgeSummary","text":"要点二"},)"
      R"({"kind":"example","qid":"q-1","variationQids":[]},)"
      R"({"kind":"example","qid":"q-2","variationQids":["q-3","q-4"]},)"
      R"({"kind":"practice","qids":[]},{"kind":"practice","qids":["q-5"]},)"
      R"({"kind":"pageBreak"},{"kind":"pageBreak"}])");
  ASSERT_EQ(blocks->size(), 12u);
  // Elements count from 0 in input order: 2 is the object heading with level 2, 7 the array
  // example with two variations, 1 the array cover whose null means no subtitle. std::get throws
  // if the element is of another kind.
  EXPECT_EQ(std::get<HandoutHeading>((*blocks)[2]).level, 2);
  EXPECT_EQ(std::get<HandoutExample>((*blocks)[7]).variation_qids,
            (std::vector<std::string>{"q-3", "q-4"}));
  EXPECT_FALSE(std::get<HandoutCover>((*blocks)[1]).subtitle);
}

// An empty list stays on one line as [] and a page break still opens a block of its own, so both
// are in the sample. The text read back is compared through its compact form, which needs no
// equality operator on blocks.
TEST(HandoutBlockWire, PrettyFormReadsBack) {
  const std::vector<HandoutBlockWire> blocks = {HandoutCover{}, HandoutHeading{"标题", 1},
                                                HandoutExample{"q-1", {}}, HandoutPageBreak{}};
  const std::string pretty =
      json::to_text(blocks, kHandoutBlockListJson, json::Layout::pretty).value();
  EXPECT_EQ(pretty,
            "[\n"
            "  {\n"
            "    \"kind\": \"cover\",\n"
            "    \"subtitle\": null\n"
            "  },\n"
            "  {\n"
            "    \"kind\": \"heading\",\n"
            "    \"text\": \"标题\",\n"
            "    \"level\": 1\n"
            "  },\n"
            "  {\n"
            "    \"kind\": \"example\",\n"
            "    \"qid\": \"q-1\",\n"
            "    \"variationQids\": []\n"
            "  },\n"
            "  {\n"
            "    \"kind\": \"pageBreak\"\n"
            "  }\n"
            "]");
  const auto back = deserialize_handout_blocks(pretty);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(compact(*back), compact(blocks));
}

// Objects and arrays fail differently. An object names the first field it lacks, while an array
// reports how many values follow the kind: ["heading","a"] has length 1 of 2, and
// ["cover","a","b"] has length 2 of 1. `level` is an unsigned byte, so 255 reads, 256 and -1 are
// invalid values, and 1.0 is an invalid type although it is a whole number. Kinds are matched
// exactly, including case, so `Heading` is unknown.
TEST(HandoutBlockWire, Refusals) {
  // Cases with a third string are the repeated names. The text reader meets the second `kind` or
  // `text` and refuses it; once json::parse has built a value, the repetition is no longer
  // reported and the block reads.
  check_blocks({
      // Kind.
      {R"({"text":"a"})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"cover","kind":"pageBreak"})", "duplicate field `kind`", "ok"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"([null])", "invalid type: null, expected variant identifier"},
      {R"({"kind":"Heading","text":"a","level":1})",
       "unknown variant `Heading`, expected one of `cover`, `heading`, `knowledgeSummary`, "
       "`example`, `practice`, `pageBreak`"},
      {R"(["page-break"])",
       "unknown variant `page-break`, expected one of `cover`, `heading`, `knowledgeSummary`, "
       "`example`, `practice`, `pageBreak`"},
      {R"("cover")",
       R"(invalid type: string "cover", expected internally tagged enum HandoutBlockWire)"},
      {R"(null)", "invalid type: null, expected internally tagged enum HandoutBlockWire"},
      {R"(3)", "invalid type: integer `3`, expected internally tagged enum HandoutBlockWire"},
      // Cover.
      {R"({"kind":"cover","subtitle":5})", "invalid type: integer `5`, expected a string"},
      {R"(["cover"])",
       "invalid length 0, expected struct variant HandoutBlockWire::Cover with 1 element"},
      {R"(["cover","a","b"])", "invalid length 2, expected 1 element in sequence"},
      // Heading.
      {R"({"kind":"heading","text":"a","level":255})", "ok"},
      {R"({"kind":"heading","text":"a","level":1.0})",
       "invalid type: floating point `1.0`, expected u8"},
      {R"({"kind":"heading","text":"a","level":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"kind":"heading","text":"a","level":256})", "invalid value: integer `256`, expected u8"},
      {R"({"kind":"heading","text":"a"})", "missing field `level`"},
      {R"({"kind":"heading","level":1})", "missing field `text`"},
      {R"({"kind":"heading","text":"a","text":"b","level":1})", "duplicate field `text`", "ok"},
      {R"(["heading","a"])",
       "invalid length 1, expected struct variant HandoutBlockWire::Heading with 2 elements"},
      // Knowledge summary.
      {R"({"kind":"knowledgeSummary"})", "missing field `text`"},
      {R"(["knowledgeSummary"])",
       "invalid length 0, expected struct variant HandoutBlockWire::KnowledgeSummary with 1 "
       "element"},
      {R"({"kind":"knowledgeSummary","text":null})", "invalid type: null, expected a string"},
      // Example.
      {R"({"kind":"example","variationQids":[]})", "missing field `qid`"},
      {R"(["example"])",
       "invalid length 0, expected struct variant HandoutBlockWire::Example with 2 elements"},
      {R"({"kind":"example","qid":"q","variationQids":null})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"example","qid":"q","variationQids":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"(["example","q",[],[]])", "invalid length 3, expected 2 elements in sequence"},
      // Practice.
      {R"({"kind":"practice"})", "missing field `qids`"},
      {R"(["practice"])",
       "invalid length 0, expected struct variant HandoutBlockWire::Practice with 1 element"},
      {R"({"kind":"practice","qids":"q-1"})", R"(invalid type: string "q-1", expected a sequence)"},
      // Page break: further members are ignored, further elements are not.
      {R"(["pageBreak",null])", "invalid length 1, expected 0 elements in sequence"},
  });
}

// Two good blocks stand before a heading of level 300, and the caller gets the error alone, not
// the blocks already read. The input has to be the list itself: an object that holds `blocks` is
// refused as a map, and a default json::Value counts as null.
TEST(HandoutBlockWire, ListFailsAsAWhole) {
  const auto r = deserialize_handout_blocks(
      R"([{"kind":"pageBreak"},{"kind":"cover"},{"kind":"heading","text":"x","level":300}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value: integer `300`, expected u8");
  // The position is kept beside the message, not in it, which is why the line above can compare
  // the plain text.
  EXPECT_TRUE(r.error().has_position());
  EXPECT_EQ(message_of(deserialize_handout_blocks(R"({"blocks":[]})")),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(message_of(deserialize_handout_blocks_args(json::Value())),
            "invalid type: null, expected a sequence");
}

// A manifest around `plan_members` (the plan object's inside).
std::string manifest_with(const std::string& plan_members) {
  // The text before the members is 9 characters long, so a member text that ends at its own
  // character n ends at column 9 + n of the manifest.
  return R"({"plan":{)" + plan_members + R"(},"createdAt":1,"updatedAt":2})";
}

// The smallest plan the reader accepts: `documentId`, `showSource` and `showDifficulty` are left
// out because they have defaults. It is 87 characters long, and the columns expected below depend
// on that length, so a change here shifts them.
const std::string kPlanMembers =
    R"("documentKind":"handout","title":"T","subject":"S","answerDisplay":"inline","blocks":[])";

// Columns count from 1 and follow from the lengths. A missing member is noticed at the closing
// brace of its object: 9 + 62 + 1 = 72 without `documentKind`. A repeated one is refused at the
// end of its name, before its value: 9 + 87 + 1 + 7 = 104 for `title`. An unknown block kind stops
// at the kind's closing quote, column 112, but a level of 256 is reported at the list's closing
// bracket, column 137. 9223372036854775808 is one more than the largest int64. The full text has
// 126 characters, so after a space the stray x is at 128.
TEST(HandoutManifest, ReaderErrors) {
  // The whole text of each error, with the position where the reader stopped.
  const std::pair<std::string, std::string> cases[] = {
      {manifest_with(kPlanMembers), "ok"},
      {R"({"plan":{"title":"T","subject":"S","answerDisplay":"inline","blocks":[]},)"
       R"("createdAt":1,"updatedAt":2})",
       "missing field `documentKind` at line 1 column 72"},
      {R"({"plan":{"documentKind":"handout","title":"T","subject":"S","blocks":[]},)"
       R"("createdAt":1,"updatedAt":2})",
       "missing field `answerDisplay` at line 1 column 72"},
      {"{\"createdAt\":1,\n\"updatedAt\":2}", "missing field `plan` at line 2 column 14"},
      {R"({"plan":{)" + kPlanMembers + R"(},"createdAt":1})",
       "missing field `updatedAt` at line 1 column 112"},
      {R"({"plan":{)" + kPlanMembers + R"(,"title":"U"},"createdAt":1,"updatedAt":2})",
       "duplicate field `title` at line 1 column 104"},
      {manifest_with(R"("documentKind":"handout","title":"T","subject":"S",)"
                     R"("answerDisplay":"Inline","blocks":[])"),
       "unknown variant `Inline`, expected one of `hidden`, `inline`, `appendix` at line 1 "
       "column 84"},
      {manifest_with(R"("documentKind":"handout","title":"T","subject":"S",)"
                     R"("answerDisplay":"inline","blocks":[{"kind":"Heading"}])"),
       "unknown variant `Heading`, expected one of `cover`, `heading`, `knowledgeSummary`, "
       "`example`, `practice`, `pageBreak` at line 1 column 112"},
      {manifest_with(R"("documentKind":"handout","title":"T","subject":"S",)"
                     R"("answerDisplay":"inline","blocks":[{"kind":"heading","text":"x",)"
                     R"("level":256}])"),
       "invalid value: integer `256`, expected u8 at line 1 column 137"},
      {manifest_with(R"("documentKind":"handout","title":"T","subject":"S",)"
                     R"("answerDisplay":"inline","showSource":null,"blocks":[])"),
       "invalid type: null, expected a boolean at line 1 column 102"},
      {R"({"plan":{)" + kPlanMembers + R"(},"createdAt":1.5,"updatedAt":2})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 113"},
      {R"({"plan":{)" + kPlanMembers + R"(},"createdAt":9223372036854775808,"updatedAt":2})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 129"},
      {manifest_with(kPlanMembers) + " x", "trailing characters at line 1 column 128"},
      {manifest_with(kPlanMembers) + " \n\t ", "ok"},
  };
  // text_of gives the message together with its position, unlike message_of in the block tests;
  // both give "ok" for a success.
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(testing::text_of(parse_handout_manifest(input)), want) << input;
  }
}

// The input turns the usual order around, adds unknown members at two levels, gives
// `answerDisplay` as an object with the variant as its name and null as its value, and uses
// negative times. The reader takes all of this, and the writer brings it into one fixed form: the
// variant becomes a plain string, the unknown members are gone, and the absent flags appear as
// false.
TEST(HandoutManifest, DefaultsAreWrittenBackInFull) {
  const auto m = parse_handout_manifest(
      R"({"updatedAt":-5,"extra":{"x":1},"plan":{"blocks":[{"kind":"cover"},)"
      R"({"qid":"q-1","kind":"example","note":1}],"answerDisplay":{"appendix":null},)"
      R"("subject":"数学","title":"T","documentKind":"exam","documentId":null},"createdAt":-7})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_FALSE(m->plan.document_id);
  EXPECT_FALSE(m->plan.show_source);
  EXPECT_FALSE(m->plan.show_difficulty);
  EXPECT_EQ(m->plan.answer_display, AnswerDisplay::Appendix);
  EXPECT_EQ(m->plan.document_kind, "exam");  // refused later, not by the reader
  EXPECT_EQ(handout_manifest_to_pretty_json(*m).value(), R"({
  "plan": {
    "documentKind": "exam",
    "documentId": null,
    "title": "T",
    "subject": "数学",
    "answerDisplay": "appendix",
    "showSource": false,
    "showDifficulty": false,
    "blocks": [
      {
        "kind": "cover",
        "subtitle": null
      },
      {
        "kind": "example",
        "qid": "q-1",
        "variationQids": []
      }
    ]
  },
  "createdAt": -7,
  "updatedAt": -5
})");
}

// Every kind of block appears once, and the title mixes characters that need escaping with some
// that do not. Writing, reading and writing again must end at the same bytes, so loading and
// saving a record unchanged does not alter its file.
TEST(HandoutManifest, WriteReadWriteGivesTheSameBytes) {
  HandoutManifest m;
  m.plan.document_kind = "handout";
  m.plan.document_id = "handout-x-1";
  // Quotes, backslash, the named control escapes, other control characters, DEL, slash, CJK.
  m.plan.title = std::string("a\"b\\c\b\t\n\f\r") + '\x01' + "\x1f\x7f/函数";
  m.plan.subject = "数学";
  m.plan.answer_display = AnswerDisplay::Inline;
  m.plan.show_source = true;
  m.plan.blocks = {HandoutCover{"副标题"},
                   HandoutHeading{"一", 2},
                   HandoutKnowledgeSummary{"要点\n第二行"},
                   HandoutExample{"q-1", {"q-2", "q-3"}},
                   HandoutPractice{{"q-4"}},
                   HandoutPageBreak{}};
  m.created_at = 1765000000;
  m.updated_at = 1765000100;
  const std::string first = handout_manifest_to_pretty_json(m).value();
  // Checking the title against a literal keeps the writer from being compared only with itself.
  // The first part is a raw literal, so its backslashes are the escapes in the file; the second is
  // an ordinary one, where \x7f is the DEL byte itself. DEL, the slash and the Chinese characters
  // are thus written unescaped.
  EXPECT_NE(first.find(R"("title": "a\"b\\c\b\t\n\f\r\u0001\u001f)"
                       "\x7f/函数\""),
            std::string::npos)
      << first;
  EXPECT_FALSE(first.ends_with("\n"));
  const auto back = parse_handout_manifest(first);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(handout_manifest_to_pretty_json(*back).value(), first);
  // Compares with the plan as it was filled in above, not only with the second writing.
  EXPECT_EQ(serialize_handout_plan(back->plan), serialize_handout_plan(m.plan));
}

// The argument route for a whole plan: `documentId` and `showSource` are absent and come back as
// null and false, and the heading's members return to their fixed order.
TEST(HandoutPlanWire, CompactFormAndArguments) {
  const auto parsed =
      json::parse(R"({"documentKind":"handout","title":"T","subject":"S","answerDisplay":"hidden",)"
                  R"("showDifficulty":true,"blocks":[{"level":1,"text":"h","kind":"heading"}]})");
  ASSERT_TRUE(parsed);
  const auto plan = deserialize_handout_plan_args(*parsed);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(serialize_handout_plan(*plan),
            R"({"documentKind":"handout","documentId":null,"title":"T","subject":"S",)"
            R"("answerDisplay":"hidden","showSource":false,"showDifficulty":true,)"
            R"("blocks":[{"kind":"heading","text":"h","level":1}]})");
  EXPECT_EQ(serialize_handout_block(HandoutPageBreak{}), R"({"kind":"pageBreak"})");
  std::string out;
  // The writer puts its output into `out`. serialize_handout_blocks_field writes a member name and
  // its value, so it has to be called between begin_object and end_object.
  json::Writer w(out);
  w.begin_object();
  serialize_handout_blocks_field(w, plan->blocks);
  w.end_object();
  EXPECT_EQ(out, R"({"blocks":[{"kind":"heading","text":"h","level":1}]})");
  // Several required members are missing here; the error names the first in declaration order,
  // passing over `documentId`, which may be absent.
  EXPECT_EQ(message_of(deserialize_handout_plan(R"({"documentKind":"handout"})")),
            "missing field `title`");
}

}  // namespace
}  // namespace kovrin::app
