// The context every host function of one plug-in instance works on (the library, the plug-in's
// own folder, the granted permissions, the start of the host-call budget), and the binding of
// the host functions to an instance's runtime.
//
//   HostContext ctx = kovrin::app::make_host_context(plugins_dir, "a-plug", "/lib",
//   {"kv.readwrite"}); HostContext copy = ctx;                         // shares ctx.clock auto
//   functions = kovrin::app::build_host_functions(std::move(ctx));
//   **copy.clock->lock() = std::chrono::steady_clock::now();   // a new export call begins
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/wasm_runtime/wasm_runtime.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

// The start of the host-call budget: one cell shared by the host functions of an instance and
// the instance's cache entry, under its own lock.
using HostClock = PoisonMutex<std::chrono::steady_clock::time_point>;

struct HostContext {
  std::string lib_path;           // root folder of the library the instance works on
  std::filesystem::path kv_path;  // <plugins dir>/<id>/kv.sqlite; its folder is the plug-in's
  std::vector<std::string> permissions;  // granted permission names, compared exactly
  std::shared_ptr<HostClock> clock;      // shared by every copy of this context
};

// The context of plug-in `id` for the library `library_root`: `kv_path` is
// plugins_dir/id/kv.sqlite, the clock a new cell set to now. Touches nothing on disk.
HostContext make_host_context(const std::filesystem::path& plugins_dir, const std::string& id,
                              const std::string& library_root,
                              std::vector<std::string> permissions);

// The host functions an instance is created with, all working on `context` (moved into one
// cell they share).
std::vector<wasm_runtime::HostFunction> build_host_functions(HostContext context);

}  // namespace kovrin::app
