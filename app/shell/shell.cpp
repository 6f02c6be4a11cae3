#include "app/shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "app/shell/bridge.hpp"
#include "app/shell/navigation.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"

namespace kovrin::shell {
namespace {

// This program's own command line, argument by argument.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    parts.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

constexpr std::string_view kTarget = "kovrin_local_lib::shell";
constexpr const char* kLabelKey = "kovrin-label";
constexpr const char* kImplKey = "kovrin-shell";

// Linux has no native window material: every attempt reports that, and the page is never
// marked, so the interface keeps its own background.
class GtkThemedWindow final : public app::ThemedWindow {
 public:
  explicit GtkThemedWindow(WebKitWebView* view) : view_(view) {}
  std::expected<void, std::string> apply_backdrop(bool) override {
    return std::unexpected(std::string("Linux 上没有原生窗口材质（Mica），窗口保持不透明"));
  }
  std::expected<void, std::string> evaluate_script(std::string_view script) override {
    if (view_ == nullptr) return std::unexpected(std::string("窗口的网页视图已关闭"));
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  }
  void detach() { view_ = nullptr; }

 private:
  WebKitWebView* view_;
};

// Files being dragged over a view: the shell takes such drags over from the page.
struct FileDrag {
  bool asked = false;     // the file list was requested on the first motion
  bool inside = false;    // "enter" was sent
  bool dropping = false;  // the drop waits for its file list
  guint leave_source = 0;
  std::vector<std::string> paths;
  int x = 0, y = 0;
};

struct ShellWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // this view's own
  GtkThemedWindow themed{nullptr};
  FileDrag drag;
};

std::thread::id g_main_thread;

// Runs `fn` on the GTK main thread: at once when called there (a synchronous command answers
// inside its call), else in an idle source of the default main context.
void post_to_main(std::function<void()> fn) {
  if (std::this_thread::get_id() == g_main_thread) {
    fn();
    return;
  }
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

std::string quoted(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

}  // namespace

// What the bridge shares with responders and threads; it outlives the shell.
struct BridgeCore {
  std::string key = make_invoke_key();
  ByteAnswers bytes;
  std::atomic<std::uint64_t> dispatched{0};
  std::atomic<std::uint64_t> refused{0};
  std::mutex mu;
  std::set<std::string, std::less<>> live;  // labels of the windows that exist
  Shell::Impl* impl = nullptr;              // main thread only; null once the shell is gone
};

namespace {

// The one answer of a page's call, from any thread. The answer goes to the page as a script in
// the bridge world on the main thread (see relay_script for why not as the message's reply).
class PageResponder final : public app::Responder {
 public:
  PageResponder(std::shared_ptr<BridgeCore> core, std::string label, std::string doc,
                std::uint64_t call)
      : core_(std::move(core)), label_(std::move(label)), doc_(std::move(doc)), call_(call) {}
  // A call dropped unanswered is settled, so the page does not wait for it forever.
  ~PageResponder() override { finish(false, quoted("命令没有给出回答")); }
  void resolve(json::Value result) override {
    auto text = json::to_text(result);
    if (!text) {
      finish(false, quoted(text.error().message));
      return;
    }
    finish(true, std::move(*text));
  }
  void resolve_bytes(std::string bytes) override {
    if (done_.load()) return;
    // Stored before the answer leaves, so the page's fetch always finds it.
    std::string path = core_->bytes.add(std::move(bytes));
    finish(true, "{\"__kovrinBytes\":" + quoted(app::app_origin() + path) + "}");
  }
  void reject(json::Value error) override {
    auto text = json::to_text(error);
    finish(false, text ? std::move(*text) : quoted(text.error().message));
  }

 private:
  void finish(bool ok, std::string text);
  std::shared_ptr<BridgeCore> core_;
  std::string label_;
  std::string doc_;
  std::uint64_t call_;
  std::atomic<bool> done_{false};
};

// Events from the back end, from any thread.
class ShellEvents final : public app::AppHandle {
 public:
  explicit ShellEvents(std::shared_ptr<BridgeCore> core) : core_(std::move(core)) {}
  std::expected<void, std::string> emit_to(std::string_view window_label,
                                           std::string_view event_name,
                                           const json::Value& payload) override;

 private:
  std::shared_ptr<BridgeCore> core_;
};

struct SchemeEntry {
  Shell::Impl* impl;
  std::string name;
  SchemeHandler handler;
};

GdkPixbuf* pixbuf_of(const RgbaImage& img) {
  GBytes* bytes = g_bytes_new(img.pixels.data(), img.pixels.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width,
                                            img.height, img.width * 4);
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace

// A never-shown view and what it was opened with.
struct HiddenView {
  HiddenViewSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

struct Shell::Impl {
  Shell* self = nullptr;
  AppContext context;
  ShellOptions options;
  std::vector<std::unique_ptr<ShellPlugin>> plugins;
  std::vector<std::unique_ptr<SchemeEntry>> schemes;
  std::function<void(Shell&, const PageLoad&)> page_load;
  std::function<void(Shell&)> setup;
  std::vector<std::string> page_scripts;
  app::ManagedStates states;
  std::vector<std::unique_ptr<ShellWindow>> windows;
  std::map<std::string, std::unique_ptr<HiddenView>, std::less<>> hidden_views;
  WebKitWebContext* web_context = nullptr;
  bool running = false;
  int exit_code = 0;
  std::shared_ptr<BridgeCore> core = std::make_shared<BridgeCore>();
  ShellEvents events{core};
  std::function<bool(app::CommandCall)> command_handler;
  std::function<void(const std::string&, const std::string&, const json::Value&)> page_event;
  ListenerTable listeners;
  std::map<std::uint64_t, GdkPixbuf*> images;  // image resources of the pages
  std::uint64_t next_resource = 1;
  std::function<bool(Shell&, const std::string&, WindowEventKind)> window_event;
  std::function<void(Shell&)> exit_handler;
  std::map<std::string, Shell::PluginCommandHandler, std::less<>> plugin_commands;
  GObject* tray_icon = nullptr;  // a GtkStatusIcon
  GtkWidget* tray_menu = nullptr;
  TraySpec tray;

  // ---- Window events and the tray ------------------------------------------------------

  static ShellWindow* window_of(Impl* impl, GtkWidget* widget) {
    for (auto& w : impl->windows) {
      if (w->window == widget) return w.get();
    }
    return nullptr;
  }

  bool window_event_of(GtkWidget* widget, WindowEventKind kind) {
    ShellWindow* w = window_of(this, widget);
    if (w == nullptr || !window_event) return false;
    std::string label = w->label;  // the handler may close the window
    return window_event(*self, label, kind);
  }

  static gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
    return static_cast<Impl*>(data)->window_event_of(widget, WindowEventKind::close_requested)
               ? TRUE
               : FALSE;
  }
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->window_event_of(widget, WindowEventKind::focus_gained);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->window_event_of(widget, WindowEventKind::focus_lost);
    return FALSE;
  }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // GtkStatusIcon (an XEmbed tray icon): AppIndicator has no left click, which must show the
  // window.
  static gboolean on_tray_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event->type == GDK_BUTTON_RELEASE && event->button == 1 && impl->tray.on_left_click)
      impl->tray.on_left_click(*impl->self);
    return FALSE;
  }
  static void on_tray_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->tray_menu != nullptr)
      gtk_menu_popup_at_pointer(GTK_MENU(impl->tray_menu), gtk_get_current_event());
  }
  G_GNUC_END_IGNORE_DEPRECATIONS

  static void on_tray_item(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kovrin-menu-id"));
    if (id != nullptr && impl->tray.on_menu) impl->tray.on_menu(*impl->self, id);
  }

  ShellWindow* find(std::string_view label) {
    for (auto& w : windows) {
      if (w->label == label) return w.get();
    }
    return nullptr;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    SchemeRequest req;
    req.uri = webkit_uri_scheme_request_get_uri(request);
    req.path = uri_path(req.uri);
    if (const char* m = webkit_uri_scheme_request_get_http_method(request)) req.method = m;
    if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(request)) {
      if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(v), kLabelKey))) {
        req.webview_label = label;
      }
    }
    SchemeResponse res;
    try {
      res = entry->handler(req);
    } catch (const std::exception& e) {
      log_error(kTarget, "scheme " + entry->name + " failed: " + e.what());
      res = SchemeResponse{500, {{"Content-Type", "text/plain"}}, {}};
    }
    GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : res.headers) {
      // Given both ways: WebKit takes the type from the response, fetch() from the headers.
      if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(response, v.c_str());
      }
      soup_message_headers_append(headers, k.c_str(), v.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // The window stays on the application's origin: links, forms, location changes, meta
  // refreshes and new windows to anything else are refused. The main window may also load
  // frames of the origins the options name (its document itself is kept on the application's
  // origin by on_load_changed); a web-import window only its own page.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey));
    const std::string_view l = label ? label : "";
    if (uri != nullptr && window_navigation_allowed(l, uri, impl->options.main_frame_origins))
      return FALSE;
    log_warn(kTarget, std::string("refused a navigation to ") + (uri ? uri : "(none)"),
             {{"window", std::string(l)}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // A hidden view goes nowhere but where its owner allows; it opens no windows.
  static gboolean on_hidden_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
    auto* h = static_cast<HiddenView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && h->spec.allow_navigation && h->spec.allow_navigation(uri)) return FALSE;
      log_warn(kTarget, std::string("refused a navigation to ") + (uri ? uri : "(none)"),
               {{"window", h->spec.label}});
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_hidden_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto* h = static_cast<HiddenView*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value) || !h->spec.on_message) return;
    g_autofree char* text = jsc_value_to_string(value);
    const std::string label = h->spec.label;  // the handler may close the view
    h->spec.on_message(label, text);
  }

  static WebKitWebView* on_hidden_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // never a new view
  }

  void destroy_hidden(HiddenView& h) {
    if (h.content) g_signal_handlers_disconnect_by_data(h.content, &h);
    if (h.view) g_signal_handlers_disconnect_by_data(h.view, &h);
    if (h.window) gtk_widget_destroy(h.window);
    h.window = nullptr;
    h.view = nullptr;
    h.content = nullptr;
  }

  std::expected<void, std::string> open_hidden(HiddenViewSpec spec) {
    if (web_context == nullptr) return std::unexpected(std::string("窗口外壳尚未启动"));
    if (find(spec.label) != nullptr || hidden_views.contains(spec.label))
      return std::unexpected("标签 " + spec.label + " 已被占用");
    auto h = std::make_unique<HiddenView>();
    h->spec = std::move(spec);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);  // for its own scripts: the page's
                                                            // are its policy's business
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!h->spec.channel.empty()) {
      std::string signal = "script-message-received::" + h->spec.channel;
      g_signal_connect(content, signal.c_str(), G_CALLBACK(on_hidden_message), h.get());
      webkit_user_content_manager_register_script_message_handler(content, h->spec.channel.c_str());
    }
    for (const std::string& source : h->spec.scripts) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    h->view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings",
                                     settings, "user-content-manager", content, nullptr));
    h->content = content;
    g_object_unref(content);
    g_object_unref(settings);
    g_object_set_data_full(G_OBJECT(h->view), kLabelKey, g_strdup(h->spec.label.c_str()), g_free);
    g_signal_connect(h->view, "decide-policy", G_CALLBACK(on_hidden_decide_policy), h.get());
    g_signal_connect(h->view, "create", G_CALLBACK(on_hidden_create), h.get());
    // A toplevel that is never shown holds the view, so it has a widget tree to live in.
    h->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(h->window), GTK_WIDGET(h->view));
    webkit_web_view_load_uri(h->view, h->spec.uri.c_str());
    std::string label = h->spec.label;
    hidden_views.emplace(std::move(label), std::move(h));
    return {};
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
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
    if (event == WEBKIT_LOAD_COMMITTED) {
      // A new document: the old one's subscriptions went with it.
      if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey)))
        impl->listeners.clear_view(label);
    }
    if (!impl->page_load) return;
    app::PageLoadEvent e;
    if (event == WEBKIT_LOAD_STARTED) {
      e = app::PageLoadEvent::Started;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      e = app::PageLoadEvent::Finished;
    } else {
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

  static void on_view_close(WebKitWebView* view, gpointer) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
  }

  static void on_window_destroy(GtkWidget* widget, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it) {
      if ((*it)->window != widget) continue;
      (*it)->themed.detach();
      impl->forget(**it);
      impl->windows.erase(it);
      impl->quit_when_no_window_is_left();
      return;
    }
  }

  // The application ends with its last window, whichever that is: closing the main window
  // while a web import's view still works leaves the run to that view, which ends it.
  void quit_when_no_window_is_left() {
    if (running && windows.empty() && hidden_views.empty()) gtk_main_quit();
  }

  // The window's view is going: no message or event reaches it any more.
  void forget(ShellWindow& w) {
    if (w.content) g_signal_handlers_disconnect_by_data(w.content, &w);
    if (w.view) g_signal_handlers_disconnect_by_data(w.view, &w);
    if (w.drag.leave_source != 0) g_source_remove(w.drag.leave_source);
    w.drag = FileDrag{};
    if (w.view) g_object_set_data(G_OBJECT(w.view), kImplKey, nullptr);
    listeners.clear_view(w.label);
    std::lock_guard lock(core->mu);
    core->live.erase(w.label);
  }

  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    ShellWindow* main = impl->find("main");
    return main ? main->view : nullptr;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->options.automation_name.c_str());
    const auto& v = impl->context.package.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                        static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
  }

  // ---- The command bridge -------------------------------------------------------------

  bool local_uri(std::string_view uri) const {
    if (navigation_allowed(uri, app::app_origin())) return true;
    for (const auto& s : schemes) {
      if (uri.size() > s->name.size() && uri.starts_with(s->name) && uri[s->name.size()] == ':')
        return true;
    }
    return false;
  }

  void refuse(WebKitScriptMessageReply* reply, std::string_view view, const std::string& why) {
    core->refused.fetch_add(1, std::memory_order_relaxed);
    log_warn(kTarget, "refused a bridge message: " + why, {{"webview", std::string(view)}});
    webkit_script_message_reply_return_error_message(reply, "call refused");
  }

  static gboolean on_channel_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    Shell::Impl* impl = static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(w->view), kImplKey));
    if (impl == nullptr) return FALSE;
    if (!jsc_value_is_string(value)) {
      impl->refuse(reply, w->label, "not a string");
      return TRUE;
    }
    g_autofree char* text = jsc_value_to_string(value);
    auto call = read_relay_message(text, impl->core->key);
    if (!call) {
      impl->refuse(reply, w->label, call.error());
      return TRUE;
    }
    // The channel and its relay exist only in the main window's view and there only in the
    // top frame; the relay reports that frame's address, which must be the view's own and on
    // the application's origin.
    const char* view_uri = webkit_web_view_get_uri(w->view);
    if (w->label != "main") {
      impl->refuse(reply, w->label, "not the main window's view");
      return TRUE;
    }
    if (view_uri == nullptr || !navigation_allowed(call->href, app::app_origin()) ||
        !navigation_allowed(view_uri, app::app_origin())) {
      impl->refuse(reply, w->label, "caller outside the application's origin: " + call->href);
      return TRUE;
    }
    // The message's reply is left to WebKit, which settles it empty; the answer follows as a
    // script.
    auto responder = std::make_shared<PageResponder>(impl->core, w->label, call->doc, call->call);
    impl->route(*w, std::move(*call), responder);
    return TRUE;
  }

  void route(ShellWindow& w, RelayCall call, const std::shared_ptr<app::Responder>& responder) {
    auto args = read_command_args(call.cmd, call.args);
    if (!args) {
      responder->reject(json::Value(std::move(args.error())));
      return;
    }
    if (is_shell_command(call.cmd)) {
      run_shell_command(w, call.cmd, *args, responder);
      return;
    }
    if (!command_handler) {
      responder->reject(command_not_found(call.cmd));
      return;
    }
    core->dispatched.fetch_add(1, std::memory_order_relaxed);
    std::string name = call.cmd;
    bool taken = false;
    try {
      taken = command_handler(app::CommandCall{std::move(call.cmd), std::move(*args), responder});
    } catch (const std::exception& e) {
      log_error(kTarget, "command " + name + " threw: " + e.what());
      responder->reject(json::Value(std::string(e.what())));
      return;
    }
    if (!taken) responder->reject(command_not_found(name));
  }

  static void on_answered(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (error != nullptr) {
      log_warn(kTarget, std::string("an answer did not reach the page: ") + error->message);
      g_error_free(error);
    }
    if (value != nullptr) g_object_unref(value);
  }

  // Settles a page's call in the bridge world of the window `label`, when it still exists.
  void answer(std::string_view label, const std::string& doc, std::uint64_t call, bool ok,
              std::string text) {
    ShellWindow* w = find(label);
    if (w == nullptr || w->view == nullptr) return;
    // GVariant strings are UTF-8; JSON text of the back end is, but a stray byte must not
    // lose the answer.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      g_autofree char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
      text = valid;
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "doc", g_variant_new_string(doc.c_str()));
    g_variant_builder_add(&args, "{sv}", "call", g_variant_new_double(static_cast<double>(call)));
    // WebKit takes text and numbers as arguments, not booleans.
    g_variant_builder_add(&args, "{sv}", "ok", g_variant_new_double(ok ? 1 : 0));
    g_variant_builder_add(&args, "{sv}", "value", g_variant_new_string(text.c_str()));
    // Held here: WebKit only reads the arguments and leaves a floating reference floating.
    GVariant* values = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(
        w->view, kAnswerBody.data(), static_cast<gssize>(kAnswerBody.size()), values, kBridgeWorld,
        nullptr, nullptr, on_answered, nullptr);
    g_variant_unref(values);
  }

  // Hands an event to the page of `label` when that page listens for it.
  void deliver(std::string_view label, const std::string& event, const std::string& payload) {
    ShellWindow* w = find(label);
    if (w == nullptr || !listeners.listens(w->label, event)) return;
    std::string script = event_delivery_script(event, payload);
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                        kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
  }

  void run_shell_command(ShellWindow& w, const std::string& key, const json::Value& args,
                         const std::shared_ptr<app::Responder>& responder) {
    const char* uri = webkit_web_view_get_uri(w.view);
    app::CallOrigin origin;
    origin.remote = uri == nullptr || !local_uri(uri);
    if (uri != nullptr) origin.url = uri;
    std::expected<app::AccessGrant, std::string> grant =
        options.access_check ? options.access_check(key, w.label, w.label, origin)
                             : std::unexpected("Command " + key + " not allowed by ACL");
    if (!grant) {
      responder->reject(json::Value(grant.error()));
      return;
    }
    auto fail = [&](std::string text) { responder->reject(json::Value(std::move(text))); };
    if (key == "plugin:event|listen") {
      const json::Value* event = args.find("event");
      if (!event || !event->is_string() || !valid_event_name(event->as_string()))
        return fail("事件名无效：只能含字母、数字和 - / : _");
      responder->resolve(json::Value(listeners.listen(w.label, event->as_string())));
    } else if (key == "plugin:event|unlisten") {
      const json::Value* event = args.find("event");
      const json::Value* id = args.find("eventId");
      if (!event || !event->is_string() || !id || id->kind() != json::ValueKind::unsigned_integer)
        return fail("unlisten 需要 event 和 eventId");
      listeners.unlisten(w.label, event->as_string(), id->as_uint());
      responder->resolve(json::Value(nullptr));
    } else if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
      auto emit = read_emit_request(w.label, args, key == "plugin:event|emit_to");
      if (!emit) return fail(emit.error());
      auto text = json::to_text(emit->payload);
      if (!text) return fail(text.error().message);
      if (emit->target) {
        deliver(*emit->target, emit->event, *text);
      } else {
        std::vector<std::string> labels;
        for (auto& other : windows) labels.push_back(other->label);
        for (const auto& l : labels) deliver(l, emit->event, *text);
        if (page_event) page_event(w.label, emit->event, emit->payload);
      }
      responder->resolve(json::Value(nullptr));
    } else if (key == "plugin:app|version") {
      responder->resolve(json::Value(context.package.version.text()));
    } else if (key == "plugin:dialog|open" || key == "plugin:dialog|save") {
      file_dialog(w, key == "plugin:dialog|save", args, responder);
    } else if (key == "plugin:dialog|message") {
      message_dialog(w, args, responder);
    } else if (key == "plugin:image|from_bytes") {
      image_from_bytes(args, responder);
    } else if (key == "plugin:resources|close") {
      const json::Value* rid = args.find("rid");
      if (!rid || rid->kind() != json::ValueKind::unsigned_integer) return fail("close 需要 rid");
      auto it = images.find(rid->as_uint());
      if (it != images.end()) {
        g_object_unref(it->second);
        images.erase(it);
      }
      responder->resolve(json::Value(nullptr));
    } else if (key == "plugin:clipboard-manager|write_image") {
      const json::Value* rid = args.find("image");
      if (rid && rid->is_object()) rid = rid->find("rid");
      if (!rid || rid->kind() != json::ValueKind::unsigned_integer)
        return fail("write_image 需要图像资源 image");
      auto it = images.find(rid->as_uint());
      if (it == images.end()) return fail("图像资源不存在或已关闭");
      gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), it->second);
      responder->resolve(json::Value(nullptr));
    } else if (key == "plugin:notification|is_permission_granted") {
      responder->resolve(json::Value(true));  // the desktop asks nobody
    } else if (key == "plugin:notification|request_permission") {
      responder->resolve(json::Value("granted"));
    } else if (key == "plugin:notification|notify") {
      notify(args);
      responder->resolve(json::Value(nullptr));
    } else if (key == "plugin:opener|open_url") {
      const json::Value* url = args.find("url");
      if (!url || !url->is_string()) return fail("open_url 需要 url");
      auto allowed = options.open_url_scope
                         ? options.open_url_scope(*grant, url->as_string())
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
      exit_code = code && code->is_number() && code->kind() != json::ValueKind::floating
                      ? static_cast<int>(code->kind() == json::ValueKind::integer
                                             ? code->as_int()
                                             : static_cast<std::int64_t>(code->as_uint()))
                      : 0;
      responder->resolve(json::Value(nullptr));
      if (running) gtk_main_quit();
    } else if (key == "plugin:process|restart") {
      if (options.restart) {
        // The program starts itself again once this run is over.
        options.restart();
      } else if (auto started = start_again(); !started) {
        return fail(started.error());
      }
      responder->resolve(json::Value(nullptr));
      if (running) gtk_main_quit();
    } else if (auto handler = plugin_command(key)) {
      handler->first(handler->second, args, responder);
    } else {
      responder->reject(command_not_found(key));
    }
  }

  // The handler of "plugin:<name>|<command>" and the command, when one was given.
  std::optional<std::pair<Shell::PluginCommandHandler, std::string>> plugin_command(
      std::string_view key) {
    constexpr std::string_view kPrefix = "plugin:";
    if (!key.starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = key.substr(kPrefix.size());
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    auto it = plugin_commands.find(rest.substr(0, bar));
    if (it == plugin_commands.end()) return std::nullopt;
    return std::make_pair(it->second, std::string(rest.substr(bar + 1)));
  }

  // The same program with the same arguments, started before this one ends.
  static std::expected<void, std::string> start_again() {
    std::vector<std::string> parts = own_command_line();
    if (parts.empty()) return std::unexpected(std::string("无法读取本程序的命令行"));
    std::vector<char*> argv;
    g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr);
    if (exe != nullptr) parts[0] = exe;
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
  void notify(const json::Value& args) {
    const json::Value* options_value = args.find("options");
    const json::Value& o = options_value && options_value->is_object() ? *options_value : args;
    auto text_of = [&o](std::string_view k) {
      const json::Value* v = o.find(k);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
      log_warn(kTarget, "no session bus for a desktop notification");
      return;
    }
    std::string app_name = context.package.name;
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", text_of("title").c_str(),
                      text_of("body").c_str(), nullptr, nullptr, -1),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (r != nullptr) g_variant_unref(r);
          if (error != nullptr) {
            log_warn(kTarget, std::string("desktop notification failed: ") + error->message);
            g_error_free(error);
          }
        },
        nullptr);
    g_object_unref(bus);
  }

  void image_from_bytes(const json::Value& args, const std::shared_ptr<app::Responder>& responder) {
    // Typed arrays reach the shell as lists of numbers or as objects keyed "0", "1", ….
    const json::Value* bytes = args.find("bytes");
    std::string data;
    auto byte_of = [&data](const json::Value& v) {
      if (v.kind() != json::ValueKind::unsigned_integer || v.as_uint() > 255) return false;
      data.push_back(static_cast<char>(v.as_uint()));
      return true;
    };
    bool ok = bytes != nullptr;
    if (ok && bytes->is_array()) {
      for (const auto& v : bytes->as_array()) ok = ok && byte_of(v);
    } else if (ok && bytes->is_object()) {
      const auto& members = bytes->as_object();
      for (std::size_t i = 0; ok && i < members.size(); ++i) {
        const json::Value* v = bytes->find(std::to_string(i));
        ok = v != nullptr && byte_of(*v);
      }
    } else {
      ok = false;
    }
    if (!ok || data.empty()) {
      responder->reject(json::Value("from_bytes 需要图像字节 bytes"));
      return;
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()),
                                          data.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
    GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf == nullptr) {
      std::string why = error ? error->message : "不是可识别的图像";
      g_clear_error(&error);
      if (!loaded) gdk_pixbuf_loader_close(loader, nullptr);
      g_object_unref(loader);
      responder->reject(json::Value("无法读取图像：" + why));
      return;
    }
    std::uint64_t rid = next_resource++;
    images.emplace(rid, GDK_PIXBUF(g_object_ref(pixbuf)));
    g_object_unref(loader);
    responder->resolve(json::Value(rid));
  }

  // One handler per dialog answer, kept on the dialog until it goes.
  static void on_response(GtkDialog* dialog, int response, gpointer data) {
    (*static_cast<std::function<void(GtkDialog*, int)>*>(data))(dialog, response);
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }
  static void connect_response(GtkWidget* dialog, std::function<void(GtkDialog*, int)> fn) {
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_response), new std::function<void(GtkDialog*, int)>(fn),
        [](gpointer d, GClosure*) { delete static_cast<std::function<void(GtkDialog*, int)>*>(d); },
        GConnectFlags(0));
  }

  void file_dialog(ShellWindow& w, bool save, const json::Value& args,
                   const std::shared_ptr<app::Responder>& responder) {
    const json::Value* o = args.find("options");
    json::Value empty = json::Object{};
    if (o == nullptr || !o->is_object()) o = &empty;
    auto flag = [o](std::string_view k) {
      const json::Value* v = o->find(k);
      return v && v->is_bool() && v->as_bool();
    };
    auto text = [o](std::string_view k) {
      const json::Value* v = o->find(k);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    bool directory = !save && flag("directory");
    bool multiple = !save && flag("multiple");
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text("title");
    if (title.empty()) title = save ? "保存" : directory ? "选择文件夹" : "选择文件";
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), GTK_WINDOW(w.window), action, "取消", GTK_RESPONSE_CANCEL,
        save ? "保存" : "打开", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (const json::Value* filters = o->find("filters"); filters && filters->is_array()) {
      for (const auto& f : filters->as_array()) {
        const json::Value* name = f.find("name");
        const json::Value* exts = f.find("extensions");
        if (!exts || !exts->is_array()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter,
                                 name && name->is_string() ? name->as_string().c_str() : "文件");
        for (const auto& e : exts->as_array()) {
          if (!e.is_string()) continue;
          std::string pattern = "*." + e.as_string();
          g_autofree char* lower = g_ascii_strdown(pattern.c_str(), -1);
          g_autofree char* upper = g_ascii_strup(pattern.c_str(), -1);
          gtk_file_filter_add_pattern(filter, lower);
          gtk_file_filter_add_pattern(filter, upper);
        }
        gtk_file_chooser_add_filter(chooser, filter);
      }
    }
    std::string default_path = text("defaultPath");
    if (!default_path.empty()) {
      if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
      } else if (save) {
        g_autofree char* dir = g_path_get_dirname(default_path.c_str());
        g_autofree char* base = g_path_get_basename(default_path.c_str());
        if (g_path_is_absolute(default_path.c_str()))
          gtk_file_chooser_set_current_folder(chooser, dir);
        gtk_file_chooser_set_current_name(chooser, base);
      } else {
        gtk_file_chooser_set_filename(chooser, default_path.c_str());
      }
    }
    connect_response(dialog, [responder, multiple](GtkDialog* d, int response) {
      if (response != GTK_RESPONSE_ACCEPT) {
        responder->resolve(json::Value(nullptr));
        return;
      }
      GtkFileChooser* c = GTK_FILE_CHOOSER(d);
      if (multiple) {
        json::Array paths;
        GSList* names = gtk_file_chooser_get_filenames(c);
        for (GSList* n = names; n != nullptr; n = n->next) {
          paths.emplace_back(std::string(static_cast<char*>(n->data)));
        }
        g_slist_free_full(names, g_free);
        responder->resolve(json::Value(std::move(paths)));
        return;
      }
      g_autofree char* name = gtk_file_chooser_get_filename(c);
      responder->resolve(name ? json::Value(std::string(name)) : json::Value(nullptr));
    });
    gtk_widget_show(dialog);
  }

  // A message box. `buttons` is "Ok", "OkCancel", "YesNo", "YesNoCancel", {"OkCustom": ok} or
  // {"OkCancelCustom": [ok, cancel]} (okButtonLabel / cancelButtonLabel do the same); the
  // answer is the label of the button chosen ("Ok", "Cancel", "Yes", "No" or a custom one).
  void message_dialog(ShellWindow& w, const json::Value& args,
                      const std::shared_ptr<app::Responder>& responder) {
    auto text = [&args](std::string_view k) {
      const json::Value* v = args.find(k);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    std::vector<std::string> labels;
    const json::Value* buttons = args.find("buttons");
    if (buttons && buttons->is_string()) {
      const std::string& b = buttons->as_string();
      if (b == "OkCancel")
        labels = {"Ok", "Cancel"};
      else if (b == "YesNo")
        labels = {"Yes", "No"};
      else if (b == "YesNoCancel")
        labels = {"Yes", "No", "Cancel"};
    } else if (buttons && buttons->is_object()) {
      if (const json::Value* ok = buttons->find("OkCustom"); ok && ok->is_string()) {
        labels = {ok->as_string()};
      } else if (const json::Value* pair = buttons->find("OkCancelCustom");
                 pair && pair->is_array() && pair->as_array().size() == 2 &&
                 pair->as_array()[0].is_string() && pair->as_array()[1].is_string()) {
        labels = {pair->as_array()[0].as_string(), pair->as_array()[1].as_string()};
      }
    }
    std::string ok_label = text("okButtonLabel");
    std::string cancel_label = text("cancelButtonLabel");
    if (labels.empty() && (!ok_label.empty() || !cancel_label.empty())) {
      labels = {ok_label.empty() ? "Ok" : ok_label, cancel_label.empty() ? "Cancel" : cancel_label};
    }
    if (labels.empty()) labels = {"Ok"};
    std::string kind = text("kind");
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w.window), GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", text("message").c_str());
    std::string title = text("title");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto shown = [](const std::string& l) -> std::string {
      if (l == "Ok") return "确定";
      if (l == "Cancel") return "取消";
      if (l == "Yes") return "是";
      if (l == "No") return "否";
      return l;
    };
    for (std::size_t i = 0; i < labels.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), shown(labels[i]).c_str(), static_cast<int>(i));
    }
    connect_response(dialog, [responder, labels](GtkDialog*, int response) {
      // Closing the box counts as its last button (Cancel or No), or Ok when it has one.
      std::size_t i = response >= 0 && static_cast<std::size_t>(response) < labels.size()
                          ? static_cast<std::size_t>(response)
                          : labels.size() - 1;
      responder->resolve(json::Value(labels[i]));
    });
    gtk_widget_show(dialog);
  }

  // ---- Files dragged onto the main view ----------------------------------------------

  static bool carries_files(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
  }

  static Shell::Impl* impl_of(ShellWindow* w) {
    return static_cast<Shell::Impl*>(g_object_get_data(G_OBJECT(w->view), kImplKey));
  }

  void drag_event(ShellWindow& w, std::string_view type) {
    auto text = json::to_text(drag_drop_payload(type, w.drag.paths, w.drag.x, w.drag.y));
    if (text) deliver(w.label, kDragDropEvent, *text);
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 guint time, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    Shell::Impl* impl = impl_of(w);
    if (impl == nullptr || !carries_files(context)) return FALSE;  // the page's own drags
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    w->drag.x = x;
    w->drag.y = y;
    if (w->drag.leave_source != 0) {
      g_source_remove(w->drag.leave_source);
      w->drag.leave_source = 0;
    }
    if (!w->drag.asked) {
      w->drag.asked = true;
      gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    } else if (w->drag.inside) {
      impl->drag_event(*w, "over");
    }
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    if (!w->drag.asked || w->drag.leave_source != 0) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave before every drop too: the drop, which comes at once, cancels it.
    w->drag.leave_source = g_idle_add(
        [](gpointer d) -> gboolean {
          auto* win = static_cast<ShellWindow*>(d);
          win->drag.leave_source = 0;
          if (win->drag.dropping) return G_SOURCE_REMOVE;
          Shell::Impl* impl = impl_of(win);
          if (impl != nullptr && win->drag.inside) impl->drag_event(*win, "leave");
          win->drag = FileDrag{};
          return G_SOURCE_REMOVE;
        },
        w);
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                               guint time, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    if (impl_of(w) == nullptr || !carries_files(context)) return FALSE;
    if (w->drag.leave_source != 0) {
      g_source_remove(w->drag.leave_source);
      w->drag.leave_source = 0;
    }
    w->drag.asked = true;
    w->drag.dropping = true;
    w->drag.x = x;
    w->drag.y = y;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                    GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    Shell::Impl* impl = impl_of(w);
    if (impl == nullptr || !w->drag.asked) return;  // data of the page's own drags
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = uris; *u != nullptr; ++u) {
        if (g_autofree char* path = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.emplace_back(path);
        }
      }
      g_strfreev(uris);
    }
    w->drag.paths = std::move(paths);
    if (w->drag.dropping) {
      impl->drag_event(*w, "drop");
      gtk_drag_finish(context, !w->drag.paths.empty(), FALSE, time);
      w->drag = FileDrag{};
      return;
    }
    if (!w->drag.inside) {
      w->drag.inside = true;
      impl->drag_event(*w, "enter");
    }
  }

  void install_channel(ShellWindow& w) {
    g_object_set_data(G_OBJECT(w.view), kImplKey, this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w.content, kBridgeChannel, kBridgeWorld);
    std::string signal = std::string("script-message-with-reply-received::") + kBridgeChannel;
    g_signal_connect(w.content, signal.c_str(), G_CALLBACK(on_channel_message), &w);
    std::string source = relay_script(core->key);
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(w.content, relay);
    webkit_user_script_unref(relay);
    g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_drag_motion), &w);
    g_signal_connect(w.view, "drag-leave", G_CALLBACK(on_drag_leave), &w);
    g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
    g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &w);
  }

  void create_web_context() {
    std::string id = context.config->identifier;
    g_autofree char* data_dir =
        g_build_filename(g_get_user_data_dir(), id.c_str(), "webview", nullptr);
    g_autofree char* cache_dir =
        g_build_filename(g_get_user_cache_dir(), id.c_str(), "webview", nullptr);
    // Persistent, so the interface's local storage survives a restart.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (options.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
  }

  void register_pending_schemes() {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    for (auto& s : schemes) {
      webkit_web_context_register_uri_scheme(web_context, s->name.c_str(), on_scheme_request,
                                             s.get(), nullptr);
      webkit_security_manager_register_uri_scheme_as_secure(security, s->name.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s->name.c_str());
    }
  }

  void create_window(const app::WindowSettings& ws) {
    auto w = std::make_unique<ShellWindow>();
    w->label = ws.label;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, ws.title.c_str());
    gtk_window_set_default_size(win, ws.width, ws.height);
    GdkGeometry geometry{};
    int hints = 0;
    if (ws.min_width > 0 || ws.min_height > 0) {
      geometry.min_width = ws.min_width;
      geometry.min_height = ws.min_height;
      hints |= GDK_HINT_MIN_SIZE;
    }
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
    if (context.default_window_icon) {
      GdkPixbuf* icon = pixbuf_of(*context.default_window_icon);
      gtk_window_set_icon(win, icon);
      g_object_unref(icon);
    }
    // The window keeps GTK's default opaque visual even where the configuration asks for a
    // transparent one: there is no native material to show through, and an RGBA window
    // without a compositor shows black.

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, ws.javascript);
    webkit_settings_set_enable_developer_extras(settings, options.developer_extras);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                options.console_to_stdout);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const std::string& source : page_scripts) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                           "settings", settings, "user-content-manager", content,
                                           "is-controlled-by-automation",
                                           options.automation ? TRUE : FALSE, nullptr));
    w->content = content;  // the view holds it from here on
    g_object_unref(content);
    g_object_unref(settings);
    g_object_set_data_full(G_OBJECT(w->view), kLabelKey, g_strdup(ws.label.c_str()), g_free);
    // Only the main window's page reaches the back end.
    if (ws.label == "main") install_channel(*w);
    {
      std::lock_guard lock(core->mu);
      core->live.insert(ws.label);
    }
    w->themed = GtkThemedWindow(w->view);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), this);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    std::string page = ws.page;
    while (!page.empty() && page.front() == '/') page.erase(0, 1);
    std::string uri = app::app_origin() + "/" + page;
    webkit_web_view_load_uri(w->view, uri.c_str());
    if (ws.visible) gtk_widget_show_all(w->window);
    windows.push_back(std::move(w));
  }
};

Shell::Shell(AppContext context, ShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->context = std::move(context);
  impl_->options = std::move(options);
  impl_->core->impl = impl_.get();
  const app::EmbeddedAssets* assets = impl_->context.assets;
  std::string csp = impl_->context.config->security.csp;
  std::string origin = app::app_origin();
  std::shared_ptr<BridgeCore> core = impl_->core;
  register_scheme(
      std::string(app::kAppScheme), [assets, csp, origin, core](const SchemeRequest& r) {
        if (r.path.starts_with(kBytesPath)) {
          // A byte answer: once, and only to the page that asked for it.
          std::optional<std::string> bytes;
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
  impl_->core->impl = nullptr;
  for (auto& [label, h] : impl_->hidden_views) impl_->destroy_hidden(*h);
  impl_->hidden_views.clear();
  for (auto& [rid, pixbuf] : impl_->images) g_object_unref(pixbuf);
  impl_->images.clear();
  for (auto& w : impl_->windows) {
    w->themed.detach();
    impl_->forget(*w);
    if (w->window) {
      g_signal_handlers_disconnect_by_data(w->window, impl_.get());
      gtk_widget_destroy(w->window);
    }
  }
  impl_->windows.clear();
  if (impl_->tray_icon) {
    g_signal_handlers_disconnect_by_data(impl_->tray_icon, impl_.get());
    g_object_unref(impl_->tray_icon);
  }
  if (impl_->tray_menu) gtk_widget_destroy(impl_->tray_menu);
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

const AppContext& Shell::context() const noexcept { return impl_->context; }

void Shell::add_plugin(std::unique_ptr<ShellPlugin> plugin) {
  impl_->plugins.push_back(std::move(plugin));
}

void Shell::register_scheme(std::string name, SchemeHandler handler) {
  auto entry =
      std::make_unique<SchemeEntry>(SchemeEntry{impl_.get(), std::move(name), std::move(handler)});
  if (impl_->web_context) {
    // Registered after the context exists (by a plug-in): register right away.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
    webkit_web_context_register_uri_scheme(impl_->web_context, entry->name.c_str(),
                                           Impl::on_scheme_request, entry.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, entry->name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, entry->name.c_str());
  }
  impl_->schemes.push_back(std::move(entry));
}

void Shell::on_page_load(std::function<void(Shell&, const PageLoad&)> handler) {
  impl_->page_load = std::move(handler);
}

void Shell::add_page_script(std::string source) {
  impl_->page_scripts.push_back(std::move(source));
}

void Shell::on_setup(std::function<void(Shell&)> hook) { impl_->setup = std::move(hook); }

void Shell::duplicate_state(const char* type) {
  std::fprintf(stderr, "managed state %s registered twice\n", type);
  std::abort();
}

app::ManagedStates& Shell::states() noexcept { return impl_->states; }
const app::ManagedStates& Shell::states() const noexcept { return impl_->states; }

void Shell::set_command_handler(std::function<bool(app::CommandCall)> handler) {
  impl_->command_handler = std::move(handler);
}

void Shell::on_page_event(
    std::function<void(const std::string&, const std::string&, const json::Value&)> handler) {
  impl_->page_event = std::move(handler);
}

app::AppHandle& Shell::app_handle() noexcept { return impl_->events; }

namespace {
// The answer of a dialog opened by the back end itself: a path or none.
class PathResponder final : public app::Responder {
 public:
  explicit PathResponder(std::function<void(std::optional<std::string>)> done)
      : done_(std::move(done)) {}
  void resolve(json::Value result) override {
    finish(result.is_string() ? std::optional<std::string>(result.as_string()) : std::nullopt);
  }
  void resolve_bytes(std::string) override { finish(std::nullopt); }
  void reject(json::Value) override { finish(std::nullopt); }

 private:
  void finish(std::optional<std::string> path) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(path));
  }
  std::function<void(std::optional<std::string>)> done_;
};
}  // namespace

void Shell::ask_save_path(std::string suggested_name, json::Value filters,
                          std::function<void(std::optional<std::string>)> done) {
  Impl* impl = impl_.get();
  post_to_main([impl, name = std::move(suggested_name), filters = std::move(filters),
                done = std::move(done)]() mutable {
    auto responder = std::make_shared<PathResponder>(std::move(done));
    ShellWindow* w = impl->find("main");
    if (w == nullptr) return responder->resolve(json::Value(nullptr));
    json::Value args = json::Object{{"options", json::Object{{"defaultPath", std::move(name)},
                                                             {"filters", std::move(filters)}}}};
    impl->file_dialog(*w, true, args, responder);
  });
}

BridgeCounts Shell::bridge_counts() const noexcept {
  return BridgeCounts{impl_->core->dispatched.load(), impl_->core->refused.load()};
}

namespace {

std::expected<void, std::string> ShellEvents::emit_to(std::string_view window_label,
                                                      std::string_view event_name,
                                                      const json::Value& payload) {
  if (!valid_event_name(event_name))
    return std::unexpected("事件名无效：" + std::string(event_name));
  auto text = json::to_text(payload);
  if (!text) return std::unexpected(text.error().message);
  {
    std::lock_guard lock(core_->mu);
    if (!core_->live.contains(window_label))
      return std::unexpected("没有标签为 " + std::string(window_label) + " 的窗口");
  }
  post_to_main([core = core_, label = std::string(window_label), name = std::string(event_name),
                text = std::move(*text)] {
    if (core->impl != nullptr) core->impl->deliver(label, name, text);
  });
  return {};
}

void PageResponder::finish(bool ok, std::string text) {
  if (done_.exchange(true)) return;  // a second answer is ignored
  post_to_main([core = core_, label = label_, doc = doc_, call = call_, ok,
                text = std::move(text)]() mutable {
    if (core->impl != nullptr) core->impl->answer(label, doc, call, ok, std::move(text));
  });
}

}  // namespace

std::expected<void, std::string> Shell::open_hidden_view(HiddenViewSpec spec) {
  return impl_->open_hidden(std::move(spec));
}

void Shell::close_hidden_view(std::string_view label) {
  auto it = impl_->hidden_views.find(label);
  if (it == impl_->hidden_views.end()) return;
  std::unique_ptr<HiddenView> h = std::move(it->second);
  impl_->hidden_views.erase(it);
  impl_->destroy_hidden(*h);
  impl_->quit_when_no_window_is_left();
}

bool Shell::has_hidden_view(std::string_view label) const {
  return impl_->hidden_views.contains(label);
}

app::ThemedWindow* Shell::themed_window(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  return w ? &w->themed : nullptr;
}

int Shell::run() {
  g_main_thread = std::this_thread::get_id();
  if (!impl_->options.automation) strip_inspector_environment();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs(
        "无法打开图形显示（DISPLAY 或 WAYLAND_DISPLAY 未设置或不可用）：Kovrin "
        "窗口需要桌面会话。\n",
        stderr);
    return 101;
  }
  impl_->create_web_context();
  // Schemes registered so far, then the plug-ins (which may add more, registered at once).
  impl_->register_pending_schemes();
  for (auto& p : impl_->plugins) p->initialize(*this);
  for (const auto& ws : impl_->context.config->windows) {
    if (ws.create) impl_->create_window(ws);
  }
  if (impl_->setup) impl_->setup(*this);
  if (impl_->find("main") == nullptr) return 0;
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  if (impl_->exit_handler) impl_->exit_handler(*this);
  return impl_->exit_code;
}

void Shell::quit(int code) {
  impl_->exit_code = code;
  if (impl_->running) gtk_main_quit();
}

void Shell::on_window_event(
    std::function<bool(Shell&, const std::string&, WindowEventKind)> handler) {
  impl_->window_event = std::move(handler);
}

void Shell::handle_plugin_commands(std::string plugin, PluginCommandHandler handler) {
  impl_->plugin_commands.insert_or_assign(std::move(plugin), std::move(handler));
}

void Shell::on_exit(std::function<void(Shell&)> handler) {
  impl_->exit_handler = std::move(handler);
}

void Shell::show_window(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (w == nullptr) return;
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_widget_show(w->window);
  gtk_window_deiconify(win);
  // present_with_time asks the window manager for the focus as a user action would.
  gtk_window_present_with_time(win, gtk_get_current_event_time() != GDK_CURRENT_TIME
                                        ? gtk_get_current_event_time()
                                        : static_cast<guint32>(g_get_monotonic_time() / 1000));
}

void Shell::hide_window(std::string_view label) {
  if (ShellWindow* w = impl_->find(label)) gtk_widget_hide(w->window);
}

std::expected<void, std::string> Shell::build_tray(TraySpec spec) {
  if (!impl_->context.default_window_icon)
    return std::unexpected(std::string("default_window_icon 未设置，托盘图标无法初始化"));
  if (impl_->tray_icon != nullptr) return std::unexpected(std::string("托盘图标已经存在"));
  impl_->tray = std::move(spec);
  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuItem& item : impl_->tray.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(entry), "kovrin-menu-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(Impl::on_tray_item), impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  impl_->tray_menu = GTK_WIDGET(g_object_ref_sink(menu));
  GdkPixbuf* image = pixbuf_of(*impl_->context.default_window_icon);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(image);
  gtk_status_icon_set_tooltip_text(icon, impl_->tray.tooltip.c_str());
  g_signal_connect(icon, "button-release-event", G_CALLBACK(Impl::on_tray_button_release),
                   impl_.get());
  g_signal_connect(icon, "popup-menu", G_CALLBACK(Impl::on_tray_popup), impl_.get());
  gtk_status_icon_set_visible(icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(image);
  impl_->tray_icon = G_OBJECT(icon);
  return {};
}

bool Shell::tray_shown() const {
  if (impl_->tray_icon == nullptr) return false;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return gtk_status_icon_is_embedded(GTK_STATUS_ICON(impl_->tray_icon)) != FALSE;
  G_GNUC_END_IGNORE_DEPRECATIONS
}

namespace {

// One process per user: the first start owns the application id on the session bus; a later
// start sends it its command line and ends.
class SingleInstancePlugin final : public ShellPlugin {
 public:
  // Registers at once, before anything else of the program is built, so that a second start
  // hands over as early as it can.
  SingleInstancePlugin(std::string id, SecondInstanceCallback callback)
      : id_(std::move(id)), callback_(std::move(callback)) {
    if (!g_application_id_is_valid(id_.c_str())) {
      log_warn(kTarget, "single instance: invalid application id " + id_);
      return;
    }
    app_ = g_application_new(id_.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
    GError* error = nullptr;
    if (!g_application_register(app_, nullptr, &error)) {
      log_warn(kTarget, std::string("single instance: no registration on the session bus: ") +
                            (error ? error->message : "unknown error"));
      g_clear_error(&error);
      return;
    }
    if (!g_application_get_is_remote(app_)) return;
    // Another process runs: hand it this command line and end here.
    std::vector<std::string> args = own_command_line();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    (void)g_application_run(app_, static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  ~SingleInstancePlugin() override {
    if (app_ != nullptr) g_object_unref(app_);
  }
  std::string_view id() const override { return "single-instance"; }

  // Second starts reach the callback from the loop's first turn on.
  void initialize(Shell& shell) override { shell_ = &shell; }

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* self = static_cast<SingleInstancePlugin*>(data);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    if (self->callback_ && self->shell_ != nullptr)
      self->callback_(*self->shell_, std::move(args), cwd ? cwd : "");
    return 0;
  }

  std::string id_;
  SecondInstanceCallback callback_;
  Shell* shell_ = nullptr;
  GApplication* app_ = nullptr;
};

}  // namespace

std::unique_ptr<ShellPlugin> make_single_instance_plugin(std::string application_id,
                                                         SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(application_id), std::move(callback));
}

void use_window_theme(Shell& shell) {
  shell.manage(std::make_shared<app::NativeThemeState>());
  shell.on_page_load([](Shell& s, const PageLoad& p) {
    app::on_main_page_load(p.label, p.event, s.themed_window("main"),
                           s.state<app::NativeThemeState>());
  });
}

}  // namespace kovrin::shell
