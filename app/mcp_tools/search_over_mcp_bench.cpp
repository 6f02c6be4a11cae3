// The in-process side of bench/mcp_stdio_bench.sh: on the library that KOVRIN_MCP_BENCH_LIB
// names (a generated library of 5,000 questions, scanned), the same rotation of queries as the
// script's MCP client sends, each iteration one query:
//  - SearchTool: the MCP search tool as the servers run it (kept_index_tool_executor: the index
//    read through the read-only handles kept between calls), at most 20 questions with their
//    text, as JSON, without any transport: the anchor of the MCP figures;
//  - SearchToolOpeningTheIndex: the same tool opening the index for each call (call_mcp_tool on
//    the library's root), what every call cost before the servers kept the index open;
//  - SearchToolAfterAPause: SearchTool with the thread asleep for a millisecond before each call
//    (untimed), as a server's thread waits for its client's next call: what the same work costs
//    once the processor has gone idle or run something else between calls, which a server pays
//    and calls back to back do not.
// Each reports the median and the 95th percentile of its calls in microseconds (counters
// median_us, p95_us) beside the mean. Skipped unless the variable is set:
//   KOVRIN_MCP_BENCH_LIB=<library> build/bin/kovrin_app_bench --benchmark_filter=McpBench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/mcp_tools/tool_executor.hpp"

namespace {

using namespace kovrin;
using namespace kovrin::app;

// The same words as the script's client, in the same order.
const std::vector<std::string> kQueries = {"函数",      "三角形",    "等差数列", "求",
                                           "最大值",    "函数 区间", "细胞",     "牛顿第二定律",
                                           "汽车 功率", "材料"};

const char* bench_library(benchmark::State& state) {
  const char* lib = std::getenv("KOVRIN_MCP_BENCH_LIB");
  if (lib == nullptr || *lib == '\0') state.SkipWithError("KOVRIN_MCP_BENCH_LIB is not set");
  return lib;
}

void run_calls(benchmark::State& state, const McpToolExecutor& call, const char* lib,
               std::chrono::microseconds pause = {}) {
  // One call first, as the MCP client makes one before it times any.
  (void)call("search", json::Object{{"query", kQueries[0]}}, lib);
  std::size_t i = 0;
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const json::Object args{{"query", kQueries[i++ % kQueries.size()]}};
    if (pause.count() > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(pause);
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    ToolCallOutcome out = call("search", args, lib);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (out.kind != ToolCallOutcome::Kind::done) {
      state.SkipWithError(tool_failure_text(out).c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  std::ranges::sort(micros);
  auto at = [&](double p) {
    return micros[std::min(micros.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(micros.size() - 1)))];
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p95_us"] = at(0.95);
}

void BM_McpBench_SearchTool(benchmark::State& state) {
  const char* lib = bench_library(state);
  if (lib == nullptr) return;
  run_calls(state, kept_index_tool_executor(lib), lib);
}
BENCHMARK(BM_McpBench_SearchTool)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_McpBench_SearchToolOpeningTheIndex(benchmark::State& state) {
  const char* lib = bench_library(state);
  if (lib == nullptr) return;
  const McpToolExecutor per_call =
      [](std::string_view name, const std::optional<json::Object>& args,
         const std::filesystem::path& root) { return call_mcp_tool(name, args, root); };
  run_calls(state, per_call, lib);
}
BENCHMARK(BM_McpBench_SearchToolOpeningTheIndex)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_McpBench_SearchToolAfterAPause(benchmark::State& state) {
  const char* lib = bench_library(state);
  if (lib == nullptr) return;
  run_calls(state, kept_index_tool_executor(lib), lib, std::chrono::milliseconds(1));
}
BENCHMARK(BM_McpBench_SearchToolAfterAPause)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
