/*
 * Runs web views inside windows that are not shown, injects their owner's scripts and passes
 * string messages back through the callbacks in the spec. The map holds one view per label and
 * owns its HiddenView, while the signal handlers hold bare pointers to the same object. Closing
 * therefore disconnects the handlers first, then destroys the widgets, and frees the object last.
 */
#include "app/shell/shell_hidden_views.hpp"

#include <utility>

#include "app/shell/shell_common.hpp"
#include "base/log.hpp"

namespace kovrin::shell::internal {
namespace {

// A hidden view goes nowhere but where its owner allows; it opens no windows.
gboolean on_hidden_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
  auto* h = static_cast<HiddenView*>(data);
  // FALSE leaves responses to WebKit's default; only navigations and new windows are decided here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Without an allow_navigation callback every navigation is refused.
    if (uri != nullptr && h->spec.allow_navigation && h->spec.allow_navigation(uri)) return FALSE;
    log_warn(kTarget, std::string("refused a navigation to ") + (uri ? uri : "(none)"),
             {{"window", h->spec.label}});
  }
  // Reached by refused navigations and by requests for a new window; TRUE keeps the default
  // handler from deciding again.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_hidden_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* h = static_cast<HiddenView*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value) || !h->spec.on_message) return;
  g_autofree char* text = jsc_value_to_string(value);
  const std::string label = h->spec.label;  // the handler may close the view
  h->spec.on_message(label, text);
}

WebKitWebView* on_hidden_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // never a new view
}

// Disconnecting comes first, so nothing emitted during destruction reaches `h`. `content` is a
// borrowed pointer kept alive by the view, so it must be used before the window goes. The cleared
// pointers make a second call do nothing.
void destroy_hidden(HiddenView& h) {
  if (h.content) g_signal_handlers_disconnect_by_data(h.content, &h);
  if (h.view) g_signal_handlers_disconnect_by_data(h.view, &h);
  if (h.window) gtk_widget_destroy(h.window);
  h.window = nullptr;
  h.view = nullptr;
  h.content = nullptr;
}

}  // namespace

std::expected<void, std::string> HiddenViews::open(WebKitWebContext* context, HiddenViewSpec spec) {
  // A label in use is refused before anything is built, and the existing view stays as it is.
  if (views_.contains(spec.label)) return std::unexpected("标签 " + spec.label + " 已被占用");
  // Allocated on the heap so its address stays the same when the pointer moves into the map; the
  // handlers below keep that address.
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
    // Connected before the channel is registered, so no message can arrive unheard. An empty
    // channel name means the page cannot send any.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_hidden_message), h.get());
    webkit_user_content_manager_register_script_message_handler(content, h->spec.channel.c_str());
  }
  for (const std::string& source : h->spec.scripts) {
    // Injection at document start runs each script before the page's own, in the top frame only.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  h->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                         settings, "user-content-manager", content, nullptr));
  h->content = content;
  // The view holds its own references to both objects, so the ones from their creation are
  // dropped.
  g_object_unref(content);
  g_object_unref(settings);
  g_object_set_data_full(G_OBJECT(h->view), kLabelKey, g_strdup(h->spec.label.c_str()), g_free);
  g_signal_connect(h->view, "decide-policy", G_CALLBACK(on_hidden_decide_policy), h.get());
  g_signal_connect(h->view, "create", G_CALLBACK(on_hidden_create), h.get());
  // A toplevel that is never shown holds the view, so it has a widget tree to live in.
  h->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The container takes the view's floating reference, so destroying the window also releases the
  // view.
  gtk_container_add(GTK_CONTAINER(h->window), GTK_WIDGET(h->view));
  // Loading starts only once the scripts and handlers are in place, so the first page is covered
  // too.
  webkit_web_view_load_uri(h->view, h->spec.uri.c_str());
  std::string label = h->spec.label;
  views_.emplace(std::move(label), std::move(h));
  return {};
}

bool HiddenViews::close(std::string_view label) {
  auto it = views_.find(label);
  if (it == views_.end()) return false;
  // Taken out of the map before the teardown, so the label is already free while GTK destroys the
  // widgets; `h` frees the object on return.
  std::unique_ptr<HiddenView> h = std::move(it->second);
  views_.erase(it);
  destroy_hidden(*h);
  return true;
}

void HiddenViews::destroy_all() {
  for (auto& [label, h] : views_) destroy_hidden(*h);
  // Frees the objects only after the loop has disconnected every handler that points to them.
  views_.clear();
}

}  // namespace kovrin::shell::internal
