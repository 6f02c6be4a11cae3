/*
 * Makes the web context, builds windows from their settings and carries GTK and WebKit signals to
 * the application's handlers. create_web_context() has to run before create_window(), which
 * constructs each view on impl.web_context. The callbacks receive the Shell::Impl and find their
 * window either by widget in impl.windows or by the label stored on the view. A window's entry
 * ends in on_window_destroy(), whichever way it was closed. The Shell methods at the end look
 * windows up by label and tolerate one that does not exist.
 */
#include "app/shell/shell_windows.hpp"

#include <utility>

#include "app/shell/navigation.hpp"
#include "app/shell/shell_common.hpp"
#include "app/shell/shell_dialogs.hpp"
#include "app/shell/shell_impl.hpp"
#include "app/shell/shell_page_calls.hpp"
#include "base/log.hpp"

namespace kovrin::shell {
namespace internal {
namespace {

// Finds the entry by its toplevel; null for a widget not in the list, such as a window that
// create_window() has not added yet.
ShellWindow* window_of(Shell::Impl* impl, GtkWidget* widget) {
  for (auto& w : impl->windows) {
    if (w->window == widget) return w.get();
  }
  return nullptr;
}

// Returns the handler's answer, or false when the window is not listed or no handler is set, so
// that a close request then goes ahead.
bool window_event_of(Shell::Impl* impl, GtkWidget* widget, WindowEventKind kind) {
  ShellWindow* w = window_of(impl, widget);
  if (w == nullptr || !impl->window_event) return false;
  std::string label = w->label;  // the handler may close the window
  return impl->window_event(*impl->self, label, kind);
}

// TRUE stops GTK's default, which would destroy the window: a handler that answers true keeps it
// open. After FALSE the destruction follows and on_window_destroy() cleans up.
gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  return window_event_of(static_cast<Shell::Impl*>(data), widget, WindowEventKind::close_requested)
             ? TRUE
             : FALSE;
}
// The handler's answer has no meaning for a focus change. FALSE lets GTK's own focus handling run,
// which passes the focus on to the view.
gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
  window_event_of(static_cast<Shell::Impl*>(data), widget, WindowEventKind::focus_gained);
  return FALSE;
}
gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
  window_event_of(static_cast<Shell::Impl*>(data), widget, WindowEventKind::focus_lost);
  return FALSE;
}

// The window stays on the application's origin: links, forms, location changes, meta
// refreshes and new windows to anything else are refused. The main window may also load
// frames of the origins the options name (its document itself is kept on the application's
// origin by on_load_changed); a web-import window only its own page.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // New windows are refused whatever their address, even one on the application's origin: this
  // comes before the address is read.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // FALSE leaves the remaining kind, the decision about a response, to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey));
  // A view without a label is judged under the empty one, so the call below never builds a
  // string_view from null.
  const std::string_view l = label ? label : "";
  if (uri != nullptr && window_navigation_allowed(l, uri, impl->options.main_frame_origins))
    return FALSE;
  log_warn(kTarget, std::string("refused a navigation to ") + (uri ? uri : "(none)"),
           {{"window", std::string(l)}});
  // TRUE tells WebKit that the decision has been answered here, so ignore() has to come with it. A
  // request without an address ends here too.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Handles a load in three steps: the main document's origin check, the clearing of old
// subscriptions, then the report to the page_load handler. The first step returns early, so a
// refused document is not reported as Started.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // Frame origins are admitted for frames only: the main window's own document never
    // leaves the application's origin.
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey));
    const char* now = webkit_web_view_get_uri(view);
    if (label != nullptr && std::string_view(label) == "main" && now != nullptr &&
        !navigation_allowed(now, app::app_origin())) {
      log_warn(kTarget, std::string("refused a main-window document at ") + now);
      webkit_web_view_stop_loading(view);
      return;
    }
  }
  // Done at the commit and not at the start: a load that starts may still fail, and then the old
  // document stays and needs its subscriptions.
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: the old one's subscriptions went with it.
    if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey)))
      impl->listeners.clear_view(label);
  }
  // Tested only now because the two steps above must happen without a handler as well.
  if (!impl->page_load) return;
  app::PageLoadEvent e;
  if (event == WEBKIT_LOAD_STARTED) {
    e = app::PageLoadEvent::Started;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    e = app::PageLoadEvent::Finished;
  } else {
    // Redirects and commits are not reported; the handler hears of Started and Finished only.
    return;
  }
  PageLoad p;
  if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey))) {
    p.label = label;
  }
  p.event = e;
  if (const char* uri = webkit_web_view_get_uri(view)) p.uri = uri;
  impl->page_load(*impl->self, p);
}

// Runs when the page closes itself, as with window.close(). Destroying the toplevel directly
// raises no delete-event, so the window_event handler is not asked and cannot keep the window
// open.
void on_view_close(WebKitWebView* view, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // For a widget outside a window, gtk_widget_get_toplevel() returns the topmost ancestor, which
  // need not be a window.
  if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
}

// The order matters: forget() needs the entry, so it comes before the erase, and the check for the
// last window comes after it, so that this one no longer counts. The return is needed because
// erase() invalidates the iterator.
void on_window_destroy(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it) {
    if ((*it)->window != widget) continue;
    (*it)->themed.detach();
    impl->forget(**it);
    impl->windows.erase(it);
    impl->quit_when_no_window_is_left();
    return;
  }
}

// Hands the session the main window's existing view instead of making a new one; null when that
// window is gone.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  ShellWindow* main = impl->find("main");
  return main ? main->view : nullptr;
}

// Names the application and its version to the session, then connects the signal through which the
// session asks for a view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->options.automation_name.c_str());
  const auto& v = impl->context.package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                      static_cast<guint64>(v.minor), static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  // The session keeps its own reference, so this one is dropped.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
}

}  // namespace

Shell::Impl* impl_of(const ShellWindow& w) {
  return static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(w.view), kImplKey));
}

// Both directories are named after the configured identifier. For an identifier "a.b" and the
// usual XDG defaults they are ~/.local/share/a.b/webview and ~/.cache/a.b/webview, so changing the
// identifier leaves the stored data behind.
void create_web_context(Shell::Impl& impl) {
  std::string id = impl.context.config->identifier;
  g_autofree char* data_dir =
      g_build_filename(g_get_user_data_dir(), id.c_str(), "webview", nullptr);
  g_autofree char* cache_dir =
      g_build_filename(g_get_user_cache_dir(), id.c_str(), "webview", nullptr);
  // Persistent, so the interface's local storage survives a restart.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  impl.web_context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds the data manager from here on.
  g_object_unref(data);
  if (impl.options.automation) {
    webkit_web_context_set_automation_allowed(impl.web_context, TRUE);
    g_signal_connect(impl.web_context, "automation-started", G_CALLBACK(on_automation_started),
                     &impl);
  }
}

void create_window(Shell::Impl& impl, const app::WindowSettings& ws) {
  // Allocated on its own, so that the address themed_window() hands out stays the same while
  // impl.windows grows or shrinks.
  auto w = std::make_unique<ShellWindow>();
  w->label = ws.label;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, ws.title.c_str());
  gtk_window_set_default_size(win, ws.width, ws.height);
  GdkGeometry geometry{};
  int hints = 0;
  // One positive minimum is enough to set the hint, and the other is passed as it stands: 800 by 0
  // limits the width alone.
  if (ws.min_width > 0 || ws.min_height > 0) {
    geometry.min_width = ws.min_width;
    geometry.min_height = ws.min_height;
    hints |= GDK_HINT_MIN_SIZE;
  }
  // A missing maximum becomes G_MAXINT, which is no limit in practice: a max_width of 1200 alone
  // gives 1200 by G_MAXINT.
  if (ws.max_width || ws.max_height) {
    geometry.max_width = ws.max_width.value_or(G_MAXINT);
    geometry.max_height = ws.max_height.value_or(G_MAXINT);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints)
    gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(win, ws.resizable);
  gtk_window_set_decorated(win, ws.decorations);
  gtk_window_set_deletable(win, ws.closable);
  gtk_window_set_keep_above(win, ws.always_on_top);
  gtk_window_set_keep_below(win, ws.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, ws.skip_taskbar);
  gtk_window_set_accept_focus(win, ws.focusable);
  gtk_window_set_focus_on_map(win, ws.focus);
  if (ws.visible_on_all_workspaces) gtk_window_stick(win);
  if (ws.maximized) gtk_window_maximize(win);
  if (ws.fullscreen) gtk_window_fullscreen(win);
  if (impl.context.default_window_icon) {
    GdkPixbuf* icon = pixbuf_of(*impl.context.default_window_icon);
    gtk_window_set_icon(win, icon);
    // The window keeps its own reference to the icon.
    g_object_unref(icon);
  }
  // The window keeps GTK's default opaque visual even where the configuration asks for a
  // transparent one: there is no native material to show through, and an RGBA window
  // without a compositor shows black.

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, ws.javascript);
  webkit_settings_set_enable_developer_extras(settings, impl.options.developer_extras);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              impl.options.console_to_stdout);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Each script runs before the page's own scripts, in the top document and not in its frames, in
  // the order the scripts were added.
  for (const std::string& source : impl.page_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // The context, the content manager and the automation flag can be set only while the view is
  // constructed, so they are passed here and not through setters.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context,
                                         "settings", settings, "user-content-manager", content,
                                         "is-controlled-by-automation",
                                         impl.options.automation ? TRUE : FALSE, nullptr));
  w->content = content;  // the view holds it from here on
  g_object_unref(content);
  g_object_unref(settings);
  // The view owns this copy of the label. The policy and load callbacks read it to learn which
  // window they serve, so it is set before the load begins.
  g_object_set_data_full(G_OBJECT(w->view), kLabelKey, g_strdup(ws.label.c_str()), g_free);
  // Only the main window's page reaches the back end, and only its view takes file drags.
  if (ws.label == "main") {
    install_channel(impl, *w);
    connect_file_drags(*w);
  }
  {
    // core->mu guards the set of live labels; the block releases it before the signals are
    // connected and the load starts.
    std::lock_guard lock(impl.core->mu);
    impl.core->live.insert(ws.label);
  }
  // Replaces the empty wrapper made with the ShellWindow, now that there is a view to run scripts
  // in.
  w->themed = GtkThemedWindow(w->view);
  use_shell_script_dialogs(GTK_WIDGET(w->view));
  // Connected before the load below, so that the first page already passes the navigation check
  // and is reported.
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), &impl);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), &impl);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), &impl);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), &impl);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), &impl);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  // Leading slashes are dropped because one is added below: "/index.html" and "index.html" both
  // give origin/index.html, and an empty page gives origin/.
  std::string page = ws.page;
  while (!page.empty() && page.front() == '/') page.erase(0, 1);
  std::string uri = app::app_origin() + "/" + page;
  webkit_web_view_load_uri(w->view, uri.c_str());
  if (ws.visible) gtk_widget_show_all(w->window);
  // Added last: until here neither find() nor window_of() sees this window.
  impl.windows.push_back(std::move(w));
}

}  // namespace internal

// One handler serves every window; PageLoad::label tells it which one loaded.
void Shell::on_page_load(std::function<void(Shell&, const PageLoad&)> handler) {
  note_assembly("handler page-load");
  impl_->page_load = std::move(handler);
}

// The scripts are copied into a view's content manager when its window is created, so one added
// later misses the windows that already exist.
void Shell::add_page_script(std::string source) {
  impl_->page_scripts.push_back(std::move(source));
}

// A true answer keeps the window open on close_requested and is ignored for the focus kinds.
void Shell::on_window_event(
    std::function<bool(Shell&, const std::string&, WindowEventKind)> handler) {
  note_assembly("handler window-events");
  impl_->window_event = std::move(handler);
}

void Shell::show_window(std::string_view label) {
  internal::ShellWindow* w = impl_->find(label);
  if (w == nullptr) return;
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_widget_show(w->window);
  // Showing, deiconifying and presenting cover a hidden, a minimized and a covered window in turn.
  // Without a current event the time is the monotonic clock in milliseconds, so 5,000,000,000
  // microseconds become 5,000,000; the cast keeps the low 32 bits, the width of an X timestamp.
  gtk_window_deiconify(win);
  // present_with_time asks the window manager for the focus as a user action would.
  gtk_window_present_with_time(win, gtk_get_current_event_time() != GDK_CURRENT_TIME
                                        ? gtk_get_current_event_time()
                                        : static_cast<guint32>(g_get_monotonic_time() / 1000));
}

// The window stays in impl.windows and is not destroyed, so hiding the last one does not lead to
// the quit check.
void Shell::hide_window(std::string_view label) {
  if (internal::ShellWindow* w = impl_->find(label)) gtk_widget_hide(w->window);
}

// The pointer leads into the window's entry and is valid only until that window is destroyed; look
// it up again instead of keeping it.
app::ThemedWindow* Shell::themed_window(std::string_view label) {
  internal::ShellWindow* w = impl_->find(label);
  return w ? &w->themed : nullptr;
}

}  // namespace kovrin::shell
