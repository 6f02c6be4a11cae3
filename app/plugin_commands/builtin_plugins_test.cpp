#include "app/plugin_commands/builtin_plugins.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/plugin_commands/testing/commands_fixture.hpp"
#include "base/testing/log_capture.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::write_file;

class BuiltinPlugins : public test_support::PluginCommandsTest {
 protected:
  fs::path set() const { return tmp.path() / "res" / "builtin-plugins"; }
  // A built-in folder `name` holding the hello plug-in under the manifest id `id`.
  void ship(const std::string& name, const std::string& id, const std::string& version = "1.0.0") {
    const fs::path src = hello_source("ship-" + name, version);
    std::string manifest = read_file_bytes(src / "manifest.json").value();
    manifest.replace(manifest.find("\"hello\""), 7, "\"" + id + "\"");
    write_file(src / "manifest.json", manifest);
    fs::create_directories(set());
    fs::remove_all(set() / name);
    fs::copy(src, set() / name, fs::copy_options::recursive);
  }
  std::string install_refused(const std::string& id) {
    return refused("plugin_install_builtin",
                   {{"id", json::Value(id)}, {"authorizedPermissions", strings({})}});
  }
};

TEST_F(BuiltinPlugins, TheListIsSortedAndMarksWhatIsInstalled) {
  ship("zeta", "zeta", "2.0.0");
  ship("alpha", "alpha");
  write_file(set() / "README.txt", "not a plug-in");
  fs::create_directories(set() / "broken");
  write_file(set() / "broken" / "manifest.json", "{");
  // A user plug-in zeta of its own version.
  const fs::path user = hello_source("user-zeta", "9.9");
  std::string manifest = read_file_bytes(user / "manifest.json").value();
  manifest.replace(manifest.find("\"hello\""), 7, "\"zeta\"");
  write_file(user / "manifest.json", manifest);
  install(user);

  kovrin::testing::LogCapture logs;
  const json::Value list = ok("plugin_list_builtin");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.as_array().size(), 2u);
  EXPECT_EQ(text(list.as_array()[0]),
            R"({"id":"alpha","name":"你好","version":"1.0.0","author":"测试组",)"
            R"("description":"把题目正文转成大写，并在面板里记数",)"
            R"("permissions":["kv.readwrite","question.read"],"hasPanel":true,)"
            R"("installed":false,"installedVersion":null})");
  EXPECT_EQ(list.as_array()[1].find("id")->as_string(), "zeta");
  EXPECT_EQ(list.as_array()[1].find("version")->as_string(), "2.0.0");
  EXPECT_TRUE(list.as_array()[1].find("installed")->as_bool());
  EXPECT_EQ(list.as_array()[1].find("installedVersion")->as_string(), "9.9");
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(logs.records()[0].message.starts_with(
      "[plugin] 内置插件 " + (set() / "broken").string() + " 的 manifest 无效，已跳过："))
      << logs.records()[0].message;

  EXPECT_EQ(install_refused("zeta"),
            "E-PLUGIN-MANIFEST|已存在同 id 的用户插件 zeta（版本 9.9），内置插件不会覆盖它；"
            "如需安装内置版，请先在「已安装」列表中卸载该用户插件");
  EXPECT_EQ(read_plugin_registry(state->plugins_dir)->at("zeta").manifest.version, "9.9");
}

TEST_F(BuiltinPlugins, AnInstallCopiesTheFolderAsBuiltinAndAReinstallKeepsTheData) {
  ship("alpha", "alpha");
  const json::Value reply =
      ok("plugin_install_builtin",
         {{"id", json::Value("alpha")}, {"authorizedPermissions", strings({"kv.readwrite"})}});
  EXPECT_EQ(reply.find("id")->as_string(), "alpha");
  EXPECT_TRUE(reply.find("broken")->is_null());
  const fs::path installed = state->plugins_dir / "alpha";
  EXPECT_TRUE(fs::exists(installed / "ui" / "index.html"));
  EXPECT_EQ(read_plugin_registry(state->plugins_dir)->at("alpha").source, PluginSource::builtin);

  ok("plugin_panel_invoke",
     {{"libPath", json::Value("/lib")},
      {"pluginId", json::Value("alpha")},
      {"method", json::Value("kv.set")},
      {"params", json::Object{{"key", json::Value("k")}, {"value", json::Value("v")}}}});
  ok("plugin_disable", {{"pluginId", json::Value("alpha")}});
  ship("alpha", "alpha", "1.1.0");
  ok("plugin_install_builtin",
     {{"id", json::Value("alpha")}, {"authorizedPermissions", strings({})}});
  auto record = read_plugin_registry(state->plugins_dir)->at("alpha");
  EXPECT_EQ(record.manifest.version, "1.1.0");
  EXPECT_TRUE(record.enabled);
  EXPECT_EQ(record.authorized_permissions, std::vector<std::string>{});
  EXPECT_EQ(kv_rows(installed / "kv.sqlite"), "k=v\n");
  // The installed copy no longer needs the resource folder.
  fs::remove_all(set());
  EXPECT_TRUE(fs::exists(installed / "manifest.json"));
}

TEST_F(BuiltinPlugins, IdsOutsideTheAlphabetAreRefusedBeforeTheFolderIsLookedFor) {
  ship("alpha", "alpha");
  for (const char* id : {"Abc", "a_b", "../x", "", "alpha/"}) {
    EXPECT_EQ(install_refused(id),
              std::string("E-CMD-IO|非法 id（仅允许小写字母/数字/连字符）：") + id)
        << id;
  }
  EXPECT_FALSE(fs::exists(state->plugins_dir));
}

TEST_F(BuiltinPlugins, MissingFoldersAndMismatchedIds) {
  EXPECT_EQ(text(ok("plugin_list_builtin")), "[]");  // no builtin-plugins folder at all
  EXPECT_EQ(install_refused("alpha"), "E-PLUGIN-NOT-FOUND|内置插件 alpha 不存在");
  ship("x", "y");
  write_file(set() / "file-only", "x");
  EXPECT_EQ(install_refused("file-only"), "E-PLUGIN-NOT-FOUND|内置插件 file-only 不存在");
  EXPECT_EQ(install_refused("x"),
            "E-PLUGIN-MANIFEST|内置插件目录 x 的 manifest.id（y）与目录名不一致");
  EXPECT_FALSE(fs::exists(state->plugins_dir / "x"));
  EXPECT_FALSE(fs::exists(state->plugins_dir / "y"));
}

TEST_F(BuiltinPlugins, DeveloperModeAndAnUnknownResourceFolder) {
  ship("alpha", "alpha");
  state->dev_mode = false;
  const std::string off = "E-PLUGIN-NOT-FOUND|开发者模式未开启，插件面板不可用";
  EXPECT_EQ(refused("plugin_list_builtin"), off);
  EXPECT_EQ(install_refused("alpha"), off);
  state->dev_mode = true;
  resources->dir = std::unexpected(std::string("无法确定程序所在目录"));
  const std::string unknown = "E-PLUGIN-NOT-FOUND|无法定位内置插件目录：无法确定程序所在目录";
  EXPECT_EQ(refused("plugin_list_builtin"), unknown);
  EXPECT_EQ(install_refused("alpha"), unknown);
}

}  // namespace
}  // namespace kovrin::app
