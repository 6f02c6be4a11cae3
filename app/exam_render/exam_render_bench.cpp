// The live preview's round trip after one question of a 20-question exam changed (index
// lookups, question files read, translate, compile, fingerprints, only the changed pages
// rasterised and written), beside the engine call alone on the same two documents; and one
// whole-exam PDF through each engine.
//
//   cmake --build build --target kovrin_app_bench
//   build/bin/kovrin_app_bench --benchmark_filter="LivePreview|BareEnginePreview|WholeExam"
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/exam/exam_typst.hpp"
#include "app/exam_render/exam_pipeline.hpp"
#include "app/exam_render/live_preview.hpp"
#include "app/exam_render/testing/render_fixture.hpp"
#include "base/testing/temp_dir.hpp"
#include "render/preview.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

struct OpenScope final : AssetScope {
  std::expected<void, std::string> allow_directory(const fs::path&) override { return {}; }
  std::expected<void, std::string> allow_file(const fs::path&) override { return {}; }
};

std::string question_text(int i, int version) {
  return "第 " + std::to_string(i) + " 题（版本 " + std::to_string(version) +
         "）：已知函数 $f(x) = x^2 + " + std::to_string(i) +
         "x$，求 $f(x)$ 在 $0 < x < 1$ 时的最大值与最小值，并说明理由。";
}

struct Bench {
  testing::TempDir dir;
  render_testing::RenderLibrary lib{dir.path() / "lib"};
  ExamPlanWire plan;
  Bench() {
    render_testing::GroupSpec g{"一、解答题", {}};
    for (int i = 0; i < 20; ++i) {
      lib.add_question("q-" + std::to_string(i), question_text(i, 0));
      g.items.push_back({"q-" + std::to_string(i), 5});
    }
    plan = lib.plan("exam-1", {g});
    lib.add_exam_record("exam-1", plan);
  }
  void edit(int version) { lib.add_question("q-10", question_text(10, version)); }
};

void BM_LivePreviewAfterEdit(benchmark::State& state) {
  Bench b;
  OpenScope scope;
  PreviewRenderState preview;
  (void)exam_live_preview_task(scope, b.lib.root().string(), "bench", b.plan, std::nullopt,
                               preview);
  int version = 1;
  double refreshed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.edit(version);
    version ^= 1;
    state.ResumeTiming();
    auto r = exam_live_preview_task(scope, b.lib.root().string(), "bench", b.plan, std::nullopt,
                                    preview);
    if (!r) {
      state.SkipWithError(fmt_app_error(r.error()).c_str());
      break;
    }
    refreshed = static_cast<double>(r->refreshed_pages);
  }
  state.counters["refreshed_pages"] = refreshed;
}
BENCHMARK(BM_LivePreviewAfterEdit)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BareEnginePreviewAfterEdit(benchmark::State& state) {
  Bench b;
  std::vector<render::ExamDocumentMaterial> versions;
  for (int v = 0; v < 2; ++v) {
    b.edit(v);
    auto plan = exam_plan_from_wire(b.plan);
    std::vector<ResolvedQuestion> resolved;
    for (int i = 0; i < 20; ++i)
      resolved.push_back({"q-" + std::to_string(i), 5,
                          b.lib.root() / ("questions/q-" + std::to_string(i) + "/source.kvq")});
    versions.push_back(*exam_document_material(b.lib.root(), *plan, resolved));
  }
  std::vector<render::PageFingerprint> prints;
  (void)render::render_exam_preview_pages(versions[0], b.lib.root(), b.lib.root(), prints, "bench");
  int turn = 1;
  for (auto _ : state) {
    auto pages = render::render_exam_preview_pages(versions[turn], b.lib.root(), b.lib.root(),
                                                   prints, "bench");
    if (!pages) {
      state.SkipWithError(render::render_error_message(pages.error()).c_str());
      break;
    }
    turn ^= 1;
  }
}
BENCHMARK(BM_BareEnginePreviewAfterEdit)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_WholeExamPdf(benchmark::State& state) {
  Bench b;
  PassThroughPlugins plugins;
  const auto engine = state.range(0) == 0 ? RenderEngine::typst : RenderEngine::xelatex;
  const std::optional<fs::path> resources = fs::path(KOVRIN_SOURCE_DIR) / "resources" / "exam-zh";
  std::uint64_t now = 1700000000;
  for (auto _ : state) {
    auto r = render_exam_to_pdf(b.lib.root(), resources, "exam-1", {}, now++, plugins, engine);
    if (!r) {
      state.SkipWithError(fmt_app_error(r.error()).c_str());
      break;
    }
  }
  state.SetLabel(engine == RenderEngine::typst ? "typst" : "xelatex");
}
BENCHMARK(BM_WholeExamPdf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kovrin::app
