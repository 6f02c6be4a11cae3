/*
 * Runs the key check against local fake servers and looks at both the resulting error code and the
 * requests that arrived. Cloud providers are redirected to a fake server through CloudAt, while
 * local, MiMo and custom providers get their address from files written into a temporary library.
 * Tests that use such a library also pass a fake credential store, where the address bound to a
 * key can be read or changed. Request counts prove that a refused check sent nothing.
 */
#include "app/ai_usage/key_check.hpp"

#include <gtest/gtest.h>

#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/testing/fake_provider_server.hpp"
#include "app/ai_usage/custom_provider.hpp"
#include "app/ai_usage/testing/usage_fixture.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using kovrin::testing::write_file;
using testing::FakeProviderServer;

// Points one cloud provider at another base address for as long as the object lives. The
// destructor clears the override, so it does not leak into later tests; it does not bring back an
// earlier override, so two objects for one kind must not overlap. Declare it after the server it
// points to: it is then destroyed first, and the address never outlives the server.
class CloudAt {
 public:
  CloudAt(ProviderKind kind, std::string base) : kind_(kind) {
    set_cloud_base_address_for_test(kind, std::move(base));
  }
  ~CloudAt() { set_cloud_base_address_for_test(kind_, std::nullopt); }

 private:
  ProviderKind kind_;
};

// Turns success and failure into one string, so a single EXPECT_EQ covers both and prints the code
// on a mismatch.
std::string code_of(const std::expected<void, AiError>& r) {
  return r ? "ok" : std::string(ai_error_code(r.error()));
}

TEST(KeyCheck, EachCloudProviderListsItsModelsWithItsOwnHeaders) {
  struct Case {
    ProviderKind kind;
    const char* base_path;  // the built-in base's own path
    const char* path;
    const char* header;
    const char* value;
  };
  // The base path decides what the check appends: "" and "/compatible-mode" get "/v1/models",
  // while bases that already end in a version, such as "/v1beta" or "/api/paas/v4", get just
  // "/models".
  const Case cases[] = {
      {ProviderKind::open_ai, "", "/v1/models", "Authorization", "Bearer sk"},
      {ProviderKind::deep_seek, "", "/v1/models", "Authorization", "Bearer sk"},
      {ProviderKind::qwen, "/compatible-mode", "/compatible-mode/v1/models", "Authorization",
       "Bearer sk"},
      {ProviderKind::kimi_cn, "/v1", "/v1/models", "Authorization", "Bearer sk"},
      {ProviderKind::kimi_intl, "/v1", "/v1/models", "Authorization", "Bearer sk"},
      {ProviderKind::anthropic, "", "/v1/models", "x-api-key", "sk"},
      {ProviderKind::gemini, "/v1beta", "/v1beta/models", "x-goog-api-key", "sk"},
      {ProviderKind::zhipu, "/api/paas/v4", "/api/paas/v4/models", "Authorization", "Bearer sk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeProviderServer server;
    CloudAt at(c.kind, server.url(c.base_path));
    // An empty 204 must pass too, so the check cannot insist on status 200 or on a body to parse.
    server.reply({204, ""});
    auto ctx = prepare_ping_context(std::nullopt, {c.kind}).value();
    // The blanks around the key must be gone before it is sent: the header is expected to hold
    // "sk" with no spaces.
    EXPECT_EQ(code_of(ping_provider_key(ctx, " sk ")), "ok");
    ASSERT_EQ(server.count(), 1u);
    EXPECT_EQ(server.last().method, "GET");
    EXPECT_EQ(server.last().path, c.path);
    EXPECT_EQ(server.last().header(c.header), c.value);
    if (c.kind == ProviderKind::anthropic) {
      EXPECT_EQ(server.last().header("anthropic-version"), "2023-06-01");
    }
    // No key, a blank key or one with a line break: 401 and nothing sent.
    for (std::optional<std::string_view> bad :
         {std::optional<std::string_view>(), std::optional<std::string_view>(" \t"),
          std::optional<std::string_view>("a\nb")}) {
      EXPECT_EQ(code_of(ping_provider_key(ctx, bad)), "E-EXT-AI-401");
    }
    // Still the one request from the good key, so the three bad keys were refused before anything
    // was sent.
    EXPECT_EQ(server.count(), 1u);
  }
}

TEST(KeyCheck, RefusalsMapToTheirKinds) {
  struct Case {
    ProviderKind kind;
    int status;
    const char* code;
  };
  // The same status can mean different things: 400 counts as a bad key for Gemini but as unknown
  // for OpenAI. A 403 is reported like a 401, and a 503 falls under the 500 code.
  const Case cases[] = {
      {ProviderKind::gemini, 400, "E-EXT-AI-401"}, {ProviderKind::open_ai, 400, "E-EXT-AI-UNKNOWN"},
      {ProviderKind::zhipu, 403, "E-EXT-AI-401"},  {ProviderKind::anthropic, 402, "E-EXT-AI-QUOTA"},
      {ProviderKind::qwen, 429, "E-EXT-AI-429"},   {ProviderKind::deep_seek, 503, "E-EXT-AI-500"},
  };
  for (const Case& c : cases) {
    FakeProviderServer server;
    CloudAt at(c.kind, server.url());
    server.reply({c.status, "{}"});
    auto ctx = prepare_ping_context(std::nullopt, {c.kind}).value();
    EXPECT_EQ(code_of(ping_provider_key(ctx, "sk")), c.code) << c.status;
  }
}

TEST(KeyCheck, APoolOfThreeWithTwoBadKeys) {
  FakeProviderServer server;
  CloudAt at(ProviderKind::deep_seek, server.url());
  // The reply depends on the key in the request and not on a fixed sequence, so the test holds in
  // whatever order the pool is checked.
  server.respond_with([](const testing::RecordedRequest& r) -> std::optional<testing::CannedReply> {
    if (r.header("Authorization") == "Bearer good") return testing::CannedReply{200, "{}"};
    return testing::CannedReply{401, "{}"};
  });
  auto ctx = prepare_ping_context(std::nullopt, {ProviderKind::deep_seek}).value();
  KeyPingSummary s = ping_key_list(ctx, {"bad-1", "good", "bad-2"});
  EXPECT_EQ(s.total, 3u);
  EXPECT_EQ(s.passed, 1u);
  ASSERT_EQ(s.failures.size(), 2u);
  // The index is the key's position in the given list, hence 0 and 2 here, not its position among
  // the failures.
  EXPECT_EQ(s.failures[0], (KeyPingFailure{0, "E-EXT-AI-401", "API key 无效，请重新填写"}));
  EXPECT_EQ(s.failures[1].index, 2u);
  // Three requests for three keys: the failure of the first key does not end the run.
  EXPECT_EQ(server.count(), 3u);
  std::string out;
  json::Writer w(out);
  serialize_key_ping_summary(w, s);
  EXPECT_EQ(
      out,
      R"({"total":3,"passed":1,"failures":[{"index":0,"code":"E-EXT-AI-401","message":"API key 无效，请重新填写"},)"
      R"({"index":2,"code":"E-EXT-AI-401","message":"API key 无效，请重新填写"}]})");
}

TEST(KeyCheck, LocalServers) {
  // The local checks below must pass with consent switched off.
  testing::set_consent(false);
  FakeProviderServer ollama, lmstudio;
  ollama.reply({200, R"({"models":[{"name":"qwen2.5:7b"}]})"});
  kovrin::testing::TempDir lib;
  // Both addresses come from this file, so the contexts must be prepared after it is written. The
  // LM Studio address already carries "/v1".
  write_file(lib.path() / ".index" / "ai-settings.json",
             R"({"default_provider": {"kind": "ollama"}, "ollama_endpoint": ")" + ollama.url() +
                 R"(", "lmstudio_endpoint": ")" + lmstudio.url("/v1") + R"("})");
  kovrin::testing::FakeCredentialStore store;

  // Ollama ignores the key; an empty pool is one check without a key; every check is fresh.
  auto octx = prepare_ping_context(lib.path(), {ProviderKind::ollama}).value();
  KeyPingSummary empty = ping_key_list(octx, {}, store);
  EXPECT_EQ(empty.total, 1u);
  EXPECT_EQ(empty.passed, 1u);
  EXPECT_EQ(code_of(ping_provider_key(octx, "whatever", store)), "ok");
  EXPECT_EQ(ollama.count(), 2u);
  // A 500 from Ollama is reported as a network error, unlike the 503 of a cloud provider above,
  // which gives the 500 code.
  ollama.reply({500, "{}"});
  EXPECT_EQ(code_of(ping_provider_key(octx, std::nullopt, store)), "E-EXT-AI-NETWORK");

  // LM Studio with token authentication: no token and a wrong token are both 401.
  lmstudio.respond_with(
      [](const testing::RecordedRequest& r) -> std::optional<testing::CannedReply> {
        if (r.header("Authorization") == "Bearer right")
          return testing::CannedReply{200, R"({"data":[]})"};
        return testing::CannedReply{401, "{}"};
      });
  auto lctx = prepare_ping_context(lib.path(), {ProviderKind::lm_studio}).value();
  EXPECT_EQ(code_of(ping_provider_key(lctx, std::nullopt, store)), "E-EXT-AI-401");
  EXPECT_EQ(code_of(ping_provider_key(lctx, "wrong", store)), "E-EXT-AI-401");
  EXPECT_EQ(code_of(ping_provider_key(lctx, "right", store)), "ok");

  // These three kinds need the library to check a key, so preparing fails at once without one.
  // Ollama below can do without it, and its context then simply holds no settings.
  EXPECT_EQ(prepare_ping_context(std::nullopt, {ProviderKind::lm_studio}).error(),
            "LM Studio ping 需 lib_path");
  EXPECT_EQ(prepare_ping_context(std::nullopt, {ProviderKind::mi_lm}).error(),
            "小米 MiMo ping 需 lib_path");
  EXPECT_EQ(prepare_ping_context(std::nullopt, {ProviderKind::custom, "x"}).error(),
            "Custom provider ping 需 lib_path");
  auto no_lib = prepare_ping_context(std::nullopt, {ProviderKind::ollama}).value();
  EXPECT_FALSE(no_lib.settings);
}

TEST(KeyCheck, MimoNeedsItsAddressAndKeepsItsKeyToIt) {
  testing::set_consent(false);
  FakeProviderServer mimo, moved;
  mimo.reply({200, "{}"});
  moved.reply({200, "{}"});
  kovrin::testing::TempDir lib;
  // Rewrites the settings file and prepares a fresh context, so each call checks against the
  // address just given.
  auto settings = [&](const std::string& milm) {
    write_file(
        lib.path() / ".index" / "ai-settings.json",
        R"({"default_provider": {"kind": "mi_lm"}, "ollama_endpoint": "", "milm_endpoint": ")" +
            milm + R"("})");
    return prepare_ping_context(lib.path(), {ProviderKind::mi_lm}).value();
  };
  kovrin::testing::FakeCredentialStore store;
  // All three addresses are empty once blanks and trailing slashes are removed, so they count as
  // not configured.
  for (const char* ep : {" ", "///", " / "}) {
    auto blank = ping_provider_key(settings(ep), "sk", store);
    ASSERT_FALSE(blank) << ep;
    EXPECT_EQ(ai_error_message(blank.error()), "未知错误：小米 MiMo endpoint 尚未配置") << ep;
  }
  // A refused address must leave no binding behind, or the first real address would later look
  // like a changed one.
  EXPECT_FALSE(store.get(ai_key_service(), "milm.endpoint"));

  // The first successful check binds the key to the address. The binding is stored without the
  // trailing slash, so "/v1/" and "/v1" count as the same address.
  EXPECT_EQ(code_of(ping_provider_key(settings(mimo.url("/v1/")), "sk", store)), "ok");
  EXPECT_EQ(mimo.last().path, "/v1/models");
  EXPECT_EQ(store.get(ai_key_service(), "milm.endpoint"), mimo.url("/v1"));
  // The store still holds the binding to the first server, so the same key is refused for the
  // second one. The zero count below shows that the key never reached it.
  EXPECT_EQ(code_of(ping_provider_key(settings(moved.url("/v1")), "sk", store)),
            "E-EXT-AI-ENDPOINT_CHANGED");
  EXPECT_EQ(moved.count(), 0u);

  // Broken JSON fails while the context is prepared, before a key is involved. Just the start of
  // the message is compared, as the rest is the parser's own text.
  write_file(lib.path() / ".index" / "ai-settings.json", "{");
  EXPECT_TRUE(prepare_ping_context(lib.path(), {ProviderKind::mi_lm})
                  .error()
                  .starts_with("解析 ai-settings.json 失败："));
}

TEST(KeyCheck, CustomProviders) {
  FakeProviderServer server;
  server.reply({200, "{}"});
  kovrin::testing::TempDir lib;
  // Both entries use the same server and model and differ in name, identifier and format, so the
  // different results below come from the format.
  ASSERT_TRUE(save_ai_custom_providers(
      lib.path(), {{"Box", "custom:box", server.url(), "m", AiApiFormat::openai_compatible},
                   {"Raw", "custom:raw", server.url(), "m", AiApiFormat::raw_http}}));
  kovrin::testing::FakeCredentialStore store;
  auto ping = [&](const char* name) {
    auto ctx = prepare_ping_context(lib.path(), {ProviderKind::custom, name}).value();
    return ping_provider_key(ctx, "sk", store);
  };
  EXPECT_EQ(code_of(ping("Box")), "ok");
  EXPECT_EQ(server.last().path, "/v1/models");
  EXPECT_EQ(code_of(ping("Raw")), "E-EXT-AI-UNIMPLEMENTED");
  EXPECT_TRUE(store.get(ai_key_service(), "custom:raw.endpoint"));  // the binding came first
  // Preparing still succeeds for a name that is not in the list, since ping calls value() on the
  // context; the failure comes from the check itself.
  auto gone = ping("Removed");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "未找到 Custom provider: Removed");
  // Overwriting the binding has the same effect as a changed provider address: the stored and the
  // configured address no longer agree.
  store.put(ai_key_service(), "custom:box.endpoint", "https://other");
  EXPECT_EQ(code_of(ping("Box")), "E-EXT-AI-ENDPOINT_CHANGED");
  // Only the first check of "Box" sent a request; the unimplemented format, the removed provider
  // and the changed address all stopped before sending.
  EXPECT_EQ(server.count(), 1u);
}

}  // namespace
}  // namespace kovrin::app
