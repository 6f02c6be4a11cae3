/*
 * Answers the "plugin:" calls that a window's page sends over the bridge. run_shell_command works
 * out where the page comes from, asks the access check for a grant, and then picks the branch for
 * the key. Built-in keys are tried first and handlers registered through handle_plugin_commands
 * last, so such a handler sees only what the shell leaves over. Results and failures go back
 * through the responder, which a dialog or a plug-in handler may hold on to and answer later.
 */
#include "app/shell/shell_commands.hpp"

#include <gtk/gtk.h>

#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/bridge.hpp"
#include "app/shell/shell_common.hpp"
#include "app/shell/shell_dialogs.hpp"
#include "app/shell/shell_impl.hpp"
#include "app/shell/shell_page_events.hpp"
#include "base/log.hpp"

namespace kovrin::shell {
namespace internal {
namespace {

// The handler of "plugin:<name>|<command>" and the command, when one was given.
std::optional<std::pair<Shell::PluginCommandHandler, std::string>> plugin_command(
    Shell::Impl& impl, std::string_view key) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  // For "plugin:store|get", rest is "store|get" and bar is 5, which gives the plugin "store" and
  // the command "get". Only the first bar splits, so later ones stay in the command.
  std::string_view rest = key.substr(kPrefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto it = impl.plugin_commands.find(rest.substr(0, bar));
  if (it == impl.plugin_commands.end()) return std::nullopt;
  // The handler is copied, so replacing the registration during the call doesn't destroy the
  // function being run.
  return std::make_pair(it->second, std::string(rest.substr(bar + 1)));
}

// The same program with the same arguments, started before this one ends.
std::expected<void, std::string> start_again() {
  std::vector<std::string> parts = own_command_line();
  if (parts.empty()) return std::unexpected(std::string("无法读取本程序的命令行"));
  std::vector<char*> argv;
  g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr);
  // G_SPAWN_DEFAULT doesn't search PATH, so a bare program name in the first argument would not be
  // found. If the link can't be read, the original argument stays.
  if (exe != nullptr) parts[0] = exe;
  // These pointers refer to the strings in `parts`, which must not change from here until the
  // spawn; that is why parts[0] is replaced first.
  for (auto& p : parts) argv.push_back(p.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                     &error)) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("无法重新启动：" + why);
  }
  return {};
}

// Desktop notifications go to the session's notification service; without one the notice
// is lost and the failure logged (a notice is never worth failing the caller).
void notify(const std::string& app_name, const json::Value& args) {
  const json::Value* options_value = args.find("options");
  // Accepts both {"options": {"title": "Done"}} and {"title": "Done"}.
  const json::Value& o = options_value && options_value->is_object() ? *options_value : args;
  auto text_of = [&o](std::string_view k) {
    // A missing or non-string field becomes an empty string, so the text handed to D-Bus is never
    // null.
    const json::Value* v = o.find(k);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    log_warn(kTarget, "no session bus for a desktop notification");
    return;
  }
  // The call is asynchronous, so the page isn't held up by the notification service. The 0
  // replaces no earlier notice, the two nullptr are an empty action list and empty hints, and -1
  // leaves the display time to the service.
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", text_of("title").c_str(),
                    text_of("body").c_str(), nullptr, nullptr, -1),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        // Gives either a reply, which must be released, or an error, which is logged and freed.
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (r != nullptr) g_variant_unref(r);
        if (error != nullptr) {
          log_warn(kTarget, std::string("desktop notification failed: ") + error->message);
          g_error_free(error);
        }
      },
      nullptr);
  // Drops only this function's reference; the pending call holds its own.
  g_object_unref(bus);
}

}  // namespace

void run_shell_command(Shell::Impl& impl, ShellWindow& w, const std::string& key,
                       const json::Value& args, const std::shared_ptr<app::Responder>& responder) {
  const char* uri = webkit_web_view_get_uri(w.view);
  app::CallOrigin origin;
  // A page counts as local only when its address belongs to one of the shell's schemes. A view
  // with no address yet counts as remote.
  origin.remote = uri == nullptr || !impl.schemes.local(uri);
  if (uri != nullptr) origin.url = uri;
  // The label is passed twice, as window label and as webview label. Without a check configured
  // the result is an error, so no command runs by default.
  std::expected<app::AccessGrant, std::string> grant =
      impl.options.access_check ? impl.options.access_check(key, w.label, w.label, origin)
                                : std::unexpected("Command " + key + " not allowed by ACL");
  // Every branch below relies on this return: none of them runs without a grant.
  if (!grant) {
    responder->reject(json::Value(grant.error()));
    return;
  }
  auto fail = [&](std::string text) { responder->reject(json::Value(std::move(text))); };
  if (is_event_command(key)) {
    answer_event_command(impl, w, key, args, responder);
  } else if (key == "plugin:app|version") {
    responder->resolve(json::Value(impl.context.package.version.text()));
  } else if (key == "plugin:dialog|open" || key == "plugin:dialog|save") {
    open_file_dialog(w.window, key == "plugin:dialog|save", args, responder);
  } else if (key == "plugin:dialog|message") {
    open_message_dialog(w.window, args, responder);
  } else if (key == "plugin:dialog|confirm") {
    open_confirm_dialog(w.window, args, responder);
  } else if (key == "plugin:image|from_bytes") {
    impl.images.from_bytes(args, responder);
  } else if (key == "plugin:resources|close") {
    impl.images.close(args, responder);
  } else if (key == "plugin:clipboard-manager|write_image") {
    impl.images.write_to_clipboard(args, responder);
  } else if (key == "plugin:notification|is_permission_granted") {
    responder->resolve(json::Value(true));  // the desktop asks nobody
  } else if (key == "plugin:notification|request_permission") {
    responder->resolve(json::Value("granted"));
  } else if (key == "plugin:notification|notify") {
    notify(impl.context.package.name, args);
    // Resolved as soon as the notice is sent off, so a delivery failure reaches the log and not
    // the page.
    responder->resolve(json::Value(nullptr));
  } else if (key == "plugin:opener|open_url") {
    const json::Value* url = args.find("url");
    if (!url || !url->is_string()) return fail("open_url 需要 url");
    // A second check besides the key's: the grant is matched against this very address, and with
    // no scope function configured the address is refused.
    auto allowed = impl.options.open_url_scope
                       ? impl.options.open_url_scope(*grant, url->as_string())
                       : std::unexpected("Not allowed to open url " + url->as_string());
    if (!allowed) return fail(allowed.error());
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url->as_string().c_str(), nullptr, &error)) {
      std::string why = error ? error->message : "unknown error";
      g_clear_error(&error);
      return fail("无法打开链接 " + url->as_string() + "：" + why);
    }
    responder->resolve(json::Value(nullptr));
  } else if (key == "plugin:process|exit") {
    const json::Value* code = args.find("code");
    // A whole number is taken as the exit status, so 3 gives 3; a missing code, a string or 2.5
    // gives 0. Signed and unsigned values are stored as separate kinds and need their own
    // accessors.
    impl.exit_code = code && code->is_number() && code->kind() != json::ValueKind::floating
                         ? static_cast<int>(code->kind() == json::ValueKind::integer
                                                ? code->as_int()
                                                : static_cast<std::int64_t>(code->as_uint()))
                         : 0;
    // Answered before the loop is told to stop, while the window is still there.
    responder->resolve(json::Value(nullptr));
    if (impl.running) gtk_main_quit();
  } else if (key == "plugin:process|restart") {
    // With the hook set, nothing is started here. Otherwise the new process starts first, and if
    // that fails the call is rejected and this program keeps running.
    if (impl.options.restart) {
      // The program starts itself again once this run is over.
      impl.options.restart();
    } else if (auto started = start_again(); !started) {
      return fail(started.error());
    }
    responder->resolve(json::Value(nullptr));
    // Comes after the built-in keys, so a handler registered for "dialog" never receives
    // "plugin:dialog|open" but does get dialog commands not named above.
    if (impl.running) gtk_main_quit();
  } else if (auto handler = plugin_command(impl, key)) {
    handler->first(handler->second, args, responder);
  } else {
    responder->reject(command_not_found(key));
  }
}

}  // namespace internal

void Shell::handle_plugin_commands(std::string plugin, PluginCommandHandler handler) {
  note_assembly("plugin commands " + plugin);
  // Registering a plugin again replaces its handler, while the assembly list shows both entries.
  impl_->plugin_commands.insert_or_assign(std::move(plugin), std::move(handler));
}

Shell::PluginCommandHandler Shell::plugin_commands(std::string_view plugin) const {
  auto it = impl_->plugin_commands.find(plugin);
  // Returns a copy; an empty function tests false, which lets callers detect an unknown plugin.
  return it == impl_->plugin_commands.end() ? PluginCommandHandler{} : it->second;
}

}  // namespace kovrin::shell
