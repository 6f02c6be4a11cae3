/*
 * Pins what the chat reply readers accept, the exact text of their errors and the layout of the
 * two writers. Tables of inputs and outcomes run through check_reads on the record types, while
 * the deserialize functions are called directly to compare the values they return. Inputs come in
 * both object and array form, because the codec reads a record from either. The error texts
 * include line and column, so reformatting a raw string input shifts the expected positions.
 */
#include "app/ai/chat_wire.hpp"

#include <gtest/gtest.h>

#include "app/testing/json_cases.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

using testing::check_reads;
using testing::read_ok;
namespace cc = chat_completions;
namespace gc = generate_content;

// The outcome of a named reader: "ok" or the error text.
template <class R>
std::string outcome(const R& r) {
  // Needs only the success test and the error, so one template serves readers of different
  // records.
  return r ? std::string("ok") : r.error().text();
}

// The column shows where reading stopped: a scalar of the wrong type is counted to its last
// character, so the null in [{"message":null}] gives column 16, while a wrong array or object is
// reported just before its bracket, as with column 0 for {"message":{}}.
TEST(CompatChatChoices, ReadOutcomes) {
  static constexpr auto kChoices = json::list_of(cc::kChoiceJson);
  // A duplicate key is reported at the end of its second occurrence: in the `content` row that key
  // spans columns 28 to 36. The `finish_reason` row repeats a key whose first value was null, so
  // the check follows the key, not whether a value was stored.
  check_reads(
      kChoices,
      {
          {R"([{"message":{"content":null}}])", "ok"},
          {R"([{"message":{}}])", "ok"},
          {R"([{"message":[]}])", "ok"},
          {R"([{"message":["x"]},{"message":["y"],"finish_reason":"stop"}])", "ok"},
          {R"([[{"content":"x"}]])", "ok"},
          {R"([])", "ok"},
          {R"(null)", "invalid type: null, expected a sequence at line 1 column 4"},
          {R"({"message":{}})", "invalid type: map, expected a sequence at line 1 column 0"},
          {R"([{}])", "missing field `message` at line 1 column 3"},
          {R"([{"message":null}])",
           "invalid type: null, expected struct MessageOut at line 1 column 16"},
          {R"([["x"]])",
           R"(invalid type: string "x", expected struct MessageOut at line 1 column 5)"},
          {R"([[]])",
           "invalid length 0, expected struct Choice with 2 elements at line 1 column 3"},
          {R"([{"message":{"content":[{"type":"text","text":"a"}]}}])",
           "invalid type: sequence, expected a string at line 1 column 23"},
          {R"([{"message":{"content":5}}])",
           "invalid type: integer `5`, expected a string at line 1 column 24"},
          {R"([{"message":{"content":"a","content":"b"}}])",
           "duplicate field `content` at line 1 column 36", "ok"},
          {R"([{"finish_reason":null,"finish_reason":"stop","message":{}}])",
           "duplicate field `finish_reason` at line 1 column 38", "ok"},
          {R"([{"message":{"content":"x"},"finish_reason":1}])",
           "invalid type: integer `1`, expected a string at line 1 column 45"},
          {R"([[{"content":"x"},null,1]])", "trailing characters at line 1 column 24",
           "invalid length 3, expected fewer elements in array"},
      });
}

// White space, line breaks and the unknown keys `role`, `index` and `extra` must not disturb the
// reading.
TEST(CompatChatChoices, ReadsTextAndFinishReasonSkippingOtherKeys) {
  auto r = deserialize_compat_chat_choices(
      R"([{"message": {"role": "assistant", "content": "x"}, "finish_reason": "stop",
           "index": 0, "extra": null},
          {"message": {"content": null}}])");
  // Stops the test before the result is dereferenced, and prints the read error.
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (cc::Choice{{"x"}, "stop"}));
  // A null content and a missing finish reason both end up as nullopt, so the two cases can't be
  // told apart afterwards.
  EXPECT_EQ((*r)[1], (cc::Choice{{std::nullopt}, std::nullopt}));
}

TEST(ZhipuChatChoices, ReadOutcomes) {
  static constexpr auto kChoices = json::list_of(zhipu_chat::kChoiceJson);
  // The stricter message shows here: a null content, {} and [] all fail, where the compat choices
  // read each of them as a message without content.
  check_reads(kChoices,
              {
                  {R"([{"message":{"content":"x"},"finish_reason":"sensitive"}])", "ok"},
                  {R"([{"message":{"content":null}}])",
                   "invalid type: null, expected a string at line 1 column 27"},
                  {R"([{"message":{}}])", "missing field `content` at line 1 column 14"},
                  {R"([{"message":[]}])",
                   "invalid length 0, expected struct MsgOut with 1 element at line 1 column 14"},
                  {R"([{"message":["x"]}])", "ok"},
                  {R"([{"message":null}])",
                   "invalid type: null, expected struct MsgOut at line 1 column 16"},
                  {R"([[]])",
                   "invalid length 0, expected struct Choice with 2 elements at line 1 column 3"},
                  {R"([{"message":{"content":"a","content":"a"}}])",
                   "duplicate field `content` at line 1 column 36", "ok"},
              });
  auto r =
      deserialize_zhipu_chat_choices(R"([{"message":{"content":"好"},"finish_reason":"stop"}])");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (std::vector<zhipu_chat::Choice>{{{"好"}, "stop"}}));
}

TEST(LmStudioChatChoices, HaveNoFinishReason) {
  static constexpr auto kChoices = json::list_of(lmstudio_chat::kChoiceJson);
  // The extra key is skipped in an object, but the array form has no keys to skip by, so the
  // surplus "stop" is reported where it starts, at column 19.
  check_reads(
      kChoices,
      {
          {R"([{"message":{"content":"x"},"finish_reason":"stop"}])", "ok"},
          {R"([[{"content":"x"}]])", "ok"},
          {R"([[]])", "invalid length 0, expected struct Choice with 1 element at line 1 column 3"},
          {R"([[{"content":"x"},"stop"]])", "trailing characters at line 1 column 19",
           "invalid length 2, expected fewer elements in array"},
      });
  auto r =
      deserialize_lmstudio_chat_choices(R"([{"message":{"content":"x"},"finish_reason":"stop"}])");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<lmstudio_chat::Choice>{{{"x"}}}));
}

TEST(ChatUsage, TokenCounts) {
  struct Case {
    std::string input;
    std::string outcome;  // "none", "p/c" or the error
  };
  // The limit is that of an unsigned 32-bit integer: 4294967295 reads and one more fails. 1e2
  // equals 100 but is parsed as floating point and refused, and a repeated key fails even with the
  // same value.
  const Case cases[] = {
      {R"(null)", "none"},
      {R"({})", "0/0"},
      {R"([])", "0/0"},
      {R"([7])", "7/0"},
      {R"({"prompt_tokens": 12})", "12/0"},
      {R"({"completion_tokens": 3, "total_tokens": 15, "prompt_tokens": 12})", "12/3"},
      {R"({"prompt_tokens": 4294967295})", "4294967295/0"},
      {R"({"prompt_tokens": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"prompt_tokens": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"prompt_tokens": 1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {R"({"prompt_tokens": 1e2})",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 21"},
      {R"({"prompt_tokens": "12"})",
       R"(invalid type: string "12", expected u32 at line 1 column 22)"},
      {R"({"prompt_tokens": null})", "invalid type: null, expected u32 at line 1 column 22"},
      {R"({"prompt_tokens": 1, "prompt_tokens": 1})",
       "duplicate field `prompt_tokens` at line 1 column 36"},
      {R"(5)", "invalid type: integer `5`, expected struct Usage at line 1 column 1"},
  };
  for (const Case& c : cases) {
    // The readers share one signature, so the braced list deduces to a single pointer type; each
    // input must give the same outcome from all of them.
    for (auto* reader : {&deserialize_compat_chat_usage, &deserialize_zhipu_chat_usage,
                         &deserialize_lmstudio_chat_usage}) {
      auto r = reader(c.input);
      // The expected is tested first because dereferencing a failed one is undefined; the optional
      // comes next, which keeps null ("none") apart from {} ("0/0").
      const std::string got = !r    ? r.error().text()
                              : !*r ? "none"
                                    : std::to_string((*r)->prompt_tokens) + "/" +
                                          std::to_string((*r)->completion_tokens);
      EXPECT_EQ(got, c.outcome) << c.input;
    }
  }
}

TEST(OllamaChatMessage, ContentIsRequired) {
  // The type is wrapped as the reader wraps it, so null is ok at the top level, yet null for
  // `content` still fails.
  check_reads(
      json::optional_of(ollama_chat::kMessageOutJson),
      {
          {R"({"role":"assistant","content":"x"})", "ok"},
          {R"(null)", "ok"},
          {R"(["x"])", "ok"},
          {R"({})", "missing field `content` at line 1 column 2"},
          {R"({"content":null})", "invalid type: null, expected a string at line 1 column 15"},
          {R"([])",
           "invalid length 0, expected struct MessageOut with 1 element at line 1 column 2"},
          {R"("x")", R"(invalid type: string "x", expected struct MessageOut at line 1 column 3)"},
      });
  EXPECT_EQ(read_ok(deserialize_ollama_chat_message(R"({"content":"答"})")),
            (std::optional<ollama_chat::MessageOut>{{"答"}}));
  // Success with an empty optional, not an error: a caller has to handle a missing message itself.
  EXPECT_EQ(read_ok(deserialize_ollama_chat_message("null")),
            std::optional<ollama_chat::MessageOut>{});
}

TEST(MessagesApi, ContentBlocksAndUsage) {
  static constexpr auto kBlocks = json::list_of(messages_api::kContentBlockJson);
  // The array form is positional: ["tool_use"] fills `type` and leaves `text` absent, while [[]]
  // fails for lack of a type.
  check_reads(
      kBlocks,
      {
          {R"([{"type":"other","other":1},{"type":"text","text":"a"}])", "ok"},
          {R"([["text","a"],["tool_use"]])", "ok"},
          {R"([{"text":"a"}])", "missing field `type` at line 1 column 13"},
          {R"([[]])",
           "invalid length 0, expected struct ContentBlock with 2 elements at line 1 column 3"},
          {R"([{"type":"text","text":"a","text":"b"}])",
           "duplicate field `text` at line 1 column 33", "ok"},
          {R"(null)", "invalid type: null, expected a sequence at line 1 column 4"},
      });
  auto blocks =
      deserialize_content_blocks(R"([{"type":"other","other":1},{"type":"text","text":"a"}])");
  ASSERT_TRUE(blocks);
  // The non-text block is kept in the list, so a consumer has to look at `type` or at the missing
  // text.
  EXPECT_EQ(*blocks,
            (std::vector<messages_api::ContentBlock>{{"other", std::nullopt}, {"text", "a"}}));

  // The unknown cache key is skipped and not added to the input count, which stays 3; the absent
  // output count is 0.
  EXPECT_EQ(
      read_ok(deserialize_anthropic_usage(R"({"input_tokens":3,"cache_read_input_tokens":9})")),
      (std::optional<messages_api::Usage>{{3, 0}}));
  EXPECT_EQ(read_ok(deserialize_anthropic_usage("null")), std::optional<messages_api::Usage>{});
  EXPECT_EQ(outcome(deserialize_anthropic_usage(R"({"output_tokens":-2})")),
            "invalid value: integer `-2`, expected u32 at line 1 column 19");
}

TEST(GenerateContent, RecordsHaveNoRequiredKey) {
  static constexpr auto kCandidates = json::list_of(gc::kCandidateJson);
  // The row {"finish_reason":"STOP"} passes only because the snake_case key is unknown here; the
  // field stays unset.
  check_reads(
      kCandidates,
      {
          {R"([{}, [], {"finishReason":"SAFETY"}, {"content":null}, {"content":{}}])", "ok"},
          {R"([{"content":{"parts":[{"text":"a"},{"data":{}}]}}])", "ok"},
          {R"([{"content":{"parts":null}}])",
           "invalid type: null, expected a sequence at line 1 column 25"},
          {R"([{"content":"a"}])",
           R"(invalid type: string "a", expected struct CandidateContent at line 1 column 15)"},
          {R"(["x"])", R"(invalid type: string "x", expected struct Candidate at line 1 column 4)"},
          {R"([{"finishReason":"a","finishReason":"b"}])",
           "duplicate field `finishReason` at line 1 column 35", "ok"},
          {R"([{"finish_reason":"STOP"}])", "ok"},
      });
  check_reads(
      gc::kResponsePartJson,
      {
          {R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18", "ok"},
          {R"([])", "ok"},
          {R"({"text":["a"]})", "invalid type: sequence, expected a string at line 1 column 8"},
      });

  auto candidates =
      deserialize_gemini_candidate(R"([{"content":{"parts":[{"text":"a"},{"data":{}}]}},
                                       {"finishReason":"SAFETY"}])");
  ASSERT_TRUE(candidates) << candidates.error().text();
  ASSERT_EQ(candidates->size(), 2u);
  // The part with only `data` keeps its place as a part without text, so two parts come back.
  EXPECT_EQ((*candidates)[0].content,
            (gc::CandidateContent{{gc::ResponsePart{"a"}, gc::ResponsePart{std::nullopt}}}));
  EXPECT_EQ((*candidates)[1], (gc::Candidate{std::nullopt, "SAFETY"}));

  // null and {} differ: the first gives no content, the second a content whose parts list is
  // empty.
  EXPECT_EQ(read_ok(deserialize_gemini_candidate_content("null")),
            std::optional<gc::CandidateContent>{});
  EXPECT_EQ(read_ok(deserialize_gemini_candidate_content("{}")),
            (std::optional<gc::CandidateContent>{gc::CandidateContent{}}));
  EXPECT_EQ(read_ok(deserialize_gemini_response_parts(R"([{"text":"x"},{}])")),
            (std::vector<gc::ResponsePart>{{"x"}, {std::nullopt}}));
  EXPECT_EQ(read_ok(deserialize_gemini_usage_metadata(R"({"promptTokenCount": 3, "extra": 9})")),
            (std::optional<gc::UsageMetadata>{{3, 0}}));
  // Array positions follow the field table, prompt count first.
  EXPECT_EQ(read_ok(deserialize_gemini_usage_metadata(R"([3, 4])")),
            (std::optional<gc::UsageMetadata>{{3, 4}}));
  EXPECT_EQ(read_ok(deserialize_gemini_usage_metadata("null")), std::optional<gc::UsageMetadata>{});
  EXPECT_EQ(read_ok(deserialize_gemini_prompt_feedback(R"({"blockReason": "SAFETY"})")),
            (std::optional<gc::PromptFeedback>{{"SAFETY"}}));
  // An empty object is a present feedback without a block reason, distinct from the null case that
  // follows.
  EXPECT_EQ(read_ok(deserialize_gemini_prompt_feedback("{}")),
            (std::optional<gc::PromptFeedback>{gc::PromptFeedback{}}));
  EXPECT_EQ(read_ok(deserialize_gemini_prompt_feedback("null")),
            std::optional<gc::PromptFeedback>{});
  EXPECT_EQ(outcome(deserialize_gemini_prompt_feedback(R"({"blockReason": 1})")),
            "invalid type: integer `1`, expected a string at line 1 column 17");
}

TEST(GenerateContent, WritesPartsInTheRequestLayout) {
  const std::vector<std::string> texts = {"a", "b\n"};
  // The writer escapes the line break, so it appears in the output as a backslash and an n.
  EXPECT_EQ(testing::written_in_object([&](json::Writer& w) { serialize_gemini_parts(w, texts); }),
            R"({"parts":[{"text":"a"},{"text":"b\n"}]})");
  // The preceding `role` member shows that `parts` joins an object already in progress; the comma
  // and indentation come from the writer.
  EXPECT_EQ(testing::written_in_object(
                [&](json::Writer& w) {
                  w.key("role");
                  w.string("user");
                  serialize_gemini_parts(w, texts);
                },
                json::Layout::pretty),
            "{\n  \"role\": \"user\",\n  \"parts\": [\n    {\n      \"text\": \"a\"\n    },\n"
            "    {\n      \"text\": \"b\\n\"\n    }\n  ]\n}");
  // An empty list stays [] on one line even in the pretty layout.
  EXPECT_EQ(testing::written_in_object([](json::Writer& w) { serialize_gemini_parts(w, {}); },
                                       json::Layout::pretty),
            "{\n  \"parts\": []\n}");
}

TEST(TokenUsage, WritesBothCountsCompact) {
  // Zero counts are written out, not omitted.
  EXPECT_EQ(
      testing::written_in_object([](json::Writer& w) { serialize_token_usage(w, "usage", 0, 0); }),
      R"({"usage":{"input_tokens":0,"output_tokens":0}})");
  // The largest 32-bit count must appear unsigned, not as a negative number.
  EXPECT_EQ(testing::written_in_object([](json::Writer& w) {
              w.key("text");
              w.string("t");
              serialize_token_usage(w, "usage", 4294967295u, 12);
            }),
            R"({"text":"t","usage":{"input_tokens":4294967295,"output_tokens":12}})");
}

}  // namespace
}  // namespace kovrin::app
