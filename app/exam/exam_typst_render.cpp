/*
 * Takes one exam along the Typst road in a fixed order: bypass check, a plan copy trimmed for the
 * answers-only variant, source assembly, compilation, then an atomic write of the PDF. Each step
 * feeds the next, and the first failure ends the run as a TypstFailed value. Reporting is
 * separate: render_exam_typst never calls report_typst_fallback, so a caller that falls back hands
 * over the failure text itself, and the telemetry reason is cut out of that text.
 */
#include "app/exam/exam_typst_render.hpp"

#include <fmt/format.h>

#include "app/exam/exam_error.hpp"
#include "app/exam/exam_typst.hpp"
#include "app/exam/xelatex_run.hpp"
#include "base/atomic_file.hpp"
#include "base/file_door.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/telemetry.hpp"
#include "base/text.hpp"
#include "render/render_error.hpp"
#include "render/typst_render.hpp"
#include "src/slug.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::exam::render";

// MistakeCollection leaves the switch by break and shares the last return, so a value outside the
// enumerators still gets a name.
std::string_view scenario_name(ExamScenario s) {
  switch (s) {
    case ExamScenario::GaokaoStandard:
      return "gaokao-standard";
    case ExamScenario::SchoolStandard:
      return "school-standard";
    case ExamScenario::DailyPractice:
      return "daily-practice";
    case ExamScenario::Workbook:
      return "workbook";
    case ExamScenario::MistakeCollection:
      break;
  }
  return "mistake-collection";
}

}  // namespace

// The first reason that applies wins: an exam with both a scenario and a missing question reports
// the scenario.
std::optional<std::string> typst_bypass_reason(const TypstExamInputs& in) {
  if (in.layout.scenario)
    return fmt::format(
        "场景模板 scenario={} 本轮未支持 Typst 渲染（如 gaokao A3 双栏），旁路 XeLaTeX",
        scenario_name(*in.layout.scenario));
  for (const ResolvedQuestion& q : in.resolved) {
    if (!q.source_path)
      return std::string("卷内存在缺题（allowMissing 占位仅 XeLaTeX 支持），旁路 XeLaTeX");
  }
  if (in.plan_layout && in.plan_layout->title_preset != "standard")
    return fmt::format(
        "卷头预设 titlePreset={} 本轮未支持 Typst 渲染（xelatex 侧映射卷头字号档，Typst "
        "模板未实现），旁路 XeLaTeX 保证卷头 parity",
        in.plan_layout->title_preset);
  if (in.layout.layout.raw_preamble && !is_blank(*in.layout.layout.raw_preamble))
    return std::string(
        "模板 rawPreamble 自定义 preamble 本轮未支持 Typst 渲染（xelatex 侧 verbatim "
        "注入），旁路 XeLaTeX 保证模板自定义生效");
  return std::nullopt;
}

TypstExamOutcome render_exam_typst(const TypstExamInputs& in, render::WorkerPool& pool) {
  if (auto reason = typst_bypass_reason(in)) return TypstBypassed{std::move(*reason)};
  // A copy, because the answers-only branch edits the plan while the inputs are const.
  ExamPlan plan = in.plan;
  if (plan.variant == ExamVariant::AnswersOnly) {
    plan.notice.reset();
    for (ExamGroup& g : plan.groups) {
      g.instruction.reset();
      for (ExamItem& item : g.items) item.spacing_after_mm = 0;
    }
  }
  // Paper and zihao come from the template even when the plan stores a layout; only sealline
  // prefers the plan's value.
  const render::PreviewLayout layout{
      in.layout.layout.a3 ? "a3" : "a4", in.layout.layout.zihao,
      in.plan_layout ? in.plan_layout->sealline : in.layout.layout.sealline};
  auto main = assemble_exam_typst(in.library_root, plan, in.resolved, layout);
  if (!main) return TypstFailed{std::move(main.error())};
  // render_typst_pdf refuses a blank source at once, and holds the 60 s budget, waiting for a
  // worker included.
  auto pdf = render::render_typst_pdf(std::move(*main), in.library_root,
                                      in.resource_root ? *in.resource_root : in.library_root, pool);
  if (!pdf)
    return TypstFailed{
        exam_error("E-CMD-RENDER", "Typst 编译失败: " + render::render_error_message(pdf.error()))};
  const fs::path pdf_path = in.build_dir / ("exam-" + format_compact_utc(in.stamp) + ".pdf");
  if (auto ok = write_file_atomic(pdf_path, *pdf); !ok)
    return TypstFailed{exam_error(
        "E-CMD-IO",
        fmt::format("写 Typst PDF {} 失败: {}", path_text(pdf_path), ok.error().message()))};
  ExamRenderResult result;
  result.pdf_path = slash_path_text(pdf_path);
  result.warnings = in.warnings;
  const auto elapsed = std::chrono::steady_clock::now() - in.started;
  // A start time later than now gives a negative count, which the unsigned cast would turn into a
  // huge number: -5 would become 18446744073709551611. The max keeps it at 0.
  result.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return TypstRendered{std::move(result)};
}

// For "[E_CMD_RENDER] x" the closing bracket is at index 13, so the 12 characters from index 1 are
// returned. An empty pair "[]" gives an empty code, not "UNKNOWN".
std::string fallback_reason_code(std::string_view message) {
  if (!message.starts_with('[')) return "UNKNOWN";
  const auto close = message.find(']');
  if (close == std::string_view::npos) return "UNKNOWN";
  return std::string(message.substr(1, close - 1));
}

void report_typst_fallback(const fs::path& build_dir, std::string_view exam_id, std::uint64_t stamp,
                           std::string_view message) {
  const fs::path log_path = build_dir / ("typst-error-" + format_compact_utc(stamp) + ".log");
  const std::string text =
      fmt::format("[typst fallback] {}\nexam: {}\nengine: typst -> xelatex\nreason:\n{}\n",
                  format_rfc3339_utc(stamp), exam_id, message);
  std::error_code ec;
  {
    UniqueFd f = open_fd(log_path, O_WRONLY | O_CREAT | O_TRUNC);
    // errno has to be read right after the failed open, before another call can change it.
    int err = f ? write_all(f.get(), text) : errno;
    // The file is closed whatever happened before, but the close error counts only when nothing
    // failed earlier, so the first cause is the one logged.
    if (const int closed = f.close(); err == 0) err = closed;
    if (err != 0) ec = std::error_code(err, std::generic_category());
  }
  // A log file that can't be written costs only this warning; the event and the final warning
  // still go out.
  if (ec)
    log_warn(kTarget, fmt::format("写 typst fallback log {} 失败（回退继续）: {}",
                                  path_text(log_path), ec.message()));
  emit_telemetry_event(
      "exam.render.fallback",
      json::Value(json::Object{{"reason", json::Value(fallback_reason_code(message))}}));
  log_warn(kTarget,
           fmt::format("整卷 Typst 渲染失败，已回退 XeLaTeX（exam={}）: {}", exam_id, message));
}

}  // namespace kovrin::app
