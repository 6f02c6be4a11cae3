/*
 * Runs `ai_invoke` and `ai_rag_query` against a fake provider server on loopback and checks three
 * things after a call: the reply, the requests the server recorded, and the rows in the library's
 * log. Consent and the fallback list are set through free functions rather than through the call,
 * so a test sets what it depends on before calling. Citation scanning and purpose names are
 * checked directly, without a server. The log text compared here has the columns provider, model,
 * purpose, status, error code, input tokens, output tokens, question hash and candidate hashes.
 */
#include "app/ai_assist/ai_invoke.hpp"

#include <gtest/gtest.h>

#include "app/ai_assist/testing/assist_fixture.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

using testing::CannedReply;
using testing::CloudAt;
using testing::FakeProviderServer;
using testing::log_rows;

// The requested deepseek-chat is rate limited on every try; the fallback deepseek-coder
// answers. Counts the requests per model.
struct RateLimitedThenFallback {
  // `at` is built from `server`, so `server` has to stay declared first; destruction then also
  // ends `at` before the server it points to.
  FakeProviderServer server;
  CloudAt at{ProviderKind::deep_seek, server};
  testing::AccountOnLoopback account;
  kovrin::testing::FakeCredentialStore store;
  std::string answer;

  // The handler captures `this` and reads `answer` on each request, so the object must stay where
  // it was built: a copy or move would leave the handler looking at the old one.
  explicit RateLimitedThenFallback(std::string answer_text) : answer(std::move(answer_text)) {
    testing::set_consent(true);
    testing::use_fallbacks(R"([{"provider": {"kind": "deep_seek"}, "model": "deepseek-coder"}])");
    testing::put_pool(store, "deepseek", R"(["sk-1"])");
    server.respond_with([this](const testing::RecordedRequest& r) -> std::optional<CannedReply> {
      auto body = json::parse(r.body);
      // An unparsable body gets a 400, which keeps the next line from dereferencing an empty parse
      // result.
      if (!body) return CannedReply{400, "{}"};
      if (body->find("model")->as_string() == "deepseek-chat") return CannedReply{429, "{}"};
      return CannedReply{200, testing::chat_reply_body(answer, 2000, 300)};
    });
  }
  // Parses the recorded bodies again and dereferences without a check, so it suits only runs in
  // which each request carried a JSON body with a `model`.
  std::size_t requests_for(const std::string& model) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) {
      if (json::parse(r.body)->find("model")->as_string() == model) ++n;
    }
    return n;
  }
};

// deepseek-coder costs 0.0007 and 0.0028 yuan per 1000 input and output tokens.
constexpr double kCoderCost = 2.0 * 0.0007 + 0.3 * 0.0028;

TEST(AiInvoke, TwoRateLimitsThenTheFallbackGiveOneErrorAndOneSuccessRow) {
  kovrin::testing::TempDir lib;
  RateLimitedThenFallback fake("fallback answer");
  const ChatRequest request{.model = "deepseek-chat",
                            .prompt = "解释这道题",
                            .qid_hash = "qh-7",
                            .provider = {ProviderKind::deep_seek},
                            .purpose = AiPurpose::solve};
  auto reply = ai_invoke(lib.path(), request, fake.store);
  ASSERT_TRUE(reply) << fmt_app_error(reply.error());
  EXPECT_EQ(reply->text, "fallback answer");
  EXPECT_EQ(reply->usage, (TokenUsage{2000, 300}));
  // 2000 input tokens are 2.0 thousands at 0.0007 = 0.0014, and 300 output tokens are 0.3 at
  // 0.0028 = 0.00084, together 0.00224 yuan. The rate-limited tries add nothing.
  EXPECT_NEAR(reply->cost_cny, kCoderCost, 1e-12);
  EXPECT_EQ(fake.requests_for("deepseek-chat"), 2u);  // tried, retried once
  EXPECT_EQ(fake.requests_for("deepseek-coder"), 1u);
  // The log has a row per model, not per request: both 429 answers share the one error row, with
  // zero tokens, and the fallback's success row has an empty error code.
  EXPECT_EQ(log_rows(lib.path()),
            "deepseek|deepseek-chat|solve|error|E-EXT-AI-429|0|0|qh-7|[]\n"
            "deepseek|deepseek-coder|solve|success||2000|300|qh-7|[]\n");

  std::string out;
  json::Writer w(out);
  serialize_ai_text_reply(w, *reply);
  auto parsed = json::parse(out).value();
  // Compared as a vector, so an extra key or a changed key order fails as well as a missing one.
  EXPECT_EQ(testing::object_keys(out), (std::vector<std::string>{"text", "usage", "cost_cny"}));
  EXPECT_EQ(parsed.find("usage")->find("input_tokens")->as_uint(), 2000u);
}

TEST(AiInvoke, SwitchedOffAiWritesOneErrorRowAndPassesTheErrorThrough) {
  kovrin::testing::TempDir lib;
  testing::set_consent(false);
  // No pool is filled and no reply is prepared: the refusal has to come before either would
  // matter, and the request count of 0 below confirms it.
  FakeProviderServer server;
  CloudAt at(ProviderKind::deep_seek, server);
  kovrin::testing::FakeCredentialStore store;
  auto reply = ai_invoke(lib.path(),
                         {.model = "m",
                          .prompt = "p",
                          .provider = {ProviderKind::deep_seek},
                          .purpose = AiPurpose::polish},
                         store);
  ASSERT_FALSE(reply);
  const auto* ext = std::get_if<AppError::External>(&reply.error().value);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->code, "E-EXT-AI-DISABLED");
  EXPECT_EQ(server.count(), 0u);
  // The request set no question hash, which leaves the empty column before the `[]` of the
  // candidate hashes.
  EXPECT_EQ(log_rows(lib.path()), "deepseek|m|polish|error|E-EXT-AI-DISABLED|0|0||[]\n");
}

TEST(AiPurposeText, NamesEveryPurposeInOrder) {
  const char* names[] = {"explain", "variant",  "difficulty", "polish",
                         "extract", "classify", "solve",      "tikz"};
  // The casts tie the names to the enumerators' values 0 to 7, so reordering the enum or inserting
  // a value in the middle fails here. The `rag` purpose seen in the log rows is not one of these
  // eight.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(ai_purpose_text(static_cast<AiPurpose>(i)), names[i]);
  }
}

// ---- question-bank assistant ----

TEST(RagCitations, MarkersAreJudgedAgainstTheCandidates) {
  struct Case {
    const char* text;
    std::vector<RagCitation> expected;
  };
  // With `a` as the only candidate, `[Q:a]` and `[Q: a ]` trim to the same id and are reported
  // once as valid, while `b` is reported as invalid rather than dropped. Citations come in order
  // of first appearance.
  const std::set<std::string> candidates = {"a"};
  // Blank ids, unclosed markers and a lower-case `q` yield nothing; in `[Q:x [Q:y]` the second
  // opening wins, so only `y` counts. The literal with the ideographic spaces is split before `a`
  // because a hex escape swallows each hex digit that follows it, and `a` is one.
  const Case cases[] = {
      {"见 [Q:a] 与 [Q: a ] 以及 [Q:b]", {{"a", true}, {"b", false}}},
      {"[Q:] 和 [Q:   ]", {}},
      {"[Q:a 没有闭合", {}},
      {"[Q:x [Q:y]", {{"y", false}}},
      {"[q:a]", {}},
      {"[Q:b][Q:a][Q:b]", {{"b", false}, {"a", true}}},
      {"[Q:\xe3\x80\x80"
       "a\xe3\x80\x80]",
       {{"a", true}}},  // ideographic spaces trimmed
      {"] [Q:a]", {{"a", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scan_rag_citations(c.text, candidates), c.expected);
  }
}

TEST(RagQuery, RefusalsComeBeforeAnyCallAndWriteNoRow) {
  kovrin::testing::TempDir lib;
  // Consent is on so that the refusals can only come from the request's own contents.
  testing::set_consent(true);
  FakeProviderServer server;
  CloudAt at(ProviderKind::deep_seek, server);
  kovrin::testing::FakeCredentialStore store;
  struct Case {
    RagQueryRequest request;
    const char* detail;
  };
  const Provider p{ProviderKind::deep_seek};
  // The first case has a blank model too, yet expects the prompt's message, which fixes the order
  // of the checks: prompt, then model, then candidates. Ids made only of blanks count as no
  // candidates.
  const Case cases[] = {
      {{.provider = p, .model = "", .prompt = " \t", .candidate_qids = {"a"}},
       "RAG prompt 不能为空"},
      {{.provider = p, .model = "  ", .prompt = "q", .candidate_qids = {"a"}},
       "RAG model 不能为空"},
      {{.provider = p, .model = "m", .prompt = "q", .candidate_qids = {" ", ""}},
       "RAG 缺少候选题目，拒绝在无依据时生成回答"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    auto reply = ai_rag_query(lib.path(), c.request, store);
    ASSERT_FALSE(reply);
    const auto* cmd = std::get_if<AppError::Command>(&reply.error().value);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->code, "E-CMD-IO");
    EXPECT_EQ(cmd->detail, c.detail);
  }
  EXPECT_EQ(server.count(), 0u);
  // A request refused for its contents does not even create the log file, unlike the switched-off
  // case above, which leaves an error row.
  EXPECT_FALSE(std::filesystem::exists(lib.path() / ".index" / "ai-log.db"));
}

TEST(RagQuery, AnswersWithCitationsAndLogsTheCleanedHashes) {
  kovrin::testing::TempDir lib;
  RateLimitedThenFallback fake("见 [Q:a] 与 [Q: a ] 以及 [Q:b]，另见 [Q:q1]");
  // The untidy lists exercise the cleaning: the hashes `b2`, ` b1`, `b2`, empty, `b1` become `b2`,
  // `b1`, trimmed, without blanks or repeats, and in first-seen order rather than sorted.
  RagQueryRequest request{
      .provider = {ProviderKind::deep_seek},
      .model = "deepseek-chat",
      .prompt = "哪道题考勾股定理？",
      .candidate_qids = {" a ", "", "a"},
      .candidate_qid_hashes = {"b2", " b1", "b2", "", "b1"},
      .conversation = {{"assistant", "之前的回答", {" q1 "}}},
      .temperature = 0.5f,
  };
  auto reply = ai_rag_query(lib.path(), request, fake.store);
  ASSERT_TRUE(reply) << fmt_app_error(reply.error());
  EXPECT_EQ(reply->text, fake.answer);
  // `q1` is no candidate but is valid because the earlier assistant message lists it, trimmed from
  // ` q1 `. `b` appears in neither place and stays invalid.
  EXPECT_EQ(reply->citations, (std::vector<RagCitation>{{"a", true}, {"b", false}, {"q1", true}}));
  EXPECT_EQ(reply->usage, (TokenUsage{2000, 300}));
  EXPECT_NEAR(reply->cost_cny, kCoderCost, 1e-12);
  EXPECT_EQ(log_rows(lib.path()),
            "deepseek|deepseek-chat|rag|error|E-EXT-AI-429|0|0||[\"b2\",\"b1\"]\n"
            "deepseek|deepseek-coder|rag|success||2000|300||[\"b2\",\"b1\"]\n");
  // One user message holding the prompt exactly; the conversation is not sent.
  auto body = json::parse(fake.server.last().body).value();
  // The last recorded request is the one to the fallback model, so these checks show that the
  // prompt and temperature survive the switch of models.
  const auto& messages = body.find("messages")->as_array();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].find("role")->as_string(), "user");
  EXPECT_EQ(messages[0].find("content")->as_string(), "哪道题考勾股定理？");
  EXPECT_FLOAT_EQ(static_cast<float>(body.find("temperature")->as_double()), 0.5f);

  std::string out;
  json::Writer w(out);
  serialize_rag_query_reply(w, *reply);
  auto parsed = json::parse(out).value();
  EXPECT_EQ(testing::object_keys(out),
            (std::vector<std::string>{"text", "citations", "usage", "cost_cny"}));
  // The invalid citation is serialized along with the two valid ones.
  EXPECT_EQ(parsed.find("citations")->as_array().size(), 3u);
}

TEST(RagQuery, StatisticsQuestionsRunWithoutCandidatesAndNoCitationIsValid) {
  kovrin::testing::TempDir lib;
  testing::set_consent(true);
  FakeProviderServer server;
  CloudAt at(ProviderKind::deep_seek, server);
  testing::AccountOnLoopback account;
  // The answer cites `a` although the request offers no candidates, so the marker has nothing to
  // match.
  server.reply({200, testing::chat_reply_body("共 3 道 [Q:a]")});
  kovrin::testing::FakeCredentialStore store;
  testing::put_pool(store, "deepseek", R"(["sk-1"])");
  // `stats_context` is what lets this request through without candidates; the refusal test above
  // leaves it unset. The blanks around the model pass the emptiness check, since something remains
  // after trimming.
  auto reply = ai_rag_query(lib.path(),
                            {.provider = {ProviderKind::deep_seek},
                             .model = " deepseek-chat ",
                             .prompt = "题库有多少题？",
                             .stats_context = true},
                            store);
  ASSERT_TRUE(reply) << fmt_app_error(reply.error());
  EXPECT_EQ(reply->citations, (std::vector<RagCitation>{{"a", false}}));
  // The model goes out with its blanks.
  EXPECT_EQ(json::parse(server.last().body)->find("model")->as_string(), " deepseek-chat ");
}

}  // namespace
}  // namespace kovrin::app
