// Plug-in modules built at test time: WebAssembly text through Debian's wat2wasm, and C back
// ends through Debian's clang-14 for wasm32-wasi as reactors. Each helper writes into a scratch
// folder that lives as long as the test program and gives the module's path (or its bytes);
// a tool that refuses gives the empty path and the reason in *error.
//
//   std::string why;
//   fs::path m = kovrin::wasm_runtime::testing::build_c_plugin(src, "upper", &why);
//   ASSERT_FALSE(m.empty()) << why;
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kovrin::wasm_runtime::testing {

namespace wasm_build_detail {
struct ScratchDir {
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovrin-wasm-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};
}  // namespace wasm_build_detail

// The folder every module of this test program is built in.
inline std::filesystem::path wasm_scratch_dir() {
  static const wasm_build_detail::ScratchDir dir;
  return dir.path;
}

inline std::vector<std::uint8_t> read_module_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The module of WebAssembly text `text`.
inline std::filesystem::path build_wat_module(const std::string& text, std::string* error) {
  static int n = 0;
  const std::filesystem::path src = wasm_scratch_dir() / ("m" + std::to_string(++n) + ".wat");
  const std::filesystem::path out = src.string() + ".wasm";
  std::ofstream(src) << text;
  const std::string cmd = "wat2wasm '" + src.string() + "' -o '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    if (error) *error = "wat2wasm refused:\n" + text;
    return {};
  }
  return out;
}

// The C source file `source` built once as `<name>.wasm` (a later call with the same name
// gives the module already built).
inline std::filesystem::path build_c_plugin(const std::filesystem::path& source,
                                            const std::string& name, std::string* error) {
  const std::filesystem::path out = wasm_scratch_dir() / (name + ".wasm");
  if (std::filesystem::exists(out)) return out;
  const std::string cmd = "clang-14 --target=wasm32-wasi -O2 -mexec-model=reactor '" +
                          source.string() + "' -o '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    if (error) *error = "clang-14 failed: " + cmd;
    return {};
  }
  return out;
}

}  // namespace kovrin::wasm_runtime::testing
