// The desktop program's set-up, run once when the window shell's loop starts: the version
// cell, logging, the configuration cells, crash reporting, the warm-up threads, the telemetry
// stores, sink and threads, and the plug-in state with developer mode. No stage stops the
// start: each one that fails says so (standard error or a warning) and falls back. The
// window-bound stages (deep links, tray) are the desktop's own; see desktop.cpp.
//
//   SetupOutcome out = run_setup_stages(shell.states(), default_setup_paths(), print_stderr);
//   // out.telemetry is never null; out.logging is null when the pipeline did not start
//
// Only an in-memory telemetry store that cannot be opened ends the program (a panic).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/command_call.hpp"
#include "app/logging/logging.hpp"
#include "app/plugin/plugin_state.hpp"
#include "app/telemetry/state.hpp"

namespace kovrin::shell {

using DirResult = std::expected<std::filesystem::path, std::string>;

// The path resolver the set-up asks, one answer per question.
struct SetupPaths {
  std::function<DirResult()> config_dir;
  std::function<DirResult()> data_dir;
  // A path relative to the program's resource folder.
  std::function<DirResult(std::string_view relative)> resource;
  // Starts the logging pipeline (none: it did not start); left empty, logging is skipped.
  std::function<std::optional<app::logging::LoggingState>()> start_logging;
};

// The per-user configuration and data folders, resources beside the program, and the
// process's logging pipeline.
SetupPaths default_setup_paths();

// Writes one line (without its line feed) to standard error.
using LinePrinter = std::function<void(std::string_view line)>;
void print_stderr_line(std::string_view line);

// Stage 3: the MCP and REST settings folder (made absolute) and the AI configuration folder
// (as given), or the "[app_config] …" line when the folder is unknown.
void setup_config_cells(const DirResult& config_dir, const LinePrinter& print);

// Stage 6: canonicalises the template folder and builds the preview font book once, or warns
// "[typst-preview] 字体预热失败，首次实时预览将按需初始化：…".
void warm_typst_fonts(const std::filesystem::path& template_dir);

// Stage 8: the three telemetry stores with the analytics client of the settings. Falls back
// to memory with its message; panics with "telemetry … 不可用：…" when memory fails too.
std::shared_ptr<app::TelemetryState> setup_telemetry_stores(const DirResult& config_dir,
                                                            const LinePrinter& print);

// Stage 12: the registry of the data folder and the developer-mode switch of the
// configuration folder (the stored value, else on exactly when plug-ins are installed, which
// is then written).
std::shared_ptr<app::PluginState> setup_plugin_state(const DirResult& data_dir,
                                                     const DirResult& config_dir);

struct SetupOutcome {
  DirResult config_dir = std::unexpected(std::string("未设置应用配置目录"));
  std::shared_ptr<app::logging::LoggingState> logging;
  std::shared_ptr<app::TelemetryState> telemetry;
  std::shared_ptr<app::PluginState> plugins;
};

// Stages 1 to 10 and 12 in order; registers LoggingState, TelemetryState and PluginState (a
// type already registered keeps its value) and starts the six background threads.
SetupOutcome run_setup_stages(app::ManagedStates& states, const SetupPaths& paths,
                              const LinePrinter& print);

}  // namespace kovrin::shell
