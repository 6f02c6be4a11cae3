// The whole-exam PDF of the compile test's exam (Chinese text, mathematics, a picture, a
// material question) through each engine's path, beside its bare tool: `xelatex` run by hand
// through the shell the same number of passes on the same expanded source in the same folder,
// and the Typst engine alone in Node (bench/typst_bare.js, without the rendering library and
// its worker) set up as the worker sets it up and compiling the request the path sends: the
// same main source, files and fonts, warm after a first compile as the path's worker is.
// Target: each path within 1.1x of its bare tool.
//
//   cmake --build build --target kovrin_app_bench
//   build/bin/kovrin_app_bench --benchmark_filter="ExamPath|Bare(Xelatex|Typst)|WorkerCall"
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/exam/exam_error.hpp"
#include "app/exam/exam_plan_wire.hpp"
#include "app/exam/exam_tex.hpp"
#include "app/exam/exam_typst.hpp"
#include "app/exam/layout_template.hpp"
#include "app/exam_render/exam_pipeline.hpp"
#include "app/exam_render/testing/render_fixture.hpp"
#include "app/render/tool_discovery.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"
#include "render/typst_render.hpp"
#include "render/world.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using render_testing::require;

// Shell quoting for the hand-typed command; the bench's own temporary paths only.
std::string sh_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Fixture {
  testing::TempDir dir;
  render_testing::RenderLibrary lib{dir.path() / "lib"};
  ExamPlanWire plan;
  std::optional<fs::path> resources = fs::path(KOVRIN_SOURCE_DIR) / "resources" / "exam-zh";
  PassThroughPlugins plugins;
  std::uint64_t now = 1700000000;

  // The Typst translation of a whole exam takes no "\\par" and no picture (an exam with either
  // falls back to XeLaTeX): with `typst_ready` paragraphs are split by a blank line and the
  // picture question is left out of the paper.
  explicit Fixture(bool typst_ready = false) {
    const std::string par = typst_ready ? "\n\n" : "\\par";
    lib.add_question("choice-1",
                     "已知方程 $x^2-5x+6=0$，则较小的根为\\paren[A]\n"
                     "\\begin{choices}\n\\item 2 \\item 3 \\item 5 \\item 6\n\\end{choices}");
    lib.add_question("pic-1", "如图所示的三角形" + par + "\\includegraphics[width=2cm]{tri.png}");
    const fs::path png = lib.root() / "questions/pic-1/tri.png";
    require(std::system(("convert -size 40x30 xc:blue " + sh_quoted(png.string())).c_str()) == 0,
            "convert");
    lib.add_question("mat-1",
                     "阅读下面的材料：春眠不觉晓，处处闻啼鸟。\n" + par + " 回答：作者是谁？");
    std::vector<std::pair<std::string, int>> items = {{"choice-1", 5}, {"pic-1", 5}, {"mat-1", 10}};
    if (typst_ready) items.erase(items.begin() + 1);
    plan = lib.plan("exam-1", {{"一、选择与解答", items}});
    plan.name = "期中测试卷";
    plan.variant = "teacher";
    plan.notice = "答题前请填写姓名";
    lib.add_exam_record("exam-1", plan);
  }

  std::expected<ExamRenderResult, AppError> render(RenderEngine engine, bool keep = false) {
    RenderOpts opts;
    opts.keep_intermediates = keep;
    return render_exam_to_pdf(lib.root(), resources, "exam-1", opts, now++, plugins, engine);
  }
};

void BM_ExamPathXelatex(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto r = f.render(RenderEngine::xelatex);
    if (!r) {
      state.SkipWithError(fmt_app_error(r.error()).c_str());
      break;
    }
  }
}
BENCHMARK(BM_ExamPathXelatex)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BareXelatex(benchmark::State& state) {
  Fixture f;
  auto kept = f.render(RenderEngine::xelatex, true);
  if (!kept || !kept->tex_path) {
    state.SkipWithError(kept ? "no expanded source kept" : fmt_app_error(kept.error()).c_str());
    return;
  }
  const fs::path real = find_executable_on_path({"xelatex"});
  const fs::path tex = *kept->tex_path;
  const fs::path build = tex.parent_path();
  const fs::path templ = *find_exam_zh_template(f.lib.root(), f.resources);
  // What the path sets, typed out: the search path, the safety settings and the flags.
  std::string command =
      "cd " + sh_quoted(f.lib.root().string()) + " && TEXINPUTS=" +
      sh_quoted(build.string() + ":" + templ.string() + ":" + f.lib.root().string() + ":") +
      " openout_any=p shell_escape=f max_print_line=10000 " + sh_quoted(real.string()) +
      " -no-shell-escape -interaction=nonstopmode -halt-on-error"
      " -file-line-error -output-directory=" +
      sh_quoted(build.string()) + " " + sh_quoted(tex.string()) + " >/dev/null 2>&1";
  // Two passes, a third when the second log still asks for one: what the path ran.
  const auto run = [&](int n) {
    for (int i = 0; i < n; ++i)
      if (std::system(command.c_str()) != 0) return false;
    return true;
  };
  if (!run(2)) {
    state.SkipWithError("xelatex by hand failed");
    return;
  }
  fs::path log = tex;
  log.replace_extension(".log");
  const std::string log_text = testing::read_file(log);
  const int passes = log_text.find("Rerun to get") == std::string::npos ? 2 : 3;
  for (auto _ : state) {
    for (int i = 0; i < passes; ++i) {
      if (std::system(command.c_str()) != 0) {
        state.SkipWithError("xelatex by hand failed");
        return;
      }
    }
  }
  state.counters["passes"] = passes;
}
BENCHMARK(BM_BareXelatex)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ExamPathTypst(benchmark::State& state) {
  Fixture f(true);
  // Kept intermediates would name a .tex had the render fallen back to XeLaTeX.
  auto first = f.render(RenderEngine::typst, true);
  if (!first || first->tex_path) {
    state.SkipWithError(first ? "the Typst render fell back to XeLaTeX"
                              : fmt_app_error(first.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto r = f.render(RenderEngine::typst);
    if (!r) {
      state.SkipWithError(fmt_app_error(r.error()).c_str());
      break;
    }
    state.counters["pdf_kib"] = static_cast<double>(fs::file_size(r->pdf_path)) / 1024;
  }
}
BENCHMARK(BM_ExamPathTypst)->Unit(benchmark::kMillisecond)->Iterations(20);

// What the engine alone did: the milliseconds of each warm compile with PDF export (the first
// compile is not among them), and the PDF it made.
struct BareRuns {
  std::vector<double> ms;
  double pdf_bytes = 0;
};

double number_of(const json::Value* v) {
  if (!v) return -1;
  if (v->kind() == json::ValueKind::floating) return v->as_double();
  if (v->kind() == json::ValueKind::unsigned_integer) return static_cast<double>(v->as_uint());
  return -1;
}

// Runs the engine alone on what the path's worker is handed for `main`, `runs` times warm.
std::expected<BareRuns, std::string> bare_engine_runs(Fixture& f, const std::string& main,
                                                      int runs) {
  auto world = render::world_from_main(main, f.lib.root(), *f.resources);
  if (!world) return std::unexpected(world.error());
  const fs::path dir = f.dir.path() / "bare-typst";
  json::Array files, fonts;
  for (const render::ShadowFile& file : render::world_shadow_files(*world)) {
    std::string bytes = file.disk_path ? testing::read_file(*file.disk_path) : file.bytes;
    testing::write_file(dir / "files" / file.virtual_path.substr(1), bytes);
    files.emplace_back(file.virtual_path);
  }
  if (world->fonts)
    for (const fs::path& font : world->fonts->files) fonts.emplace_back(font.string());
  json::Value request = json::Object{{"main", std::string("/kovrin-spike/main.typ")},
                                     {"files", std::move(files)},
                                     {"fonts", std::move(fonts)}};
  auto request_text = json::to_text(request);
  if (!request_text) return std::unexpected("the request does not write as JSON");
  testing::write_file(dir / "request.json", *request_text);
  // The worker's environment, built from nothing (its frozen clock aside), so that the engine
  // finds the same system fonts and no user ones.
  const fs::path home = dir / "home";
  fs::create_directories(home);
  const fs::path out = dir / "times.json";
  const std::string command =
      "env -i HOME=" + sh_quoted(home.string()) + " XDG_CACHE_HOME=" + sh_quoted(home.string()) +
      " XDG_DATA_HOME=" + sh_quoted(home.string()) +
      " XDG_CONFIG_HOME=" + sh_quoted(home.string()) +
      " PATH=/usr/bin:/bin LANG=C.UTF-8 TZ=UTC node " +
      sh_quoted((fs::path(KOVRIN_SOURCE_DIR) / "bench" / "typst_bare.js").string()) + " request " +
      sh_quoted(dir.string()) + " " + std::to_string(runs) + " > " + sh_quoted(out.string());
  if (std::system(command.c_str()) != 0) return std::unexpected("node bench/typst_bare.js failed");
  auto reply = json::parse(testing::read_file(out));
  if (!reply) return std::unexpected("bench/typst_bare.js printed no JSON");
  const json::Value* times = reply->find("runs_ms");
  if (!times || !times->is_array()) return std::unexpected("bench/typst_bare.js gave no times");
  BareRuns bare;
  for (const json::Value& t : times->as_array()) {
    if (number_of(&t) < 0)
      return std::unexpected("bench/typst_bare.js gave a time that is no number");
    bare.ms.push_back(number_of(&t));
  }
  if (bare.ms.size() != static_cast<std::size_t>(runs))
    return std::unexpected("bench/typst_bare.js gave another number of times");
  bare.pdf_bytes = number_of(reply->find("pdf_bytes"));
  return bare;
}

// The Typst main source the path assembles for the fixture's exam.
std::expected<std::string, std::string> exam_main_source(Fixture& f) {
  auto plan = exam_plan_from_wire(f.plan);
  require(plan.has_value(), plan ? "" : exam_error_text(plan.error()));
  std::vector<ResolvedQuestion> resolved;
  for (const auto& g : f.plan.groups)
    for (const auto& item : g.items)
      resolved.push_back(
          {item.qid, item.score, f.lib.root() / ("questions/" + item.qid + "/source.kvq")});
  auto source = assemble_exam_typst(f.lib.root(), *plan, resolved, {"a4", "-4", false});
  if (!source) return std::unexpected(fmt_app_error(source.error()));
  return std::move(*source);
}

// Not an anchor: the project's worker call alone on the same main source, which shows how the
// path's time divides between the worker and the steps around it.
void BM_WorkerCallTypst(benchmark::State& state) {
  Fixture f(true);
  auto main = exam_main_source(f);
  if (!main) {
    state.SkipWithError(main.error().c_str());
    return;
  }
  // The first compile starts the worker, as the path's warm-up render does.
  (void)render::render_typst_pdf(*main, f.lib.root(), *f.resources);
  for (auto _ : state) {
    auto pdf = render::render_typst_pdf(*main, f.lib.root(), *f.resources);
    if (!pdf) {
      state.SkipWithError(render::render_error_message(pdf.error()).c_str());
      break;
    }
    state.counters["pdf_kib"] = static_cast<double>(pdf->size()) / 1024;
  }
}
BENCHMARK(BM_WorkerCallTypst)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BareTypst(benchmark::State& state) {
  Fixture f(true);
  auto main = exam_main_source(f);
  if (!main) {
    state.SkipWithError(main.error().c_str());
    return;
  }
  const int runs = static_cast<int>(state.max_iterations);
  auto bare = bare_engine_runs(f, *main, runs);
  if (!bare) {
    state.SkipWithError(bare.error().c_str());
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(bare->ms[i++ % bare->ms.size()] / 1000.0);
  state.counters["pdf_kib"] = bare->pdf_bytes / 1024;
}
BENCHMARK(BM_BareTypst)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

}  // namespace
}  // namespace kovrin::app
