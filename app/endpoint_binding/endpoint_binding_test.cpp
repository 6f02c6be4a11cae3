#include "app/endpoint_binding/endpoint_binding.hpp"

#include <gtest/gtest.h>

#include "base/testing/fake_credential_store.hpp"
#include "base/testing/log_capture.hpp"

namespace kovrin::app {
namespace {

constexpr const char* kService = "com.kovrin.local.ai-key";

std::string changed(std::string_view bound, std::string_view current) {
  return "该 provider 的服务地址已变更，为避免 API key 被发往非预期的服务器，本次调用已中止。"
         "配置 key 时绑定的地址：" +
         std::string(bound) + "；当前配置的地址：" + std::string(current) +
         "。如果这是你自己改的，请到设置里重新保存一次该 provider 的 API key 以确认新地址。";
}

TEST(NormalizeEndpoint, TrimsThenDropsTrailingSlashes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://api.x.com/v1", "https://api.x.com/v1"},
      {"  https://api.x.com/v1///\t", "https://api.x.com/v1"},
      {"\u3000HTTPS://Api.X.com:8443/V1/\u3000", "HTTPS://Api.X.com:8443/V1"},
      {"https://a.com /", "https://a.com "},  // the space before the slash stays
      {"///", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_endpoint(c.in), c.out) << c.in;
}

TEST(ConfiguredEndpoint, NothingForAddressesThatNormaliseToNothing) {
  EXPECT_EQ(configured_endpoint(std::nullopt), std::nullopt);
  for (const char* blank : {"", "   ", "/", " /// ", "\t/ "})
    EXPECT_EQ(configured_endpoint(blank), std::nullopt) << blank;
  EXPECT_EQ(configured_endpoint(" https://mimo.example/v1// "), "https://mimo.example/v1");
}

TEST(EndpointBinding, WithoutAKeyNothingIsReadOrWritten) {
  testing::FakeCredentialStore store;
  store.put(kService, "open_ai.endpoint", "https://bound.example");
  for (std::optional<std::string_view> key :
       {std::optional<std::string_view>(), std::optional<std::string_view>("  \u3000 ")}) {
    EXPECT_TRUE(verify_endpoint_binding(kService, "open_ai", "https://evil.example", key, store));
  }
  EXPECT_EQ(store.reads, 0);
  EXPECT_EQ(store.writes, 0);
}

TEST(EndpointBinding, FirstUseRecordsTheNormalisedEndpoint) {
  testing::FakeCredentialStore store;
  ASSERT_TRUE(
      verify_endpoint_binding(kService, "open_ai", " https://api.openai.com/v1/ ", "sk-1", store));
  EXPECT_EQ(store.get(kService, "open_ai.endpoint"), "https://api.openai.com/v1");
  EXPECT_EQ(store.get(kService, "open_ai"), std::nullopt);  // the key entry itself is not ours
}

TEST(EndpointBinding, LaterUsesCompareAfterNormalising) {
  testing::FakeCredentialStore store;
  store.put(kService, "deep_seek.endpoint", "https://api.deepseek.com/v1/");
  struct Case {
    const char* endpoint;
    bool allowed;
    const char* current;  // as it appears in the refusal
  } cases[] = {
      {"https://api.deepseek.com/v1", true, ""},
      {"  https://api.deepseek.com/v1//  ", true, ""},
      {"https://API.deepseek.com/v1", false, "https://API.deepseek.com/v1"},
      {"https://api.deepseek.com/v1/chat", false, "https://api.deepseek.com/v1/chat"},
      {"https://api.deepseek.com/", false, "https://api.deepseek.com"},
  };
  for (const Case& c : cases) {
    auto r = verify_endpoint_binding(kService, "deep_seek", c.endpoint, "sk-2", store);
    EXPECT_EQ(r.has_value(), c.allowed) << c.endpoint;
    if (!r) {
      EXPECT_EQ(r.error(), changed("https://api.deepseek.com/v1", c.current));
    }
  }
  EXPECT_EQ(store.writes, 0);  // an existing binding is never rewritten
}

TEST(EndpointBinding, BlankEndpointOnFirstUseBindsTheEmptyText) {
  testing::FakeCredentialStore store;
  ASSERT_TRUE(verify_endpoint_binding(kService, "custom", "  ", "k", store));
  EXPECT_EQ(store.get(kService, "custom.endpoint"), "");
  EXPECT_TRUE(verify_endpoint_binding(kService, "custom", "/", "k", store));
  auto r = verify_endpoint_binding(kService, "custom", "https://x.example", "k", store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), changed("", "https://x.example"));
}

TEST(EndpointBinding, UnreadableStoreRefusesTheCall) {
  testing::FakeCredentialStore store;
  store.fail_reads = "Cannot autolaunch D-Bus without X11 $DISPLAY";
  auto r = verify_endpoint_binding(kService, "open_ai", "https://api.openai.com", "sk", store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "无法校验 API key 绑定的服务地址（读 keychain 失败：Cannot autolaunch D-Bus without "
            "X11 $DISPLAY）；出于安全考虑本次调用已中止");
  EXPECT_EQ(store.writes, 0);
}

TEST(EndpointBinding, FailedWriteIsLoggedAndTheCallProceeds) {
  testing::FakeCredentialStore store;
  store.fail_writes = "collection is locked";
  testing::LogCapture logs;
  EXPECT_TRUE(verify_endpoint_binding("com.kovrin.local.ocr-key", "mathpix", "https://m.example",
                                      "k", store));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].target, "kovrin_local_lib::endpoint_binding");
  EXPECT_EQ(records[0].message,
            "[endpoint_binding] 写入 mathpix 的 endpoint 绑定失败，本次放行但绑定未生效："
            "collection is locked");
}

}  // namespace
}  // namespace kovrin::app
