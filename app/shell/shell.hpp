// The window shell on GTK 3 and WebKitGTK: windows made from the configuration, the
// application's scheme answering from the embedded asset table, further custom schemes by name,
// page-load events, managed state objects, the command bridge of the main window (application
// commands to the command handler, the shell's own "plugin:" commands through the access
// check), events to the pages from any thread, and the plug-in slots for the facilities that
// come later (deep links, single instance, tray, updater). No GTK or WebKit type appears here.
//
//   Shell shell(build_app_context(assets), ShellOptions{.access_check = my_check});
//   shell.manage(std::make_shared<NativeThemeState>());
//   shell.set_command_handler([&](app::CommandCall c) { return dispatcher.invoke_handler(c); });
//   app::emit_app_event(shell.app_handle(), "import://progress", payload);  // any thread
//   return shell.run();  // 101 with a message when there is no display
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "app/acl/acl.hpp"
#include "app/dispatch/command_call.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/shell/app_context.hpp"
#include "app/window_effects/window_effects.hpp"
#include "base/json/value.hpp"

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
  // The access check of "plugin:" calls (command key, window label, webview label, origin), as
  // check_command_access has it. Without one every such call is refused.
  std::function<std::expected<app::AccessGrant, std::string>(
      std::string_view, std::string_view, std::string_view, const app::CallOrigin&)>
      access_check;
  // Asked for by "plugin:process|restart" before the loop ends; without it the shell starts
  // the same program at once and ends this one.
  std::function<void()> restart;
  // Origins ("scheme://host") whose pages the main window may show in frames.
  std::vector<std::string> main_frame_origins;
  // The opener's scope check, as check_open_url_scope has it. Without one no URL is opened.
  std::function<std::expected<void, std::string>(const app::AccessGrant&, std::string_view)>
      open_url_scope;
};

// The window events the application sees.
enum class WindowEventKind { focus_gained, focus_lost, close_requested };

// The tray icon: its tooltip, the menu that opens on a right click, and what a left click
// (released) and a menu item do. The image is the default window icon.
struct TrayMenuItem {
  std::string id;
  std::string text;
};
struct TraySpec {
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  std::function<void(Shell&, const std::string& id)> on_menu;
  std::function<void(Shell&)> on_left_click;
};

// The second start of the program under the same application id on the session bus hands
// its arguments (program first) and working folder to the running one, which gets them here
// on the main thread, and ends with status 0. Without a session bus every start runs alone.
// Making the plug-in is the check: a second start hands over and ends right there.
using SecondInstanceCallback =
    std::function<void(Shell&, std::vector<std::string> arguments, std::string working_folder)>;
std::unique_ptr<ShellPlugin> make_single_instance_plugin(std::string application_id,
                                                         SecondInstanceCallback callback);

// What the command bridge has done so far (for tests and diagnostics).
struct BridgeCounts {
  std::uint64_t dispatched = 0;  // application calls handed to the command handler
  std::uint64_t refused = 0;     // messages refused before any dispatch (key, view, frame)
};

// A web view that is never shown, for work that needs a real DOM (the web import's page
// extraction): a content manager of its own with the one message channel named here and no
// command bridge, `scripts` for the top frame at document start, every navigation refused
// unless `allow_navigation` accepts its address, new windows never. Each message of the
// channel (a string) reaches `on_message` with the view's label, on the main thread.
struct HiddenViewSpec {
  std::string label;
  std::string uri;
  std::vector<std::string> scripts;
  std::string channel;
  std::function<bool(std::string_view uri)> allow_navigation;
  std::function<void(const std::string& label, const std::string& message)> on_message;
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

  // Managed state: one object per type for the whole process, registered before the loop
  // runs. Registering a type twice is a programming error and stops the program.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    if (!states().manage(std::move(value))) duplicate_state(typeid(T).name());
    note_assembly(std::string("state ") + typeid(T).name());
  }
  template <class T>
  T* state() const {
    return states().get<T>().get();
  }
  app::ManagedStates& states() noexcept;
  const app::ManagedStates& states() const noexcept;

  // Receives every application command of the main window's page, on the main thread. A false
  // return means the name is unknown: the shell answers "Command <name> not found". The
  // responder answers from any thread, exactly once.
  void set_command_handler(std::function<bool(app::CommandCall)> handler);
  // Sees every event a page emits ("plugin:event|emit"), after the shell's rules (a web-import
  // window's result carries its real label); on the main thread.
  void on_page_event(std::function<void(const std::string& sender_label, const std::string& event,
                                        const json::Value& payload)>
                         handler);
  // Sends events to the windows' pages from any thread, as long as the shell exists: the event
  // is handed to the main thread and reaches a page only while it listens for that name.
  // emit_to fails for a bad event name, a payload with no JSON text or a label no window has.
  app::AppHandle& app_handle() noexcept;
  // The main window's save-file dialog for the back end's own use (no access check), from any
  // thread: `done` runs on the main thread with the chosen path, or with none when the user
  // cancelled or there is no main window. `filters` is a list of {name, extensions}.
  void ask_save_path(std::string suggested_name, json::Value filters,
                     std::function<void(std::optional<std::string>)> done);
  BridgeCounts bridge_counts() const noexcept;
  // What the program handed to the shell, in order (for checks of a program's assembly): "plugin
  // <id>", "scheme <name>" (the application's own scheme first, from the constructor), "state
  // <type>" (the type's typeid name, for states registered through manage), "plugin commands
  // <plugin>" and "handler <page-load | setup | commands | window-events | exit>".
  const std::vector<std::string>& assembly() const noexcept;

  // Answers the shell commands "plugin:<plugin>|<command>" that pass the access check and that
  // the shell does not answer itself, on the main thread (the handler may answer later, from
  // any thread). Without one such calls say the facility is not available.
  using PluginCommandHandler = std::function<void(std::string_view command, const json::Value& args,
                                                  std::shared_ptr<app::Responder>)>;
  void handle_plugin_commands(std::string plugin, PluginCommandHandler handler);
  // The handler registered for `plugin`, or an empty one.
  PluginCommandHandler plugin_commands(std::string_view plugin) const;

  // Every focus change and close request of every window, on the main thread. For a close
  // request a true answer keeps the window (the handler hides it, for instance).
  void on_window_event(
      std::function<bool(Shell&, const std::string& label, WindowEventKind kind)> handler);
  // Runs once when the event loop has ended, before run() returns.
  void on_exit(std::function<void(Shell&)> handler);
  // Shows, restores (from minimised) and focuses the window; hides it. Nothing for a label no
  // window has; failures are ignored.
  void show_window(std::string_view label);
  void hide_window(std::string_view label);
  // Builds the tray icon (it lives until the program ends). Fails without a default window
  // icon, with "default_window_icon 未设置，托盘图标无法初始化".
  std::expected<void, std::string> build_tray(TraySpec spec);
  // True while a system tray shows the icon (an icon built with no tray to show it is not).
  bool tray_shown() const;

  // Creates the hidden view of `spec` and starts loading its address. Main thread only, once
  // the loop runs. Fails when the label is taken by a window or a hidden view.
  std::expected<void, std::string> open_hidden_view(HiddenViewSpec spec);
  // Destroys the hidden view of `label`, if any. Main thread only.
  void close_hidden_view(std::string_view label);
  // True while a hidden view of `label` exists. Main thread only.
  bool has_hidden_view(std::string_view label) const;

  // The material target of a window, or null when there is no window with that label.
  app::ThemedWindow* themed_window(std::string_view label);

  // Starts GTK, initialises the plug-ins, creates the windows, runs the set-up hook and then
  // the event loop until the last window (hidden views included) is gone; when the set-up
  // leaves no main window it returns at once. Without a display it prints why and returns
  // 101; otherwise the exit code a page asked for ("plugin:process|exit"), else 0.
  int run();
  // Ends the event loop; run() then returns `code`.
  void quit(int code = 0);

  struct Impl;

 private:
  [[noreturn]] static void duplicate_state(const char* type);
  void note_assembly(std::string entry);
  std::unique_ptr<Impl> impl_;
};

// Registers NativeThemeState and the page-load handler that reapplies the window theme to the
// main window, as every program of the shell does.
void use_window_theme(Shell& shell);

}  // namespace kovrin::shell
