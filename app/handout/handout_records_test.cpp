#include "app/handout/handout_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/testing/record_cases.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

using testing::message_of;

// The list `[<block>]` read from JSON text and from command arguments.
struct Case {
  std::string block;
  std::string error;             // "ok" when the block reads
  std::string value_error = "";  // where the argument path differs ("" = the same)
};

void check_blocks(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const std::string list = "[" + c.block + "]";
    EXPECT_EQ(message_of(deserialize_handout_blocks(list)), c.error) << "text: " << c.block;
    const auto parsed = json::parse(list);
    ASSERT_TRUE(parsed) << c.block;
    EXPECT_EQ(message_of(deserialize_handout_blocks_args(*parsed)),
              c.value_error.empty() ? c.error : c.value_error)
        << "args: " << c.block;
  }
}

std::string compact(const std::vector<HandoutBlockWire>& blocks) {
  return json::to_text(blocks, kHandoutBlockListJson).value();
}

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
  EXPECT_EQ(std::get<HandoutHeading>((*blocks)[2]).level, 2);
  EXPECT_EQ(std::get<HandoutExample>((*blocks)[7]).variation_qids,
            (std::vector<std::string>{"q-3", "q-4"}));
  EXPECT_FALSE(std::get<HandoutCover>((*blocks)[1]).subtitle);
}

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

TEST(HandoutBlockWire, Refusals) {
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

TEST(HandoutBlockWire, ListFailsAsAWhole) {
  const auto r = deserialize_handout_blocks(
      R"([{"kind":"pageBreak"},{"kind":"cover"},{"kind":"heading","text":"x","level":300}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value: integer `300`, expected u8");
  EXPECT_TRUE(r.error().has_position());
  EXPECT_EQ(message_of(deserialize_handout_blocks(R"({"blocks":[]})")),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(message_of(deserialize_handout_blocks_args(json::Value())),
            "invalid type: null, expected a sequence");
}

}  // namespace
}  // namespace kovrin::app
