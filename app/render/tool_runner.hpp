// Runs one external program (xelatex and friends) to its end: arguments, working folder and
// extra environment variables in; its standard output, standard error and exit code out.
//
//   ToolRunOptions opts{.time_limit = std::chrono::seconds(120), .args = {"-v"},
//                       .working_dir = build_dir, .env = {{"TEXINPUTS", value}}};
//   auto out = run_external_tool("/usr/bin/xelatex", opts);
//   if (!out) return fail(out.error());         // "无法启动 …", "… 工具超时（超过 120000 ms）…"
//   if (out->exit_code != 0) judge(*out);
//
// The child runs in a process group of its own with standard input from /dev/null; both output
// pipes are drained while it runs. When the time limit passes, the whole group is killed (a
// tool's own children, such as xdvipdfmx under xelatex, go with it), and whatever the group
// leaves behind when the child ends is killed as well, so no process outlives a run. A child
// ended by a signal reports 128 + the signal number as its exit code. Failures are texts.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovrin::app {

struct ToolRunOptions {
  std::optional<std::chrono::nanoseconds> time_limit;  // none: no limit
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  // Set on top of the inherited environment in this order; a later pair replaces an earlier one
  // of the same name (names compare exactly, as Linux does).
  std::vector<std::pair<std::string, std::string>> env;
};

struct ToolOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int exit_code = 0;
};

struct XelatexRun {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int exit_code = 0;
  std::filesystem::path pdf_path;
  std::string log_text;  // the TeX log, or "(log 不可读)"
};

// Starts `program` and waits for it. Errors: "无法启动 <program>: <os text>" (nothing started),
// "读取 <program> 状态失败：<os text>", "终止 <program> 失败：<os text>", and on time-out
// "<program> 工具超时（超过 <limit in ms> ms）; cwd=<working dir>" (the output is dropped).
// A non-zero exit code is not an error here.
std::expected<ToolOutput, std::string> run_external_tool(const std::filesystem::path& program,
                                                         const ToolRunOptions& options);

// The run with the PDF path it should have produced and the log it wrote; an unreadable log or
// one that is not UTF-8 gives the log text "(log 不可读)".
XelatexRun collect_xelatex_run(ToolOutput output, const std::filesystem::path& pdf_path,
                               const std::filesystem::path& log_path);

}  // namespace kovrin::app
