// The shell's wiring: construction and teardown, the run, and the public calls that only hand
// over to a piece (see shell_impl.hpp for the pieces).
#include "app/shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/shell/navigation.hpp"
#include "app/shell/shell_common.hpp"
#include "app/shell/shell_dialogs.hpp"
#include "app/shell/shell_impl.hpp"

namespace kovrin::shell {

internal::ShellWindow* Shell::Impl::find(std::string_view label) {
  for (auto& w : windows) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

// Cuts the ties between a window and the rest of the shell before its ShellWindow goes away. The
// signal handlers carry &w as data, so one left connected would later be called with a dangling
// pointer. The GTK window is neither destroyed nor taken out of `windows` here; that stays with
// the caller, as in the destructor.
void Shell::Impl::forget(internal::ShellWindow& w) {
  if (w.content) g_signal_handlers_disconnect_by_data(w.content, &w);
  if (w.view) g_signal_handlers_disconnect_by_data(w.view, &w);
  internal::end_file_drag(w);
  if (w.view) g_object_set_data(G_OBJECT(w.view), internal::kImplKey, nullptr);
  listeners.clear_view(w.label);
  // Held from here on only, so the GTK calls above run without the lock.
  std::lock_guard lock(core->mu);
  core->live.erase(w.label);
}

void Shell::Impl::quit_when_no_window_is_left() {
  // The `running` test matters because gtk_main_quit needs a loop to end. An open hidden view
  // keeps the loop alive even after the last window has closed.
  if (running && windows.empty() && hidden_views.empty()) gtk_main_quit();
}

Shell::Shell(AppContext context, ShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->context = std::move(context);
  impl_->options = std::move(options);
  // The core can be held by others for longer than the Impl, so this back pointer is cleared first
  // thing in the destructor.
  impl_->core->impl = impl_.get();
  const app::EmbeddedAssets* assets = impl_->context.assets;
  std::string csp = impl_->context.config->security.csp;
  std::string origin = app::app_origin();
  std::shared_ptr<internal::BridgeCore> core = impl_->core;
  // The handler captures the shared core instead of the Impl, which keeps the byte store alive for
  // as long as the handler exists. The assets are captured as a bare pointer and must outlive it.
  register_scheme(
      std::string(app::kAppScheme), [assets, csp, origin, core](const SchemeRequest& r) {
        if (r.path.starts_with(kBytesPath)) {
          // A byte answer: once, and only to the page that asked for it.
          std::optional<std::string> bytes;
          // The label is tested before take(), so a request from another view gets the 404 and
          // leaves the stored bytes for the main page.
          if (r.webview_label == "main") bytes = core->bytes.take(r.path);
          if (!bytes) return SchemeResponse{404, {{"Content-Type", "text/plain"}}, {}};
          return SchemeResponse{
              200,
              {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-store"}},
              std::move(*bytes)};
        }
        app::AssetResponse a = app::serve_app_asset(*assets, r.path, csp, origin);
        return SchemeResponse{a.status, std::move(a.headers), std::move(a.body)};
      });
}

Shell::~Shell() {
  // First of all, so that whoever still holds the core finds no Impl during the teardown below.
  // The web context goes last, after the views and windows that use it.
  impl_->core->impl = nullptr;
  impl_->hidden_views.destroy_all();
  impl_->images.clear();
  for (auto& w : impl_->windows) {
    w->themed.detach();
    impl_->forget(*w);
    if (w->window) {
      // Destroying a widget emits signals. With the handlers disconnected first, none that carries
      // the Impl runs while this loop is still walking `windows`.
      g_signal_handlers_disconnect_by_data(w->window, impl_.get());
      gtk_widget_destroy(w->window);
    }
  }
  impl_->windows.clear();
  impl_->tray.destroy();
  // Null when run() was never called or ended before the context was made.
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

const AppContext& Shell::context() const noexcept { return impl_->context; }

void Shell::add_plugin(std::unique_ptr<ShellPlugin> plugin) {
  // Noted before the move, since id() is read from the plug-in that the next line gives away.
  note_assembly("plugin " + std::string(plugin->id()));
  impl_->plugins.push_back(std::move(plugin));
}

void Shell::register_scheme(std::string name, SchemeHandler handler) {
  note_assembly("scheme " + name);
  // Before run() the context is still null and the scheme waits for register_all(); a plug-in that
  // registers one from initialize() passes the live context.
  impl_->schemes.add(impl_->web_context, std::move(name), std::move(handler));
}

void Shell::on_setup(std::function<void(Shell&)> hook) {
  note_assembly("handler setup");
  // There is one slot: a second call replaces the hook, while the assembly list keeps both
  // entries.
  impl_->setup = std::move(hook);
}

void Shell::on_exit(std::function<void(Shell&)> handler) {
  note_assembly("handler exit");
  impl_->exit_handler = std::move(handler);
}

void Shell::note_assembly(std::string entry) { impl_->assembly.push_back(std::move(entry)); }

const std::vector<std::string>& Shell::assembly() const noexcept { return impl_->assembly; }

void Shell::duplicate_state(const char* type) {
  std::fprintf(stderr, "managed state %s registered twice\n", type);
  std::abort();
}

app::ManagedStates& Shell::states() noexcept { return impl_->states; }
const app::ManagedStates& Shell::states() const noexcept { return impl_->states; }

void Shell::ask_save_path(std::string suggested_name, json::Value filters,
                          std::function<void(std::optional<std::string>)> done) {
  Impl* impl = impl_.get();
  // The work moves to the main thread because the caller may be on any thread and GTK may not. The
  // lambda is mutable so that the captured values can be moved out again.
  internal::post_to_main([impl, name = std::move(suggested_name), filters = std::move(filters),
                          done = std::move(done)]() mutable {
    auto responder = internal::make_path_responder(std::move(done));
    internal::ShellWindow* w = impl->find("main");
    if (w == nullptr) return responder->resolve(json::Value(nullptr));
    // Builds the same argument shape a page sends for a save dialog, for example {"options":
    // {"defaultPath": "a.zip", "filters": [...]}}, so both go through open_file_dialog.
    json::Value args = json::Object{{"options", json::Object{{"defaultPath", std::move(name)},
                                                             {"filters", std::move(filters)}}}};
    internal::open_file_dialog(w->window, true, args, responder);
  });
}

std::expected<void, std::string> Shell::open_hidden_view(HiddenViewSpec spec) {
  // The context exists only once run() has created it, so an earlier call gets an error.
  if (impl_->web_context == nullptr) return std::unexpected(std::string("窗口外壳尚未启动"));
  if (impl_->find(spec.label) != nullptr)
    return std::unexpected("标签 " + spec.label + " 已被占用");
  return impl_->hidden_views.open(impl_->web_context, std::move(spec));
}

void Shell::close_hidden_view(std::string_view label) {
  // The quit test runs only when a view was really closed, as that view may have been the last
  // thing keeping the loop alive.
  if (impl_->hidden_views.close(label)) impl_->quit_when_no_window_is_left();
}

bool Shell::has_hidden_view(std::string_view label) const {
  return impl_->hidden_views.contains(label);
}

std::expected<void, std::string> Shell::build_tray(TraySpec spec) {
  if (!impl_->context.default_window_icon)
    return std::unexpected(std::string("default_window_icon 未设置，托盘图标无法初始化"));
  return impl_->tray.build(*this, *impl_->context.default_window_icon, std::move(spec));
}

bool Shell::tray_shown() const { return impl_->tray.shown(); }

int Shell::run() {
  internal::mark_main_thread();
  // Done before GTK starts and the web context is created, so neither sees the removed variables.
  if (!impl_->options.automation) strip_inspector_environment();
  // Unlike gtk_init, this returns false without a display, which leaves room for the message and
  // the status.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs(
        "无法打开图形显示（DISPLAY 或 WAYLAND_DISPLAY 未设置或不可用）：Kovrin "
        "窗口需要桌面会话。\n",
        stderr);
    return 101;
  }
  internal::create_web_context(*impl_);
  // Schemes registered so far, then the plug-ins (which may add more, registered at once).
  impl_->schemes.register_all(impl_->web_context);
  for (auto& p : impl_->plugins) p->initialize(*this);
  for (const auto& ws : impl_->context.config->windows) {
    if (ws.create) internal::create_window(*impl_, ws);
  }
  if (impl_->setup) impl_->setup(*this);
  // Returning here skips the loop and the exit handler too.
  if (impl_->find("main") == nullptr) return 0;
  // True only around gtk_main(), so quit requests made before or after the loop don't call
  // gtk_main_quit.
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  if (impl_->exit_handler) impl_->exit_handler(*this);
  // Read after the exit handler, so a quit(3) called from that handler still changes the result to
  // 3.
  return impl_->exit_code;
}

void Shell::quit(int code) {
  impl_->exit_code = code;
  if (impl_->running) gtk_main_quit();
}

void use_window_theme(Shell& shell) {
  // Call this once per shell: a second call would register the same state type again, and manage()
  // then aborts the program.
  shell.manage(std::make_shared<app::NativeThemeState>());
  shell.on_page_load([](Shell& s, const PageLoad& p) {
    // The window is looked up at each page load instead of being captured, so no pointer to a
    // closed window is kept.
    app::on_main_page_load(p.label, p.event, s.themed_window("main"),
                           s.state<app::NativeThemeState>());
  });
}

}  // namespace kovrin::shell
