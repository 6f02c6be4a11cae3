/*
 * Checks how plug-in instances are prepared, cached and chained, using small WebAssembly modules
 * built from text or from C. The fixture gives each test its own folder and PluginState with
 * developer mode on, and install_test_plugin adds a module there under an id. The tests then
 * prepare or call the plug-ins and compare the returned text, the two caches and the captured
 * warnings. Some modules keep a count or a flag in a global, so their output tells whether an
 * instance was reused or built anew.
 */
#include "app/plugin/plugin_instances.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/plugin/testing/plugin_fixtures.hpp"
#include "app/wasm_runtime/testing/wasm_build.hpp"
#include "base/build_info.hpp"
#include "base/json/writer.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::c_test_plugin;
using testing::install_test_plugin;

// The host imports shared by most modules here. The text format wants imports before a module's
// own memory, globals and functions, so this part goes in front of the body. block_new takes an
// offset and a length in the module's memory and returns the handle that output_set expects.
const char* const kAbi = R"(
  (import "kovrin" "input_length" (func $input_length (result i64)))
  (import "kovrin" "block_new" (func $block_new (param i32 i32) (result i64)))
  (import "kovrin" "output_set" (func $output_set (param i64)))
)";

// Wraps `body` in a module with the shared imports. A build error is reported as a test failure
// and the empty path is returned, so the calling test goes on.
fs::path wat(const std::string& body) {
  std::string error;
  fs::path out =
      wasm_runtime::testing::build_wat_module("(module " + std::string(kAbi) + body + ")", &error);
  EXPECT_FALSE(out.empty()) << error;
  return out;
}

// Counts its calls in a global and answers {"content":"<count>"}: whoever sees 2 was served by
// the instance that saw 1.
fs::path counter_module() {
  // The digit of {"content":"0"} is byte 12 and the whole text is 15 bytes long. Each call raises
  // the global and stores 48, the code of "0", plus the count into that byte. One digit is all
  // there is room for, so the answers make sense for up to nine calls on one instance.
  return wat(R"(
    (memory 1) (data (i32.const 0) "{\"content\":\"0\"}")
    (global $n (mut i32) (i32.const 0))
    (func (export "question_before_save") (result i32)
      (global.set $n (i32.add (global.get $n) (i32.const 1)))
      (i32.store8 (i32.const 12) (i32.add (i32.const 48) (global.get $n)))
      (call $output_set (call $block_new (i32.const 0) (i32.const 15)))
      (i32.const 0)))");
}

// Traps on a long payload halfway through an update of its global; an instance that trapped
// refuses every later call ("the plug-in returned 7"), a fresh one answers {"content":"ok"}.
fs::path trapping_module() {
  // The flag is set before the length check and cleared after it, so a trap in between leaves it
  // set in that instance. Inputs of up to 40 bytes pass: {} has 2. The answer {"content":"ok"} is
  // 16 bytes long.
  return wat(R"(
    (memory 1) (data (i32.const 0) "{\"content\":\"ok\"}")
    (global $dirty (mut i32) (i32.const 0))
    (func (export "question_before_save") (result i32)
      (if (global.get $dirty) (then (return (i32.const 7))))
      (global.set $dirty (i32.const 1))
      (if (i64.gt_u (call $input_length) (i64.const 40)) (then unreachable))
      (global.set $dirty (i32.const 0))
      (call $output_set (call $block_new (i32.const 0) (i32.const 16)))
      (i32.const 0)))");
}

// Builds a module whose export always gives the same output. The text goes into a quoted literal
// of the module source, so its quotes must arrive escaped, while `length` counts the bytes after
// unescaping. {"content":5} is 13 bytes, although its escaped form is longer.
fs::path output_module(const std::string& export_name, const std::string& escaped_output,
                       std::size_t length) {
  return wat("(memory 1) (data (i32.const 0) \"" + escaped_output + "\") (func (export \"" +
             export_name + "\") (result i32) (call $output_set (call $block_new (i32.const 0) " +
             "(i32.const " + std::to_string(length) + "))) (i32.const 0))");
}

// Writing with sorted keys makes the comparisons independent of the order of the members in a
// result.
std::string text_of(const json::Value& v) { return plugin_payload_text(v); }

class PluginInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    state.plugins_dir = dir.path() / "plugins";
    state.dev_mode = true;
  }
  std::string lib() const { return (dir.path() / "lib").string(); }

  // Keeps just the warnings of the plug-in target, so records logged by other parts cannot disturb
  // a comparison.
  std::vector<std::string> warnings(const kovrin::testing::LogCapture& logs) const {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.level == LogLevel::Warn && r.target == "kovrin_local_lib::plugin")
        out.push_back(r.message);
    }
    return out;
  }

  kovrin::testing::TempDir dir;
  PluginState state;
};

TEST(PluginHookExportName, Table) {
  // The expected text with U+0307 is split into two literals because a hexadecimal escape takes
  // every hex digit that follows, and the "b" would be read as part of \x87.
  const std::pair<std::string, std::string> cases[] = {
      {"question.beforeSave", "question_before_save"},
      {"import.afterParse", "import_after_parse"},
      {"export.beforeRender", "export_before_render"},
      {"hook", "hook_"},
      {"a.b.cD", "a_b.c_d"},
      {"Question.beforeSave", "Question_before_save"},  // the head is kept as it is
      {"x.AB", "x__a_b"},
      {"x.aİb",
       "x_a_i\xcc\x87"
       "b"},                 // İ lowers to two code points, i and U+0307
      {"x.ΣΩ", "x__σ_ω"},    // upper case beyond ASCII
      {"x.题目", "x_题目"},  // no case: copied
      {"", "_"},
  };
  // The hook is added to the message so that a failing row can be told from the others.
  for (const auto& [hook, name] : cases) EXPECT_EQ(hook_export_name(hook), name) << hook;
}

TEST(PluginVersionTriple, Table) {
  using T = std::array<std::uint32_t, 3>;
  EXPECT_EQ(parse_version_triple("0.7.0"), (T{0, 7, 0}));
  // A fourth piece is ignored, not refused.
  EXPECT_EQ(parse_version_triple("1.2.3.4"), (T{1, 2, 3}));
  EXPECT_EQ(parse_version_triple("+7.0.1"), (T{7, 0, 1}));
  // This is the largest value of an unsigned 32-bit number; the list below holds the next one,
  // which must fail.
  EXPECT_EQ(parse_version_triple("4294967295.0.0"), (T{4294967295u, 0, 0}));
  // Each text breaks one rule: too few pieces, a piece that is not a number, an empty piece at the
  // start, middle or end, nothing after the plus, a sign other than one plus, a value above 32
  // bits, a suffix, or a space in front.
  for (const char* bad : {"1.2", "1.x.0", "", "1..2", "1.2.", "+.1.2", "-1.0.0", "++1.0.0",
                          "4294967296.0.0", "1.2.3-beta", " 1.2.3"}) {
    EXPECT_FALSE(parse_version_triple(bad).has_value()) << bad;
  }
}

TEST_F(PluginInstances, MinimumVersionTable) {
  // The cases and the expected texts are written for this build version. Another version stops the
  // test here, before it can give misleading failures below.
  ASSERT_EQ(build_version(), "0.7.0-594");
  const fs::path module = counter_module();
  struct Case {
    std::string id, minimum;
    bool passes;
  };
  const Case cases[] = {{"v080", "0.8.0", false},  {"v070", "0.7.0", true},
                        {"v0612", "0.6.12", true}, {"v12", "1.2", false},
                        {"v1x0", "1.x.0", false},  {"v1234", "1.2.3.4", false}};
  for (const Case& c : cases) {
    const InstalledPlugin p =
        install_test_plugin(state, c.id, module, {"question.beforeSave"}, c.minimum);
    auto ready = instantiate_plugin(state, p, lib());
    if (c.passes) {
      EXPECT_TRUE(ready.has_value()) << c.id << ": " << ready.error();
      continue;
    }
    const std::string text = "E-PLUGIN-MANIFEST: 插件 " + c.id + " 需要 App 版本 >= " + c.minimum +
                             "，当前版本 0.7.0-594";
    ASSERT_FALSE(ready.has_value()) << c.id;
    EXPECT_EQ(ready.error(), text);
    // The failure must also be stored under the key of this plug-in and library, in the same words
    // the caller got.
    EXPECT_EQ(state.failure_cache.get(plugin_cache_key(c.id, lib())), text);
  }
  // The stored text answers again without a new check: the module is not even looked at.
  fs::remove(state.plugins_dir / "v080" / "plugin.wasm");
  auto again = find_plugin_by_id(state, "v080");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(instantiate_plugin(state, *again, lib()).error(),
            "E-PLUGIN-MANIFEST: 插件 v080 需要 App 版本 >= 0.8.0，当前版本 0.7.0-594");
}

TEST_F(PluginInstances, ASkippedPluginIsWarnedAboutAndTheOthersRun) {
  // The plug-in that is too new for the build sorts first, so the other one can only run if the
  // chain goes on after a skip.
  install_test_plugin(state, "a-old", counter_module(), {"question.beforeSave"}, "0.8.0");
  install_test_plugin(state, "b-ok", counter_module(), {"question.beforeSave"});
  kovrin::testing::LogCapture logs;
  auto out =
      call_plugin_export(state, "question.beforeSave", lib(), json::Object{{"content", "x"}});
  ASSERT_TRUE(out.has_value()) << out.error();
  // The count 1 shows that b-ok answered and that its new instance was called once.
  EXPECT_EQ(text_of(*out), R"({"content":"1"})");
  EXPECT_EQ(
      warnings(logs),
      std::vector<std::string>{
          "[plugin] 插件 a-old 声明了钩子 question.beforeSave 但编译/校验失败，跳过（不影响其它插件"
          "与本次操作）：E-PLUGIN-MANIFEST: 插件 a-old 需要 App 版本 >= 0.8.0，当前版本 "
          "0.7.0-594"});
}

// Hands its input back byte for byte.
fs::path echo_module() {
  // This module is not built through wat() because it also needs input_read, which the shared
  // imports leave out. It copies the input to offset 0 and hands back as many bytes as
  // input_length reports. Its memory is one page, so the input must fit into 64 KiB.
  std::string error;
  fs::path out = wasm_runtime::testing::build_wat_module(R"((module
    (import "kovrin" "input_length" (func $input_length (result i64)))
    (import "kovrin" "input_read" (func $input_read (param i32)))
    (import "kovrin" "block_new" (func $block_new (param i32 i32) (result i64)))
    (import "kovrin" "output_set" (func $output_set (param i64)))
    (memory 1)
    (func (export "question_before_save") (result i32)
      (call $input_read (i32.const 0))
      (call $output_set (call $block_new (i32.const 0) (i32.wrap_i64 (call $input_length))))
      (i32.const 0))))",
                                                         &error);
  EXPECT_FALSE(out.empty()) << error;
  return out;
}

// The plug-ins that changed the payload on its way are named, in chain order; one that hands
// it on unchanged is not, nor is one that could not be prepared.
TEST_F(PluginInstances, TheHookNamesThePluginsThatChangedThePayload) {
  std::string why;
  const fs::path upper = c_test_plugin("upper_plugin", &why);
  ASSERT_FALSE(upper.empty()) << why;
  const fs::path echo = echo_module();
  // The members are given out of key order on purpose. The payload is sorted before the first
  // plug-in sees it, so an echo returns an identical text and is not taken for a change.
  const json::Value input = json::Object{{"qid", "q-1"}, {"content", "%% id: q-1"}};
  // Each case lists the chain, the final content and the plug-ins to be named. With two
  // upper-casing plug-ins just the first is named, since the second finds nothing left to change.
  // The broken one has no module file, so it fails in preparation and never gets a payload.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, fs::path>> chain;
    std::string content;
    std::vector<std::string> rewriters;
  } cases[] = {
      {"upper between echoes",
       {{"a-echo", echo}, {"b-upper", upper}, {"c-echo", echo}},
       "%% ID: Q-1",
       {"b-upper"}},
      {"echo only", {{"a-echo", echo}}, "%% id: q-1", {}},
      {"upper twice", {{"a-upper", upper}, {"b-upper", upper}}, "%% ID: Q-1", {"a-upper"}},
      {"broken one skipped",
       {{"a-broken", fs::path()}, {"b-upper", upper}},
       "%% ID: Q-1",
       {"b-upper"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has its own state and plug-in folder, so no record or cached instance of one case
    // can join the chain of the next.
    PluginState own;
    own.plugins_dir = dir.path() / ("plugins-" + std::to_string(++n));
    own.dev_mode = true;
    for (const auto& [id, module] : c.chain)
      install_test_plugin(own, id, module, {"question.beforeSave"});
    std::vector<std::string> rewriters;
    auto text =
        run_plugin_text_hook(own, "question.beforeSave", lib(), input, "content", &rewriters);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.content);
    EXPECT_EQ(rewriters, c.rewriters);
  }
  // A plug-in is named as its tab shows it: the manifest's name, and the id beside it.
  PluginState own;
  own.plugins_dir = dir.path() / "plugins-named";
  own.dev_mode = true;
  InstalledPlugin named = install_test_plugin(own, "b-upper", upper, {"question.beforeSave"});
  // The record returned by the installation is a copy. The new name takes effect only once the
  // record is put back into the registry.
  named.manifest.name = "大写";
  insert_plugin_record(**own.installed_plugins.lock(), named);
  std::vector<std::string> rewriters;
  ASSERT_TRUE(
      run_plugin_text_hook(own, "question.beforeSave", lib(), input, "content", &rewriters));
  // The name differs from the id, so both appear. In the cases above the id stood alone.
  EXPECT_EQ(rewriters, std::vector<std::string>{"大写（b-upper）"});
}

TEST_F(PluginInstances, TheChainRunsInRegistryOrderEachOnThePreviousOutput) {
  std::string why;
  const fs::path a = c_test_plugin("a_plug", &why);
  ASSERT_FALSE(a.empty()) << why;
  const fs::path b = c_test_plugin("b_plug", &why);
  ASSERT_FALSE(b.empty()) << why;
  // Installed b first: the order is the ids', not the installation's.
  install_test_plugin(state, "b-plug", b, {"question.beforeSave"});
  // Both modules add their letter to the content, so the result shows the order in which they ran.
  install_test_plugin(state, "a-plug", a, {"question.beforeSave"});
  // Neither the hook name with a capital letter nor a switched-off plug-in is selected.
  install_test_plugin(state, "c-plug", a, {"Question.beforeSave"});
  InstalledPlugin off = install_test_plugin(state, "d-plug", b, {"question.beforeSave"});
  // Switching off is done on the copy as well, which then goes back into the registry under its
  // lock.
  off.enabled = false;
  insert_plugin_record(**state.installed_plugins.lock(), off);

  auto out =
      call_plugin_export(state, "question.beforeSave", lib(),
                         json::Object{{"qid", "q-1"}, {"content", "题干\n\\end{question}\n"}});
  ASSERT_TRUE(out.has_value()) << out.error();
  // "A B" means that a-plug ran first and b-plug worked on its output; the other order would give
  // "B A". The member qid, which neither plug-in was asked about, comes through unchanged.
  EXPECT_EQ(text_of(*out), R"({"content":"题干 A B\n\\end{question}\n","qid":"q-1"})");
  // An unselected plug-in is not even prepared, so no instance may exist for it.
  EXPECT_FALSE(state.instance_cache.contains(plugin_cache_key("c-plug", lib())));
  EXPECT_FALSE(state.instance_cache.contains(plugin_cache_key("d-plug", lib())));

  auto tex = run_plugin_text_hook(state, "question.beforeSave", lib(),
                                  json::Object{{"content", "S\n\\end{question}"}}, "content");
  // The comparison is with the whole expected result, so an error would fail it as well as a wrong
  // text.
  EXPECT_EQ(tex, "S A B\n\\end{question}");
}

TEST_F(PluginInstances, OneInstancePerPluginAndLibraryRootComparedByComponents) {
  install_test_plugin(state, "count", counter_module(), {"question.beforeSave"});
  // Returns the error text in place of the result on failure, so a failed call shows its reason in
  // the comparison.
  auto call = [&](const std::string& root) {
    auto out = call_plugin_export(state, "question.beforeSave", root, json::Object{});
    return out ? text_of(*out) : out.error();
  };
  const std::string root = lib();
  // The count goes on from 1 to 4 over four spellings of one path, which is possible only if the
  // same instance answers each time.
  EXPECT_EQ(call(root), R"({"content":"1"})");
  EXPECT_EQ(call(root + "/"), R"({"content":"2"})");
  EXPECT_EQ(call(root + "//"), R"({"content":"3"})");
  // The "." in the middle of the path is left out of the key; only a leading one would be kept.
  EXPECT_EQ(call((dir.path() / "./lib").string()), R"({"content":"4"})");
  // Another library, another instance with its own memory.
  EXPECT_EQ(call((dir.path() / "lib2").string()), R"({"content":"1"})");
  // One instance belongs to lib in all its spellings, the other to lib2.
  EXPECT_EQ(state.instance_cache.size(), 2u);
}

TEST_F(PluginInstances, DeveloperModeOffGivesTheInputBackAndReadsNoModule) {
  const InstalledPlugin p =
      install_test_plugin(state, "gone", counter_module(), {"question.beforeSave"});
  // With the module gone, any attempt to prepare the plug-in would fail and leave a stored
  // failure. The empty caches checked below therefore show that none was made.
  fs::remove(p.install_dir / "plugin.wasm");
  state.dev_mode = false;
  const json::Value input = json::Object{{"qid", "q-1"}, {"content", "原文"}};
  auto out = call_plugin_export(state, "question.beforeSave", lib(), input);
  ASSERT_TRUE(out.has_value()) << out.error();
  // The value is equal to the input, but it has been written as a payload and parsed again on the
  // way.
  EXPECT_EQ(text_of(*out), R"({"content":"原文","qid":"q-1"})");
  EXPECT_EQ(run_plugin_text_hook(state, "question.beforeSave", lib(), input, "content"), "原文");
  EXPECT_EQ(state.failure_cache.size(), 0u);
  EXPECT_EQ(state.instance_cache.size(), 0u);

  // With the switch on the missing module is found missing, and stored.
  state.dev_mode = true;
  kovrin::testing::LogCapture logs;
  // The plug-in is now selected, fails in preparation and is skipped. No other plug-in is left, so
  // the input comes back although something went wrong; the stored failure and the warning are the
  // only signs.
  auto skipped = call_plugin_export(state, "question.beforeSave", lib(), input);
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  EXPECT_EQ(text_of(*skipped), R"({"content":"原文","qid":"q-1"})");
  auto stored = state.failure_cache.get(plugin_cache_key("gone", lib()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->starts_with("E-PLUGIN-MANIFEST: 编译插件 gone 失败：")) << *stored;
  EXPECT_EQ(warnings(logs).size(), 1u);
}

TEST_F(PluginInstances, ADeclaredHookWithoutAFittingExportRefusesThePlugin) {
  struct Case {
    std::string id;
    fs::path module;
    std::vector<std::string> hooks;
    std::string text;
  };
  // The rows cover a missing export, an export with a parameter, one with an i64 result, and a
  // plug-in that serves its first hook but not its second. The wrong signatures get the same text
  // as the missing export, and the last row shows that one unserved hook refuses the whole
  // plug-in.
  const Case cases[] = {
      {"no-export",
       output_module("other", "{}", 2),
       {"question.beforeSave"},
       "E-PLUGIN-MANIFEST: 插件 no-export 声明了钩子 question.beforeSave，但 WASM 中未导出对应函数 "
       "question_before_save"},
      {"param",
       wat("(func (export \"question_before_save\") (param i32))"),
       {"question.beforeSave"},
       "E-PLUGIN-MANIFEST: 插件 param 声明了钩子 question.beforeSave，但 WASM 中未导出对应函数 "
       "question_before_save"},
      {"i64",
       wat("(func (export \"question_before_save\") (result i64) (i64.const 0))"),
       {"question.beforeSave"},
       "E-PLUGIN-MANIFEST: 插件 i64 声明了钩子 question.beforeSave，但 WASM 中未导出对应函数 "
       "question_before_save"},
      {"two",
       output_module("question_before_save", "{}", 2),
       {"question.beforeSave", "import.afterParse"},
       "E-PLUGIN-MANIFEST: 插件 two 声明了钩子 import.afterParse，但 WASM 中未导出对应函数 "
       "import_after_parse"},
  };
  for (const Case& c : cases) {
    const InstalledPlugin p = install_test_plugin(state, c.id, c.module, c.hooks);
    EXPECT_EQ(instantiate_plugin(state, p, lib()).error(), c.text) << c.id;
    // The module itself loads, so this makes sure that a refused instance is not kept for later
    // calls.
    EXPECT_FALSE(state.instance_cache.contains(plugin_cache_key(c.id, lib()))) << c.id;
  }
  InstalledPlugin bare = install_test_plugin(state, "bare", {}, {});
  // The back end is taken out of the copy alone, which is enough because instantiate_plugin works
  // on the record it is given.
  bare.manifest.backend.reset();
  EXPECT_EQ(instantiate_plugin(state, bare, lib()).error(),
            "E-PLUGIN-MANIFEST: 插件 bare 无 backend 声明");
  // This is the one refusal that is not stored, so the plug-in can be prepared as soon as its
  // record has a back end.
  EXPECT_FALSE(state.failure_cache.contains(plugin_cache_key("bare", lib())));
}

TEST_F(PluginInstances, AnInterruptedCallLeavesNoInstanceBehindACleanFailureKeepsIt) {
  install_test_plugin(state, "trap", trapping_module(), {"question.beforeSave"});
  // Forty letters inside {"content":"…"} make a payload of 54 bytes, above the module's limit of
  // 40, so the call traps with the flag set.
  const json::Value long_input = json::Object{{"content", std::string(40, 'x')}};
  auto trapped = call_plugin_export(state, "question.beforeSave", lib(), long_input);
  ASSERT_FALSE(trapped.has_value());
  EXPECT_TRUE(
      trapped.error().starts_with("E-PLUGIN-TRAP: 插件 trap 调用 question_before_save 失败："))
      << trapped.error();
  // The interrupted instance is gone, and no failure is stored for it either. A stored failure
  // would keep the next call from building a new instance.
  EXPECT_FALSE(state.instance_cache.contains(plugin_cache_key("trap", lib())));
  EXPECT_FALSE(state.failure_cache.contains(plugin_cache_key("trap", lib())));
  // The next call is served by a fresh instance, not by the one stopped mid-update.
  auto next = call_plugin_export(state, "question.beforeSave", lib(), json::Object{});
  ASSERT_TRUE(next.has_value()) << next.error();
  // The old instance would have returned 7 because of its flag, so "ok" can only come from a new
  // one.
  EXPECT_EQ(text_of(*next), R"({"content":"ok"})");

  // A plug-in that fails by itself (its own error) came back whole: its instance stays.
  install_test_plugin(state, "u-empty", output_module("question_before_save", "", 0),
                      {"question.beforeSave"});
  // The call itself ends normally with an output of no bytes. The error arises in the JSON parse
  // after the chain, past the point where an interrupted instance would be erased.
  auto empty = call_plugin_export(state, "question.beforeSave", lib(), json::Object{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().starts_with("E-PLUGIN-TRAP: 插件返回值不是合法 JSON：EOF"))
      << empty.error();
  EXPECT_TRUE(state.instance_cache.contains(plugin_cache_key("u-empty", lib())));
}

// A hook of 100,000 straight memory.fill of 32 MiB each (about 1.2 MB of module, no loop) ends
// with the time-out at its five seconds, not minutes later with success.
TEST_F(PluginInstances, AHookOfStraightBulkWorkEndsAtItsTimeLimit) {
  // The 512 pages are the most an instance may have, and 33554432 bytes are exactly these 512
  // pages of 65536 bytes, so each fill covers the whole memory.
  std::string text = "(memory 512) (func (export \"question_before_save\") (result i32)\n";
  for (int i = 0; i < 100000; ++i)
    text += "(memory.fill (i32.const 0) (i32.const 0) (i32.const 33554432))\n";
  const InstalledPlugin fills =
      install_test_plugin(state, "fills", wat(text + "(i32.const 0))"), {"question.beforeSave"});
  ASSERT_TRUE(instantiate_plugin(state, fills, lib()).has_value());  // loaded before the clock
  const auto start = std::chrono::steady_clock::now();
  auto out = call_plugin_export(state, "question.beforeSave", lib(), json::Object{});
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(),
            "E-PLUGIN-TIMEOUT: 插件 fills 调用 question_before_save 超时（超过 5s）：timeout");
  // The lower bound shows that the call got its full five seconds. The upper bound leaves 300 ms
  // for noticing the limit and stopping.
  EXPECT_GE(elapsed, 5000);
  EXPECT_LE(elapsed, 5300);
}

TEST_F(PluginInstances, TextHookNeedsTheFieldAsAString) {
  install_test_plugin(state, "five",
                      output_module("question_before_save", "{\\\"content\\\":5}", 13),
                      {"question.beforeSave"});
  // The module runs and its output is valid JSON, but content is the number 5. The text hook must
  // refuse it instead of turning it into a string.
  EXPECT_EQ(run_plugin_text_hook(state, "question.beforeSave", lib(),
                                 json::Object{{"content", "x"}}, "content")
                .error(),
            "E-PLUGIN-TRAP: 插件返回值缺少 content 字段");
}

TEST_F(PluginInstances, EvictionDropsInstancesAndFailuresOfOnePluginInEveryLibrary) {
  const InstalledPlugin count =
      install_test_plugin(state, "count", counter_module(), {"question.beforeSave"});
  // A minimum of 9.0.0 is above the build's version, so this plug-in supplies the stored failure.
  const InstalledPlugin old =
      install_test_plugin(state, "old", counter_module(), {"question.beforeSave"}, "9.0.0");
  const std::string other = (dir.path() / "lib2").string();
  ASSERT_TRUE(instantiate_plugin(state, count, lib()).has_value());
  ASSERT_TRUE(instantiate_plugin(state, count, other).has_value());
  ASSERT_FALSE(instantiate_plugin(state, old, lib()).has_value());
  evict_plugin_caches(state, "count");
  // Both instances of count go, the one for lib and the one for lib2.
  EXPECT_EQ(state.instance_cache.size(), 0u);
  // The failure of the other plug-in must survive, since an eviction concerns one id.
  EXPECT_EQ(state.failure_cache.size(), 1u);
  evict_plugin_caches(state, "old");
  EXPECT_EQ(state.failure_cache.size(), 0u);
}

// Any failure whose text holds "timeout" in lower case counts as a time-out, whoever wrote it.
TEST_F(PluginInstances, TheTimeOutCodeGoesByTheWordInTheRuntimesText) {
  // Both modules fail in the same way and differ in the case of one letter, so nothing else can
  // explain the different codes.
  const std::pair<std::string, std::string> cases[] = {
      {"lower",
       "E-PLUGIN-TIMEOUT: 插件 lower 调用 question_before_save 超时（超过 5s）：a timeout here"},
      {"upper", "E-PLUGIN-TRAP: 插件 upper 调用 question_before_save 失败：a Timeout here"},
  };
  for (const auto& [id, text] : cases) {
    const std::string word = id == "lower" ? "a timeout here" : "a Timeout here";
    std::string error;
    // Built without wat() because it needs error_set. Both words are 14 bytes long, the length
    // given to block_new. The export sets its error text and returns 1, which makes the call fail
    // with that text.
    const fs::path module = wasm_runtime::testing::build_wat_module(
        R"((module (import "kovrin" "block_new" (func $block_new (param i32 i32) (result i64)))
             (import "kovrin" "error_set" (func $error_set (param i64)))
             (memory 1) (data (i32.const 0) ")" +
            word + R"(")
             (func (export "question_before_save") (result i32)
               (call $error_set (call $block_new (i32.const 0) (i32.const 14))) (i32.const 1))))",
        &error);
    ASSERT_FALSE(module.empty()) << error;
    PluginState own;
    // The two modules get separate states and folders, so neither joins the chain of the other.
    own.plugins_dir = dir.path() / ("plugins-" + id);
    own.dev_mode = true;
    install_test_plugin(own, id, module, {"question.beforeSave"});
    EXPECT_EQ(call_plugin_export(own, "question.beforeSave", lib(), json::Object{}).error(), text);
  }
}

TEST_F(PluginInstances, APoisonedRegistryLockEndsTheHookWithTheLockText) {
  install_test_plugin(state, "count", counter_module(), {"question.beforeSave"});
  try {
    // The exception leaves the block while the guard is still held. Its destruction during
    // unwinding marks the lock as poisoned, and every later lock() then reports an error.
    auto held = state.installed_plugins.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  auto out = call_plugin_export(state, "question.beforeSave", lib(), json::Object{});
  ASSERT_FALSE(out.has_value());
  // The failure ends the hook as a whole; without the registry there is no chain to run, and the
  // input is not handed back as if nothing had happened.
  EXPECT_TRUE(out.error().starts_with("E-CMD-LOCK: ")) << out.error();
  // With developer mode off the registry is not looked at.
  state.dev_mode = false;
  // The lock is still poisoned here, so success shows that the switch is read before the lock is
  // taken.
  EXPECT_TRUE(call_plugin_export(state, "question.beforeSave", lib(), json::Object{}).has_value());
}

}  // namespace
}  // namespace kovrin::app
