#include "app/ai_usage/custom_provider.hpp"

#include <gtest/gtest.h>

#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/testing/fake_provider_server.hpp"
#include "base/json/reader.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using kovrin::testing::read_file;
using kovrin::testing::write_file;

constexpr const char* kChatReply = R"({"choices":[{"message":{"content":"ok"}}]})";

std::filesystem::path list_file(const kovrin::testing::TempDir& lib) {
  return lib.path() / ".index" / "ai-custom-providers.json";
}

CustomProviderConfig box(std::string base, AiApiFormat format = AiApiFormat::openai_compatible) {
  return {"My Box", "custom:my-box", std::move(base), "box-model", format};
}

TEST(CustomProviders, SavedListReadsBackAndIsWrittenAsTheFileFormat) {
  kovrin::testing::TempDir lib;
  kovrin::testing::LogCapture logs;
  EXPECT_TRUE(load_ai_custom_providers(lib.path()).empty());
  EXPECT_TRUE(logs.records().empty());

  ASSERT_TRUE(save_ai_custom_providers(lib.path(), {}));
  EXPECT_EQ(read_file(list_file(lib)), "[]");
  const std::vector<CustomProviderConfig> two = {
      box("http://127.0.0.1:1/v1"),
      {"二号", "custom:unnamed", "https://h", "m2", AiApiFormat::raw_http}};
  ASSERT_TRUE(save_ai_custom_providers(lib.path(), two));
  EXPECT_EQ(load_ai_custom_providers(lib.path()), two);
  EXPECT_TRUE(read_file(list_file(lib))
                  .starts_with("[\n  {\n    \"name\": \"My Box\",\n    \"ident\": "
                               "\"custom:my-box\",\n    \"base_url\": "
                               "\"http://127.0.0.1:1/v1\",\n    \"model\": \"box-model\",\n    "
                               "\"api_format\": \"openai_compatible\"\n  },"));
  EXPECT_TRUE(read_file(list_file(lib)).ends_with("\n]"));
  EXPECT_TRUE(logs.records().empty());

  std::string out;
  json::Writer w(out);
  serialize_custom_provider_config(w, two[1]);
  EXPECT_EQ(
      out,
      R"({"name":"二号","ident":"custom:unnamed","base_url":"https://h","model":"m2","api_format":"raw_http"})");
}

TEST(CustomProviders, TheNameDecidesTheIdent) {
  kovrin::testing::TempDir lib;
  write_file(list_file(lib), R"([
    {"name": "My Box", "ident": "x", "base_url": "b", "model": "m", "api_format": "openai_compatible", "note": 1},
    {"name": "数学", "ident": "custom:unnamed", "base_url": "b", "model": "m", "api_format": {"raw_http": null}}])");
  kovrin::testing::LogCapture logs;
  auto list = load_ai_custom_providers(lib.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ident, "custom:my-box");
  EXPECT_EQ(list[1].ident, "custom:unnamed");
  EXPECT_EQ(list[1].api_format, AiApiFormat::raw_http);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "[ai::custom_provider] 配置里 ident 与 name 不一致（x vs 由 name 推出的 "
            "custom:my-box），以 name 为准");
  EXPECT_EQ(records[0].target, "kovrin_local_lib::ai::custom_provider");
}

TEST(CustomProviders, AFileThatDoesNotParseIsAnEmptyListForCallsAndAnErrorForRewriters) {
  const char* broken[] = {
      R"([{"name": "a", "ident": "custom:a", "base_url": "b", "api_format": "openai_compatible"}])",
      R"([{"name": "a", "ident": "custom:a", "base_url": "b", "model": "m", "api_format": "openai"}])",
      R"([] trailing)",
      R"([{"name": "a", "name": "a", "ident": "custom:a", "base_url": "b", "model": "m", "api_format": "raw_http"}])",
      // Each element is an object: the array of a record's values, which other readers take,
      // is refused here, also beside a sound element.
      R"([["a", "custom:a", "b", "m", "openai_compatible"]])",
      R"([{"name": "a", "ident": "custom:a", "base_url": "b", "model": "m", "api_format": "raw_http"}, ["a", "custom:a", "b", "m", "raw_http"]])",
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    kovrin::testing::TempDir lib;
    write_file(list_file(lib), text);
    kovrin::testing::LogCapture logs;
    EXPECT_TRUE(load_ai_custom_providers(lib.path()).empty());
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_TRUE(logs.records()[0].message.starts_with(
        "[ai::custom_provider] ai-custom-providers.json 解析失败："));
    auto strict = read_ai_custom_providers(lib.path());
    ASSERT_FALSE(strict);
    EXPECT_TRUE(strict.error().starts_with("ai-custom-providers.json 解析失败："))
        << strict.error();
  }
  kovrin::testing::TempDir lib;
  write_file(list_file(lib), broken[4]);
  EXPECT_EQ(read_ai_custom_providers(lib.path()).error(),
            "ai-custom-providers.json 解析失败：invalid type: sequence, expected struct "
            "CustomProviderConfig at line 1 column 1");
  auto bad_format = json::from_text(R"("openai")", kAiApiFormatJson);
  ASSERT_FALSE(bad_format);
  EXPECT_NE(bad_format.error().message.find(
                "expected one of `openai_compatible`, `anthropic_compatible`, `raw_http`"),
            std::string::npos)
      << bad_format.error().message;
}

TEST(CustomProviders, ACallGoesToTheRecordWithItsModelAndItsBoundKey) {
  testing::FakeProviderServer server;
  server.reply({200, kChatReply});
  kovrin::testing::TempDir lib;
  ASSERT_TRUE(save_ai_custom_providers(lib.path(), {box(server.url("/v1/"))}));
  kovrin::testing::FakeCredentialStore store;

  ChatRequest req{.model = "  ", .prompt = "p", .provider = {ProviderKind::custom, "My Box"}};
  auto reply = invoke_custom_provider(lib.path(), req, "sk-1", store);
  ASSERT_TRUE(reply) << ai_error_message(reply.error());
  EXPECT_EQ(reply->text, "ok");
  ASSERT_EQ(server.count(), 1u);
  EXPECT_EQ(server.last().path, "/v1/chat/completions");
  EXPECT_EQ(server.last().header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(json::parse(server.last().body)->find("model")->as_string(), "box-model");
  EXPECT_EQ(store.get(ai_key_service(), "custom:my-box.endpoint"), server.url("/v1"));

  req.model = " named ";
  ASSERT_TRUE(invoke_custom_provider(lib.path(), req, "sk-1", store));
  EXPECT_EQ(json::parse(server.last().body)->find("model")->as_string(), " named ");
}

TEST(CustomProviders, RefusalsComeInTheirOrder) {
  testing::FakeProviderServer server;
  server.reply({200, kChatReply});
  kovrin::testing::TempDir lib;
  ASSERT_TRUE(
      save_ai_custom_providers(lib.path(), {box(server.url(), AiApiFormat::anthropic_compatible)}));
  kovrin::testing::FakeCredentialStore store;
  ChatRequest req{.model = "m", .prompt = "p", .provider = {ProviderKind::custom, "My Box"}};

  // The binding is checked (and made) before the format is refused.
  auto unimplemented = invoke_custom_provider(lib.path(), req, "sk", store);
  ASSERT_FALSE(unimplemented);
  EXPECT_EQ(unimplemented.error().kind, AiErrorKind::Unimplemented);
  EXPECT_TRUE(store.get(ai_key_service(), "custom:my-box.endpoint"));

  store.put(ai_key_service(), "custom:my-box.endpoint", "https://elsewhere");
  auto moved = invoke_custom_provider(lib.path(), req, "sk", store);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, AiErrorKind::EndpointChanged);
  EXPECT_NE(moved.error().text.find("https://elsewhere"), std::string::npos);

  req.provider.name = "Other";
  auto missing = invoke_custom_provider(lib.path(), req, "sk", store);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ai_error_message(missing.error()), "未知错误：未找到 Custom provider: Other");

  req.provider = {ProviderKind::open_ai};
  EXPECT_EQ(invoke_custom_provider(lib.path(), req, "sk", store).error().text,
            "invoke_custom 只处理 Custom 变体");
  EXPECT_EQ(server.count(), 0u);
}

TEST(CustomProviders, AFailedClearIsOnlyLogged) {
  kovrin::testing::LogCapture logs;
  warn_custom_clear_failure("API key", {});
  warn_custom_clear_failure("endpoint 绑定", std::unexpected(std::string("locked")));
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "[ai::custom_provider] 清 endpoint 绑定 失败：locked");
}

}  // namespace
}  // namespace kovrin::app
