// The plug-in runtime's costs. A loop of 10^8 iterations of a short arithmetic body, run through
// the runtime (whose rewrite adds a tick to the loop's head) and through Debian's wasm-interp on
// the same module: the difference is the tick's and the sandbox's price (the target is within
// 1.3x). And the time to load, check and rewrite a module of 32 MiB of code.
//
//   cmake --build build --target kovrin_app_bench && build/bin/kovrin_app_bench
//   --benchmark_filter=Wasm
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/wasm_runtime/wasm_runtime.hpp"

namespace kovrin::wasm_runtime {
namespace {
namespace fs = std::filesystem;

const char* const kLoop = R"((module (memory 1)
  (func (export "run") (result i32) (local $i i32) (local $acc i32)
    (loop $l
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 31)) (local.get $i)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (i32.const 100000000))))
    (i32.store (i32.const 0) (local.get $acc))
    (i32.const 0))))";

fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "kovrin-wasm-bench";
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

fs::path loop_module() {
  const fs::path wat = bench_dir() / "loop.wat";
  const fs::path wasm = bench_dir() / "loop.wasm";
  if (!fs::exists(wasm)) {
    std::ofstream(wat) << kLoop;
    const std::string cmd = "wat2wasm '" + wat.string() + "' -o '" + wasm.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("wat2wasm failed");
  }
  return wasm;
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_WasmLoopThroughRuntime(benchmark::State& state) {
  Limits limits;
  limits.time_limit_ms = 600'000;
  std::string error;
  auto instance = Instance::create(read_bytes(loop_module()), limits, {}, &error);
  if (!instance) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    CallOutcome out = instance->call("run", "");
    if (!out.ok) state.SkipWithError(out.error.c_str());
  }
}
BENCHMARK(BM_WasmLoopThroughRuntime)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WasmLoopThroughWasmInterp(benchmark::State& state) {
  const std::string cmd =
      "wasm-interp --run-all-exports '" + loop_module().string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("wasm-interp failed");
  }
}
BENCHMARK(BM_WasmLoopThroughWasmInterp)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void leb(std::vector<std::uint8_t>& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

void section(std::vector<std::uint8_t>& module, std::uint8_t id,
             const std::vector<std::uint8_t>& body) {
  module.push_back(id);
  leb(module, body.size());
  module.insert(module.end(), body.begin(), body.end());
}

// About 32 MiB of code: 4096 functions of 8 KiB, each a loop of local arithmetic.
std::vector<std::uint8_t> big_module() {
  constexpr std::uint32_t kFuncs = 4096;
  constexpr std::uint32_t kSteps = 1168;  // 7 bytes each
  std::vector<std::uint8_t> body;
  body.push_back(1);                      // one local declaration
  body.push_back(1);                      // of one
  body.push_back(0x7f);                   // i32
  body.insert(body.end(), {0x03, 0x40});  // loop
  for (std::uint32_t i = 0; i < kSteps; ++i) {
    body.insert(body.end(), {0x20, 0x00, 0x41, 0x03, 0x6a, 0x21, 0x00});  // l0 = l0 + 3
  }
  body.insert(body.end(), {0x0b, 0x20, 0x00, 0x0b});  // end loop, local.get 0, end

  std::vector<std::uint8_t> m = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  section(m, 1, {0x01, 0x60, 0x00, 0x01, 0x7f});  // type 0: () -> i32
  std::vector<std::uint8_t> funcs;
  leb(funcs, kFuncs);
  for (std::uint32_t i = 0; i < kFuncs; ++i) funcs.push_back(0);
  section(m, 3, funcs);
  section(m, 5, {0x01, 0x00, 0x01});                       // memory 1
  section(m, 7, {0x01, 0x03, 'r', 'u', 'n', 0x00, 0x00});  // export "run" = func 0
  std::vector<std::uint8_t> code;
  leb(code, kFuncs);
  for (std::uint32_t i = 0; i < kFuncs; ++i) {
    leb(code, body.size());
    code.insert(code.end(), body.begin(), body.end());
  }
  section(m, 10, code);
  return m;
}

void BM_WasmRewrite32MiB(benchmark::State& state) {
  const std::vector<std::uint8_t> module = big_module();
  for (auto _ : state) {
    RewriteOutcome out = rewrite_module(module, {});
    if (!out.ok) state.SkipWithError(out.error.c_str());
    benchmark::DoNotOptimize(out.module.data());
  }
  state.counters["module_MiB"] = static_cast<double>(module.size()) / (1 << 20);
}
BENCHMARK(BM_WasmRewrite32MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WasmLoadAndInstantiate32MiB(benchmark::State& state) {
  const std::vector<std::uint8_t> module = big_module();
  for (auto _ : state) {
    std::string error;
    auto instance = Instance::create(module, {}, {}, &error);
    if (!instance) state.SkipWithError(error.c_str());
  }
  state.counters["module_MiB"] = static_cast<double>(module.size()) / (1 << 20);
}
BENCHMARK(BM_WasmLoadAndInstantiate32MiB)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kovrin::wasm_runtime
