// The two live-preview commands: they hand their task to the blocking pool and answer within
// 30 s. A task still running then is not stopped: it ends on its own (the render inside it has
// its own budget), releases the preview state and its result is dropped.
//
//   auto r = render_exam_preview(scope, "/data/数学", "s-1", plan, resources);
//   // ExamPreviewResult, or E-BG-RENDER "Typst 实时预览编译超时（30s），已放弃本次结果"
//
// Failures are application errors.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/dispatch/blocking_pool.hpp"
#include "app/error/app_error.hpp"
#include "app/exam/exam_plan_wire.hpp"
#include "app/exam_render/live_preview.hpp"

namespace kovrin::app {

inline constexpr std::chrono::seconds kPreviewAnswerLimit{30};

// Runs `work` (which must own everything it uses) on the blocking pool and waits at most
// `limit`; the timeout and an escaped exception are E-BG-RENDER errors naming `label`.
template <class T, class F>
std::expected<T, AppError> run_blocking_bounded(std::string_view label,
                                                std::chrono::milliseconds limit, F work) {
  auto done = run_blocking(std::move(work));
  if (done.wait_for(limit) == std::future_status::timeout) {
    return std::unexpected(command_error(
        "E-BG-RENDER", "errors.legacy.e_bg_render",
        fmt::format("{}超时（{}s），已放弃本次结果", label,
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
  }
  try {
    return done.get();
  } catch (const std::exception& e) {
    return std::unexpected(command_error("E-BG-RENDER", "errors.legacy.e_bg_render",
                                         fmt::format("{}任务失败: {}", label, e.what())));
  } catch (...) {
    return std::unexpected(command_error("E-BG-RENDER", "errors.legacy.e_bg_render",
                                         fmt::format("{}任务失败: unknown failure", label)));
  }
}

std::expected<ExamPreviewResult, AppError> render_exam_preview(
    std::shared_ptr<AssetScope> scope, const std::string& library_root,
    const std::string& session_id, const ExamPlanWire& plan,
    const std::optional<std::filesystem::path>& resources,
    PreviewRenderState& state = preview_render_state(),
    std::chrono::milliseconds limit = kPreviewAnswerLimit);

std::expected<void, AppError> clear_exam_preview_session(
    const std::string& library_root, const std::string& session_id,
    PreviewRenderState& state = preview_render_state(),
    std::chrono::milliseconds limit = kPreviewAnswerLimit);

}  // namespace kovrin::app
