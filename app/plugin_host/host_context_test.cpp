/*
 * Checks how a context is made, which functions are built from it, and how the time budget and
 * permissions gate their calls. The budget tests swap in a clock moved by hand and run calls
 * through a plug-in instance, so 30 s limits are tested without waiting. The swap has to come
 * before the context is moved into the plug-in, because the functions keep the clock they are
 * given there.
 */
#include "app/plugin_host/host_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/plugin_host/testing/host_calls_plugin.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HostContext, MadeFromTheFolderTheIdAndTheRootWithoutTouchingTheDisk) {
  kovrin::testing::TempDir dir;
  HostContext ctx =
      make_host_context(dir.path() / "plugins", "a-plug", "/lib/root/", {"kv.readwrite", "odd"});
  EXPECT_EQ(ctx.kv_path, dir.path() / "plugins" / "a-plug" / "kv.sqlite");
  EXPECT_EQ(ctx.lib_path, "/lib/root/");
  EXPECT_EQ(ctx.permissions, (std::vector<std::string>{"kv.readwrite", "odd"}));
  ASSERT_NE(ctx.clock, nullptr);
  EXPECT_TRUE(check_host_call_budget(ctx.clock));
  EXPECT_FALSE(fs::exists(dir.path() / "plugins"));
}

TEST(HostContext, FunctionsInTheirOrderWithTheirShapes) {
  kovrin::testing::TempDir dir;
  // No permission is granted, yet all the functions are expected: permissions are checked when a
  // call runs, not when the list is built.
  auto fns = build_host_functions(make_host_context(dir.path(), "p", "/l", {}));
  std::vector<std::tuple<std::string, std::uint32_t, bool>> got;
  for (const auto& f : fns) got.emplace_back(f.name, f.param_count, f.has_result);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::uint32_t, bool>>{
                     {"kv_get", 1, true},
                     {"kv_set", 2, false},
                     {"log", 2, false},
                     {"question_get", 1, true},
                     {"question_search", 1, true},
                     {"question_save", 2, false},
                     {"net_fetch", 1, true},
                 }));
}

TEST(HostContext, BudgetTextWritesTheElapsedTimeToTheNanosecond) {
  EXPECT_EQ(format_budget_seconds(30s), "30s");
  EXPECT_EQ(format_budget_seconds(31250ms), "31.25s");
  EXPECT_EQ(format_budget_seconds(30s + 1ns), "30.000000001s");
  // The fraction is 500000 ns, padded to "000500000" and trimmed to "0005".
  EXPECT_EQ(format_budget_seconds(120s + 500us), "120.0005s");
}

// A clock the test moves by hand.
struct HandClock {
  // Held by pointer so that the clock's lambda, which copies the pointer, sees every later change
  // the test makes to the instant.
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::now());
  HostCallClockRef clock() const {
    auto n = now;
    return std::make_shared<HostCallClock>([n] { return *n; });
  }
};

// Export name and input; where the host function takes two arguments, the input carries both,
// separated by a newline.
const char* const kExports[][2] = {
    {"kv_get", "k"},
    {"kv_set", "k\nv"},
    {"log", "info\nhello"},
    {"question_get", "q-1"},
    {"question_search", R"({"query":"x"})"},
    {"question_save", "q-1\nsource"},
    {"net_fetch", "https://example.org/"},
};

TEST(HostContext, CPluginHostCallsPastThirtySecondsOfItsExportFailBeforeTheirPermission) {
  kovrin::testing::TempDir dir;
  HandClock hand;
  // With no permissions granted, a late call that reported a denial instead of a timeout would
  // show the two checks in the wrong order.
  HostContext ctx = make_host_context(dir.path() / "plugins", "a-plug", "/nowhere", {});
  ctx.clock = hand.clock();
  testing::HostCallsPlugin plugin(std::move(ctx));

  for (const auto& [name, input] : kExports) {
    // The export begins, and the plug-in makes its host call 30.5 s later.
    const auto began = *hand.now;
    plugin.clock->restart();
    *hand.now = began + 30500ms;
    // The call must not restart the clock itself, or the 30.5 s just added would be wiped out and
    // the budget would pass.
    auto late = plugin.call(name, input, /*restart_clock=*/false);
    ASSERT_FALSE(late.ok) << name;
    EXPECT_EQ(late.error,
              "E-PLUGIN-TIMEOUT: 本次插件调用累计 host function 耗时 30.5s 超出预算 30s，"
              "拒绝继续发起新的 host function 调用")
        << name;

    // Exactly 30 s still runs: the permission check comes next, and log needs none.
    plugin.clock->restart();
    *hand.now += 30s;
    // The restart read the moved instant, so elapsed time is exactly 30 s, the last value the
    // budget accepts.
    auto on_time = plugin.call(name, input, /*restart_clock=*/false);
    if (std::string(name) == "log") {
      EXPECT_TRUE(on_time.ok) << on_time.error;
    } else {
      ASSERT_FALSE(on_time.ok) << name;
      EXPECT_THAT(on_time.error,
                  ::testing::StartsWith("E-PLUGIN-PERM-DENIED: " + std::string(name)));
    }
  }
  // A late log left no line behind; the one on time did.
  EXPECT_EQ(kovrin::testing::read_file(dir.path() / "plugins" / "a-plug" / "plugin.log")
                    .find("[info] hello\n") != std::string::npos,
            true);
  // One newline means one log line: the refused late call wrote nothing.
  EXPECT_EQ(std::ranges::count(
                kovrin::testing::read_file(dir.path() / "plugins" / "a-plug" / "plugin.log"), '\n'),
            1);
  // Opening the store would create this file, so its absence shows that both kv functions were
  // refused before reaching it.
  EXPECT_FALSE(fs::exists(dir.path() / "plugins" / "a-plug" / "kv.sqlite"));
}

TEST(HostContext, AnExportCallStartsTheBudgetAgain) {
  kovrin::testing::TempDir dir;
  HandClock hand;
  HostContext ctx =
      make_host_context(dir.path() / "plugins", "a-plug", "/nowhere", {"kv.readwrite"});
  ctx.clock = hand.clock();
  testing::HostCallsPlugin plugin(std::move(ctx));
  *hand.now += 45s;  // the instance sat idle since it was made
  // The clock began when it was made, so 45 s have counted against the budget although no export
  // has run yet.
  auto stale = plugin.call("kv_set", "k\nv", /*restart_clock=*/false);
  ASSERT_FALSE(stale.ok);
  EXPECT_THAT(stale.error, ::testing::StartsWith("E-PLUGIN-TIMEOUT: "));
  auto fresh = plugin.call("kv_round_trip", "k\nv");  // restarts first
  ASSERT_TRUE(fresh.ok) << fresh.error;
  // The stale kv_set was refused, so the value read back can only have been stored during this
  // call.
  EXPECT_EQ(fresh.output, R"({"value":"v"})");
}

}  // namespace
}  // namespace kovrin::app
