// The plug-in list compiles every installed plug-in's module: a module that is the open
// library's index under its name (a link or a hard link to it or one of its journals) is
// listed as broken, saying what it is, and never read, with the index held as the desktop
// holds it. A read of the index through a descriptor of our own, closed again, drops every lock
// the index's connections hold on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/plugin/plugin_instances.hpp"
#include "app/plugin_commands/testing/commands_fixture.hpp"
#include "app/plugin_host/testing/held_index.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::describe;
using test_support::HeldDatabase;
using test_support::kEveryPlant;
using test_support::Plant;
using test_support::PlantedAs;

class PluginListBesideTheIndex : public test_support::PluginCommandsTest {};

TEST_F(PluginListBesideTheIndex, AModuleThatIsTheIndexIsBrokenAndNeverRead) {
  const fs::path lib = tmp.path() / "lib";
  HeldDatabase held(lib / ".index" / "lib.db");
  ASSERT_TRUE(held.locks_seen_by_another_process());
  install(hello_source());
  const fs::path module = state->plugins_dir / "hello" / "backend.wasm";
  ASSERT_TRUE(fs::is_regular_file(module));
  for (const Plant& p : kEveryPlant) {
    SCOPED_TRACE(describe(p));
    held.plant(p, module);
    evict_plugin_caches(*state, "hello");
    const json::Value list = ok("plugin_list", {{"libPath", json::Value(lib.string())}});
    ASSERT_TRUE(list.is_array() && list.as_array().size() == 1) << text(list);
    const json::Value* broken = list.as_array()[0].find("broken");
    ASSERT_TRUE(broken != nullptr && broken->is_string()) << text(list);
    // The module's check reads it before it is compiled, and refuses it there.
    EXPECT_EQ(broken->as_string(),
              std::string("E-PLUGIN-MANIFEST: 编译插件 hello 失败：声明的 wasm 文件 backend.wasm "
                          "读取失败：") +
                  (p.as == PlantedAs::link ? "是符号链接，拒绝打开"
                                           : "是数据库文件或数据库的日志文件，拒绝打开"));
    EXPECT_TRUE(held.locks_seen_by_another_process());
  }
}

}  // namespace
}  // namespace kovrin::app
