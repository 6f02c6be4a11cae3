#include "app/ai_providers/local_servers.hpp"

#include <gtest/gtest.h>

#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/testing/fake_provider_server.hpp"
#include "base/testing/fake_credential_store.hpp"

namespace kovrin::app {
namespace {

using testing::FakeProviderServer;
using Level = LocalModelWarnLevel;

const char* const kAuthMissing =
    "LM Studio 已开启 API Token 鉴权，请填写 Token（LM Studio → Developer → Server Settings "
    "可查看/关闭）";
const char* const kAuthRejected =
    "LM Studio 拒绝了已保存的 API Token（无效或已被撤销），请重新填写（LM Studio → Developer → "
    "Server Settings 可查看）";

TEST(OllamaProbe, ModelsWithTheirWarnLevels) {
  FakeProviderServer server;
  server.reply_on("/api/tags", {200, R"({"models":[
      {"name":"a","details":{"parameter_size":"3B"}},
      {"name":"b","details":{"parameter_size":"7.6B"}},
      {"name":"c","details":{"parameter_size":"13B"}},
      {"name":"d","details":{"parameter_size":"70b"}},
      {"name":"e"},
      {"name":"f","details":{"parameter_size":"unknown"}},
      {"name":"g","details":{"parameter_size":"6.99 B"}},
      {"name":"h","details":{}}]})"});
  LocalModelProbe p = probe_ollama(server.url("//"));
  ASSERT_TRUE(p.available) << p.error.value_or("");
  EXPECT_EQ(p.endpoint, server.url());
  EXPECT_EQ(p.error, std::nullopt);
  const std::vector<LocalModelEntry> want = {
      {"a", "3B", Level::red},     {"b", "7.6B", Level::yellow},     {"c", "13B", Level::none},
      {"d", "70b", Level::none},   {"e", std::nullopt, Level::none}, {"f", "unknown", Level::none},
      {"g", "6.99 B", Level::red}, {"h", std::nullopt, Level::none},
  };
  EXPECT_EQ(p.models, want);
  EXPECT_EQ(server.last().method, "GET");
  EXPECT_FALSE(server.last().has_header("Authorization"));
}

TEST(OllamaProbe, CachedForThirtySecondsFailuresToo) {
  FakeProviderServer server;
  server.reply_on("/api/tags", {404, "nope"});
  LocalModelProbe first = probe_ollama(server.url());
  EXPECT_FALSE(first.available);
  EXPECT_EQ(first.error, "http status: 404");
  EXPECT_EQ(server.count(), 1u);
  server.reply_on("/api/tags", {200, R"({"models":[{"name":"m"}]})"});
  EXPECT_EQ(probe_ollama(server.url() + "/"), first);  // the same address once "/" is gone
  EXPECT_EQ(server.count(), 1u);
  LocalModelProbe forced = probe_ollama_fresh(server.url());
  EXPECT_TRUE(forced.available);
  EXPECT_EQ(server.count(), 2u);
  EXPECT_EQ(probe_ollama(server.url()), forced);
  EXPECT_EQ(server.count(), 2u);

  server.reply_on("/api/tags", {200, "[oops"});
  LocalModelProbe parse = probe_ollama_fresh(server.url());
  EXPECT_EQ(server.count(), 3u);
  ASSERT_TRUE(parse.error);
  EXPECT_TRUE(parse.error->starts_with("解析 /api/tags 失败：")) << *parse.error;
}

TEST(LmStudioProbe, LoadedFirstEmbeddingsLeftOut) {
  FakeProviderServer server;
  server.reply_on("/api/v0/models", {200, R"({"data":[
      {"id":"a","state":"not-loaded","type":"llm"},
      {"id":"b","state":"loaded"},
      {"id":"c","state":"loaded","type":"embeddings"},
      {"id":"d","state":"loaded","type":"vlm"},
      {"id":"e","type":"embedding"}]})"});
  LocalModelProbe p = probe_lmstudio(server.url("/v1/"), std::nullopt);
  ASSERT_TRUE(p.available) << p.error.value_or("");
  EXPECT_EQ(p.endpoint, server.url("/v1"));
  std::vector<std::string> names;
  for (const auto& m : p.models) {
    names.push_back(m.name);
    EXPECT_EQ(m.parameter_size, std::nullopt);
    EXPECT_EQ(m.warn_level, Level::none);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b", "d", "a"}));
  EXPECT_EQ(server.last().path, "/api/v0/models");  // the root, without /v1
}

TEST(LmStudioProbe, FallsBackToTheModelsListing) {
  FakeProviderServer server;
  server.reply_on("/api/v0/models", {404, "not found"});
  server.reply_on("/v1/models", {200, R"({"data":[{"id":"z-embed"},{"id":"a"}]})"});
  LocalModelProbe p = probe_lmstudio(server.url(), "  tok  ");
  ASSERT_TRUE(p.available) << p.error.value_or("");
  ASSERT_EQ(p.models.size(), 2u);
  EXPECT_EQ(p.models[0].name, "z-embed");
  EXPECT_EQ(p.models[1].name, "a");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v1/models");
  for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "Bearer tok");

  FakeProviderServer down;
  down.reply_on("/api/v0/models", {500, ""});
  down.reply_on("/v1/models", {502, ""});
  EXPECT_EQ(probe_lmstudio(down.url(), std::nullopt).error, "http status: 502");
}

TEST(LmStudioProbe, AuthenticationRefusalsAreNotCached) {
  FakeProviderServer server;
  server.reply({401, "unauthorized"});
  struct Case {
    std::optional<std::string_view> token;
    const char* error;
  } cases[] = {{std::nullopt, kAuthMissing}, {"  ", kAuthMissing}, {"wrong", kAuthRejected}};
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {
      const std::size_t before = server.count();
      LocalModelProbe p = probe_lmstudio(server.url(), c.token);
      EXPECT_FALSE(p.available);
      EXPECT_EQ(p.error, c.error);
      EXPECT_EQ(p.error_kind, LocalModelErrorKind::auth_required);
      EXPECT_EQ(server.count(), before + 1) << "a refusal was answered from the cache";
    }
  }
  LocalModelProbe bad = probe_lmstudio(server.url(), "to\x01ken");
  EXPECT_EQ(bad.error, "已保存的 API Token 含非法字符，请重新填写");
  EXPECT_EQ(bad.error_kind, LocalModelErrorKind::auth_required);
}

TEST(LmStudioProbe, CachedPerTokenAndForgottenPerAddress) {
  FakeProviderServer server;
  server.reply_on("/api/v0/models", {200, R"({"data":[{"id":"m"}]})"});
  probe_lmstudio(server.url("/v1"), "one");
  probe_lmstudio(server.url("/v1"), "two");
  EXPECT_EQ(server.count(), 2u);
  probe_lmstudio(server.url("/v1"), " one ");  // the same token once trimmed
  probe_lmstudio(server.url("/v1"), "two");
  EXPECT_EQ(server.count(), 2u);
  forget_lmstudio_probe(server.url("/v1/"));
  probe_lmstudio(server.url("/v1"), "one");
  probe_lmstudio(server.url("/v1"), "two");
  EXPECT_EQ(server.count(), 4u);
}

TEST(LmStudioBinding, RecordedForTheRootAndRememberedUntilForgotten) {
  kovrin::testing::FakeCredentialStore store;
  forget_lmstudio_binding_check();
  const std::string service = ai_key_service();
  EXPECT_TRUE(check_lmstudio_key_binding("http://127.0.0.1:1234/v1/", std::nullopt, store));
  EXPECT_TRUE(check_lmstudio_key_binding("http://127.0.0.1:1234/v1/", "  ", store));
  EXPECT_EQ(store.reads, 0);

  ASSERT_TRUE(check_lmstudio_key_binding("http://127.0.0.1:1234/v1/", "tok", store));
  EXPECT_EQ(store.get(service, "lm_studio.endpoint"), "http://127.0.0.1:1234");
  const int reads = store.reads;
  ASSERT_TRUE(check_lmstudio_key_binding("http://127.0.0.1:1234", "tok", store));
  EXPECT_EQ(store.reads, reads);  // remembered: no store read
  ASSERT_TRUE(check_lmstudio_key_binding("http://127.0.0.1:1234", "other", store));
  EXPECT_EQ(store.reads, reads + 1);  // another token is checked again

  forget_lmstudio_binding_check();
  store.put(service, "lm_studio.endpoint", "http://10.0.0.2:1234");
  auto moved = check_lmstudio_key_binding("http://127.0.0.1:1234", "tok", store);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find("http://10.0.0.2:1234"), std::string::npos);

  store.fail_reads = "keyring locked";
  auto locked = check_lmstudio_key_binding("http://127.0.0.1:1234", "tok", store);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().starts_with("无法校验 API key 绑定的服务地址")) << locked.error();
}

TEST(TokenFingerprint, SipHash13OfTheTrimmedTokenAndFF) {
  // Reference values of SipHash-1-3 with zero keys over the bytes plus 0xFF.
  EXPECT_EQ(token_fingerprint(""), 3476900567878811119ULL);
  EXPECT_EQ(token_fingerprint("sk-lm"), 10637241951104596934ULL);
  EXPECT_EQ(token_fingerprint(" sk-lm\t"), 10637241951104596934ULL);
  EXPECT_EQ(token_fingerprint("abcdefg"), 2492161047327640297ULL);
  EXPECT_EQ(token_fingerprint("abcdefgh-token-123"), 9069015862762477154ULL);
}

}  // namespace
}  // namespace kovrin::app
