// Rendering a saved handout for the interface: the command resolves the two resource folders
// the build may need and runs the job on a worker thread; the job takes the in-flight slot of
// the handout (shared with exam renders of the same id in the same library), builds the PDF
// and makes it the PDF preview snapshot.
//
//   auto r = kovrin::app::render_handout_pdf(library, "h-1", resolve_resource, preview_state);
//   if (!r) return reply_error(r.error());   // E-BG-RENDER, E-CMD-IO, E-CMD-RENDER, …
//   reply(serialize_handout_render_result(*r));
//
// Every failure is an AppError: the build's own errors, a job that throws or a wait for the slot
// past its limit as E-BG-RENDER.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/exam_render/render_jobs.hpp"
#include "app/handout/handout_build.hpp"
#include "app/handout/handout_render_services.hpp"

namespace kovrin::app {

// The application's resource folder for a relative path such as "resources/handout"; none
// when it cannot be resolved.
using ResourceResolver = std::function<std::optional<std::filesystem::path>(std::string_view)>;

// The job: slot, clock, build, preview snapshot; the slot and its entry are given back in
// every outcome.
std::expected<HandoutRenderResult, AppError> render_handout_job(
    std::string_view library_root, std::string_view document_id,
    const std::optional<std::filesystem::path>& resource_exam_zh,
    const std::optional<std::filesystem::path>& resource_handout, ExamPdfPreviewState& preview,
    const HandoutRenderServices& services, std::chrono::milliseconds guard_wait = kPaperRenderWait);

// The command: resolves "resources/exam-zh" and "resources/handout", runs the job on its own
// thread and waits for it; a job that throws gives E-BG-RENDER "渲染任务异常终止：<what>".
std::expected<HandoutRenderResult, AppError> render_handout_pdf(
    std::string_view library_root, std::string_view document_id, const ResourceResolver& resolve,
    ExamPdfPreviewState& preview,
    const HandoutRenderServices& services = handout_render_services());

}  // namespace kovrin::app
