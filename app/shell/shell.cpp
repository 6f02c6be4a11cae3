#include "app/shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "app/shell/navigation.hpp"
#include "base/log.hpp"

namespace kovrin::shell {
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::shell";
constexpr const char* kLabelKey = "kovrin-label";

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

struct ShellWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkThemedWindow themed{nullptr};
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

struct Shell::Impl {
  Shell* self = nullptr;
  AppContext context;
  ShellOptions options;
  std::vector<std::unique_ptr<ShellPlugin>> plugins;
  std::vector<std::unique_ptr<SchemeEntry>> schemes;
  std::function<void(Shell&, const PageLoad&)> page_load;
  std::function<void(Shell&)> setup;
  std::vector<std::string> page_scripts;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::unique_ptr<ShellWindow>> windows;
  WebKitWebContext* web_context = nullptr;
  bool running = false;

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
  // refreshes and new windows to anything else are refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && navigation_allowed(uri, app::app_origin())) return FALSE;
    log_warn(kTarget, std::string("refused a navigation to ") + (uri ? uri : "(none)"));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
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
      bool main = (*it)->label == "main";
      impl->windows.erase(it);
      if (main && impl->running) gtk_main_quit();
      return;
    }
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
    g_object_unref(content);
    g_object_unref(settings);
    g_object_set_data_full(G_OBJECT(w->view), kLabelKey, g_strdup(ws.label.c_str()), g_free);
    w->themed = GtkThemedWindow(w->view);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), this);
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
  const app::EmbeddedAssets* assets = impl_->context.assets;
  std::string csp = impl_->context.config->security.csp;
  std::string origin = app::app_origin();
  register_scheme(std::string(app::kAppScheme), [assets, csp, origin](const SchemeRequest& r) {
    app::AssetResponse a = app::serve_app_asset(*assets, r.path, csp, origin);
    return SchemeResponse{a.status, std::move(a.headers), std::move(a.body)};
  });
}

Shell::~Shell() {
  for (auto& w : impl_->windows) {
    w->themed.detach();
    if (w->window) {
      g_signal_handlers_disconnect_by_data(w->window, impl_.get());
      gtk_widget_destroy(w->window);
    }
  }
  impl_->windows.clear();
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

void Shell::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  if (!impl_->states.emplace(type, std::move(value)).second) {
    std::fprintf(stderr, "managed state %s registered twice\n", type.name());
    std::abort();
  }
}

void* Shell::state_erased(std::type_index type) const {
  auto it = impl_->states.find(type);
  return it == impl_->states.end() ? nullptr : it->second.get();
}

app::ThemedWindow* Shell::themed_window(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  return w ? &w->themed : nullptr;
}

int Shell::run() {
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
  return 0;
}

void Shell::quit() {
  if (impl_->running) gtk_main_quit();
}

void use_window_theme(Shell& shell) {
  shell.manage(std::make_shared<app::NativeThemeState>());
  shell.on_page_load([](Shell& s, const PageLoad& p) {
    app::on_main_page_load(p.label, p.event, s.themed_window("main"),
                           s.state<app::NativeThemeState>());
  });
}

}  // namespace kovrin::shell
