// The plug-in commands as the interface reaches them in tests: a plug-in state in a temporary
// data folder (developer mode on), a resource folder, the rows behind a real dispatcher, and
// plug-in source folders made from app/plugin_commands/testdata/hello with the C module of
// app/plugin/testdata/upper_plugin.c as its back end.
//
//   class MyTest : public test_support::PluginCommandsTest {};
//   auto src = hello_source();                 // a fresh copy to install from
//   auto reply = ok("plugin_install_from_dir", {{"sourceDir", src.string()}, …});
//   EXPECT_EQ(refused("plugin_enable", {{"pluginId", "nope"}}), "E-PLUGIN-NOT-FOUND|插件 nope
//   未安装");
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/dispatch/async_runtime.hpp"
#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/plugin/testing/plugin_fixtures.hpp"
#include "app/plugin_commands/builtin_plugins.hpp"
#include "app/plugin_commands/command_rows.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::test_support {

class PluginCommandsTest : public ::testing::Test {
 protected:
  PluginCommandsTest() {
    state->plugins_dir = tmp.path() / "data" / "plugins";
    state->dev_mode = true;
    resources->dir = tmp.path() / "res";
    EXPECT_TRUE(states->manage(state));
    EXPECT_TRUE(states->manage(resources));
    CommandRegistry registry;
    register_plugin_commands(registry);
    auto d = Dispatcher::create(std::move(registry).take(), states, runtime);
    EXPECT_TRUE(d) << d.error();
    dispatcher = std::move(*d);
  }

  // A copy of the hello plug-in folder under `name` with the module as backend.wasm, its
  // manifest's version replaced by `version`.
  std::filesystem::path hello_source(const std::string& name = "src",
                                     const std::string& version = "1.0.0") {
    namespace fs = std::filesystem;
    const fs::path dir = tmp.path() / name;
    fs::remove_all(dir);
    fs::copy(fs::path(KOVRIN_SOURCE_DIR) / "app/plugin_commands/testdata/hello", dir,
             fs::copy_options::recursive);
    std::string error;
    const fs::path module = app::testing::c_test_plugin("upper_plugin", &error);
    EXPECT_FALSE(module.empty()) << error;
    if (!module.empty()) fs::copy_file(module, dir / "backend.wasm");
    if (version != "1.0.0") {
      std::string text = read_file_bytes(dir / "manifest.json").value();
      text.replace(text.find("\"1.0.0\""), 7, "\"" + version + "\"");
      EXPECT_TRUE(write_file_atomic(dir / "manifest.json", text));
    }
    return dir;
  }

  std::shared_ptr<RecordingResponder> call(std::string name, json::Value args) {
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatcher->invoke_handler({std::move(name), std::move(args), r}));
    EXPECT_TRUE(r->wait(std::chrono::seconds(30)));
    return r;
  }
  json::Value ok(const std::string& name, json::Object args = {}) {
    auto r = call(name, json::Value(std::move(args)));
    if (!r->value()) {
      ADD_FAILURE() << name << " failed: "
                    << (r->error() ? json::to_text(*r->error()).value_or("?") : "no answer");
      return json::Value("<failed>");
    }
    return *r->value();
  }
  // The refusal's code and detail, "code|detail".
  std::string refused(const std::string& name, json::Object args = {}) {
    auto r = call(name, json::Value(std::move(args)));
    if (!r->error() || !r->error()->find("code")) return "<no error>";
    return r->error()->find("code")->as_string() + "|" + r->error()->find("detail")->as_string();
  }
  static std::string text(const json::Value& v) { return json::to_text(v).value(); }
  static json::Value strings(const std::vector<std::string>& list) {
    json::Array out;
    for (const auto& s : list) out.emplace_back(s);
    return json::Value(std::move(out));
  }
  json::Value install(const std::filesystem::path& src, std::vector<std::string> granted = {}) {
    return ok("plugin_install_from_dir", {{"sourceDir", json::Value(src.string())},
                                          {"authorizedPermissions", strings(granted)}});
  }
  std::string registry_text() const {
    return read_file_bytes(state->plugins_dir / "registry.json").value_or("<none>");
  }

  // The rows of `db` as sqlite3 prints "select key, value from kv order by key".
  static std::string kv_rows(const std::filesystem::path& db) {
    const std::string command =
        "sqlite3 -separator = '" + db.string() + "' 'select key, value from kv order by key' 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[256];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  kovrin::testing::TempDir tmp;
  std::shared_ptr<PluginState> state = std::make_shared<PluginState>();
  std::shared_ptr<ProgramResources> resources = std::make_shared<ProgramResources>();
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  BlockingPool blocking;
  AsyncRuntime runtime{1, blocking};
  std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace kovrin::app::test_support
