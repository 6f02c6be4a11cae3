#include "app/ai_assist/settings_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/ai_assist/testing/assist_fixture.hpp"
#include "app/ai_usage/custom_provider.hpp"
#include "base/json/reader.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::TempDir;

std::string detail(const AppError& e) { return testing::command_detail(e); }

TEST(AiSetConsent, TheFirstConsentTimeIsKept) {
  TempDir lib;
  const fs::path dir = testing::fresh_consent_dir();
  auto on = ai_set_consent(lib.path(), true);
  ASSERT_TRUE(on) << detail(on.error());
  EXPECT_TRUE(on->consented);
  ASSERT_TRUE(on->consented_at);
  EXPECT_EQ(on->consented_at->size(), 20u);  // 2025-03-01T08:05:09Z
  EXPECT_EQ(on->consented_at->back(), 'Z');
  kovrin::testing::write_file(dir / "ai-consent.json",
                              R"({"consented": true, "consented_at": "2020-01-02T03:04:05Z"})");
  auto again = ai_set_consent(lib.path(), true);
  EXPECT_EQ(again->consented_at, "2020-01-02T03:04:05Z");
  auto off = ai_set_consent(lib.path(), false);
  EXPECT_FALSE(off->consented);
  EXPECT_EQ(off->consented_at, "2020-01-02T03:04:05Z");
}

TEST(AiSetConsent, ABrokenLibraryFileStopsTheChangeBeforeAnyWrite) {
  TempDir lib;
  const fs::path dir = testing::fresh_consent_dir();
  kovrin::testing::write_file(lib.path() / ".index" / "ai-settings.json", "{not json");
  auto r = ai_set_consent(lib.path(), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(detail(r.error()).starts_with("E-CMD-IO 解析 ai-settings.json 失败："));
  EXPECT_FALSE(fs::exists(dir / "ai-consent.json"));
}

TEST(AiUpdateSettings, TrimsTheMimoAddressAndKeepsTheOthersAsSent) {
  TempDir lib;
  testing::fresh_consent_dir();
  auto s = ai_update_settings(lib.path(), Provider{ProviderKind::zhipu}, " http://o:1 ", {},
                              "  https://mimo.test/v1/// ", "  ");
  ASSERT_TRUE(s) << detail(s.error());
  EXPECT_EQ(s->default_provider, Provider{ProviderKind::zhipu});
  EXPECT_EQ(s->ollama_endpoint, " http://o:1 ");
  EXPECT_EQ(s->milm_endpoint, "https://mimo.test/v1");
  EXPECT_FALSE(s->selected_model);
  auto bad = ai_update_settings(lib.path(), {}, {}, {}, "mimo.test", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(detail(bad.error()), "E-CMD-IO 小米 MiMo endpoint 必须以 http:// 或 https:// 开头");
}

TEST(AiFallbackModels, EntriesAreCheckedBeforeTheListIsSaved) {
  const fs::path dir = testing::fresh_consent_dir();
  const fs::path file = dir / "ai-fallback-models.json";
  auto empty = ai_set_fallback_models({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(kovrin::testing::read_file(file), "[]");

  const std::vector<FallbackModel> bad = {{{ProviderKind::deep_seek}, " m "},
                                          {{ProviderKind::open_ai}, "  "}};
  auto refused = ai_set_fallback_models(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(detail(refused.error()), "E-CMD-IO 第 2 条：备用模型的模型名不能为空");
  auto blank_custom = ai_set_fallback_models({{{ProviderKind::custom, "  "}, "m"}});
  EXPECT_EQ(detail(blank_custom.error()), "E-CMD-IO 第 1 条：备用模型的自定义服务商名称不能为空");
  EXPECT_EQ(kovrin::testing::read_file(file), "[]");

  auto saved = ai_set_fallback_models({{{ProviderKind::ollama}, " qwen2 "}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at(0).model, "qwen2");
  TempDir lib;
  auto got = ai_get_fallback_models(lib.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *saved);
  std::string out;
  json::Writer w(out);
  serialize_fallback_models(w, *got);
  EXPECT_EQ(out, R"([{"provider":{"kind":"ollama"},"model":"qwen2"}])");
}

// A store whose reads take a while and that remembers how many ran at once. Until two reads
// have run at once, a read waits for a second one to come beside it, so that a loaded machine
// cannot hide reads that run together; a store read one at a time gives up at the wait's time
// limit, once.
class SlowStore final : public CredentialStore {
 public:
  kovrin::testing::FakeCredentialStore inner;
  std::atomic<int> running{0}, most{0};
  std::expected<std::optional<std::string>, CredentialError> read_entry(
      std::string_view service, std::string_view account) override {
    {
      std::unique_lock lock(mu_);
      most = std::max(most.load(), ++running);
      cv_.notify_all();
      if (!gave_up_ &&
          !cv_.wait_for(lock, kovrin::testing::kStateWaitLimit, [&] { return most.load() > 1; }))
        gave_up_ = true;
    }
    // A moment more in the read, for a seventeenth started too early to be counted beside them.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto r = inner.read_entry(service, account);
    --running;
    return r;
  }
  std::expected<void, CredentialError> write_entry(std::string_view service,
                                                   std::string_view account,
                                                   std::string_view value) override {
    return inner.write_entry(service, account, value);
  }
  std::expected<void, CredentialError> delete_entry(std::string_view service,
                                                    std::string_view account) override {
    return inner.delete_entry(service, account);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gave_up_ = false;
};

TEST(AiGetSettings, TwentyCustomProvidersGiveThirtyIdentsInAllThreeMaps) {
  TempDir lib;
  testing::fresh_consent_dir();
  std::vector<CustomProviderConfig> custom;
  for (int i = 1; i <= 20; ++i) {
    custom.push_back({.name = "P " + std::to_string(i),
                      .base_url = "http://127.0.0.1:9",
                      .model = "m",
                      .api_format = AiApiFormat::openai_compatible});
  }
  ASSERT_TRUE(save_ai_custom_providers(lib.path(), custom));
  SlowStore store;
  const std::string service = ai_key_service();
  testing::put_pool(store.inner, "deepseek", R"(["a","b"])");
  testing::put_pool(store.inner, "qwen", R"(["a","a"])");  // repeated: refused
  store.inner.put(service, "zhipu", "legacy-key");
  testing::put_pool(store.inner, "custom:p-7", R"(["k"])");

  kovrin::testing::LogCapture logs;
  auto view = ai_get_settings(lib.path(), store);
  ASSERT_TRUE(view) << detail(view.error());
  EXPECT_LE(store.most.load(), 16);  // one batch of 16 at a time
  EXPECT_GT(store.most.load(), 1);

  std::string out;
  json::Writer w(out);
  serialize_ai_settings_view(w, *view);
  auto parsed = json::parse(out).value();
  EXPECT_EQ(testing::object_keys(out),
            (std::vector<std::string>{"settings", "keys_present", "key_counts", "key_errors",
                                      "ollama", "lmstudio"}));
  EXPECT_TRUE(parsed.find("ollama")->is_null());
  EXPECT_TRUE(parsed.find("lmstudio")->is_null());
  EXPECT_FALSE(parsed.find("settings")->find("consented")->as_bool());
  for (const char* map : {"keys_present", "key_counts", "key_errors"}) {
    SCOPED_TRACE(map);
    const auto& m = parsed.find(map)->as_object();
    EXPECT_EQ(m.size(), 30u);
    EXPECT_EQ(parsed.find(map)->find("ollama"), nullptr);
    EXPECT_NE(parsed.find(map)->find("custom:p-20"), nullptr);
    EXPECT_NE(parsed.find(map)->find("lm_studio"), nullptr);
  }
  const auto& counts = *parsed.find("key_counts");
  EXPECT_EQ(counts.find("deepseek")->as_uint(), 2u);
  EXPECT_EQ(counts.find("zhipu")->as_uint(), 1u);
  EXPECT_EQ(counts.find("qwen")->as_uint(), 0u);
  EXPECT_EQ(counts.find("custom:p-7")->as_uint(), 1u);
  EXPECT_EQ(counts.find("openai")->as_uint(), 0u);
  EXPECT_TRUE(parsed.find("keys_present")->find("custom:p-7")->as_bool());
  EXPECT_FALSE(parsed.find("keys_present")->find("qwen")->as_bool());
  EXPECT_TRUE(parsed.find("key_errors")->find("qwen")->as_bool());
  EXPECT_FALSE(parsed.find("key_errors")->find("deepseek")->as_bool());
  int warned = 0;
  for (const auto& r : logs.records()) {
    warned += r.message.starts_with("[ai::commands] key 池读取失败，面板将提示无法读取已存 key：");
  }
  EXPECT_EQ(warned, 1);
}

}  // namespace
}  // namespace kovrin::app
