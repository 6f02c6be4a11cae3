// The managed states of the library command table (diagnostics, window, library, search, exams
// and rendering) and the program's services their rows name, registered once at start-up.
//
//   CommandStateInputs in{.config_dir = app_config_dir(), .logging = logging, .app = shell};
//   register_command_states(states, std::move(in));   // before the first call arrives
//
// A state whose input is missing (no logging pipeline) is left unregistered: its commands then
// answer the dispatcher's "state not managed" text. Nothing here fails otherwise.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/dispatch/command_call.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/exam_render/live_preview.hpp"
#include "app/library/card_image.hpp"
#include "app/logging/logging.hpp"
#include "app/plugin/plugin_state.hpp"
#include "app/telemetry/state.hpp"
#include "app/window_effects/window_effects.hpp"

namespace kovrin::app {

// What the start-up hands over.
struct CommandStateInputs {
  // The application configuration folder (or why it is unknown).
  std::expected<std::filesystem::path, std::string> config_dir =
      std::unexpected(std::string("未设置应用配置目录"));
  // The program's exam-zh resource folder, when found.
  std::optional<std::filesystem::path> exam_zh_dir;
  // The logging pipeline of the set-up; null leaves LoggingState unregistered.
  std::shared_ptr<logging::LoggingState> logging;
  // The telemetry state of the set-up; null opens one in the configuration folder.
  std::shared_ptr<TelemetryState> telemetry;
  // The plug-in state of the set-up; null makes an empty one with the stored developer mode.
  std::shared_ptr<PluginState> plugins;
  // The window shell: events, the web view's asset scope, the save dialog, the main window.
  // Each may be missing (no shell): events are dropped, nothing is added to a scope, the card
  // command fails, and the theme is only recorded.
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<AssetScope> asset_scope;
  std::shared_ptr<SaveFileDialog> save_dialog;
  std::function<ThemedWindow*()> main_window;
};

// Registers SearchState, ScanGeneration, InFlightScans, RebuildInFlight, PreviewRenderState and
// ExamPdfPreviewState (the process's own), NativeThemeState, PluginState (developer mode read
// from the configuration folder), LoggingState, TelemetryState, and the services the rows of
// the modules name: AppConfigFolder, ExamZhFolder, AssetScope (one that widens nothing without
// a shell), SaveDialogService, MainWindow, AppHandle (one that drops events without a shell)
// and ScanContext (on the scan states registered here). A state of a type already registered
// is kept. Gives the telemetry store's failure text when no telemetry state could be opened
// (the other states are registered all the same).
std::expected<void, std::string> register_command_states(ManagedStates& states,
                                                         CommandStateInputs inputs);

}  // namespace kovrin::app
