/*
 * Checks the settings functions against real files in a temporary folder: the defaults without a
 * file, the exact bytes written, which texts are accepted, when a bind needs the confirmation
 * word, and that storing a port leaves the other fields alone. The tests compare both the returned
 * value and what is on disk, since a refused or failed call must leave the file as it was.
 */
#include "app/rest_api/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for every test, so no settings file carries over from one test
// to the next.
class RestSettings : public ::testing::Test {
 protected:
  RestSettingsDir dir() const { return config.path(); }
  fs::path file() const { return config.path() / "rest-api-settings.json"; }
  std::string file_text() const { return read_file_bytes(file()).value_or("<none>"); }
  kovrin::testing::TempDir config;
};

TEST_F(RestSettings, WithoutAFileTheDefaultsAndNoFile) {
  auto s = load_rest_api_settings(dir());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, RestApiSettings{});
  EXPECT_EQ(s->bind, "127.0.0.1");
  EXPECT_FALSE(fs::exists(file()));
  // The folder's own error comes back unchanged, before any path is built from it.
  EXPECT_EQ(load_rest_api_settings(std::unexpected(std::string("app config 目录未初始化"))).error(),
            "app config 目录未初始化");
}

TEST_F(RestSettings, TheFileIsThePrettyFormWithNullsAndNoFinalBreak) {
  ASSERT_TRUE(save_rest_api_settings(
      dir(), RestApiSettings{true, "2026-03-01T08:30:00Z", "127.0.0.1", 52731}));
  EXPECT_EQ(file_text(),
            "{\n  \"enabled\": true,\n  \"enabled_at\": \"2026-03-01T08:30:00Z\",\n"
            "  \"bind\": \"127.0.0.1\",\n  \"port\": 52731\n}");
  ASSERT_TRUE(save_rest_api_settings(dir(), RestApiSettings{}));
  EXPECT_EQ(file_text(),
            "{\n  \"enabled\": false,\n  \"enabled_at\": null,\n  \"bind\": \"127.0.0.1\",\n"
            "  \"port\": null\n}");
  EXPECT_EQ(json::to_text(rest_api_settings_reply(RestApiSettings{})).value(),
            R"({"enabled":false,"enabled_at":null,"bind":"127.0.0.1","port":null})");
}

TEST_F(RestSettings, ReadingIsLenientInFormAndStrictInContent) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The port cases sit on both sides of the 16-bit range: 0 and 65535 pass, -1 and 70000 fail, and
  // 5.0 fails for its form. Null is accepted for the two optional fields but not for `bind`, a
  // plain string.
  const std::vector<Case> cases = {
      {R"({"enabled":false})", true},
      {R"({ "port" : 0 , "enabled" : true , "extra" : [1] })", true},
      {R"({"enabled":true,"enabled_at":null,"port":null})", true},
      {R"({"enabled":true,"port":65535})", true},
      {"", false},
      {"{}", false},
      {R"({"enabled":true,"enabled":false})", false},
      {R"({"enabled":true,"port":70000})", false},
      {R"({"enabled":true,"port":-1})", false},
      {R"({"enabled":true,"port":5.0})", false},
      {R"({"enabled":true,"bind":null})", false},
      {R"({"enabled":"yes"})", false},
      {R"({"enabled":true} x)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(write_file_atomic(file(), c.text));
    auto s = load_rest_api_settings(dir());
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error());
    if (!s) {
      EXPECT_TRUE(s.error().starts_with("解析 rest-api-settings.json 失败："));
    }
    // A failed read changes nothing, and neither does a refused bind.
    EXPECT_FALSE(check_bind_confirmation(dir(), "0.0.0.0", std::nullopt));
    // Holds for the accepted texts too: the refusal comes before any save, so even the odd spacing
    // and the `extra` key survive.
    EXPECT_EQ(file_text(), c.text);
  }
}

TEST_F(RestSettings, ABindOtherThanLoopbackNeedsTheExactWord) {
  struct Case {
    std::string bind;
    std::optional<std::string> word;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", std::nullopt, false},    {"0.0.0.0", "我理解风险 ", false},
      {"0.0.0.0", "iraog", false},         {"localhost", std::nullopt, false},
      {"::1", std::nullopt, false},        {"127.0.0.2", std::nullopt, false},
      {"127.0.0.1 ", std::nullopt, false}, {"0.0.0.0", "我理解风险", true},
      {"no address", "我理解风险", true},  {"127.0.0.1", std::nullopt, true},
      {"127.0.0.1", "随便", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind + " / " + c.word.value_or("<none>"));
    std::error_code ec;
    // Each case starts without a file, so a file found after a refusal could only come from that
    // call.
    fs::remove(file(), ec);
    auto stored = check_bind_confirmation(dir(), c.bind, c.word);
    EXPECT_EQ(stored.has_value(), c.stored);
    if (c.stored) {
      EXPECT_EQ(stored->bind, c.bind);
      EXPECT_EQ(load_rest_api_settings(dir())->bind, c.bind);
    } else {
      EXPECT_EQ(stored.error(), "公网/局域网暴露需输入确认词「我理解风险」");
      EXPECT_FALSE(fs::exists(file()));
    }
  }
}

TEST_F(RestSettings, ARecordedPortKeepsTheOtherFields) {
  ASSERT_TRUE(
      save_rest_api_settings(dir(), RestApiSettings{true, "2026-01-01T00:00:00Z", "0.0.0.0", {}}));
  auto s = record_rest_api_port(dir(), 41000);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (RestApiSettings{true, "2026-01-01T00:00:00Z", "0.0.0.0", 41000}));
  // The returned settings must match a fresh read, not just the value held in memory.
  EXPECT_EQ(*load_rest_api_settings(dir()), *s);
}

}  // namespace
}  // namespace kovrin::app
