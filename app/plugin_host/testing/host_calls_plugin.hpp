// Test helper: the C plug-in of testdata/host_calls_plugin.c (one export per host function,
// named after it, that passes its input on and gives back the host's answer; two-argument
// functions split the input at its first line feed, and kv_round_trip sets then gets a key),
// run in an instance with the host functions of a context.
//
//   HostCallsPlugin p(make_host_context(plugins, "a-plug", lib, {"kv.readwrite"}));
//   auto out = p.call("kv_round_trip", "k\nv");   // out.output == R"({"value":"v"})"
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/plugin_host/host_context.hpp"
#include "app/wasm_runtime/testing/wasm_build.hpp"
#include "app/wasm_runtime/wasm_runtime.hpp"

namespace kovrin::app::testing {

inline const std::vector<std::uint8_t>& host_calls_plugin_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::string why;
    const auto module = wasm_runtime::testing::build_c_plugin(
        std::string(KOVRIN_SOURCE_DIR) + "/app/plugin_host/testdata/host_calls_plugin.c",
        "host_calls_plugin", &why);
    EXPECT_FALSE(module.empty()) << why;
    return wasm_runtime::testing::read_module_bytes(module);
  }();
  return bytes;
}

class HostCallsPlugin {
 public:
  explicit HostCallsPlugin(HostContext context) : clock(context.clock) {
    std::string error;
    wasm_runtime::Limits limits;
    limits.time_limit_ms = 60000;
    instance = wasm_runtime::Instance::create(host_calls_plugin_bytes(), limits,
                                              build_host_functions(std::move(context)), &error);
    EXPECT_NE(instance, nullptr) << error;
  }

  // One export call; the budget starts again as it does when an export call begins.
  wasm_runtime::CallOutcome call(const std::string& export_name, const std::string& input,
                                 bool restart_clock = true) {
    if (!instance) return {.ok = false, .output = {}, .error = "no instance", .debug = {}};
    if (restart_clock) clock->restart();
    return instance->call(export_name, input);
  }

  HostCallClockRef clock;
  std::unique_ptr<wasm_runtime::Instance> instance;
};

}  // namespace kovrin::app::testing
