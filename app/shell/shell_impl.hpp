// The shell's wiring: what Shell owns and the pieces share (the context and options, the web
// context, the windows and the run's state), one member per piece, and the few steps that
// span pieces (a window going, the end of the run). Each piece's own work lives in its file:
// shell_windows, shell_page_calls, shell_page_events, shell_commands, shell_dialogs,
// shell_images, shell_drags, shell_hidden_views, shell_schemes, shell_tray.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/bridge.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/shell_hidden_views.hpp"
#include "app/shell/shell_images.hpp"
#include "app/shell/shell_page_calls.hpp"
#include "app/shell/shell_page_events.hpp"
#include "app/shell/shell_schemes.hpp"
#include "app/shell/shell_tray.hpp"
#include "app/shell/shell_windows.hpp"

namespace kovrin::shell {

struct Shell::Impl {
  Shell* self = nullptr;
  AppContext context;
  ShellOptions options;
  std::vector<std::unique_ptr<ShellPlugin>> plugins;
  internal::Schemes schemes;
  std::function<void(Shell&, const PageLoad&)> page_load;
  std::function<void(Shell&)> setup;
  std::vector<std::string> page_scripts;
  app::ManagedStates states;
  std::vector<std::unique_ptr<internal::ShellWindow>> windows;
  internal::HiddenViews hidden_views;
  WebKitWebContext* web_context = nullptr;
  bool running = false;
  int exit_code = 0;
  std::shared_ptr<internal::BridgeCore> core = std::make_shared<internal::BridgeCore>();
  internal::ShellEvents events{core};
  std::function<bool(app::CommandCall)> command_handler;
  std::function<void(const std::string&, const std::string&, const json::Value&)> page_event;
  ListenerTable listeners;
  internal::ImageResources images;
  std::function<bool(Shell&, const std::string&, WindowEventKind)> window_event;
  std::function<void(Shell&)> exit_handler;
  std::map<std::string, Shell::PluginCommandHandler, std::less<>> plugin_commands;
  internal::Tray tray;
  std::vector<std::string> assembly;

  // The window of `label`, or null.
  internal::ShellWindow* find(std::string_view label);
  // The window's view is going: no message or event reaches it any more.
  void forget(internal::ShellWindow& w);
  // The application ends with its last window, whichever that is: closing the main window
  // while a web import's view still works leaves the run to that view, which ends it.
  void quit_when_no_window_is_left();
};

}  // namespace kovrin::shell
