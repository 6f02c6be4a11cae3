// The Typst attempt of a whole-exam render: declines at once ("bypass") when the exam needs
// something only the XeLaTeX road supports, else assembles the exam's Typst source, compiles it
// on an engine worker (60 s budget, which a wait for a busy worker spends too) and writes
// `exam-<stamp>.pdf` into the build folder. After a failure the caller reports the fallback,
// which leaves `typst-error-<stamp>.log`, records the telemetry event `exam.render.fallback`
// and logs a warning.
//
//   auto outcome = render_exam_typst(inputs);
//   if (auto* done = std::get_if<TypstRendered>(&outcome)) return done->result;
//   if (auto* failed = std::get_if<TypstFailed>(&outcome))
//     report_typst_fallback(build_dir, exam_id, stamp, exam_error_text(failed->error));
//   /* go on with XeLaTeX */
//
// Never fails toward the caller: every problem is a bypass or a failure outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/exam/exam_records.hpp"
#include "app/exam/exam_tex.hpp"
#include "app/exam/layout_template.hpp"
#include "render/worker_pool.hpp"
#include "src/exam_plan.hpp"

namespace kovrin::app {

inline constexpr std::uint64_t kEstimatedExamRenderMs = 120000;

// The reply of a whole-exam render, as far as the Typst road fills it.
struct ExamRenderResult {
  std::string pdf_path;  // "/" separators
  std::optional<std::string> tex_path;
  std::optional<std::string> tex_source;
  std::optional<std::string> build_log_path;
  std::vector<std::string> warnings;
  std::uint64_t duration_ms = 0;
  std::uint64_t estimated_duration_ms = kEstimatedExamRenderMs;
  // The road that typeset the paper ("typst" or "xelatex") and, for XeLaTeX, why: "setting"
  // (the engine setting asks for it), "bypass" (Typst declines the paper; `engine_detail` says
  // what it lacks), "typstFailed" (`engine_detail` holds Typst's failure) or "editedSource".
  std::string engine = "typst";
  std::optional<std::string> engine_reason;
  std::optional<std::string> engine_detail;
};

struct TypstRendered {
  ExamRenderResult result;
};
struct TypstBypassed {
  std::string reason;
};
struct TypstFailed {
  AppError error;
};
using TypstExamOutcome = std::variant<TypstRendered, TypstBypassed, TypstFailed>;

struct TypstExamInputs {
  std::chrono::steady_clock::time_point started;
  std::filesystem::path library_root;
  std::filesystem::path build_dir;
  ExamPlan plan;
  std::vector<ResolvedQuestion> resolved;
  LayoutTemplate layout;
  std::vector<std::string> warnings;
  std::optional<std::filesystem::path> resource_root;
  std::optional<ExamLayoutWire> plan_layout;  // the layout stored with the plan
  std::uint64_t stamp = 0;                    // Unix seconds; names the PDF
};

// The bypass reason, when one applies (scenario, missing question, title preset, raw preamble).
std::optional<std::string> typst_bypass_reason(const TypstExamInputs& inputs);

TypstExamOutcome render_exam_typst(const TypstExamInputs& inputs,
                                   render::WorkerPool& pool = render::WorkerPool::shared());

// Writes the fallback log, records the telemetry event and logs the warning, all with the
// failure's text form (`message`, "[E_CMD_RENDER] …"). Never fails.
void report_typst_fallback(const std::filesystem::path& build_dir, std::string_view exam_id,
                           std::uint64_t stamp, std::string_view message);

// The reason code of a failure message: the text inside its leading "[…]", else "UNKNOWN".
std::string fallback_reason_code(std::string_view message);

}  // namespace kovrin::app
