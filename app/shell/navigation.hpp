// What a window of the shell may navigate to, and how the shell reads a request address. Pure
// text functions, so the rules are tested without a display.
//
//   navigation_allowed("kovrin://localhost/library/1", "kovrin://localhost");  // true
//   navigation_allowed("http://127.0.0.1:8080/", "kovrin://localhost");        // false
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovrin::shell {

// True when `uri` lies on exactly `origin` ("scheme://host", compared without case): no other
// host, no port, no user part. Everything else (other schemes, about:, data:, javascript:) is
// refused.
bool navigation_allowed(std::string_view uri, std::string_view origin);

// What a window may navigate to (any frame): the application's origin; for the main window
// also `frame_origins`; for a web-import window ("import-web-<key>") nothing but the pages of
// its own key, import-web://localhost/<key>/….
bool window_navigation_allowed(std::string_view window_label, std::string_view uri,
                               const std::vector<std::string>& frame_origins);

// True when `uri` is the isolated document of `token`: on import-web://localhost or on
// http://import-web.localhost (the form other platforms give the scheme), no port or user
// part, and the first path segment, after any number of leading slashes, is exactly `token`.
// What else the path holds does not matter; the query and fragment neither.
bool is_isolated_document_url(std::string_view uri, std::string_view token);

// The path of a hierarchical address as it arrives (not decoded): after the authority, up to
// "?" or "#"; "" when there is none.
std::string uri_path(std::string_view uri);

// Removes the variables that make WebKit open a remote-inspector port
// (WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER). Call before any thread starts.
void strip_inspector_environment();

}  // namespace kovrin::shell
