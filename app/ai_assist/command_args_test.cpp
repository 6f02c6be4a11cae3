/*
 * Checks how the AI commands' JSON arguments become request structs, and how bad arguments are
 * refused. Each test builds a JSON text, parses it and hands the value to one of the readers: the
 * direct call, the question-bank query, the log filter or the figure request. Accepted values are
 * compared field by field. Refusals are judged by their text where a case fixes it, since that
 * text is what the reader returns in place of a request.
 */
#include "app/ai_assist/command_args.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

// Unwraps the parse result unchecked, so the texts must be well-formed JSON; refusals then come
// from the readers, not the parser.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// Members without their braces, so that with() can add more. "purpose" is left out on purpose-free
// readers' behalf: a call request has to add it, a question-bank or figure request does not.
constexpr const char* kBase = R"("provider": {"kind": "deep_seek"}, "model": "m", "prompt": "p")";

// The comma is added only when something follows it: with("") gives the base members alone in
// braces, since a trailing comma would not be valid JSON.
std::string with(const std::string& more) {
  return std::string("{") + kBase + (more.empty() ? "" : ", " + more) + "}";
}

TEST(CallRequestArgs, OptionalValuesAndTheirRefusals) {
  auto plain = read_call_request(parsed(with(R"("purpose": "solve", "stream": true)")));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->purpose, AiPurpose::solve);
  EXPECT_FALSE(plain->qid_hash);
  EXPECT_FALSE(plain->temperature);
  EXPECT_FALSE(plain->max_tokens);
  EXPECT_FALSE(plain->json_mode);

  // An integer 1 is accepted for the float temperature, and an explicit null for max_tokens reads
  // the same as leaving the key out.
  auto full = read_call_request(
      parsed(with(R"("purpose": "tikz", "qid_hash": "q", "temperature": 1, "max_tokens": null,)"
                  R"( "response_format": {"type": "json_object"}, "system_prompt": "s")")));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->temperature, 1.0f);
  EXPECT_FALSE(full->max_tokens);
  EXPECT_TRUE(full->json_mode);
  EXPECT_EQ(full->system_prompt, "s");
  EXPECT_EQ(full->qid_hash, "q");

  struct Refused {
    std::string text;
    std::string error_start;
  };
  // Each row breaks one rule. 4294967296 is 2^32, one past the largest 32-bit unsigned value, and
  // is refused rather than wrapped to 0; the last row is a positional array with ten elements,
  // which is too long.
  const Refused cases[] = {
      {with(R"("purpose": "summarize")"), "unknown variant `summarize`, expected one of `explain`"},
      {with(""), "missing field `purpose`"},
      {with(R"("purpose": "solve", "temperature": "0.5")"), "invalid type"},
      {with(R"("purpose": "solve", "max_tokens": -1)"), "invalid value"},
      {with(R"("purpose": "solve", "max_tokens": 4294967296)"), "invalid value"},
      {with(R"("purpose": "solve", "response_format": {"type": "text"})"), "unknown variant"},
      {R"([{"kind": "qwen"}, "m", "p", "solve", null, null, null, null, null, 1])",
       "invalid length"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_call_request(parsed(c.text));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
  }
  // The same request may come as an array in field order; four elements are enough, and the fields
  // after them count as absent.
  auto four = read_call_request(parsed(R"([{"kind": "qwen"}, "m", "p", "solve"])"));
  ASSERT_TRUE(four) << four.error().text();
  EXPECT_EQ(four->provider, Provider{ProviderKind::qwen});
  EXPECT_FALSE(four->json_mode);
}

TEST(RagQueryArgs, ListsDefaultToEmptyAndOnlyABooleanMarksStatistics) {
  auto r = read_rag_query_request(parsed(
      with(R"("conversation": [{"role": "user", "content": "c", "validated_qids": ["q1"]}])")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->candidate_qids.empty());
  EXPECT_FALSE(r->stats_context);
  ASSERT_EQ(r->conversation.size(), 1u);
  EXPECT_EQ(r->conversation[0].validated_qids, std::vector<std::string>{"q1"});
  EXPECT_FALSE(read_rag_query_request(parsed(with(R"("stats_context": "true")"))));
  EXPECT_FALSE(read_rag_query_request(parsed(with(R"("max_tokens": 1.5)"))));
  auto missing = read_rag_query_request(parsed(R"({"model": "m", "prompt": "p"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `provider`");
}

TEST(LogFilterArgs, SnakeCaseKeysOnlyAndIntegersInRange) {
  // "fromTs" is an unknown key, ignored without an error, so from_ts stays unset. A limit of 0 is
  // kept as a value and is not the same as no limit given.
  auto f = read_log_filter(parsed(R"({"fromTs": 5, "status": null, "to_ts": -3, "limit": 0})"));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_FALSE(f->from_ts);
  EXPECT_FALSE(f->status);
  EXPECT_EQ(f->to_ts, -3);
  EXPECT_EQ(f->limit, 0u);
  EXPECT_FALSE(read_log_filter(parsed(R"({"offset": -1})")));
  EXPECT_FALSE(read_log_filter(parsed(R"({"from_ts": 1.5})")));
  EXPECT_FALSE(read_log_filter(parsed(R"({"from_ts": "5"})")));
}

TEST(FigureRequestArgs, FoldersAreRequired) {
  auto ok = read_figure_request(parsed(with(R"("template_dir": "t", "cache_dir": "c")")));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_FALSE(ok->qid_hash);
  auto missing = read_figure_request(parsed(with(R"("template_dir": "t")")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `cache_dir`");
}

}  // namespace
}  // namespace kovrin::app
