/*
 * Checks how the settings file and the environment combine and what is logged when the file cannot
 * be used. The environment is a map-backed lookup handed to the loader, so the variables of the
 * test process play no part. Files are written to a temporary folder, and captured log records
 * show which failure branch was taken.
 */
#include "app/telemetry/settings.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

// The lookup captures its own copy of the map and so outlives the argument. It keeps an unset
// variable (none) apart from one set to an empty string, a difference the loader's rule depends
// on.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(TelemetrySettings, EmptyByDefaultFileThenEnvironment) {
  kovrin::testing::TempDir dir;
  EXPECT_EQ(load_telemetry_settings(dir.path(), env_of({})), TelemetrySettings{});
  EXPECT_EQ(load_telemetry_settings(std::nullopt, env_of({})), TelemetrySettings{});

  // The unknown member "other" must be ignored and not make the file invalid.
  kovrin::testing::write_file(dir.path() / "telemetry-settings.json",
                              R"({"analytics_host":"https://a.test","analytics_api_key":"k1",
                                  "delete_api_base":"https://d.test","delete_token":"t1",
                                  "other":1})");
  EXPECT_EQ(load_telemetry_settings(dir.path(), env_of({})),
            (TelemetrySettings{"https://a.test", "k1", "https://d.test", "t1"}));
  auto env = env_of({{"KOVRIN_TELEMETRY_ANALYTICS_HOST", "https://env.test"},
                     {"KOVRIN_TELEMETRY_ANALYTICS_KEY", ""},  // empty: the file's value stays
                     {"KOVRIN_TELEMETRY_DELETE_API_BASE", "https://envd.test"},
                     {"KOVRIN_TELEMETRY_DELETE_TOKEN", "t2"}});
  EXPECT_EQ(load_telemetry_settings(dir.path(), env),
            (TelemetrySettings{"https://env.test", "k1", "https://envd.test", "t2"}));
  // With no folder there is no file value to fall back on, so the empty key variable leaves the
  // key empty.
  EXPECT_EQ(load_telemetry_settings(std::nullopt, env),
            (TelemetrySettings{"https://env.test", "", "https://envd.test", "t2"}));
}

TEST(TelemetrySettings, BrokenFileIsLoggedAndCountsAsAbsent) {
  kovrin::testing::TempDir dir;
  const auto path = dir.path() / "telemetry-settings.json";
  struct Case {
    std::string content;
    std::string message;
  } cases[] = {
      {"{", "[telemetry] " + path.string() +
                " 内容非法（EOF while parsing an object at line 1 column 1），按默认规则降级"},
      {"[]", "[telemetry] " + path.string() + " 内容非法（不是 JSON 对象），按默认规则降级"},
  };
  for (const auto& c : cases) {
    kovrin::testing::write_file(path, c.content);
    // Created anew for each case, so the count of one record below belongs to this case alone.
    kovrin::testing::LogCapture logs;
    EXPECT_EQ(load_telemetry_settings(dir.path(), env_of({})), TelemetrySettings{});
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Warn);
    EXPECT_EQ(records[0].message, c.message);
  }
  // A folder at the file's path exists but cannot be read as a file, which reaches the logged read
  // failure and not the silent case of a missing file. The file has to be removed first, or the
  // folder could not take its name.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);  // unreadable as a file
  kovrin::testing::LogCapture logs;
  EXPECT_EQ(load_telemetry_settings(dir.path(), env_of({})), TelemetrySettings{});
  ASSERT_EQ(logs.records().size(), 1u);
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_EQ(logs.records()[0].message.rfind(
                "[telemetry] 读取 " + path.string() + " 失败，按默认规则降级：", 0),
            0u)
      << logs.records()[0].message;
}

}  // namespace
}  // namespace kovrin::app
