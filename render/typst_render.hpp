// Budgeted Typst renders: a main source (with question sources) to PDF bytes, and a short
// fragment to one PNG image. Every render holds one worker of the pool for its whole run; a
// render that finds every worker busy waits for one within its budget (60 s for documents,
// 120 s for fragments; the pool's settings) and fails with workers_busy when none came free in
// time; a render past its budget has its worker killed and fails with the budget error. Every
// failure is a RenderError.
//
//   auto pdf = render_typst_pdf(main, assets_root, template_dir);
//   if (!pdf) show(render_error_message(pdf.error()));
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/render_error.hpp"
#include "render/worker_pool.hpp"
#include "render/world.hpp"

namespace kovrin::render {

// The font list of Chinese text, as the exam template has it: Latin letters in the Latin
// serif, everything else (the marks both scripts share among it: curly quotes, ellipsis,
// dashes, middle dot) in a CJK face, which sets those marks full width as Chinese text wants.
inline constexpr std::string_view kChineseTextFonts =
    R"(((name: "Libertinus Serif", covers: "latin-in-cjk"), "Noto Serif CJK SC", "Noto Sans CJK SC"))";

// No picture is wider than its line: a wider one is scaled down to the line, its proportions
// kept, as no screen shows a picture wider than its page.
inline constexpr std::string_view kPictureFitRule =
    "#show image: it => layout(size => {\n"
    "  let w = measure(it).width\n"
    "  if w > size.width { scale(size.width / w * 100%, reflow: true, it) } else { it }\n"
    "})\n";

inline constexpr std::string_view kDocumentRenderLabel = "document-render";
inline constexpr std::string_view kFragmentRenderLabel = "fragment-render";

template <class T>
using RenderResult = std::expected<T, RenderError>;

// What a job runs with: its worker and the moment its budget runs out.
struct RenderContext {
  WorkerLease& lease;
  std::chrono::steady_clock::time_point deadline;
  std::string label;
  std::uint64_t budget_ms = 0;
};

// Which outputs a compile produces besides the page count, and the stage names its steps
// carry in errors.
struct CompileOutputs {
  bool pdf = false;
  std::string pdf_stage;
  bool plain_svg = false;
  std::string svg_stage;
};

// Runs `job` on a worker of `pool`, with the deadline now + `budget`: waits for a worker while
// every one is busy, and fails with workers_busy(label, budget, workers) when the deadline
// passes first (the job never runs then); otherwise hands the job a worker and the deadline.
// `affinity` names a caller whose renders should go back to the same worker (empty for none);
// `font_key` is the template folder the job will use. An exception escaping the job gives
// worker_panicked(label, "编译工作线程提前终止（未捕获 panic）").
RenderResult<std::string> run_render_worker_text(
    WorkerPool& pool, std::string_view label, std::chrono::milliseconds budget,
    const std::string& affinity, const std::string& font_key,
    const std::function<RenderResult<std::string>(RenderContext&)>& job);

template <class T>
RenderResult<T> run_render_worker(WorkerPool& pool, std::string_view label,
                                  std::chrono::milliseconds budget, const std::string& affinity,
                                  const std::string& font_key,
                                  const std::function<RenderResult<T>(RenderContext&)>& job) {
  std::optional<T> value;
  auto done = run_render_worker_text(pool, label, budget, affinity, font_key,
                                     [&](RenderContext& ctx) -> RenderResult<std::string> {
                                       auto r = job(ctx);
                                       if (!r) return std::unexpected(std::move(r.error()));
                                       value.emplace(std::move(*r));
                                       return std::string();
                                     });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*value);
}

// Runs `step`; an exception escaping it becomes worker_panicked(stage, its text).
template <class T>
RenderResult<T> run_stage(std::string_view stage, const std::function<RenderResult<T>()>& step) {
  try {
    return step();
  } catch (...) {
    return std::unexpected(RenderError{RenderError::WorkerPanicked{
        std::string(stage), panic_payload_text(std::current_exception())}});
  }
}

// Compiles the world on the context's worker. Errors: compile_failed with the engine's
// diagnostics; worker_panicked(stage, …) when the worker dies or throws during a stage (the
// stage that was running is named); budget_exceeded when the deadline passes;
// pdf_export_failed when the export reports errors. The engine's caches are trimmed after
// every compile (entries unused in the last 10 compiles go).
RenderResult<EngineOutput> compile_world_document(std::string_view stage, const RenderWorld& world,
                                                  RenderContext& ctx,
                                                  const CompileOutputs& outputs);

// A main source plus question sources to PDF; `root` serves as both assets root and template
// folder. empty_pdf_input for a blank main source (no worker taken).
RenderResult<std::string> render_document_pdf(std::string main_source,
                                              std::vector<TypstQuestion> questions,
                                              const std::filesystem::path& root,
                                              WorkerPool& pool = WorkerPool::shared());

// One main source to PDF. empty_pdf_input for a blank main source (no worker taken).
RenderResult<std::string> render_typst_pdf(std::string main_source,
                                           const std::filesystem::path& assets_root,
                                           const std::filesystem::path& template_dir,
                                           WorkerPool& pool = WorkerPool::shared());

// The main source of a fragment: a page that fits its content (4pt margin), 10.5pt text in
// the Chinese font list, then the fragment unchanged.
std::string fragment_main_source(std::string_view fragment);

// A fragment's main source (above) to the PNG of its first page at 2.08 pixels per point.
// empty_fragment for a blank fragment; no_pages when nothing is laid out.
RenderResult<std::string> render_fragment_png(std::string fragment,
                                              const std::filesystem::path& assets_root,
                                              const std::filesystem::path& template_dir,
                                              WorkerPool& pool = WorkerPool::shared());

// Start-up warm-up: resolves the template folder (label "exam-zh 模板目录"), finds its font
// set and has a worker load its engine with those fonts, and the faces of the preview's text
// (kChineseTextFonts) with it, so that the first live preview finds them ready. Failures are
// given back as text; nothing else happens then.
std::expected<void, std::string> warm_typst_fonts(const std::filesystem::path& template_dir,
                                                  WorkerPool& pool = WorkerPool::shared());

// The font key of a template folder as the workers are keyed by it: its canonical text when
// it resolves, else the path as given.
std::string template_font_key(const std::filesystem::path& template_dir);

}  // namespace kovrin::render
