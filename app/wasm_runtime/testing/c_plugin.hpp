// Test helper: a plug-in back end written in C, built with Debian's clang for WASI as a
// reactor, and its module bytes.
//
//   auto bytes = kovrin::wasm_runtime::testing::build_c_plugin(
//       std::string(KOVRIN_SOURCE_DIR) + "/app/plugin_host/testdata/host_calls_plugin.c", out);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kovrin::wasm_runtime::testing {

// Compiles `source` to `out` unless `out` exists already, and reads it. A failed compile is a
// test failure and gives no bytes.
inline std::vector<std::uint8_t> build_c_plugin(const std::filesystem::path& source,
                                                const std::filesystem::path& out) {
  if (!std::filesystem::exists(out)) {
    const std::string cmd = "clang-14 --target=wasm32-wasi -O2 -mexec-model=reactor '" +
                            source.string() + "' -o '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "clang-14 failed: " << cmd;
      return {};
    }
  }
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kovrin::wasm_runtime::testing
