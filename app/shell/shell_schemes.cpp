/*
 * Answers requests for custom URI schemes by passing each to its scheme's handler and turning the
 * returned status, headers and body into a WebKit response. Schemes added without a web context
 * wait for register_all; those added with one are registered at once. WebKit keeps the address of
 * each entry as callback data, so an entry must stay alive while requests can arrive. The same
 * entries decide which addresses count as local.
 */
#include "app/shell/shell_schemes.hpp"

#include <libsoup/soup.h>

#include <exception>
#include <utility>

#include "app/shell/navigation.hpp"
#include "app/shell/shell_common.hpp"
#include "base/log.hpp"

namespace kovrin::shell::internal {

void Schemes::on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  req.path = uri_path(req.uri);
  if (const char* m = webkit_uri_scheme_request_get_http_method(request)) req.method = m;
  // A request without a view, or from a view that carries no label, leaves `webview_label` at its
  // default.
  if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(request)) {
    if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(v), kLabelKey))) {
      req.webview_label = label;
    }
  }
  SchemeResponse res;
  // An exception must not unwind into WebKit's C code, so a failing handler becomes a 500 with an
  // empty body and the reason goes to the log.
  try {
    res = entry->handler(req);
  } catch (const std::exception& e) {
    log_error(kTarget, "scheme " + entry->name + " failed: " + e.what());
    res = SchemeResponse{500, {{"Content-Type", "text/plain"}}, {}};
  }
  // Copies the body, because WebKit may read the stream after this function has returned and `res`
  // is gone.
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
  // The response takes ownership of `headers`, which is why they are not released with the other
  // objects below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void Schemes::register_entry(WebKitWebContext* context, WebKitSecurityManager* security,
                             Entry& entry) {
  webkit_web_context_register_uri_scheme(context, entry.name.c_str(), on_request, &entry, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, entry.name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, entry.name.c_str());
}

// With a context, the entry's address is registered before the entry joins the list; that works
// because moving the pointer leaves the Entry where it is.
void Schemes::add(WebKitWebContext* context, std::string name, SchemeHandler handler) {
  auto entry = std::make_unique<Entry>(Entry{std::move(name), std::move(handler)});
  if (context) {
    // Added after the context exists (by a plug-in): register right away.
    register_entry(context, webkit_web_context_get_security_manager(context), *entry);
  }
  entries_.push_back(std::move(entry));
}

// Registers the whole list, including entries that add has already registered with a context, so
// it belongs before any such add.
void Schemes::register_all(WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (auto& e : entries_) register_entry(context, security, *e);
}

bool Schemes::local(std::string_view uri) const {
  if (navigation_allowed(uri, app::app_origin())) return true;
  for (const auto& e : entries_) {
    // The colon must follow the name directly: for a scheme "app", "app:x" matches and "apple:x"
    // does not. The size test keeps the index in range, and the comparison is case-sensitive.
    if (uri.size() > e->name.size() && uri.starts_with(e->name) && uri[e->name.size()] == ':')
      return true;
  }
  return false;
}

}  // namespace kovrin::shell::internal
