/*
 * Runs the before-render hook through WebAssembly modules built from text and installed as plugins
 * in a temporary folder. One exports object and one plugin state serve the whole test, so each
 * stage builds on the one before: a plugin that answers, then a second one that traps, then both
 * with dev_mode off. The payload carries an examId that the answering plugin leaves out, which
 * tells its output from an untouched payload.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/exam_render/exam_pipeline.hpp"
#include "app/plugin/plugin_state.hpp"
#include "app/plugin/testing/plugin_fixtures.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

// One export export_before_render that answers `output` (WebAssembly text escapes) or traps.
std::string before_render_module(const std::string& body) {
  return R"((module
    (import "kovrin" "block_new" (func $block_new (param i32 i32) (result i64)))
    (import "kovrin" "output_set" (func $output_set (param i64)))
    (memory 1) (data (i32.const 0) "{\"groups\":[]}")
    (func (export "export_before_render") (result i32) )" +
         body + "))";
}

TEST(InstalledPluginExports, RunsTheBeforeRenderChainAndReadsItsFailuresAsErrors) {
  kovrin::testing::TempDir dir;
  PluginState state;
  state.plugins_dir = dir.path() / "plugins";
  state.dev_mode = true;
  std::string why;
  // The answer is the 13 bytes of {"groups":[]} at offset 0 of the module's memory; a change to
  // that text needs the 13 changed too.
  const auto answers = testing::wat_test_plugin(
      before_render_module("(call $output_set (call $block_new (i32.const 0) (i32.const 13))) "
                           "(i32.const 0)"),
      &why);
  ASSERT_FALSE(answers.empty()) << why;
  testing::install_test_plugin(state, "render", answers, {"export.beforeRender"});
  InstalledPluginExports exports(state);
  const json::Value payload = json::Object{{"examId", "e-1"}, {"groups", json::Array{}}};
  auto out = exports.call(kBeforeRenderHook, dir.path() / "lib", payload);
  ASSERT_TRUE(out.has_value()) << fmt_app_error(out.error());
  EXPECT_EQ(json::to_text(*out).value(), R"({"groups":[]})");

  const auto traps = testing::wat_test_plugin(before_render_module("unreachable"), &why);
  ASSERT_FALSE(traps.empty()) << why;
  testing::install_test_plugin(state, "trap", traps, {"export.beforeRender"});
  auto failed = exports.call(kBeforeRenderHook, dir.path() / "lib", payload);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(fmt_app_error(failed.error())
                  .starts_with("E-PLUGIN-TRAP: 插件 trap 调用 export_before_render 失败："))
      << fmt_app_error(failed.error());

  // The same exports object must see the switch: the trapping plugin no longer fails the call and
  // the payload comes back with its examId.
  state.dev_mode = false;
  auto off = exports.call(kBeforeRenderHook, dir.path() / "lib", payload);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(json::to_text(*off).value(), R"({"examId":"e-1","groups":[]})");
}

}  // namespace
}  // namespace kovrin::app
