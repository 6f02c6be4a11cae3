/*
 * Drives request_embeddings end to end against a local fake server and a fake credential store.
 * The fixture redirects the cloud base addresses to that server, so each test sets a reply, calls
 * embed and then inspects the result together with the last request or the request count. The
 * tests cover the body and headers, the count check, the two ways of reporting error statuses, key
 * removal, refusals that send nothing, and the MiMo endpoint binding.
 */
#include "app/ai_providers/embeddings.hpp"

#include <gtest/gtest.h>

#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/testing/fake_provider_server.hpp"
#include "base/testing/fake_credential_store.hpp"

namespace kovrin::app {
namespace {

using testing::FakeProviderServer;

constexpr ProviderKind kOpenAiStyle[] = {ProviderKind::open_ai, ProviderKind::deep_seek,
                                         ProviderKind::qwen, ProviderKind::kimi_cn,
                                         ProviderKind::kimi_intl};

// The entry with index 1 comes first on purpose: sorting by index would change the result. The
// numbers mix a fraction, a negative integer and an exponent to exercise the float reader.
const std::string kTwoVectors =
    R"({"data":[{"embedding":[0.5,-1,2e-3],"index":1},{"embedding":[1,2,3],"index":0}],"usage":{"prompt_tokens":12}})";

// GoogleTest builds a new fixture object for each test, so the server's request count and the
// store's counters start fresh. The base address overrides live outside the object, which is why
// TearDown has to reset them.
class Embeddings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (ProviderKind k : kOpenAiStyle) set_cloud_base_address_for_test(k, server.url());
    // Must follow the loop, which has just given qwen the bare server address. The path prefix
    // lets a test see that the base path is kept in the request URL.
    set_cloud_base_address_for_test(ProviderKind::qwen, server.url("/compatible-mode"));
    set_cloud_base_address_for_test(ProviderKind::zhipu, server.url("/api/paas/v4"));
  }
  void TearDown() override {
    for (ProviderKind k : kOpenAiStyle) set_cloud_base_address_for_test(k, std::nullopt);
    set_cloud_base_address_for_test(ProviderKind::zhipu, std::nullopt);
  }
  // Defaults to a usable key and no MiMo endpoint, so a test names only what it varies. It passes
  // the fake store explicitly, because the default argument would use the system one.
  std::expected<EmbeddingBatch, AiError> embed(ProviderKind kind, std::vector<std::string> texts,
                                               std::optional<std::string_view> key = "sk-e",
                                               std::optional<std::string_view> milm = {}) {
    return request_embeddings({.model = "emb", .texts = std::move(texts), .provider = {kind}}, key,
                              milm, store);
  }

  FakeProviderServer server;
  kovrin::testing::FakeCredentialStore store;
};

TEST_F(Embeddings, VectorsInReplyOrderWithBodyAndHeaders) {
  server.reply({200, kTwoVectors});
  auto r = embed(ProviderKind::qwen, {"甲", "乙"});
  ASSERT_TRUE(r) << ai_error_message(r.error());
  // Values stay in the order of the reply, with 2e-3 read as 0.002.
  EXPECT_EQ(r->vectors, (std::vector<std::vector<float>>{{0.5f, -1.0f, 0.002f}, {1, 2, 3}}));
  EXPECT_EQ(r->input_tokens, 12u);
  auto got = server.last();
  // The base ends in /compatible-mode without a version, so /v1 is inserted before the embeddings
  // path.
  EXPECT_EQ(got.path, "/compatible-mode/v1/embeddings");
  EXPECT_EQ(got.header("Authorization"), "Bearer sk-e");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.body, R"({
  "model": "emb",
  "input": [
    "甲",
    "乙"
  ]
})");
  // Zero texts and zero vectors satisfy the count check, and the absent usage object is read as 0
  // tokens.
  server.reply({200, R"({"data":[]})"});
  auto none = embed(ProviderKind::open_ai, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->vectors.empty());
  EXPECT_EQ(none->input_tokens, 0u);
  EXPECT_EQ(server.last().body, "{\n  \"model\": \"emb\",\n  \"input\": []\n}");
}

TEST_F(Embeddings, CountMismatchNamesBothNumbers) {
  server.reply({200, kTwoVectors});
  auto openai = embed(ProviderKind::open_ai, {"a", "b", "c"});
  ASSERT_FALSE(openai);
  EXPECT_EQ(openai.error().kind, AiErrorKind::Unknown);
  EXPECT_EQ(openai.error().text, "embedding 数量不匹配：期望 3，实际 2");
  // No new reply is set, so the server answers with the same two vectors again. Only the prefix of
  // the message differs from the OpenAI-style one.
  auto zhipu = embed(ProviderKind::zhipu, {"a", "b", "c"});
  ASSERT_FALSE(zhipu);
  EXPECT_EQ(zhipu.error().text, "Zhipu embedding 数量不匹配：期望 3，实际 2");
  // Zhipu's base address already holds its version, so only /embeddings is appended and no /v1.
  EXPECT_EQ(server.last().path, "/api/paas/v4/embeddings");
}

TEST_F(Embeddings, StatusesAndParseFailures) {
  struct Case {
    int status;
    ProviderKind kind;
    AiErrorKind error;
    std::string text;
  } cases[] = {
      {401, ProviderKind::open_ai, AiErrorKind::Unknown, R"(HTTP 401: {"error":"bad key"})"},
      {429, ProviderKind::kimi_intl, AiErrorKind::Unknown, R"(HTTP 429: {"error":"bad key"})"},
      {503, ProviderKind::deep_seek, AiErrorKind::Unknown, R"(HTTP 503: {"error":"bad key"})"},
      {400, ProviderKind::open_ai, AiErrorKind::Unknown, R"(HTTP 400: {"error":"bad key"})"},
      {401, ProviderKind::zhipu, AiErrorKind::Unauthorized, ""},
      {402, ProviderKind::zhipu, AiErrorKind::Quota, ""},
      {403, ProviderKind::zhipu, AiErrorKind::Unauthorized, ""},
      {404, ProviderKind::zhipu, AiErrorKind::Unknown, "HTTP 404"},
      {429, ProviderKind::zhipu, AiErrorKind::RateLimited, ""},
      {503, ProviderKind::zhipu, AiErrorKind::ServerError, ""},
      {400, ProviderKind::zhipu, AiErrorKind::Unknown, "HTTP 400"},
  };
  // The same body is served for every status, so differences in the result come from the route.
  // For example, 401 is Unknown with the body quoted for open_ai, but Unauthorized with empty text
  // for zhipu.
  for (const Case& c : cases) {
    server.reply({c.status, R"({"error":"bad key"})"});
    auto r = embed(c.kind, {"a"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.error) << c.status << provider_ident({c.kind});
    EXPECT_EQ(r.error().text, c.text) << c.status << provider_ident({c.kind});
  }
  // Valid JSON whose entry has no "embedding" member, so the failure comes from the record's shape
  // and not from the syntax.
  server.reply({200, R"({"data":[{"vector":[1]}]})"});
  EXPECT_TRUE(
      embed(ProviderKind::open_ai, {"a"}).error().text.starts_with("解析 embedding 响应失败："));
  EXPECT_TRUE(embed(ProviderKind::zhipu, {"a"})
                  .error()
                  .text.starts_with("解析 Zhipu embedding 响应失败："));
  // One byte over the reply limit, with status 200: the failure is reported under the same prefix
  // as a parse failure.
  server.reply({200, std::string(kAiReplyBodyLimit + 1, ' ')});
  EXPECT_TRUE(
      embed(ProviderKind::open_ai, {"a"}).error().text.starts_with("解析 embedding 响应失败："));
}

TEST_F(Embeddings, AKeyEchoedInAnErrorBodyIsTakenOut) {
  const std::string key = "sk-emb-77aa55cc33ee11ff";
  // The server plays a provider that repeats the key in its error text. The key should be replaced
  // and the words around it kept.
  server.reply({401, R"({"error":"Incorrect API key provided: )" + key + R"("})"});
  auto r = embed(ProviderKind::open_ai, {"a"}, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, R"(HTTP 401: {"error":"Incorrect API key provided: [REDACTED]"})");
}

TEST_F(Embeddings, ProvidersWithoutEmbeddingsAndUnusableKeysSendNothing) {
  for (Provider p : {Provider{ProviderKind::anthropic}, Provider{ProviderKind::gemini},
                     Provider{ProviderKind::ollama}, Provider{ProviderKind::lm_studio},
                     Provider{ProviderKind::custom, "x"}}) {
    auto r = request_embeddings({.model = "m", .texts = {"a"}, .provider = p}, "sk", {}, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AiErrorKind::Unimplemented) << provider_ident(p);
  }
  // A key of only blanks is cleaned to nothing and ends as Unauthorized on both routes.
  for (ProviderKind k : {ProviderKind::open_ai, ProviderKind::zhipu})
    EXPECT_EQ(embed(k, {"a"}, " ").error().kind, AiErrorKind::Unauthorized);
  // Covers both loops above: neither the refused providers nor the blank keys led to a request.
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(Embeddings, MimoRoute) {
  // No endpoint: refused even without a key.
  for (const char* ep : {"   ", "//", " / "}) {
    // Spaces and slashes alone are trimmed to nothing, so each of these counts as an endpoint that
    // was not given.
    auto blank = embed(ProviderKind::mi_lm, {"a"}, "sk", ep);
    ASSERT_FALSE(blank) << ep;
    EXPECT_EQ(blank.error().text, "小米 MiMo endpoint 尚未配置") << ep;
  }
  // The refusal comes before the binding check, so the store has been neither read nor written.
  EXPECT_EQ(store.reads + store.writes, 0);
  // An endpoint but no key: the binding passes without the store, then 401.
  auto keyless = embed(ProviderKind::mi_lm, {"a"}, std::nullopt, server.url("/v1"));
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().kind, AiErrorKind::Unauthorized);
  EXPECT_EQ(store.reads + store.writes, 0);
  // A key bound to another address is refused before any request.
  store.put(ai_key_service(), "milm.endpoint", "https://other.example/v1");
  auto moved = embed(ProviderKind::mi_lm, {"a"}, "sk", server.url("/v1"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, AiErrorKind::EndpointChanged);
  // The count spans the whole test so far: the blank, keyless and moved cases all stopped before
  // sending.
  EXPECT_EQ(server.count(), 0u);

  server.reply({200, R"({"data":[{"embedding":[1]}]})"});
  store.put(ai_key_service(), "milm.endpoint", server.url("/v1"));
  // The trailing slash differs from the stored text, yet the binding matches because the endpoint
  // is normalised before it is compared.
  ASSERT_TRUE(embed(ProviderKind::mi_lm, {"a"}, "sk", server.url("/v1/")));
  EXPECT_EQ(server.last().path, "/v1/embeddings");
  // A first use binds the normalised endpoint; an endpoint without /v1 gets it appended.
  kovrin::testing::FakeCredentialStore fresh;
  // Calls request_embeddings directly because embed uses the fixture's store, which already holds
  // a binding.
  ASSERT_TRUE(request_embeddings({.model = "m", .texts = {"a"}, .provider = {ProviderKind::mi_lm}},
                                 "sk", " " + server.url("/mimo/") + " ", fresh));
  EXPECT_EQ(server.last().path, "/mimo/v1/embeddings");
  // The stored address has lost its outer spaces and final slash but has no /v1, which is added
  // only when the request URL is built.
  EXPECT_EQ(fresh.get(ai_key_service(), "milm.endpoint"), server.url("/mimo"));
}

}  // namespace
}  // namespace kovrin::app
