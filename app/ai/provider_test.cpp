/*
 * Pins the JSON forms of a provider, a fallback model, an AI purpose and the response format: what
 * is accepted, the exact error text and the exact text written. Reading is checked with tables of
 * input and outcome. A row's optional third string is the outcome for input parsed into a value
 * beforehand, given where it differs from reading the text directly: such errors carry no
 * position, and a repeated key is no longer noticed. Writing is checked against whole strings, so
 * key order and layout count as well as content.
 */
#include "app/ai/provider.hpp"

#include <gtest/gtest.h>

#include "app/testing/json_cases.hpp"
#include "base/json/codec.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

using testing::check_reads;
using testing::compact;
using testing::written_in_object;

// The names in the order in which the reader's message lists them. The message is compared whole,
// so adding, renaming or reordering a provider changes every unknown-variant row.
constexpr std::string_view kTwelve =
    "`open_ai`, `anthropic`, `gemini`, `deep_seek`, `qwen`, `zhipu`, `kimi_cn`, `kimi_intl`, "
    "`mi_lm`, `ollama`, `lm_studio`, `custom`";

std::string unknown_provider(std::string_view name) {
  return "unknown variant `" + std::string(name) + "`, expected one of " + std::string(kTwelve);
}

// Columns count from 1 and point at the last character read. In {"kind":"OpenAi"} the value fills
// columns 9 to 16, so the unknown name is reported at 16, while a missing `name` is noticed only
// at the closing brace, column 17 of {"kind":"custom"}. Key order matters too: with `kind` first,
// a wrong name is refused at the name itself (column 27), but with `name` first it can't be judged
// until the kind is known, so the error lands on the closing brace (column 28). A repeated key is
// refused at the end of its second appearance, before its value is read.
TEST(ProviderJson, ReadOutcomes) {
  check_reads(
      kProviderJson,
      {
          {R"({"kind":"ollama"})", "ok"},
          {R"({"kind":"ollama","name":null})", "ok"},
          {R"({"kind":"ollama","name":"x"})",
           R"(invalid type: string "x", expected unit variant Provider::Ollama at line 1 column 27)"},
          {R"({"kind":"kimi_cn","name":1})",
           "invalid type: integer `1`, expected unit variant Provider::KimiCn at line 1 column 26"},
          {R"({"name":"x","kind":"ollama"})",
           R"(invalid type: string "x", expected unit variant Provider::Ollama at line 1 column 28)"},
          {R"({"kind":"custom"})", "missing field `name` at line 1 column 17"},
          {R"({"kind":"custom","name":null})",
           "invalid type: null, expected a string at line 1 column 28"},
          {R"({"kind":"custom","name":""})", "ok"},
          {R"({"name":"n","kind":"custom"})", "ok"},
          {R"({"a":1,"kind":"gemini","b":[{}],"name":null,"c":{"kind":2}})", "ok"},
          {R"({"kind":"qwen","kind":"qwen"})", "duplicate field `kind` at line 1 column 21", "ok"},
          {R"({"kind":"custom","name":"a","name":"b"})",
           "duplicate field `name` at line 1 column 34", "ok"},
          {R"({"name":"a","name":"b","kind":"custom"})",
           "duplicate field `name` at line 1 column 18", "ok"},
          {R"({})", "missing field `kind` at line 1 column 2"},
          {R"({"name":"x"})", "missing field `kind` at line 1 column 12"},
          {R"({"kind":5})",
           "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
          {R"({"kind":"OpenAi"})", unknown_provider("OpenAi") + " at line 1 column 16"},
          {R"({"kind":"openai"})", unknown_provider("openai") + " at line 1 column 16"},
          {R"({"kind":"OPEN_AI"})", unknown_provider("OPEN_AI") + " at line 1 column 17"},
          {R"({"kind":" open_ai"})", unknown_provider(" open_ai") + " at line 1 column 18"},
          {R"("open_ai")",
           R"(invalid type: string "open_ai", expected adjacently tagged enum Provider at line 1 column 9)"},
          {"3",
           "invalid type: integer `3`, expected adjacently tagged enum Provider at line 1 column "
           "1"},
          {"true",
           "invalid type: boolean `true`, expected adjacently tagged enum Provider at line 1 "
           "column 4"},
          {"null",
           "invalid type: null, expected adjacently tagged enum Provider at line 1 column 4"},
          {R"(["custom","n"])", "ok"},
          {R"(["lm_studio",null])", "ok"},
          {R"(["custom"])",
           "invalid length 1, expected adjacently tagged enum Provider at line 1 column 10"},
          {R"([])",
           "invalid length 0, expected adjacently tagged enum Provider at line 1 column 2"},
          {R"(["ollama",null,1])", "trailing characters at line 1 column 16",
           "invalid length 3, expected fewer elements in array"},
      });
}

// The three readers (text, parsed value, argument) must agree on each input. A unit provider comes
// back with an empty name whether `name` was absent or null, and the array form fills the same two
// members as the object form.
TEST(ProviderJson, ReadsTheVariantAndName) {
  struct Case {
    std::string input;
    Provider expected;
  };
  const Case cases[] = {
      {R"({"kind":"open_ai"})", {ProviderKind::open_ai, ""}},
      {R"({"kind":"deep_seek"})", {ProviderKind::deep_seek, ""}},
      {R"({"kind":"mi_lm"})", {ProviderKind::mi_lm, ""}},
      {R"({"kind":"lm_studio","name":null})", {ProviderKind::lm_studio, ""}},
      {R"({"name":"mine","kind":"custom"})", {ProviderKind::custom, "mine"}},
      {R"(["custom",""])", {ProviderKind::custom, ""}},
  };
  for (const Case& c : cases) {
    auto from_text = deserialize_ai_provider(c.input);
    // An assertion rather than an expectation, because the lines below dereference the result; a
    // failure here ends the whole test, not just this case.
    ASSERT_TRUE(from_text) << c.input << ": " << from_text.error().text();
    EXPECT_EQ(from_text->kind, c.expected.kind) << c.input;
    EXPECT_EQ(from_text->name, c.expected.name) << c.input;
    auto parsed = json::parse(c.input);
    ASSERT_TRUE(parsed);
    // Compares whole results. Since from_text is known to hold a value by now, an error from
    // either of the other readers shows up as a mismatch too.
    EXPECT_EQ(deserialize_ai_provider_value(*parsed), from_text) << c.input;
    EXPECT_EQ(deserialize_ai_provider_args(*parsed), from_text) << c.input;
  }
}

// The lookup is exact: case and underscores count, so "openai" and "Custom" both give no index
// although they are close to real names.
TEST(ProviderJson, VariantIndexKnowsOnlyTheJsonNames) {
  EXPECT_EQ(ai_provider_variant_index("open_ai"), ProviderKind::open_ai);
  EXPECT_EQ(ai_provider_variant_index("kimi_intl"), ProviderKind::kimi_intl);
  EXPECT_EQ(ai_provider_variant_index("custom"), ProviderKind::custom);
  // The idents under which keys and prices are stored are not JSON names.
  for (std::string_view other : {"openai", "deepseek", "milm", "OpenAi", "Custom", ""}) {
    EXPECT_EQ(ai_provider_variant_index(other), std::nullopt) << other;
  }
}

TEST(ProviderJson, WritesTagAloneForUnitVariantsAndRoundTrips) {
  // Walks every kind by number, which relies on the enumerators running without gaps from 0 to
  // `custom` as the last one, 11.
  for (int i = 0; i <= static_cast<int>(ProviderKind::custom); ++i) {
    // Only `custom` gets a name, since a unit provider's name would be dropped on writing and the
    // comparison after reading back would fail. The literal 11 must therefore stay equal to the
    // number of `custom`. The Chinese name also shows that text outside ASCII survives the round
    // trip.
    const Provider p{static_cast<ProviderKind>(i), i == 11 ? "团队模型" : ""};
    const std::string text = compact(p, kProviderJson);
    // Neither the keys, the variant names nor the sample name contain a space, so one found here
    // could only come from the layout.
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    auto back = deserialize_ai_provider(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, p) << text;
  }
  EXPECT_EQ(compact(Provider{ProviderKind::gemini, ""}, kProviderJson), R"({"kind":"gemini"})");
  // A name left on a unit provider is never written.
  EXPECT_EQ(compact(Provider{ProviderKind::ollama, "stale"}, kProviderJson),
            R"({"kind":"ollama"})");
  EXPECT_EQ(compact(Provider{ProviderKind::custom, "x"}, kProviderJson),
            R"({"kind":"custom","name":"x"})");
}

// serialize_ai_provider writes a key and its value into an object that is already open, so the
// helper supplies the outer braces.
TEST(ProviderJson, FieldWriterCompactAndPretty) {
  const Provider custom{ProviderKind::custom, "n"};
  EXPECT_EQ(written_in_object(
                [&](json::Writer& w) { serialize_ai_provider(w, "default_provider", custom); }),
            R"({"default_provider":{"kind":"custom","name":"n"}})");
  // A member written beforehand shows that the provider joins an open object with a comma, and
  // that its own members are indented one level deeper: two spaces for `default_provider`, four
  // for `kind` and `name`.
  EXPECT_EQ(written_in_object(
                [&](json::Writer& w) {
                  w.key("consented");
                  w.boolean(true);
                  serialize_ai_provider(w, "default_provider", custom);
                },
                json::Layout::pretty),
            "{\n  \"consented\": true,\n  \"default_provider\": {\n    \"kind\": \"custom\",\n"
            "    \"name\": \"n\"\n  }\n}");
}

// Both members are required and unknown keys such as `note` are skipped. Errors inside the nested
// provider keep the provider's own wording and the position in the whole text: the bare string
// "zhipu" ends at column 19, so that is where it is refused. The array form needs both elements,
// as neither member has a default.
TEST(FallbackModelJson, ReadOutcomes) {
  check_reads(
      kFallbackModelJson,
      {
          {R"({"provider":{"kind":"zhipu"},"model":"glm-4","note":1})", "ok"},
          {R"({"provider":{"kind":"zhipu"}})", "missing field `model` at line 1 column 29"},
          {R"({"model":"m"})", "missing field `provider` at line 1 column 13"},
          {R"({"provider":"zhipu","model":"m"})",
           R"(invalid type: string "zhipu", expected adjacently tagged enum Provider at line 1 column 19)"},
          {R"({"provider":{"kind":"zhipu"},"model":"a","model":"b"})",
           "duplicate field `model` at line 1 column 48", "ok"},
          {R"([{"kind":"custom","name":"c"},"m"])", "ok"},
          {R"([{"kind":"zhipu"}])",
           "invalid length 1, expected struct FallbackModel with 2 elements at line 1 column 18"},
          {R"([])",
           "invalid length 0, expected struct FallbackModel with 2 elements at line 1 column 2"},
          {R"("m")",
           R"(invalid type: string "m", expected struct FallbackModel at line 1 column 3)"},
      });
}

// Covers both ways of writing: the function's output is compared as text, and the output made
// through the type description is read back and must equal the original.
TEST(FallbackModelJson, WritesProviderThenModel) {
  const FallbackModel m{{ProviderKind::custom, "c"}, "m1"};
  EXPECT_EQ(testing::written([&](json::Writer& w) { serialize_fallback_model(w, m); }),
            R"({"provider":{"kind":"custom","name":"c"},"model":"m1"})");
  auto back = json::from_text(compact(m, kFallbackModelJson), kFallbackModelJson);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// Ties each name to its enumerator's number, from 0 for "explain" to 7 for "tikz". ai_purpose_text
// picks its name by the same number, so a reordered enum has to be followed there as well as here.
TEST(AiPurposeJson, ReadsNamesInDeclarationOrder) {
  const char* names[] = {"explain", "variant",  "difficulty", "polish",
                         "extract", "classify", "solve",      "tikz"};
  for (int i = 0; i < 8; ++i) {
    // The result is compared directly with the enumerator, so a failed read fails the check
    // without being dereferenced.
    EXPECT_EQ(deserialize_ai_purpose_args(json::Value(names[i])), static_cast<AiPurpose>(i));
    EXPECT_EQ(ai_purpose_variant_index(names[i]), static_cast<AiPurpose>(i));
  }
  EXPECT_EQ(ai_purpose_variant_index("Tikz"), std::nullopt);
}

// A purpose is either a bare string or an object with one key whose value is null. Text and parsed
// value differ on a second key: in {"tikz":null,"solve":null} the text reader stops at column 12,
// the end of the first null, where it wants the closing brace, while the value reader sees the
// complete map and objects to its number of keys.
TEST(AiPurposeJson, ReadOutcomes) {
  // The tail shared by the unknown-name rows; only the offending name and the position vary.
  const std::string eight =
      "expected one of `explain`, `variant`, `difficulty`, `polish`, `extract`, `classify`, "
      "`solve`, `tikz`";
  check_reads(kAiPurposeJson,
              {
                  {R"("tikz")", "ok"},
                  {R"({"tikz":null})", "ok"},
                  {R"("Tikz")", "unknown variant `Tikz`, " + eight + " at line 1 column 6"},
                  {R"({"translate":null})",
                   "unknown variant `translate`, " + eight + " at line 1 column 12"},
                  {R"({"tikz":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
                  {R"({})", "expected value at line 1 column 2",
                   "invalid value: map, expected map with a single key"},
                  {R"({"tikz":null,"solve":null})", "expected value at line 1 column 12",
                   "invalid value: map, expected map with a single key"},
                  {"7", "expected value at line 1 column 1",
                   "invalid type: integer `7`, expected string or map"},
              });
}

// Null means that no format was asked for and is not an error. The tag may be a plain string or a
// one-key object with null, and other members such as `schema` are ignored. The messages have no
// position because the input is a parsed value.
TEST(ResponseFormatJson, ArgumentOutcomes) {
  struct Case {
    std::string input;
    std::string outcome;  // "none", "json_object" or the error
  };
  const Case cases[] = {
      {"null", "none"},
      {R"({"type":"json_object"})", "json_object"},
      {R"({"type":"json_object","schema":{}})", "json_object"},
      {R"({"type":{"json_object":null}})", "json_object"},
      {R"(["json_object"])", "json_object"},
      {R"({"type":"text"})", "unknown variant `text`, expected `json_object`"},
      {R"({})", "missing field `type`"},
      {R"([])", "invalid length 0, expected struct ResponseFormat with 1 element"},
      {R"(["json_object",1])", "invalid length 2, expected fewer elements in array"},
      {R"("json_object")", R"(invalid type: string "json_object", expected struct ResponseFormat)"},
      {"true", "invalid type: boolean `true`, expected struct ResponseFormat"},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.input);
    ASSERT_TRUE(value) << c.input;
    auto r = deserialize_response_format(*value);
    // The error is tested first, because looking into the optional is valid only once the read has
    // succeeded.
    const std::string outcome = !r ? r.error().text() : !*r ? "none" : "json_object";
    EXPECT_EQ(outcome, c.outcome) << c.input;
  }
}

// A repeated key can be refused only while reading text, hence a test apart from the argument
// table. The second `type` fills columns 23 to 28, and the error points at its end.
TEST(ResponseFormatJson, TextRefusesARepeatedType) {
  EXPECT_EQ(
      testing::read_text(R"({"type":"json_object","type":"json_object"})", kResponseFormatJson),
      "duplicate field `type` at line 1 column 28");
}

// The default-constructed format is enough, as the written member has a single possible value
// here.
TEST(ResponseFormatJson, WritesTheMember) {
  EXPECT_EQ(written_in_object([](json::Writer& w) { serialize_response_format(w, {}); }),
            R"({"response_format":{"type":"json_object"}})");
}

}  // namespace
}  // namespace kovrin::app
