/*
 * Runs the live-preview render and the session cleanup as bounded jobs on the blocking pool,
 * turning a timeout or an escaped exception into an application error.
 */
#include "app/exam_commands/preview_commands.hpp"

namespace kovrin::app {

std::expected<ExamPreviewResult, AppError> render_exam_preview(
    std::shared_ptr<AssetScope> scope, const std::string& library_root,
    const std::string& session_id, const ExamPlanWire& plan,
    const std::optional<std::filesystem::path>& resources, PreviewRenderState& state,
    std::chrono::milliseconds limit) {
  // The task may outlive this call: it owns copies of its inputs; the state lives for the process.
  return run_blocking_bounded<ExamPreviewResult>(
      "Typst 实时预览编译", limit,
      [scope = std::move(scope), library_root, session_id, plan, resources, &state] {
        // The captured shared_ptr keeps the scope alive until the task ends, even if the caller
        // has let go of its own after a timeout.
        return exam_live_preview_task(*scope, library_root, session_id, plan, resources, state);
      });
}

std::expected<void, AppError> clear_exam_preview_session(const std::string& library_root,
                                                         const std::string& session_id,
                                                         PreviewRenderState& state,
                                                         std::chrono::milliseconds limit) {
  // The two strings are copied because the caller's may be gone after a timeout; state is captured
  // by reference and must outlive the task, not just this call.
  return run_blocking_bounded<void>("Typst 预览清理", limit, [library_root, session_id, &state] {
    return clear_exam_preview_session_task(library_root, session_id, state);
  });
}

}  // namespace kovrin::app
