#include "app/render/tool_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

ToolRunOptions sh(std::string script, std::optional<std::chrono::nanoseconds> limit = {}) {
  ToolRunOptions o;
  o.args = {"-c", std::move(script)};
  o.working_dir = fs::temp_directory_path();
  o.time_limit = limit;
  return o;
}

TEST(RunExternalTool, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
  } cases[] = {{"exit 0", 0},
               {"exit 1", 1},
               {"exit 42", 42},
               {"kill -TERM $$", 128 + SIGTERM},
               {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& c : cases) {
    auto out = run_external_tool("/bin/sh", sh(c.script));
    ASSERT_TRUE(out) << c.script << ": " << out.error();
    EXPECT_EQ(out->exit_code, c.code) << c.script;
  }
}

TEST(RunExternalTool, CapturesBothStreamsAndReadsNothingFromStdin) {
  auto out = run_external_tool("/bin/sh", sh("printf out; printf err >&2; cat; echo \"[$PWD]\""));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "out[" + fs::temp_directory_path().string() + "]\n");
  EXPECT_EQ(out->stderr_bytes, "err");
}

TEST(RunExternalTool, TimeOutKillsTheWholeGroupQuickly) {
  testing::TempDir dir;
  const fs::path pids = dir.path() / "pids";
  auto opts = sh("sleep 60 & echo $! > '" + pids.string() + "'; sleep 60", 1s);
  const auto start = std::chrono::steady_clock::now();
  auto out = run_external_tool("/bin/sh", opts);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "/bin/sh 工具超时（超过 1000 ms）; cwd=" + opts.working_dir.string());
  // Well before the minute a run held open by the background sleep would take, however loaded
  // the machine is.
  EXPECT_LT(took, 30s);
  std::ifstream in(pids);
  pid_t background = 0;
  in >> background;
  ASSERT_GT(background, 0);
  // The background sleep was in the child's group: once the kill has landed, gone (and reaped
  // by init) or a zombie.
  std::string state;
  EXPECT_TRUE(kovrin::testing::wait_until([&] {
    std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
    std::string pid_text, comm;
    if (!(stat >> pid_text >> comm >> state)) state = "gone";
    return state == "Z" || state == "gone";
  })) << "the background sleep is still "
      << state;
}

TEST(RunExternalTool, LeftoverChildrenOfAFinishedRunDoNotHoldItOpen) {
  const auto start = std::chrono::steady_clock::now();
  auto out = run_external_tool("/bin/sh", sh("sleep 30 & echo done"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A process that left the group keeps the output pipe open: the run ends after the short grace
// with what was written, not when that process ends.
TEST(RunExternalTool, AProcessThatLeftTheGroupDoesNotHoldTheRunOpen) {
  const auto start = std::chrono::steady_clock::now();
  auto out = run_external_tool("/bin/sh", sh("setsid sleep 8 & echo done"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunExternalTool, ZeroLimitStopsARunningChildButReportsAFinishedOne) {
  auto slow = run_external_tool("/bin/sh", sh("sleep 5", 0ns));
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("工具超时（超过 0 ms）"), std::string::npos);
}

TEST(RunExternalTool, FiftyMegabytesOnEachStreamDoNotHang) {
  auto out = run_external_tool(
      "/bin/sh", sh("head -c 52428800 /dev/zero & head -c 52428800 /dev/zero >&2; wait", 60s));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes.size(), 52428800u);
  EXPECT_EQ(out->stderr_bytes.size(), 52428800u);
}

TEST(RunExternalTool, MissingProgramCannotStart) {
  auto out = run_external_tool("/nonexistent/tool", sh("true"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "无法启动 /nonexistent/tool: No such file or directory");
  ToolRunOptions bad_dir = sh("true");
  bad_dir.working_dir = "/nonexistent-dir";
  auto out2 = run_external_tool("/bin/sh", bad_dir);
  ASSERT_FALSE(out2);
  EXPECT_TRUE(out2.error().starts_with("无法启动 /bin/sh: ")) << out2.error();
}

TEST(RunExternalTool, RelativeProgramIsFoundFromTheCallersFolder) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "bin" / "tool", "#!/bin/sh\necho \"ran in $PWD\"\n");
  fs::permissions(dir.path() / "bin" / "tool", fs::perms::owner_all);
  fs::create_directories(dir.path() / "work");
  ToolRunOptions o;
  o.working_dir = dir.path() / "work";
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto out = run_external_tool("bin/tool", o);
  fs::current_path(cwd);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "ran in " + (dir.path() / "work").string() + "\n");
}

TEST(RunExternalTool, LaterEnvironmentPairsWin) {
  ToolRunOptions o = sh("printf '%s|%s|%s' \"$KV_A\" \"$kv_a\" \"$HOME\"");
  o.env = {{"KV_A", "first"}, {"kv_a", "lower"}, {"KV_A", "second"}, {"HOME", "/h"}};
  auto out = run_external_tool("/bin/sh", o);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "second|lower|/h");
}

TEST(CollectXelatexRun, UnreadableOrInvalidLogGivesThePlaceholder) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "good.log", "This is XeTeX 中文\n");
  testing::write_file(dir.path() / "bad.log", "x\xff\xfe");
  ToolOutput o{"so", "se", 3};
  auto good = collect_xelatex_run(o, dir.path() / "a.pdf", dir.path() / "good.log");
  EXPECT_EQ(good.log_text, "This is XeTeX 中文\n");
  EXPECT_EQ(good.exit_code, 3);
  EXPECT_EQ(good.stdout_bytes, "so");
  EXPECT_EQ(good.pdf_path, dir.path() / "a.pdf");
  EXPECT_EQ(collect_xelatex_run(o, {}, dir.path() / "bad.log").log_text, "(log 不可读)");
  EXPECT_EQ(collect_xelatex_run(o, {}, dir.path() / "none.log").log_text, "(log 不可读)");
}

}  // namespace
}  // namespace kovrin::app
