/*
 * Fills the table of callbacks through which the handout build reaches the pieces it borrows.
 * Three entries are the functions themselves; the lock and the template lookup go through lambdas
 * that unwrap the result and pass a failure on unchanged.
 */
#include "app/handout/handout_render_services.hpp"

#include <memory>
#include <utility>

#include "app/exam/exam_error.hpp"
#include "app/exam/exam_tex.hpp"
#include "app/exam/exam_typst_render.hpp"
#include "app/exam/layout_template.hpp"
#include "app/exam/render_lock.hpp"
#include "app/handout/handout_latex.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

HandoutRenderServices handout_render_services() {
  return HandoutRenderServices{
      .lock_build_dir =
          [](const fs::path& build_dir) -> std::expected<std::shared_ptr<void>, AppError> {
        auto lock = acquire_render_lock(build_dir);
        if (!lock) return std::unexpected(std::move(lock.error()));
        // Moving the lock behind `shared_ptr<void>` hides its type from the caller; the RenderLock
        // is destroyed when the last copy goes.
        return std::make_shared<RenderLock>(std::move(*lock));
      },
      .find_template =
          [](const fs::path& library_root,
             const std::optional<fs::path>& resource_exam_zh) -> std::expected<fs::path, AppError> {
        auto found = find_exam_zh_template(library_root, resource_exam_zh);
        if (!found) return std::unexpected(std::move(found.error()));
        return std::move(*found);
      },
      .unsafe_tex_primitive = find_unsafe_tex_primitive,
      .report_typst_fallback = report_typst_fallback,
      .latex_build = build_handout_latex,
  };
}

}  // namespace kovrin::app
