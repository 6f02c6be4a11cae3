// The pictures of a paper of 50 questions, each with its own 16-bit RGBA drawing of 800 x 600
// (the shape TeX's driver misprints), handed over to TeX: the first render, which converts
// every picture, beside a render that finds the copies made.
//
//   cmake --build build --target kovrin_app_bench
//   build/bin/kovrin_app_bench --benchmark_filter="PaperPictures"
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/exam/paper_pictures.hpp"
#include "app/render/tool_discovery.hpp"
#include "app/render/tool_runner.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

constexpr int kQuestions = 50;

struct Paper {
  testing::TempDir dir;
  std::vector<fs::path> folders;
  Paper() {
    const fs::path convert = search_executable({"convert"}, {"/usr/bin", "/bin"});
    for (int i = 0; i < kQuestions; ++i) {
      const fs::path folder = dir.path() / "lib/questions" / ("q-" + std::to_string(i));
      fs::create_directories(folder / "assets");
      ToolRunOptions o;
      o.working_dir = folder;
      o.args = {"-size",
                "800x600",
                "xc:white",
                "-fill",
                "red",
                "-draw",
                "circle " + std::to_string(300 + i) + ",300 400,150",
                "-depth",
                "16",
                "PNG64:" + (folder / "assets/图.png").string()};
      auto made = run_external_tool(convert, o);
      if (!made || made->exit_code != 0) throw std::runtime_error("convert failed");
      folders.push_back(folder);
    }
  }
  // One render's hand-over of every question; fails the benchmark on an error.
  void hand_over(const fs::path& build, benchmark::State& state) const {
    PaperPictures pictures(build);
    for (const fs::path& folder : folders) {
      auto body = pictures.hand_over("如图\\includegraphics[width=5cm]{图.png}", folder);
      if (!body) state.SkipWithError("hand_over failed");
    }
    pictures.prune_unused();
  }
};

const Paper& paper() {
  static const Paper p;
  return p;
}

void BM_PaperPicturesFirstRender(benchmark::State& state) {
  const Paper& p = paper();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path build = p.dir.path() / ("build-" + std::to_string(n++));
    state.ResumeTiming();
    p.hand_over(build, state);
  }
  state.counters["pictures"] = kQuestions;
}
BENCHMARK(BM_PaperPicturesFirstRender)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PaperPicturesCachedRender(benchmark::State& state) {
  const Paper& p = paper();
  const fs::path build = p.dir.path() / "build-cached";
  p.hand_over(build, state);  // the first render made the copies
  for (auto _ : state) p.hand_over(build, state);
  state.counters["pictures"] = kQuestions;
}
BENCHMARK(BM_PaperPicturesCachedRender)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kovrin::app
