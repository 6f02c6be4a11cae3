// The pictures of a paper of 50 questions, each with its own 16-bit RGBA drawing of 800 x 600
// (the shape TeX's driver misprints), handed over to TeX: the first render, which converts
// every picture, beside a render that finds the copies made; the same for WebP drawings, which
// the driver cannot read; and a paper of 8-bit PNGs, which need no copy but are judged (decoded
// whole, as the save judges them) at every render.
//
//   cmake --build build --target kovrin_app_bench
//   build/bin/kovrin_app_bench --benchmark_filter="PaperPictures"
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <utility>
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
  std::string name;
  // `output`: ImageMagick's output prefix ("PNG64:"); `file`: the picture's name.
  Paper(std::string output, std::string file) : name(std::move(file)) {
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
                output + (folder / "assets" / name).string()};
      auto made = run_external_tool(convert, o);
      if (!made || made->exit_code != 0) throw std::runtime_error("convert failed");
      folders.push_back(folder);
    }
  }
  // One render's hand-over of every question; fails the benchmark on an error.
  void hand_over(const fs::path& build, benchmark::State& state) const {
    PaperPictures pictures(build);
    for (const fs::path& folder : folders) {
      auto body = pictures.hand_over("如图\\includegraphics[width=5cm]{" + name + "}", folder);
      if (!body) state.SkipWithError("hand_over failed");
    }
    pictures.prune_unused();
  }
};

const Paper& paper(int kind) {
  static const Paper deep("PNG64:", "图.png"), web("WEBP:", "图.webp"), plain("PNG24:", "图.png");
  return kind == 0 ? deep : kind == 1 ? web : plain;
}

// Argument: 0 the 16-bit drawings, 1 the WebPs, 2 the 8-bit PNGs.
void BM_PaperPicturesFirstRender(benchmark::State& state) {
  const Paper& p = paper(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path build = p.dir.path() / ("build-" + std::to_string(n++));
    state.ResumeTiming();
    p.hand_over(build, state);
  }
  state.counters["pictures"] = kQuestions;
}
BENCHMARK(BM_PaperPicturesFirstRender)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2);

void BM_PaperPicturesCachedRender(benchmark::State& state) {
  const Paper& p = paper(static_cast<int>(state.range(0)));
  const fs::path build = p.dir.path() / "build-cached";
  p.hand_over(build, state);  // the first render made the copies
  for (auto _ : state) p.hand_over(build, state);
  state.counters["pictures"] = kQuestions;
}
BENCHMARK(BM_PaperPicturesCachedRender)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace kovrin::app
