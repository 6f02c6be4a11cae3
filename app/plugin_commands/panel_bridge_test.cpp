/*
 * Tests the panel's calls and its entry address, mostly through the registered commands, so that
 * the command's arguments and the bridge's checks are exercised together. Each test starts with
 * the plug-in "hello" freshly installed and granted kv.readwrite alone; a test that needs other
 * grants or another manifest edits the stored record in place. Refusals are compared as
 * "code|message", which also shows which check answered first. Several tests then look at the
 * disk, to tell a refused call from one that did its work and failed later.
 */
#include "app/plugin_commands/panel_bridge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/plugin_commands/testing/commands_fixture.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

class PanelBridge : public test_support::PluginCommandsTest {
 protected:
  // With this single grant the key-value methods work at once, and the question and net methods
  // are denied until a test changes the record.
  PanelBridge() { install(hello_source(), {"kv.readwrite"}); }

  // The library path is a fixed "/lib", which the key-value calls made through here do not depend
  // on: their store lies in the plug-in's own folder.
  json::Value invoke(const std::string& method, json::Value params,
                     const std::string& id = "hello") {
    return ok("plugin_panel_invoke", {{"libPath", json::Value("/lib")},
                                      {"pluginId", json::Value(id)},
                                      {"method", json::Value(method)},
                                      {"params", std::move(params)}});
  }
  std::string refuse(const std::string& method, json::Value params,
                     const std::string& id = "hello") {
    return refused("plugin_panel_invoke", {{"libPath", json::Value("/lib")},
                                           {"pluginId", json::Value(id)},
                                           {"method", json::Value(method)},
                                           {"params", std::move(params)}});
  }
  // Replaces the stored record of `id` by `change` applied to it.
  template <class F>
  void change_record(const std::string& id, F change) {
    // The record changes in memory only; the registry file is not written. The lock is held while
    // `change` runs, so `change` must not run a command that takes it again.
    auto held = state->installed_plugins.lock();
    change((**held).at(id));
  }
};

TEST_F(PanelBridge, KvSetThenGetRoundTrips) {
  // A key that was never set is answered with null, not refused.
  EXPECT_EQ(text(invoke("kv.get", json::Object{{"key", json::Value("opened")}})),
            R"({"value":null})");
  EXPECT_EQ(text(invoke("kv.set", json::Object{{"key", json::Value("opened")},
                                               {"value", json::Value("第 1 次")}})),
            "{}");
  EXPECT_EQ(text(invoke("kv.get", json::Object{{"key", json::Value("opened")}})),
            R"({"value":"第 1 次"})");
  // Read from the database file itself, which shows that the value reached the plug-in's own
  // folder and was not merely remembered.
  EXPECT_EQ(kv_rows(state->plugins_dir / "hello" / "kv.sqlite"), "opened=第 1 次\n");
}

TEST_F(PanelBridge, AKvSetWithoutValueStoresNothing) {
  EXPECT_EQ(refuse("kv.set", json::Object{{"key", json::Value("k")}}),
            "E-PLUGIN-TRAP|参数缺少字符串字段 value");
  // A number is not turned into text: 3 is refused with the same words as a missing value.
  EXPECT_EQ(refuse("kv.set", json::Object{{"key", json::Value("k")}, {"value", json::Value(3)}}),
            "E-PLUGIN-TRAP|参数缺少字符串字段 value");
  // Looked at before the kv.get below, so that it speaks for the two refused calls alone.
  EXPECT_FALSE(fs::exists(state->plugins_dir / "hello" / "kv.sqlite"));
  EXPECT_EQ(text(invoke("kv.get", json::Object{{"key", json::Value("k")}})), R"({"value":null})");
}

// A panel's params are bounded as a whole (4 MiB of JSON text), before any field is read or
// any host function runs: neither an oversized field nor an unused one gets through, while a
// call with a whole 1 MiB value still does.
TEST_F(PanelBridge, ParamsOverFourMebibytesAreRefusedBeforeAnyHostFunction) {
  const std::string refusal = "E-PLUGIN-TRAP|面板调用参数体积超出上限 4194304 字节";
  // The string alone is as long as the limit, so its two quotes already take the count past it. In
  // the first call it sits in "pad", a field kv.get does not read.
  const std::string big(kPanelParamsMaxBytes, 'x');
  EXPECT_EQ(refuse("kv.get", json::Object{{"key", json::Value("k")}, {"pad", json::Value(big)}}),
            refusal);
  EXPECT_EQ(refuse("kv.set", json::Object{{"key", json::Value(big)}, {"value", json::Value("v")}}),
            refusal);
  json::Array many;
  // Five strings of 1 MiB, each well within the limit: the sum is what counts. After four of them
  // the count is past 4194304 and the walk stops.
  for (int i = 0; i < 5; ++i) many.emplace_back(std::string(kPanelParamsMaxBytes / 4, 'y'));
  EXPECT_EQ(refuse("kv.get", json::Object{{"key", json::Value("k")}, {"list", json::Value(many)}}),
            refusal);
  EXPECT_FALSE(fs::exists(state->plugins_dir / "hello" / "kv.sqlite"));
  const std::string mebibyte(1048576, 'v');
  EXPECT_EQ(text(invoke("kv.set",
                        json::Object{{"key", json::Value("k")}, {"value", json::Value(mebibyte)}})),
            "{}");
  // The three extra bytes are "k=" before the value and the line end after it.
  EXPECT_EQ(kv_rows(state->plugins_dir / "hello" / "kv.sqlite").size(), 1048576u + 3);
}

// The cases are params that are null, params that are a bare string, a key in the wrong case and a
// kv.set without its key. The last one names "key" because that field is read before "value".
TEST_F(PanelBridge, ParamsThatDoNotHoldTheFieldAreRefusedNamingIt) {
  const struct {
    const char* method;
    json::Value params;
    const char* field;
  } cases[] = {
      {"kv.get", json::Value(), "key"},
      {"kv.get", json::Value("key"), "key"},
      {"kv.get", json::Object{{"Key", json::Value("k")}}, "key"},
      {"kv.set", json::Object{{"value", json::Value("v")}}, "key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refuse(c.method, c.params),
              std::string("E-PLUGIN-TRAP|参数缺少字符串字段 ") + c.field)
        << c.method << " " << text(c.params);
  }
}

TEST_F(PanelBridge, AMethodOutsideTheGrantsIsRefusedBeforeItsHostFunction) {
  const struct {
    const char* method;
    const char* want;
  } cases[] = {
      {"KV.GET", "E-PLUGIN-PERM-DENIED|插件 hello 未获得 KV.GET 所需权限"},
      {"question.read", "E-PLUGIN-PERM-DENIED|插件 hello 未获得 question.read 所需权限"},
      {"question.search", "E-PLUGIN-PERM-DENIED|插件 hello 未获得 question.search 所需权限"},
      {"question.save", "E-PLUGIN-PERM-DENIED|插件 hello 未获得 question.save 所需权限"},
      {"net.fetch", "E-PLUGIN-PERM-DENIED|插件 hello 未获得 net.fetch 所需权限"},
      {"list", "E-PLUGIN-PERM-DENIED|插件 hello 未获得 list 所需权限"},
  };
  // The params are empty on purpose: were the fields read before the grants, question.read would
  // complain of a missing "qid" instead.
  for (const auto& c : cases) EXPECT_EQ(refuse(c.method, json::Object{}), c.want) << c.method;
  // Only a grant of the name "unknown" lets an unknown method through, to its own refusal.
  change_record("hello", [](InstalledPlugin& p) { p.authorized_permissions = {"unknown"}; });
  EXPECT_EQ(refuse("list", json::Object{}), "E-PLUGIN-MANIFEST|未知的面板调用方法 list");
}

// The tab passes an empty library root while no library is open: the panel's question
// methods say a library is needed and make nothing under the working folder, while its store
// keeps working.
TEST_F(PanelBridge, WithoutALibraryTheQuestionMethodsFailAndTheStoreWorks) {
  // The question.read grant is needed to get past the permission check; without it both question
  // calls would be denied before the library path mattered.
  change_record("hello", [](InstalledPlugin& p) {
    p.authorized_permissions = {"kv.readwrite", "question.read"};
  });
  const fs::path cwd = tmp.path() / "working-folder";
  fs::create_directories(cwd);
  const fs::path was = fs::current_path();
  // The working folder belongs to the whole process, so it is put back below before the last
  // checks. The expectations in between are EXPECT, not ASSERT: a failed ASSERT would return and
  // leave later tests in this folder.
  fs::current_path(cwd);
  // The fixture's refuse() always passes "/lib", so the empty library path needs a call of its
  // own.
  const auto call = [&](const std::string& method, json::Value params) {
    return refused("plugin_panel_invoke", {{"libPath", json::Value("")},
                                           {"pluginId", json::Value("hello")},
                                           {"method", json::Value(method)},
                                           {"params", std::move(params)}});
  };
  const std::string none = "E-PLUGIN-IO|当前没有打开的题库，插件无法读写题目：请先打开一个题库";
  EXPECT_EQ(call("question.read", json::Object{{"qid", json::Value("q-1")}}), none);
  EXPECT_EQ(call("question.search", json::Object{{"query", json::Value("函数")}}), none);
  const json::Value stored =
      ok("plugin_panel_invoke",
         {{"libPath", json::Value("")},
          {"pluginId", json::Value("hello")},
          {"method", json::Value("kv.set")},
          {"params", json::Object{{"key", json::Value("k")}, {"value", json::Value("v")}}}});
  fs::current_path(was);
  EXPECT_EQ(text(stored), "{}");
  // A path built on an empty library root would be relative and land here, where it would show.
  EXPECT_TRUE(fs::is_empty(cwd)) << "something was made under the working folder";
}

// Only panel_invoke looks at the enabled switch; the address depends on developer mode, the record
// and its panel entry.
TEST_F(PanelBridge, ADisabledPluginKeepsItsAddressButAnswersNoCall) {
  ok("plugin_disable", {{"pluginId", json::Value("hello")}});
  EXPECT_EQ(ok("plugin_panel_entry_path", {{"pluginId", json::Value("hello")}}).as_string(),
            "plugin-panel://localhost/hello/ui/index.html");
  EXPECT_EQ(refuse("kv.get", json::Object{{"key", json::Value("k")}}),
            "E-PLUGIN-NOT-FOUND|插件 hello 当前已禁用");
}

TEST_F(PanelBridge, DeveloperModeOffRefusesBeforeAnyLookup) {
  state->dev_mode = false;
  const std::string off = "E-PLUGIN-NOT-FOUND|开发者模式未开启，插件面板不可用";
  // One id is installed and the other is not, yet both get the same answer, so the mode is checked
  // before the record is looked up.
  for (const char* id : {"hello", "nope"}) {
    EXPECT_EQ(refuse("kv.get", json::Object{{"key", json::Value("k")}}, id), off) << id;
    EXPECT_EQ(refused("plugin_panel_entry_path", {{"pluginId", json::Value(id)}}), off) << id;
  }
}

TEST_F(PanelBridge, UnknownIdsAndPanelsThatAreNot) {
  EXPECT_EQ(refuse("kv.get", json::Object{{"key", json::Value("k")}}, "nope"),
            "E-PLUGIN-NOT-FOUND|插件 nope 未安装");
  EXPECT_EQ(refused("plugin_panel_entry_path", {{"pluginId", json::Value("nope")}}),
            "E-PLUGIN-NOT-FOUND|插件 nope 未安装");
  // Removing the panel from the record leaves the plug-in installed, so this refusal is about the
  // missing panel and not about the id.
  change_record("hello", [](InstalledPlugin& p) { p.manifest.panel.reset(); });
  EXPECT_EQ(refused("plugin_panel_entry_path", {{"pluginId", json::Value("hello")}}),
            "E-PLUGIN-NOT-FOUND|插件 hello 没有 panel 声明");
}

TEST_F(PanelBridge, LeadingSlashesOfTheEntryAreDropped) {
  for (const char* entry : {"index.html", "/index.html", "//index.html"}) {
    // Each round overwrites the entry the round before left, so the rounds do not build on one
    // another.
    change_record("hello", [&](InstalledPlugin& p) { p.manifest.panel->entry = entry; });
    EXPECT_EQ(ok("plugin_panel_entry_path", {{"pluginId", json::Value("hello")}}).as_string(),
              "plugin-panel://localhost/hello/index.html")
        << entry;
  }
}

// Calls the function directly, without a plug-in's grants in the way. The last three rows show
// that the match is on the whole name and its case: "kv" is no prefix match for "kv.get".
TEST_F(PanelBridge, TheMethodTable) {
  const struct {
    const char* method;
    const char* permission;
  } cases[] = {
      {"kv.get", "kv.readwrite"},
      {"kv.set", "kv.readwrite"},
      {"net.fetch", "net.fetch"},
      {"question.read", "question.read"},
      {"question.search", "question.read"},
      {"question.save", "question.write"},
      {"Kv.get", "unknown"},
      {"kv", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(panel_method_permission(c.method), c.permission) << c.method;
}

}  // namespace
}  // namespace kovrin::app
