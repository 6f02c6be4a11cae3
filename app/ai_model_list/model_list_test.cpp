/*
 * Exercises list_models_cached end to end against an in-process fake HTTP server, plus the
 * cache-key and JSON helpers on their own. Each fixture test queues server replies, passes the
 * time in as a number, and then checks the returned reply together with the server's request
 * count, which tells a cached answer from a fetched one. The cache and its secret live in the
 * process, so the fixture resets them around each test; the credential store and the cache file
 * belong to the fixture and outlive such a reset, so a reset in mid-test acts as a restart.
 */
#include "app/ai_model_list/model_list.hpp"

#include <gtest/gtest.h>

#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/testing/fake_provider_server.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using testing::FakeProviderServer;

const Provider kDeepSeek{ProviderKind::deep_seek};
// Base time in Unix seconds. Tests add offsets to it instead of reading a clock, so ages such as
// 86'399 seconds are exact.
constexpr std::uint64_t kT0 = 1'700'000'000;

// Holds one fake server, credential store and temporary directory per test. The service callbacks
// read the fixture's members when called, so a test changes a setting between two calls by
// assigning to `milm`, `customs` or `cache_path`.
class ModelListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache is process-wide: entries left by an earlier test in the same binary would be
    // served here and upset the request counts.
    reset_model_list_cache_for_test();
    for (ProviderKind k : {ProviderKind::deep_seek, ProviderKind::anthropic, ProviderKind::gemini,
                           ProviderKind::zhipu, ProviderKind::open_ai})
      set_cloud_base_address_for_test(k, server.url());
    // With a null store the listing would use the system's credential store, so tests would write
    // secrets and bound addresses there.
    services.store = &store;
    services.find_custom_provider = [this](const std::string&, const std::string& ident) {
      auto it = customs.find(ident);
      return it == customs.end() ? std::nullopt : std::optional(it->second);
    };
    services.milm_endpoint = [this](const std::string&) { return milm; };
    services.read_cache_file = [this](std::string_view, const std::filesystem::path& p) {
      // Counted before the read, so an attempt on a missing file counts too.
      ++file_reads;
      auto text = read_file_bytes(p);
      // A missing file is the normal first run and stays silent; only malformed content logs a
      // warning. Both give an empty cache.
      if (!text) return CacheFile{};
      auto parsed = deserialize_cache_file(*text);
      if (!parsed) {
        log_warn("test", "malformed");
        return CacheFile{};
      }
      return *parsed;
    };
  }
  void TearDown() override {
    // The overrides are global and point at this fixture's server, which is destroyed after
    // TearDown; left in place, they would send later tests to a dead address.
    for (ProviderKind k : {ProviderKind::deep_seek, ProviderKind::anthropic, ProviderKind::gemini,
                           ProviderKind::zhipu, ProviderKind::open_ai})
      set_cloud_base_address_for_test(k, std::nullopt);
    reset_model_list_cache_for_test();
  }
  // Note the argument order: `force` comes before `lib` here, the reverse of list_models_cached.
  ModelListReply list(const Provider& p, std::optional<std::string_view> key, std::uint64_t now,
                      bool force = false, std::optional<std::string_view> lib = std::nullopt) {
    return list_models_cached(p, key, lib, force, now, cache_path, services);
  }
  static std::vector<std::string> ids(const ModelListReply& r) {
    std::vector<std::string> out;
    for (const auto& m : r.models) out.push_back(m.id);
    return out;
  }

  FakeProviderServer server;
  kovrin::testing::FakeCredentialStore store;
  kovrin::testing::TempDir dir;
  // Initialized from `dir`, so it must stay declared after it. The fixture does not create `cfg`;
  // saving the cache has to.
  std::optional<std::filesystem::path> cache_path = dir.path() / "cfg" / "ai-model-list-cache.json";
  std::map<std::string, CustomModelEndpoint> customs;
  // An empty string means the setting is absent; an unexpected value stands for a failure to load
  // the settings.
  std::expected<std::string, std::string> milm = std::string();
  ModelListServices services;
  int file_reads = 0;
};

TEST_F(ModelListTest, ServedFromCacheUntilTheDayLimit) {
  server.reply({200, R"({"data":[{"id":"deepseek-chat"}]})"});
  ModelListReply fresh = list(kDeepSeek, "sk", kT0);
  EXPECT_EQ(fresh, (ModelListReply{{{"deepseek-chat", std::nullopt}}, kT0, false, {}, {}}));
  EXPECT_EQ(server.count(), 1u);

  // The last second of the day limit: an age of 86'399 is still fresh, and 86'400 below is stale.
  // A hit keeps the original fetch time rather than `now`.
  ModelListReply hit = list(kDeepSeek, "sk", kT0 + 86'399);
  EXPECT_EQ(hit, (ModelListReply{{{"deepseek-chat", std::nullopt}}, kT0, true, {}, {}}));
  EXPECT_EQ(server.count(), 1u);
  // Here `now` is 50 seconds before the fetch time. An unsigned subtraction would wrap to a huge
  // age and make the entry look stale.
  EXPECT_TRUE(list(kDeepSeek, "sk", kT0 - 50).from_cache);  // fetched "in the future": fresh
  EXPECT_EQ(server.count(), 1u);

  server.reply({200, R"({"data":[{"id":"deepseek-reasoner"}]})"});
  ModelListReply again = list(kDeepSeek, "sk", kT0 + 86'400);
  EXPECT_FALSE(again.from_cache);
  EXPECT_EQ(again.fetched_at, kT0 + 86'400);
  EXPECT_EQ(ids(again), std::vector<std::string>{"deepseek-reasoner"});
  EXPECT_EQ(server.count(), 2u);

  // force skips a fresh entry.
  EXPECT_FALSE(list(kDeepSeek, "sk", kT0 + 86'401, true).from_cache);
  EXPECT_EQ(server.count(), 3u);
  // Five calls, one read: after the first load the memory copy is the source, even for stale and
  // forced calls.
  EXPECT_EQ(file_reads, 1);  // the file is read once per process
}

// One list is cached at kT0, then each case makes the next request fail. The cases share that
// entry, so the 400 after the 401, 404 and 405 also shows that a refused request leaves the cached
// list in place.
TEST_F(ModelListTest, FailuresFallBackOnlyWhenTransient) {
  server.reply({200, R"({"data":[{"id":"m"}]})"});
  ASSERT_FALSE(list(kDeepSeek, "sk", kT0).error_kind);
  // 100'000 seconds is past the 86'400 limit, so each unforced case really sends a request.
  const std::uint64_t later = kT0 + 100'000;  // stale
  struct Case {
    int status;
    bool force_fresh;
    std::optional<ModelListErrorKind> kind;
    bool from_cache;
    std::string error;
  } cases[] = {
      {429, false, ModelListErrorKind::rate_limited, true, "provider 速率限制，请稍后重试"},
      {503, false, ModelListErrorKind::network, true, "provider 服务异常，请稍后重试或换 provider"},
      {401, false, ModelListErrorKind::invalid_key, false, "API key 无效，请重新填写"},
      {404, false, ModelListErrorKind::endpoint_not_supported, false, "未知错误：HTTP 404"},
      {405, false, ModelListErrorKind::endpoint_not_supported, false, "未知错误：HTTP 405"},
      {400, false, ModelListErrorKind::network, true, "未知错误：HTTP 400"},
      {429, true, ModelListErrorKind::rate_limited, true, "provider 速率限制，请稍后重试"},
  };
  for (const Case& c : cases) {
    server.reply({c.status, "{}"});
    // The forced case runs one second after the fetch, while the entry is fresh: force skips it
    // before the request, yet it still serves as the fallback afterwards.
    ModelListReply r = list(kDeepSeek, "sk", c.force_fresh ? kT0 + 1 : later, c.force_fresh);
    EXPECT_EQ(r.error_kind, c.kind) << c.status;
    EXPECT_EQ(r.error, c.error) << c.status;
    EXPECT_EQ(r.from_cache, c.from_cache) << c.status;
    if (c.from_cache) {
      EXPECT_EQ(ids(r), std::vector<std::string>{"m"});
      // The fallback reports when the list was really fetched, so a caller can tell how old it is.
      EXPECT_EQ(r.fetched_at, kT0);
    } else {
      EXPECT_TRUE(r.models.empty());
      // `later` fits because the only forced case falls back to the cache and never gets here.
      EXPECT_EQ(r.fetched_at, later);
    }
  }
  // Gemini counts a 400 as a bad key.
  server.reply({400, "{}"});
  EXPECT_EQ(list({ProviderKind::gemini}, "g", kT0).error_kind, ModelListErrorKind::invalid_key);
}

TEST_F(ModelListTest, UnusableKeysAndLocalProvidersSendNothing) {
  // A missing key, a blank one, and keys with a control character inside. Outer spaces alone do
  // not disqualify a key: " sk " is accepted and trimmed in the next test.
  for (std::optional<std::string_view> key :
       {std::optional<std::string_view>(), std::optional<std::string_view>("  "),
        std::optional<std::string_view>("sk\nx"), std::optional<std::string_view>("sk\tx")}) {
    ModelListReply r = list(kDeepSeek, key, kT0);
    EXPECT_EQ(r.error_kind, ModelListErrorKind::invalid_key);
    EXPECT_EQ(r.error, "API key 无效，请重新填写");
  }
  for (ProviderKind k : {ProviderKind::ollama, ProviderKind::lm_studio}) {
    ModelListReply r = list({k}, "sk", kT0);
    EXPECT_EQ(r.error_kind, ModelListErrorKind::network);
    EXPECT_EQ(r.error, "未知错误：本地 provider 请使用各自的探测命令，不走云端模型列表拉取");
  }
  // Covers all six calls above: the refusals happen before any request.
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(ModelListTest, EveryProviderShapeAndTheChatFilter) {
  // Of these twelve ids three survive. "gpt-4o-mini-TTS" shows that the filter ignores case, and
  // the blank display name of claude-x must come out as none.
  server.reply_on("/v1/models", {200, R"({"data":[
      {"id":"deepseek-chat"},{"id":"text-embedding-3-small"},{"id":"gpt-4o-mini-TTS"},
      {"id":"gpt-4o-realtime-preview"},{"id":"whisper-1"},{"id":"dall-e-3"},{"id":"gpt-image-1"},
      {"id":"sora-2"},{"id":"rerank-v1"},{"id":"omni-moderation"},{"id":"claude-x","display_name":" "},
      {"id":"claude-y","display_name":"Claude Y"}]})"});
  ModelListReply ds = list(kDeepSeek, " sk ", kT0);
  EXPECT_EQ(ids(ds), (std::vector<std::string>{"deepseek-chat", "claude-x", "claude-y"}));
  EXPECT_EQ(server.last().header("Authorization"), "Bearer sk");

  // Same path and body as for DeepSeek, so only the query, the headers and the reading of display
  // names differ.
  ModelListReply an = list({ProviderKind::anthropic}, "ak", kT0);
  EXPECT_EQ(server.last().path, "/v1/models?limit=1000");
  EXPECT_EQ(server.last().header("x-api-key"), "ak");
  EXPECT_EQ(server.last().header("anthropic-version"), "2023-06-01");
  ASSERT_EQ(an.models.size(), 3u);
  EXPECT_EQ(an.models[1].display_name, std::nullopt);
  EXPECT_EQ(an.models[2].display_name, "Claude Y");

  // Only the first entry survives, with its "models/" prefix removed. The others are an embedding
  // model without generateContent, a name outside "models/", a blank name, and aqa, which is
  // dropped although it lists generateContent.
  server.reply_on("/models", {200, R"({"models":[
      {"name":"models/gemini-2.5-pro","displayName":"Gemini","supportedGenerationMethods":["generateContent"]},
      {"name":"models/embedding-001","supportedGenerationMethods":["embedContent"]},
      {"name":"tunedModels/x","supportedGenerationMethods":["generateContent"]},
      {"name":"models/ ","supportedGenerationMethods":["generateContent"]},
      {"name":"models/aqa","supportedGenerationMethods":["generateContent"]}]})"});
  ModelListReply ge = list({ProviderKind::gemini}, "gk", kT0);
  EXPECT_EQ(server.last().path, "/models?pageSize=1000");
  EXPECT_EQ(server.last().header("x-goog-api-key"), "gk");
  EXPECT_EQ(ge.models, (std::vector<RemoteModel>{{"gemini-2.5-pro", "Gemini"}}));

  // One entry without an id fails the whole list instead of being skipped, and a parse failure
  // counts as `network`.
  server.reply_on("/models", {200, R"({"data":[{"id":"glm-4"},{"idx":1}]})"});
  ModelListReply zp = list({ProviderKind::zhipu}, "zk", kT0);
  EXPECT_EQ(zp.error_kind, ModelListErrorKind::network);
  EXPECT_TRUE(zp.error->starts_with("未知错误：解析智谱 /models 响应失败：missing field `id`"))
      << *zp.error;
}

// Entry i is fetched at kT0 + i, so i = 0 is the oldest and the one dropped when 65 lists meet the
// limit of 64. The limit applies to the file, not to memory.
TEST_F(ModelListTest, TheFileKeepsTheNewest64AndNoKey) {
  server.reply({200, R"({"data":[{"id":"m"}]})"});
  for (int i = 0; i < 65; ++i)
    ASSERT_FALSE(list(kDeepSeek, "sk-secret-" + std::to_string(i), kT0 + i).error_kind);
  ASSERT_EQ(server.count(), 65u);
  auto text = read_file_bytes(*cache_path).value();
  auto file = deserialize_cache_file(text).value();
  EXPECT_EQ(file.entries.size(), 64u);
  for (const auto& [k, v] : file.entries) EXPECT_GT(v.fetched_at, kT0);  // the oldest is gone
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  // The process still serves all 65.
  EXPECT_TRUE(list(kDeepSeek, "sk-secret-0", kT0 + 70).from_cache);
  EXPECT_EQ(server.count(), 65u);

  // A new process reads the file back: the 64 are served, the dropped one is fetched.
  reset_model_list_cache_for_test();
  // Found only because the secret is still in the credential store: a new secret would give the
  // same key another entry name, and nothing in the file would match.
  EXPECT_TRUE(list(kDeepSeek, "sk-secret-64", kT0 + 70).from_cache);
  EXPECT_FALSE(list(kDeepSeek, "sk-secret-0", kT0 + 70).from_cache);
  EXPECT_EQ(server.count(), 66u);
}

TEST_F(ModelListTest, CacheKeysAreKeyedByTheInstallationSecret) {
  const std::string secret = model_list_cache_secret(store);
  // 64 characters of text for 32 random bytes.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(store.get(ai_key_service(), "model-list-cache.hmac"), secret);
  EXPECT_EQ(model_list_cache_secret(store), secret);
  const auto k = model_list_cache_key(secret, "openai", "", "sk");
  EXPECT_EQ(model_list_cache_key(secret, "openai", "", "sk"), k);
  EXPECT_NE(model_list_cache_key(std::string(64, '0'), "openai", "", "sk"), k);
  EXPECT_NE(model_list_cache_key(secret, "openai", "", "sk2"), k);
  // The spaces count here although they are trimmed for the request, so " sk" and "sk" name two
  // entries.
  EXPECT_NE(model_list_cache_key(secret, "openai", "", " sk"), k);  // the key as given
  EXPECT_NE(model_list_cache_key(secret, "openai", "", std::nullopt), k);
  EXPECT_NE(model_list_cache_key(secret, "openai", "x", "sk"), k);
  EXPECT_NE(model_list_cache_key(secret, "openaix", "", "sk"), k);

  // Two keys of one provider are two entries.
  server.reply({200, R"({"data":[{"id":"a"}]})"});
  list(kDeepSeek, "k1", kT0);
  server.reply({200, R"({"data":[{"id":"b"}]})"});
  EXPECT_EQ(ids(list(kDeepSeek, "k2", kT0)), std::vector<std::string>{"b"});
  // The server would now answer "b", so "a" can only come from the first key's own entry.
  EXPECT_EQ(ids(list(kDeepSeek, "k1", kT0)), std::vector<std::string>{"a"});
}

TEST_F(ModelListTest, ConfiguredAddressesAndTheirBinding) {
  server.reply({200, R"({"data":[{"id":"mimo"}]})"});
  const std::string lib = dir.path().string();
  EXPECT_EQ(list({ProviderKind::mi_lm}, "k", kT0).error,
            "未知错误：小米 MiMo 拉取模型列表需要 lib_path");
  EXPECT_EQ(list({ProviderKind::mi_lm}, "k", kT0, false, lib).error,
            "未知错误：小米 MiMo endpoint 尚未配置");
  // Spaces and trailing slashes are stripped before the emptiness check, so this counts as not
  // configured and must not be bound in the store.
  milm = " // ";
  EXPECT_EQ(list({ProviderKind::mi_lm}, "k", kT0, false, lib).error,
            "未知错误：小米 MiMo endpoint 尚未配置");
  EXPECT_FALSE(store.get(ai_key_service(), "milm.endpoint"));
  milm = std::unexpected(std::string("读 AI 设置失败"));
  EXPECT_EQ(list({ProviderKind::mi_lm}, "k", kT0, false, lib).error, "未知错误：读 AI 设置失败");
  // Normalized to /v1 before use: the request goes to /v1/models and the store records the same
  // trimmed address.
  milm = " " + server.url("/v1//") + " ";
  ModelListReply mimo = list({ProviderKind::mi_lm}, "k", kT0, false, lib);
  EXPECT_EQ(ids(mimo), std::vector<std::string>{"mimo"});
  EXPECT_EQ(server.last().path, "/v1/models");
  EXPECT_EQ(store.get(ai_key_service(), "milm.endpoint"), server.url("/v1"));

  // The name "My LLM" turns into the ident "custom:my-llm", which is the key the `customs` map
  // needs.
  const Provider custom{ProviderKind::custom, "My LLM"};
  EXPECT_EQ(list(custom, "k", kT0).error, "未知错误：Custom provider 拉取模型列表需要 lib_path");
  EXPECT_EQ(list(custom, "k", kT0, false, lib).error,
            "未知错误：未找到 Custom provider: custom:my-llm");
  // With the flag false the listing is refused as unsupported; the same address with true is
  // fetched below.
  customs["custom:my-llm"] = {server.url("/gw"), false};
  EXPECT_EQ(list(custom, "k", kT0, false, lib).error_kind,
            ModelListErrorKind::endpoint_not_supported);
  customs["custom:my-llm"] = {server.url("/gw"), true};
  // Earlier steps already sent requests to this server, so only the difference is checked.
  const std::size_t before = server.count();
  ASSERT_FALSE(list(custom, "k", kT0, false, lib).error_kind);
  EXPECT_EQ(server.count(), before + 1);
  EXPECT_TRUE(list(custom, "k", kT0 + 1, false, lib).from_cache);

  // The key is bound to /gw now: another address is refused before the fresh entry is seen,
  // and nothing is sent.
  FakeProviderServer other;
  customs["custom:my-llm"] = {other.url("/gw"), true};
  ModelListReply moved = list(custom, "k", kT0 + 2, false, lib);
  EXPECT_EQ(moved.error_kind, ModelListErrorKind::endpoint_changed);
  EXPECT_TRUE(moved.models.empty());
  // The error text names the address the key is bound to, not the new one.
  EXPECT_NE(moved.error->find(server.url("/gw")), std::string::npos);
  EXPECT_EQ(other.count(), 0u);
  // Switching back finds the same entry as before.
  customs["custom:my-llm"] = {server.url("/gw"), true};
  // The refusal neither rebinds the key nor drops the entry.
  EXPECT_TRUE(list(custom, "k", kT0 + 3, false, lib).from_cache);
}

TEST_F(ModelListTest, UnwritableFileKeepsTheMemoryCache) {
  // A regular file stands where a directory is needed, so saving fails whatever the user's
  // permissions are.
  ASSERT_TRUE(write_file_atomic(dir.path() / "blocker", "x"));
  cache_path = dir.path() / "blocker" / "ai-model-list-cache.json";
  server.reply({200, R"({"data":[{"id":"m"}]})"});
  kovrin::testing::LogCapture logs;
  ModelListReply r = list(kDeepSeek, "sk", kT0);
  // A failed save reaches the log only; the reply is an ordinary success.
  EXPECT_FALSE(r.error_kind);
  bool warned = false;
  for (const auto& rec : logs.records())
    warned |= rec.message.starts_with("[ai::model_list] 模型列表缓存落盘失败（继续用内存缓存）：");
  EXPECT_TRUE(warned);
  EXPECT_TRUE(list(kDeepSeek, "sk", kT0 + 1).from_cache);
}

// Absent optionals are written as null rather than left out, so the object has the same five
// fields for success and failure.
TEST(ModelListReplyJson, FieldsInOrderWithNulls) {
  std::string out;
  json::Writer w(out);
  serialize_model_list_reply(
      w, {{{"a", std::nullopt}, {"b", "B"}}, 5, true, ModelListErrorKind::rate_limited, "x"});
  EXPECT_EQ(out, R"({"models":[{"id":"a","display_name":null},{"id":"b","display_name":"B"}],)"
                 R"("fetched_at":5,"from_cache":true,"error_kind":"rate_limited","error":"x"})");
  out.clear();
  json::Writer w2(out);
  serialize_model_list_reply(w2, {{}, 7, false, std::nullopt, std::nullopt});
  EXPECT_EQ(out,
            R"({"models":[],"fetched_at":7,"from_cache":false,"error_kind":null,"error":null})");
}

}  // namespace
}  // namespace kovrin::app
