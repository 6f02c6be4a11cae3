// The in-process side of bench/mcp_stdio_bench.sh: on the library that KOVRIN_MCP_BENCH_LIB
// names (a generated library of 5,000 questions, scanned), the same rotation of queries as the
// script's MCP client sends, each iteration one query:
//  - CliSearch: what `kovrin search <q> --json` does in its one process (the index opened for
//    reading without its memory map, the search in subject order), called directly in a loop;
//  - SearchTool: the MCP search tool itself (call_mcp_tool "search", the index opened, at most
//    20 questions with their text, as JSON), without any transport.
// Skipped unless the variable is set:
//   KOVRIN_MCP_BENCH_LIB=<library> build/bin/kovrin_app_bench --benchmark_filter=McpBench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/index/lib_db.hpp"
#include "app/mcp_tools/tool_executor.hpp"
#include "app/search/facets.hpp"
#include "app/search/query_builder.hpp"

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

void BM_McpBench_CliSearch(benchmark::State& state) {
  const char* lib = bench_library(state);
  if (lib == nullptr) return;
  std::size_t i = 0, ids = 0;
  for (auto _ : state) {
    auto index = open_library_index_for_reading(lib);
    if (!index) {
      state.SkipWithError(index.error().message.c_str());
      return;
    }
    read_index_without_memory_map(*index);
    BrowseQuery q;
    q.query = kQueries[i++ % kQueries.size()];
    q.sel_kind = "all";
    auto found = search_in_subject_order(*index, std::move(q));
    if (!found) {
      state.SkipWithError(found.error().message.c_str());
      return;
    }
    ids += found->size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["ids_per_call"] = static_cast<double>(ids) / static_cast<double>(i);
}
BENCHMARK(BM_McpBench_CliSearch)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_McpBench_SearchTool(benchmark::State& state) {
  const char* lib = bench_library(state);
  if (lib == nullptr) return;
  std::size_t i = 0;
  for (auto _ : state) {
    const json::Object args{{"query", kQueries[i++ % kQueries.size()]}};
    ToolCallOutcome out = call_mcp_tool("search", args, lib);
    if (out.kind != ToolCallOutcome::Kind::done) {
      state.SkipWithError(tool_failure_text(out).c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_McpBench_SearchTool)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
