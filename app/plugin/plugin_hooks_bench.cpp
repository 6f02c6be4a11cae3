// The price of a text hook: "question.beforeSave" through one C plug-in built for WASI that
// upper-cases the ASCII letters of a 4 KB question source, 10,000 saves' worth of calls,
// each with the whole hand-over (the payload written as JSON, the call into the instance, the
// output read back and its "content" taken out); beside it the same C function compiled
// natively and called on the same payload in a loop. The target is under 1 ms per hook call.
//
//   cmake --build build --target kovrin_app_bench && build/bin/kovrin_app_bench
//   --benchmark_filter=BeforeSave
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/plugin/plugin_instances.hpp"
#include "app/plugin/testdata/upper_content.inc"
#include "app/plugin/testing/plugin_fixtures.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

// A question source of 4096 bytes: META, then a body of Latin letters, formulas and Chinese.
std::string source_4k() {
  std::string s =
      "%%KOVRIN-META v=0.1\n%% id: q-bench\n%% type: 解答题\n%% subject: 数学\n%%END-META\n"
      "\\begin{question}\n";
  const std::string tail = "\n\\end{question}\n";
  const std::string line = "已知 $f(x)=ax^2+bx+c$, find the roots of the quadratic equation.\n";
  while (s.size() + line.size() + tail.size() <= 4096) s += line;
  s.append(4096 - s.size() - tail.size(), 'x');
  return s + tail;
}

json::Value payload() { return json::Object{{"content", source_4k()}, {"qid", "q-bench"}}; }

void BM_BeforeSaveThroughThePlugin(benchmark::State& bench) {
  const fs::path dir = fs::temp_directory_path() / "kovrin-plugin-bench";
  fs::remove_all(dir);
  PluginState state;
  state.plugins_dir = dir / "plugins";
  state.dev_mode = true;
  std::string error;
  const fs::path module = testing::c_test_plugin("upper_plugin", &error);
  if (module.empty()) {
    bench.SkipWithError(error.c_str());
    return;
  }
  testing::install_test_plugin(state, "upper", module, {"question.beforeSave"});
  const std::string lib = (dir / "lib").string();
  const json::Value input = payload();
  for (auto _ : bench) {
    auto text = run_plugin_text_hook(state, "question.beforeSave", lib, input, "content");
    if (!text || text->size() != 4096) {
      bench.SkipWithError(text ? "wrong length" : text.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(text);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_BeforeSaveThroughThePlugin)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_BeforeSaveNative(benchmark::State& bench) {
  const std::string in = plugin_payload_text(payload());
  std::vector<char> out(in.size());
  for (auto _ : bench) {
    benchmark::DoNotOptimize(upper_content(in.data(), in.size(), out.data()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BeforeSaveNative)->Iterations(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kovrin::app
