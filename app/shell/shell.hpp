// The window shell on GTK 3 and WebKitGTK: windows made from the configuration, the
// application's scheme answering from the embedded asset table, further custom schemes by name,
// page-load events, managed state objects and the plug-in slots for the facilities that come
// later (command channel and events, dialogs, clipboard, opener, deep links, notifications,
// process, single instance, tray, updater). No GTK or WebKit type appears here.
//
//   Shell shell(build_app_context(assets), ShellOptions{});
//   shell.manage(std::make_shared<NativeThemeState>());
//   shell.on_page_load([](Shell& s, const PageLoad& p) { ... });
//   return shell.run();  // 101 with a message when there is no display
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "app/shell/app_context.hpp"
#include "app/window_effects/window_effects.hpp"

namespace kovrin::shell {

struct SchemeRequest {
  std::string uri;
  std::string path;  // as it arrived, not decoded
  std::string method;
  std::string webview_label;
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
  std::string body;
};

// Answers a request of a custom scheme synchronously, on the main thread.
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

struct PageLoad {
  std::string label;  // of the window's web view
  app::PageLoadEvent event;
  std::string uri;
};

class Shell;

// A facility of the shell, known by its identifier ("single-instance", "dialog", "opener", …).
// Plug-ins are initialised in the order they were added, after the web context exists and
// before any window is created; a plug-in may register schemes and state there.
class ShellPlugin {
 public:
  virtual ~ShellPlugin() = default;
  virtual std::string_view id() const = 0;
  virtual void initialize(Shell& shell) = 0;
};

struct ShellOptions {
  // Lets WebDriver drive the windows; only the shell's test program sets it.
  bool automation = false;
  std::string automation_name;  // the browserName a WebDriver session asks for
  // The web inspector; only in developer mode.
  bool developer_extras = false;
  // Pages' console messages on standard output (measurements read them there).
  bool console_to_stdout = false;
};

class Shell {
 public:
  Shell(AppContext context, ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const AppContext& context() const noexcept;

  void add_plugin(std::unique_ptr<ShellPlugin> plugin);
  // Registers a custom scheme (secure and CORS-enabled) before the windows exist. The
  // application's own scheme is registered by the shell.
  void register_scheme(std::string name, SchemeHandler handler);
  void on_page_load(std::function<void(Shell&, const PageLoad&)> handler);
  // A script every page of every window runs before its own (top frame only); for the
  // plug-ins' page scripts. Takes effect for windows created afterwards.
  void add_page_script(std::string source);
  // Runs once when the loop starts, after the configuration's windows have been created.
  void on_setup(std::function<void(Shell&)> hook);

  // Managed state: one object per type for the whole process. Registering a type twice is a
  // programming error and stops the program.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  T* state() const {
    return static_cast<T*>(state_erased(typeid(T)));
  }

  // The material target of a window, or null when there is no window with that label.
  app::ThemedWindow* themed_window(std::string_view label);

  // Starts GTK, initialises the plug-ins, creates the windows, runs the set-up hook and then
  // the event loop until the main window is gone. Without a display it prints why and
  // returns 101.
  int run();
  void quit();

  struct Impl;

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value);
  void* state_erased(std::type_index type) const;
  std::unique_ptr<Impl> impl_;
};

// Registers NativeThemeState and the page-load handler that reapplies the window theme to the
// main window, as every program of the shell does.
void use_window_theme(Shell& shell);

}  // namespace kovrin::shell
