// Plug-ins installed into a test's plug-in state: the module copied into the plug-in's folder
// under the plug-ins folder, and a record that declares the given hooks.
//
//   PluginState state;
//   state.plugins_dir = dir / "plugins";
//   state.dev_mode = true;
//   install_test_plugin(state, "a-plug", c_test_plugin("a_plug"), {"question.beforeSave"});
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/plugin/plugin_state.hpp"
#include "app/wasm_runtime/testing/wasm_build.hpp"

namespace kovrin::app::testing {

// The C plug-in app/plugin/testdata/<name>.c, built once; the empty path when clang refuses
// (the reason in *error).
inline std::filesystem::path c_test_plugin(const std::string& name, std::string* error = nullptr) {
  return wasm_runtime::testing::build_c_plugin(
      std::filesystem::path(KOVRIN_SOURCE_DIR) / "app/plugin/testdata" / (name + ".c"), name,
      error);
}

// The module of WebAssembly text `text`; the empty path when wat2wasm refuses it.
inline std::filesystem::path wat_test_plugin(const std::string& text,
                                             std::string* error = nullptr) {
  return wasm_runtime::testing::build_wat_module(text, error);
}

// The record of a plug-in `id` whose back end is `module` (copied to <plugins>/<id>/plugin.wasm)
// and declares `hooks`; stored in the state (enabled) and returned.
inline InstalledPlugin install_test_plugin(PluginState& state, const std::string& id,
                                           const std::filesystem::path& module,
                                           std::vector<std::string> hooks,
                                           std::string min_app_version = "0.7.0",
                                           std::vector<std::string> permissions = {}) {
  InstalledPlugin p;
  p.manifest.id = id;
  p.manifest.name = id;
  p.manifest.version = "1.0.0";
  p.manifest.min_app_version = std::move(min_app_version);
  p.manifest.author = "tests";
  p.manifest.description = "a test plug-in";
  p.manifest.backend = BackendSpec{"plugin.wasm", std::move(hooks)};
  p.manifest.permissions = permissions;
  p.authorized_permissions = std::move(permissions);
  p.install_dir = state.plugins_dir / id;
  p.enabled = true;
  std::filesystem::create_directories(p.install_dir);
  if (!module.empty()) {
    std::filesystem::copy_file(module, p.install_dir / "plugin.wasm",
                               std::filesystem::copy_options::overwrite_existing);
  }
  auto held = state.installed_plugins.lock();
  if (held) insert_plugin_record(**held, p);
  return p;
}

}  // namespace kovrin::app::testing
