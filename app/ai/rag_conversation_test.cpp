/*
 * Checks which conversations are accepted, with the exact error for the rest, and how citations
 * are written. Input is parsed first and then handed over as a value, as the interface's arguments
 * are, so the expected errors carry no line or column.
 */
#include "app/ai/rag_conversation.hpp"

#include <gtest/gtest.h>

#include "app/testing/json_cases.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

// A sample that isn't valid JSON is recorded as a failure, and a default value is read in its
// place, so a bad table row doesn't dereference an empty result or stop the remaining rows.
std::expected<std::vector<RagConversationMessage>, json::Error> read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return deserialize_rag_conversation(v ? *v : json::Value());
}

// An absent `validated_qids` is fine but null is refused, since the default covers only a missing
// key. The array errors speak of 3 elements although 2 are enough, because the message counts the
// fields, including the one with a default. In a longer list one bad turn is enough: [{"content":
// "hi"}, {}] stops at the first turn's missing role.
TEST(RagConversation, ReadOutcomes) {
  struct Case {
    std::string input;
    std::string outcome;
  };
  const Case cases[] = {
      {R"([])", "ok"},
      {R"([{"role": "user", "content": "hi"}])", "ok"},
      {R"([{"role": "user", "content": "hi", "validated_qids": ["q1"], "ts": 1}])", "ok"},
      {R"([["user", "hi"], ["assistant", "ok", ["q1"]]])", "ok"},
      {R"(null)", "invalid type: null, expected a sequence"},
      {R"({"role": "user"})", "invalid type: map, expected a sequence"},
      {R"([{"role": "user"}])", "missing field `content`"},
      {R"([{"content": "hi"}])", "missing field `role`"},
      {R"([{"content": "hi"}, {}])", "missing field `role`"},
      {R"([{"role": null, "content": "hi"}])", "invalid type: null, expected a string"},
      {R"([{"role": "user", "content": 1}])", "invalid type: integer `1`, expected a string"},
      {R"([{"role": "user", "content": "hi", "validated_qids": null}])",
       "invalid type: null, expected a sequence"},
      {R"([{"role": "user", "content": "hi", "validated_qids": "q1"}])",
       R"(invalid type: string "q1", expected a sequence)"},
      {R"([{"role": "user", "content": "hi", "validated_qids": ["q1", 2]}])",
       "invalid type: integer `2`, expected a string"},
      {R"([[]])", "invalid length 0, expected struct RagConversationMessage with 3 elements"},
      {R"([["user"]])", "invalid length 1, expected struct RagConversationMessage with 3 elements"},
      {R"([["user", "hi", ["q1"], 1]])", "invalid length 4, expected fewer elements in array"},
      {R"(["user"])", R"(invalid type: string "user", expected struct RagConversationMessage)"},
  };
  for (const Case& c : cases) {
    auto r = read(c.input);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.outcome) << c.input;
  }
}

// Nothing is trimmed, checked against known roles or dropped when empty at this stage.
// ai_rag_query trims the ids and skips blank ones when it collects its candidates.
TEST(RagConversation, TakesRoleAndContentAsTheyAre) {
  EXPECT_EQ(testing::read_ok(read(R"([{"role": "system", "content": " hi "},
                                      {"role": "", "content": "", "validated_qids": [" q1 ", ""]},
                                      ["user", "x"]])")),
            (std::vector<RagConversationMessage>{
                {"system", " hi ", {}}, {"", "", {" q1 ", ""}}, {"user", "x", {}}}));
}

TEST(RagCitation, WritesQidThenValid) {
  EXPECT_EQ(testing::written([](json::Writer& w) {
              serialize_rag_citation(w, {"q1", true});
            }),
            R"({"qid":"q1","valid":true})");
  // Citations are written as elements of an array that the caller opens and closes; the writer
  // puts the comma between them.
  EXPECT_EQ(testing::written([](json::Writer& w) {
              w.begin_array();
              serialize_rag_citation(w, {"q1", false});
              serialize_rag_citation(w, {"题2", true});
              w.end_array();
            }),
            R"([{"qid":"q1","valid":false},{"qid":"题2","valid":true}])");
}

}  // namespace
}  // namespace kovrin::app
