// The host functions as a prepared instance offers them: a hook reaches the plug-in's own store
// and log with the permissions the user granted, and nothing more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/plugin/plugin_instances.hpp"
#include "app/plugin/plugin_state.hpp"
#include "app/plugin/testing/plugin_fixtures.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// Runs the sqlite3 command-line tool on `db` and returns everything it prints, so a test sees the
// stored row through a reader other than the host functions. The path stands in single quotes and
// the SQL in double quotes, so neither may contain its own kind of quote. When popen gives null,
// the loop never runs and the result is empty.
std::string sqlite3_shell(const fs::path& db, const std::string& sql) {
  const std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\"";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  for (std::size_t n; pipe && (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;)
    out.append(buf, n);
  return out;
}

class PluginHostCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    state.plugins_dir = dir.path() / "plugins";
    state.dev_mode = true;
    std::string why;
    module = testing::c_test_plugin("kv_hook_plugin", &why);
    ASSERT_FALSE(module.empty()) << why;
  }
  std::string lib() const { return (dir.path() / "lib").string(); }
  fs::path folder() const { return state.plugins_dir / "kv-plug"; }

  kovrin::testing::TempDir dir;
  PluginState state;
  fs::path module;
};

TEST_F(PluginHostCalls, AHookKeepsItsPayloadInItsStoreAndLogsWithTheGrantedPermission) {
  // The permission list is what the user granted; kv.readwrite is the one kv_set asks for.
  testing::install_test_plugin(state, "kv-plug", module, {"question.beforeSave"}, "0.7.0",
                               {"kv.readwrite"});
  auto out = run_plugin_text_hook(state, "question.beforeSave", lib(),
                                  json::Object{{"content", "题干"}, {"qid", "q-1"}}, "content");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "题干");
  // The stored value is the whole payload as the plug-in received it, compact and with sorted
  // keys. The final newline comes from the shell, which ends each row with one.
  EXPECT_EQ(sqlite3_shell(folder() / "kv.sqlite", "select value from kv"),
            "{\"content\":\"题干\",\"qid\":\"q-1\"}\n");
  // Only the end of the log is compared, which leaves out whatever stands before the level.
  EXPECT_THAT(kovrin::testing::read_file(folder() / "plugin.log"),
              ::testing::EndsWith("] [info] saw a save\n"));
}

TEST_F(PluginHostCalls, WithoutTheGrantTheHookFailsWithThePermissionTextAndStoresNothing) {
  // Some permission is granted here, but not the one for the store, so the refusal must come from
  // the check of that one permission.
  testing::install_test_plugin(state, "kv-plug", module, {"question.beforeSave"}, "0.7.0",
                               {"question.read"});
  auto out = run_plugin_text_hook(state, "question.beforeSave", lib(),
                                  json::Object{{"content", "题干"}}, "content");
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error(),
              ::testing::HasSubstr("E-PLUGIN-PERM-DENIED: kv_set 需要 kv.readwrite 权限"));
  // The refusal comes before the store's database is created, so not even an empty file may
  // appear.
  EXPECT_FALSE(fs::exists(folder() / "kv.sqlite"));
  EXPECT_FALSE(fs::exists(folder() / "plugin.log")) << "the call ended at kv_set";
}

}  // namespace
}  // namespace kovrin::app
