#include "app/ai_model_list/model_fetch.hpp"

#include <gtest/gtest.h>

#include "app/ai_providers/testing/fake_provider_server.hpp"

namespace kovrin::app {
namespace {

using testing::FakeProviderServer;

TEST(OpenAiCompatibleModels, ReplyShapes) {
  FakeProviderServer server;
  struct Case {
    std::string body;
    std::vector<std::string> ids;  // empty with `fails` set: a parse failure
    bool fails = false;
  } cases[] = {
      {"{}", {}},
      {R"({"object":"list","data":[{"id":"a","object":"model","owned_by":{"x":1}}]})", {"a"}},
      {R"({"data":[{"id":""},{"id":"   "},{"id":" b "},{"id":"c"},{"id":"c"}]})",
       {" b ", "c", "c"}},
      {R"([[{"id":"d"}]])", {"d"}},
      {R"([])", {}},
      {R"({"data":[{"id":"a"},{"object":"model"}]})", {}, true},
      {R"({"data":null})", {}, true},
      {R"({"data":[],"data":[]})", {}, true},
      {R"({"data":[]} {})", {}, true},
  };
  for (const Case& c : cases) {
    server.reply({200, c.body});
    auto r = list_openai_compatible_models("k", server.url("/v1"));
    if (c.fails) {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().kind, AiErrorKind::Unknown);
      EXPECT_TRUE(r.error().text.starts_with("解析 /models 响应失败：")) << r.error().text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.body << " " << r.error().text;
    std::vector<std::string> ids;
    for (const auto& m : *r) {
      ids.push_back(m.id);
      EXPECT_EQ(m.display_name, std::nullopt);
    }
    EXPECT_EQ(ids, c.ids) << c.body;
  }
}

TEST(OpenAiCompatibleModels, MissingIdNamesTheField) {
  FakeProviderServer server;
  server.reply({200, R"({"data":[{"id":"a"},{"name":"b"}]})"});
  auto r = list_openai_compatible_models("k", server.url());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("missing field `id`"), std::string::npos) << r.error().text;
}

TEST(OpenAiCompatibleModels, KeyAndAddress) {
  FakeProviderServer server;
  server.reply({200, R"({"data":[]})"});
  ASSERT_TRUE(list_openai_compatible_models("  sk-1 \t", server.url("/v1/")));
  EXPECT_EQ(server.last().path, "/v1/models");
  EXPECT_EQ(server.last().header("Authorization"), "Bearer sk-1");
  ASSERT_TRUE(list_openai_compatible_models("sk-1", server.url("/api")));
  EXPECT_EQ(server.last().path, "/api/v1/models");
  server.clear();
  for (std::optional<std::string_view> bad :
       {std::optional<std::string_view>(), std::optional<std::string_view>(" "),
        std::optional<std::string_view>("sk\n1"), std::optional<std::string_view>("sk\r\n1"),
        std::optional<std::string_view>("sk\x7f"
                                        "1")}) {
    auto r = list_openai_compatible_models(bad, server.url());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, AiErrorKind::Unauthorized);
  }
  EXPECT_EQ(server.count(), 0u);
}

TEST(OpenAiCompatibleModels, StatusesAndOversizedBodies) {
  FakeProviderServer server;
  struct Case {
    int status;
    AiErrorKind kind;
    std::string text;
  } cases[] = {
      {401, AiErrorKind::Unauthorized, ""}, {403, AiErrorKind::Unauthorized, ""},
      {402, AiErrorKind::Quota, ""},        {429, AiErrorKind::RateLimited, ""},
      {503, AiErrorKind::ServerError, ""},  {404, AiErrorKind::Unknown, "HTTP 404"},
  };
  for (const Case& c : cases) {
    server.reply({c.status, "{}"});
    auto r = list_openai_compatible_models("k", server.url());
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error().kind, c.kind) << c.status;
    EXPECT_EQ(r.error().text, c.text) << c.status;
  }
  std::string big = R"({"data":[],"pad":")";
  big += std::string(kAiReplyBodyLimit + 1 - big.size() - 2, 'x');
  big += "\"}";
  ASSERT_EQ(big.size(), kAiReplyBodyLimit + 1);
  server.reply({200, big});
  auto r = list_openai_compatible_models("k", server.url());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AiErrorKind::Network);
}

TEST(LocalModelsResponse, OptionalData) {
  EXPECT_TRUE(deserialize_models_response("[]").value().data.empty());
  EXPECT_TRUE(deserialize_models_response(R"({"object":"list"})").value().data.empty());
  EXPECT_EQ(deserialize_models_response(R"({"data":[{"id":"x"}]})").value().data.size(), 1u);
  EXPECT_FALSE(deserialize_models_response(R"({"data":[{}]})").has_value());
}

}  // namespace
}  // namespace kovrin::app
