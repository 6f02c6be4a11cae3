/*
 * Converts by testing the variant's alternatives in turn and moving strings and errors out of its
 * by-value parameter, so nothing is copied from the caller's failure a second time.
 */
#include "app/render/rich_block_error.hpp"

#include <fmt/format.h>

namespace kovrin::app {

AppError app_error_from_render_error(RichBlockRenderError error) {
  if (auto* f = std::get_if<RichBlockRenderError::Failed>(&error.value)) return std::move(f->error);
  if (auto* t = std::get_if<RichBlockRenderError::TypstCompile>(&error.value)) {
    json::Array diagnostics;
    for (auto& d : t->diagnostics)
      diagnostics.push_back(
          json::Object{{"line", static_cast<unsigned>(d.line)}, {"message", std::move(d.message)}});
    AppError err =
        command_error("E-CMD-RENDER-FAILED", "errors.cmd.renderFailed", std::move(t->message));
    // The context lives on the Command alternative, and std::get throws if command_error returned
    // any other.
    std::get<AppError::Command>(err.value).context =
        json::Object{{"diagnostics", std::move(diagnostics)}};
    return err;
  }
  // Both other alternatives have returned by now, leaving only Unsupported.
  auto& u = std::get<RichBlockRenderError::Unsupported>(error.value);
  return command_error(
      "E-CMD-RENDER-FAILED", "errors.cmd.renderFailed",
      fmt::format("Typst 引擎暂不支持该片段（{}），应回退 XeLaTeX 渲染", u.description));
}

}  // namespace kovrin::app
