#include "app/plugin/plugin_state.hpp"

#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

// A manifest text with the given id and declared permissions.
std::string manifest(const std::string& id, const std::string& permissions) {
  return R"({"id":")" + id + R"(","name":"N","version":"1.0.0","minAppVersion":"0.7.0",)" +
         R"("author":"A","description":"D","permissions":[)" + permissions + "]}";
}

// One registry entry whose manifest_json is `manifest_text` (escaped as a JSON string).
std::string entry(const std::string& manifest_text, const std::string& authorized,
                  const std::string& install_dir = "/elsewhere", bool enabled = true) {
  std::string quoted;
  for (char c : manifest_text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return R"({"enabled":)" + std::string(enabled ? "true" : "false") + R"(,"manifest_json":")" +
         quoted + R"(","authorized_permissions":[)" + authorized + R"(],"install_dir":")" +
         install_dir + R"(","source":"user"})";
}

TEST(PluginRegistry, StartTable) {
  const std::string good = manifest("p.one", R"("kv.readwrite","net.fetch")");
  const struct {
    const char* name;
    std::optional<std::string> registry;  // none: no file
    std::vector<std::string> ids;         // installed, in id order
    std::vector<std::string> warnings;    // starts of the warnings, in order
    std::string error;                    // start of the read failure; empty: none
  } cases[] = {
      {"no registry", std::nullopt, {}, {}, ""},
      {"empty object", "{}", {}, {}, ""},
      {"other members only", R"({"version":3})", {}, {}, ""},
      {"invalid JSON", "{", {}, {}, "E-PLUGIN-IO: registry.json 解析失败："},
      {"entries not a list", R"({"entries":1})", {}, {}, "E-PLUGIN-IO: registry.json 解析失败："},
      {"first manifest broken, second installed",
       R"({"entries":[)" + entry("{nope", "") + "," + entry(good, R"("kv.readwrite")") + "]}",
       {"p.one"},
       {"[plugin] registry.json 中一条插件记录 manifest "
        "解析失败，跳过该条目（其余插件不受影响）："},
       ""},
      {"undeclared permission dropped",
       R"({"entries":[)" + entry(manifest("p.two", R"("kv.readwrite")"), R"("net.fetch")") + "]}",
       {"p.two"},
       {"[plugin] 插件 p.two 的 authorized_permissions 里的 net.fetch 未在 manifest.permissions "
        "中声明，已丢弃"},
       ""},
  };
  for (const auto& c : cases) {
    kovrin::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "plugins";
    if (c.registry) kovrin::testing::write_file(dir / "registry.json", *c.registry);
    kovrin::testing::LogCapture logs;
    auto read = read_plugin_registry(dir);
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_TRUE(read.error().starts_with(c.error)) << c.name << ": " << read.error();
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    std::vector<std::string> ids;
    for (const auto& [id, p] : *read) ids.push_back(id);
    EXPECT_EQ(ids, c.ids) << c.name;
    auto records = logs.records();
    ASSERT_EQ(records.size(), c.warnings.size()) << c.name;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, LogLevel::Warn) << c.name;
      EXPECT_EQ(records[i].target, "kovrin_local_lib::plugin") << c.name;
      EXPECT_TRUE(records[i].message.starts_with(c.warnings[i])) << records[i].message;
    }
  }
}

TEST(PluginRegistry, RecordsTakeTheFolderOfTheIdAndTheLaterEntryWins) {
  kovrin::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "plugins";
  const std::string m = manifest("p.one", R"("kv.readwrite","net.fetch")");
  kovrin::testing::write_file(
      dir / "registry.json",
      R"({"entries":[)" + entry(m, R"("net.fetch")", "/first", true) + "," +
          entry(m, R"("net.fetch","kv.readwrite","fs.any")", "/somewhere/else", false) + "]}");
  kovrin::testing::LogCapture logs;
  auto read = read_plugin_registry(dir);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  const InstalledPlugin& p = read->at("p.one");
  EXPECT_EQ(p.install_dir, dir / "p.one");
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.granted_permissions, (std::vector<std::string>{"net.fetch", "kv.readwrite"}));
  ASSERT_EQ(logs.records().size(), 1u);  // fs.any, of the second entry
}

TEST(PluginState, FallsBackToAnEmptySetWithTheSetUpsWarnings) {
  kovrin::testing::TempDir tmp;
  {
    kovrin::testing::LogCapture logs;
    auto state = load_plugin_state(std::unexpected(std::string("没有 HOME")));
    EXPECT_EQ(state->plugins_dir, fs::path("plugins"));
    EXPECT_EQ(installed_plugin_count(*state), 0u);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].target, "kovrin_local_lib::app_setup");
    EXPECT_EQ(logs.records()[0].message,
              "[plugin] 获取 app_data_dir 失败，插件系统本次降级为空状态：没有 HOME");
  }
  {
    kovrin::testing::write_file(tmp.path() / "plugins" / "registry.json", "[");
    kovrin::testing::LogCapture logs;
    auto state = load_plugin_state(tmp.path());
    EXPECT_EQ(state->plugins_dir, tmp.path() / "plugins");
    EXPECT_EQ(installed_plugin_count(*state), 0u);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_TRUE(logs.records()[0].message.starts_with(
        "[plugin] 初始化插件状态失败，插件系统本次降级为空状态：E-PLUGIN-IO: registry.json "
        "解析失败："))
        << logs.records()[0].message;
  }
  {
    kovrin::testing::write_file(tmp.path() / "plugins" / "registry.json",
                                R"({"entries":[)" + entry(manifest("p.x", ""), "") + "]}");
    auto state = load_plugin_state(tmp.path());
    EXPECT_EQ(installed_plugin_count(*state), 1u);
    ASSERT_TRUE(find_plugin_by_id(*state, "p.x"));
    EXPECT_FALSE(find_plugin_by_id(*state, "P.X"));
  }
}

}  // namespace
}  // namespace kovrin::app
