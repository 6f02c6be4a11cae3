/*
 * Pins down which reply texts the embedding readers accept, the exact error texts with their
 * columns, and the clamping of numbers to the float range. A table sends each text through both
 * whole-reply readers, and later tests compare decoded values and cover the readers of a single
 * key. Since the error texts are compared word for word, renaming a record or changing the JSON
 * reader's wording breaks these tests.
 */
#include "app/ai/embedding_replies.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/testing/json_cases.hpp"

namespace kovrin::app {
namespace {

using testing::read_ok;

// Folds success and failure into one string, so a table row can expect either. The decoded value
// is lost here, which is why tests of values go through read_ok instead.
template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error().text();
}

// The same reply text, read as each reply: the outcomes differ only in the record names.
TEST(EmbeddingReplies, ReadOutcomesNameEachReplysRecords) {
  struct Case {
    std::string input;
    std::string openai;  // as EmbeddingResp
    std::string zhipu;   // as Resp
  };
  // The array forms are matched by position: in `{"data":[[[1,2]]]}` the outer bracket is the
  // list, the next one an item given as an array, and the innermost its `embedding`. Columns count
  // from 1 and mostly point at the last character read: in `{"data":[5]}` the 5 is column 10, and
  // a repeated key is reported at its closing quote, before its value. 4294967296 is one more than
  // a u32 can hold, and 1.0 is refused although it is a whole number.
  const Case cases[] = {
      {R"({"data":[{"embedding":[0.5,-1,2e-3]}]})", "ok", "ok"},
      {R"({"data":[],"usage":null,"model":"m"})", "ok", "ok"},
      {R"({"data":[[[1,2]]]})", "ok", "ok"},
      {R"([[{"embedding":[1]}],{"prompt_tokens":3}])", "ok", "ok"},
      {R"([[{"embedding":[1]}]])", "ok", "ok"},
      {R"({})", "missing field `data` at line 1 column 2",
       "missing field `data` at line 1 column 2"},
      {R"({"data":[{}]})", "missing field `embedding` at line 1 column 11",
       "missing field `embedding` at line 1 column 11"},
      {R"([])",
       "invalid length 0, expected struct EmbeddingResp with 2 elements at line 1 column 2",
       "invalid length 0, expected struct Resp with 2 elements at line 1 column 2"},
      {R"({"data":[[]]})",
       "invalid length 0, expected struct EmbeddingData with 1 element at line 1 column 11",
       "invalid length 0, expected struct Data with 1 element at line 1 column 11"},
      {R"({"data":[5]})",
       "invalid type: integer `5`, expected struct EmbeddingData at line 1 column 10",
       "invalid type: integer `5`, expected struct Data at line 1 column 10"},
      {R"({"data":[],"usage":7})",
       "invalid type: integer `7`, expected struct EmbeddingUsage at line 1 column 20",
       "invalid type: integer `7`, expected struct Usage at line 1 column 20"},
      {R"("x")", R"(invalid type: string "x", expected struct EmbeddingResp at line 1 column 3)",
       R"(invalid type: string "x", expected struct Resp at line 1 column 3)"},
      {R"({"data":{}})", "invalid type: map, expected a sequence at line 1 column 8",
       "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"data":[{"embedding":"1,2"}]})",
       R"(invalid type: string "1,2", expected a sequence at line 1 column 27)",
       R"(invalid type: string "1,2", expected a sequence at line 1 column 27)"},
      {R"({"data":[{"embedding":[1,"1"]}]})",
       R"(invalid type: string "1", expected f32 at line 1 column 28)",
       R"(invalid type: string "1", expected f32 at line 1 column 28)"},
      {R"({"data":[{"embedding":[null]}]})", "invalid type: null, expected f32 at line 1 column 27",
       "invalid type: null, expected f32 at line 1 column 27"},
      {R"({"data":[],"usage":{"prompt_tokens":1.0}})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 39",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 39"},
      {R"({"data":[],"usage":{"prompt_tokens":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 46",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 46"},
      {R"({"data":[],"usage":{"prompt_tokens":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 38",
       "invalid value: integer `-1`, expected u32 at line 1 column 38"},
      {R"({"data":[],"usage":{"prompt_tokens":null}})",
       "invalid type: null, expected u32 at line 1 column 40",
       "invalid type: null, expected u32 at line 1 column 40"},
      {R"({"data":[],"data":[]})", "duplicate field `data` at line 1 column 17",
       "duplicate field `data` at line 1 column 17"},
      {R"({"data":[],"usage":null,"usage":null})", "duplicate field `usage` at line 1 column 31",
       "duplicate field `usage` at line 1 column 31"},
      {R"({"data":[{"embedding":[],"embedding":[]}]})",
       "duplicate field `embedding` at line 1 column 36",
       "duplicate field `embedding` at line 1 column 36"},
      {R"({"data":[],"usage":{"prompt_tokens":1,"prompt_tokens":1}})",
       "duplicate field `prompt_tokens` at line 1 column 53",
       "duplicate field `prompt_tokens` at line 1 column 53"},
      {R"([[],null,1])", "trailing characters at line 1 column 10",
       "trailing characters at line 1 column 10"},
  };
  // Each text goes through both readers, so a descriptor changed for only one of them shows up;
  // the streamed input tells which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(deserialize_embedding_resp(c.input)), c.openai) << c.input;
    EXPECT_EQ(outcome(deserialize_zhipu_embedding_resp(c.input)), c.zhipu) << c.input;
  }
}

// The first item carries index 1 and the second index 0, so sorting by index would swap them and
// fail the comparison. The keys `object`, `model` and `total_tokens` have no field and are
// skipped.
TEST(EmbeddingReplies, ReadsVectorsInReplyOrderAndTheUsage) {
  const EmbeddingResp r = read_ok(deserialize_embedding_resp(
      R"({"object":"list","data":[{"object":"embedding","index":1,"embedding":[1]},
                                  {"index":0,"embedding":[0.5,-1,2e-3]}],
          "model":"m","usage":{"prompt_tokens":12,"total_tokens":12}})"));
  EXPECT_EQ(r.data, (std::vector<EmbeddingData>{{{1.0f}}, {{0.5f, -1.0f, 0.002f}}}));
  EXPECT_EQ(r.usage, EmbeddingUsage{12});

  // An empty usage object is still a usage: the result holds a value with 0 tokens, unlike null
  // below, which gives nullopt.
  EXPECT_EQ(read_ok(deserialize_embedding_resp(R"({"data":[],"usage":{}})")).usage,
            EmbeddingUsage{0});
  // An empty array is accepted as a usage because its only field has a default; the same `[]` as a
  // whole reply fails, since `data` is required.
  EXPECT_EQ(read_ok(deserialize_embedding_resp(R"({"data":[],"usage":[]})")).usage,
            EmbeddingUsage{0});
  EXPECT_EQ(read_ok(deserialize_embedding_resp(R"({"data":[],"usage":null})")).usage, std::nullopt);
  // The whole reply as an array: the first element is the `data` list, the second the usage.
  EXPECT_EQ(read_ok(deserialize_embedding_resp(R"([[{"embedding":[1]}],{"prompt_tokens":3}])")),
            (EmbeddingResp{{{{1.0f}}}, EmbeddingUsage{3}}));
  // Without a `usage` key the result is nullopt, the same as for an explicit null.
  EXPECT_EQ(read_ok(deserialize_zhipu_embedding_resp(R"({"data":[[[1,2]]]})")),
            (zhipu_embedding::Resp{{{{1.0f, 2.0f}}}, std::nullopt}));
}

// Passes only the text found under a key, so the errors below name the record of one item or
// usage, and columns count within that fragment: the 1 in `[1]` is column 2.
TEST(EmbeddingReplies, KeyReadersNameTheirRecords) {
  // One list may mix both item forms: the first is an object, the second an array whose single
  // element is the vector.
  EXPECT_EQ(read_ok(deserialize_batch_embedding_data(R"([{"embedding":[3]},[[4,5]]])")),
            (std::vector<EmbeddingData>{{{3.0f}}, {{4.0f, 5.0f}}}));
  EXPECT_EQ(read_ok(deserialize_embedding_data(R"([{"embedding":[]}])")),
            (std::vector<zhipu_embedding::Data>{{{}}}));
  EXPECT_EQ(read_ok(deserialize_batch_embedding_usage(R"({"prompt_tokens":9})")),
            EmbeddingUsage{9});
  // Null is a valid usage but not a valid list, as the last check of this test shows.
  EXPECT_EQ(read_ok(deserialize_embedding_usage("null")), std::nullopt);
  EXPECT_EQ(outcome(deserialize_batch_embedding_data("[1]")),
            "invalid type: integer `1`, expected struct EmbeddingData at line 1 column 2");
  EXPECT_EQ(outcome(deserialize_embedding_data("[1]")),
            "invalid type: integer `1`, expected struct Data at line 1 column 2");
  EXPECT_EQ(outcome(deserialize_batch_embedding_usage("true")),
            "invalid type: boolean `true`, expected struct EmbeddingUsage at line 1 column 4");
  EXPECT_EQ(outcome(deserialize_embedding_usage("true")),
            "invalid type: boolean `true`, expected struct Usage at line 1 column 4");
  EXPECT_EQ(outcome(deserialize_embedding_data("null")),
            "invalid type: null, expected a sequence at line 1 column 4");
}

TEST(EmbeddingReplies, NumbersBeyondTheFloatRangeStayFinite) {
  // 1e39 exceeds the largest float, about 3.4028235e38. That rounded decimal, read as a double,
  // also lies slightly above the exact limit and is clamped, while 1e-50 is too small for a float
  // and rounds to zero.
  const auto data = read_ok(deserialize_batch_embedding_data(
      R"([{"embedding":[1e39,-1e39,3.4028235e38,1e-50,-1e-50,1e300]}])"));
  // The size checks are ASSERTs because the lines after them index into the vectors.
  ASSERT_EQ(data.size(), 1u);
  const std::vector<float>& v = data[0].embedding;
  ASSERT_EQ(v.size(), 6u);
  for (float f : v) EXPECT_TRUE(std::isfinite(f)) << f;
  EXPECT_EQ(v[0], std::numeric_limits<float>::max());
  EXPECT_EQ(v[1], std::numeric_limits<float>::lowest());
  EXPECT_EQ(v[2], std::numeric_limits<float>::max());
  EXPECT_EQ(v[3], 0.0f);
  // Negative zero compares equal to 0.0f, so the sign that -1e-50 leaves behind does not matter
  // here.
  EXPECT_EQ(v[4], 0.0f);
  // 1e300 still fits a double, so it reaches the clamp; 1e400 below does not, and fails in the
  // reader.
  EXPECT_EQ(v[5], std::numeric_limits<float>::max());
  // A number beyond even double range has no value at all.
  EXPECT_FALSE(deserialize_batch_embedding_data(R"([{"embedding":[1e400]}])"));
}

}  // namespace
}  // namespace kovrin::app
