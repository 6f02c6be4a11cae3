// The desktop application: the window shell assembled with the application's commands (the
// dispatcher over the command table, their managed states, the shared async runtime), the
// access tables of the shell's own commands, the updater, the event sink, the web view's asset
// scheme and the save dialog the back end uses.
//
//   return kovrin::shell::run_desktop(app::generated::kovrin_ui_assets(), ShellOptions{});
//
// Returns the shell's exit code (101 without a display or when the command table is refused).
// A second start while one runs hands its arguments to the first and ends with 0.
//
// The assembly on its own, as the program makes it (tests check it without a display):
//
//   auto desktop = Desktop::assemble(build_app_context(assets), options, std::move(start));
//   desktop->shell().state<app::SearchState>();   // every managed state from the first call on
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatch/async_runtime.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/embedded_assets/embedded_assets.hpp"
#include "app/shell/app_setup.hpp"
#include "app/shell/shell.hpp"

namespace kovrin::shell {

class AssetFolders;
class DesktopSaveDialog;

// What the assembly takes besides the context and the options.
struct DesktopStart {
  // The program's own arguments (program first): links of the product's scheme among them are
  // handed on once the set-up has run.
  std::vector<std::string> arguments;
  // What the link handler's desktop entry starts (empty: this program's own file).
  std::filesystem::path front_program;
  // This program's file as it was started: the updater installs beside it and a restart
  // starts it again. Empty when unknown (an install then finds no folder to go into).
  std::filesystem::path program;
  // The first plug-in ("single-instance"), made before the context so that a second start
  // hands over at once; none leaves it out.
  std::unique_ptr<ShellPlugin> single_instance;
  // The folders of the set-up and of the updater's settings.
  SetupPaths paths = default_setup_paths();
};

class Desktop {
 public:
  // The builder's steps in order: the single-instance plug-in; the schemes plugin-panel and
  // import-web; the twelve managed states, empty (SearchState, ImportGate, ScanGeneration,
  // InFlightScans, RebuildInFlight, MediaServerState, PreviewRenderState, ExamPdfPreviewState,
  // McpHttpServerState, HttpApiServerState, LoginState, NativeThemeState); the page-load
  // handler; the set-up hook; the updater, with the settings of the configuration folder (none
  // configured: its check says so and asks nobody); the command handler; the window-event
  // handler; then the run's end and this program's own additions (the asset scheme, the
  // sign-in's browser, the web import's views). Fails only when the command table is refused
  // ("命令表无效：…").
  static std::expected<std::unique_ptr<Desktop>, std::string> assemble(AppContext context,
                                                                       ShellOptions options,
                                                                       DesktopStart start);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  Shell& shell() noexcept { return *shell_; }
  app::Dispatcher& dispatcher() noexcept { return *dispatcher_; }

  // The shell's run; then the commands' runtime ends, and a restart asked for replaces the
  // process by the program again.
  int run();

 private:
  Desktop();
  void set_up(Shell& s);

  DesktopStart start_;
  std::shared_ptr<std::atomic<bool>> restart_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Shell> shell_;
  std::shared_ptr<AssetFolders> folders_;
  std::shared_ptr<DesktopSaveDialog> save_dialog_;
  // After the shell, so that the commands' runtime ends before the shell goes.
  app::AsyncRuntime runtime_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
};

// `arguments` are the program's own (program first); `front_program` is what the link
// handler's desktop entry starts (empty: this program's own file).
int run_desktop(const app::EmbeddedAssets& assets, ShellOptions options,
                std::vector<std::string> arguments = {}, std::filesystem::path front_program = {});

}  // namespace kovrin::shell
