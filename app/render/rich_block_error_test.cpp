/*
 * Pins the conversion of each failure form by comparing serialized JSON or formatted text with
 * exact strings, so key order and message wording are part of what is checked.
 */
#include "app/render/rich_block_error.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

std::string json_text(const json::Value& v) { return json::to_text(v).value(); }

TEST(AppErrorFromRender, ThreeForms) {
  // Copied into Failed below, so the original stays intact for the comparison with the converted
  // error.
  AppError failed = known_code_error("E-CMD-RENDER-SANDBOX-UNAVAILABLE", "无隔离器");
  AppError plain = app_error_from_render_error({RichBlockRenderError::Failed{failed}});
  EXPECT_EQ(json_text(serialize_app_error(plain)), json_text(serialize_app_error(failed)));
  EXPECT_EQ(
      json_text(serialize_app_error(plain)),
      R"({"kind":"command","code":"E-CMD-RENDER-SANDBOX-UNAVAILABLE","messageKey":"errors.cmd.renderSandboxUnavailable","context":null,"detail":"无隔离器"})");

  // Each diagnostic is initialised message first but serialized line first: {"unknown variable",
  // 3} becomes {"line":3,"message":"unknown variable"}.
  AppError compile = app_error_from_render_error(
      {RichBlockRenderError::TypstCompile{"编译失败", {{"unknown variable", 3}, {"bad", 7}}}});
  EXPECT_EQ(
      json_text(serialize_app_error(compile)),
      R"({"kind":"command","code":"E-CMD-RENDER-FAILED","messageKey":"errors.cmd.renderFailed","context":{"diagnostics":[{"line":3,"message":"unknown variable"},{"line":7,"message":"bad"}]},"detail":"编译失败"})");
  // Without diagnostics the context is still an object holding an empty array, not null.
  AppError empty = app_error_from_render_error({RichBlockRenderError::TypstCompile{"x", {}}});
  EXPECT_EQ(json_text(*serialize_app_error(empty).find("context")), R"({"diagnostics":[]})");

  AppError unsupported =
      app_error_from_render_error({RichBlockRenderError::Unsupported{"tikz 图"}});
  EXPECT_EQ(fmt_app_error(unsupported),
            "E-CMD-RENDER-FAILED: Typst 引擎暂不支持该片段（tikz 图），应回退 XeLaTeX 渲染");
}

}  // namespace
}  // namespace kovrin::app
