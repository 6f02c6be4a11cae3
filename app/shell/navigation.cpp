#include "app/shell/navigation.hpp"

#include <cstdlib>

#include "app/app_manifest/app_manifest.hpp"
#include "base/text.hpp"

namespace kovrin::shell {

bool navigation_allowed(std::string_view uri, std::string_view origin) {
  if (uri.size() < origin.size() || !ascii_iequals(uri.substr(0, origin.size()), origin)) {
    return false;
  }
  std::string_view rest = uri.substr(origin.size());
  // The origin must end right here: "kovrin://localhost.evil/" or "…localhost:1/" are others.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool window_navigation_allowed(std::string_view window_label, std::string_view uri,
                               const std::vector<std::string>& frame_origins) {
  constexpr std::string_view kImportWeb = "import-web-";
  if (window_label.starts_with(kImportWeb)) {
    // Its meta refreshes and links are navigations too: the policy does not govern them.
    std::string_view key = window_label.substr(kImportWeb.size());
    if (key.empty()) return false;
    const std::string own = app::custom_scheme_origin("import-web") + "/" + std::string(key);
    return navigation_allowed(uri, own) && uri.size() > own.size() && uri[own.size()] == '/';
  }
  if (navigation_allowed(uri, app::app_origin())) return true;
  if (window_label != "main") return false;
  for (const auto& origin : frame_origins) {
    if (navigation_allowed(uri, origin)) return true;
  }
  return false;
}

bool is_isolated_document_url(std::string_view uri, std::string_view token) {
  if (token.empty()) return false;
  if (!navigation_allowed(uri, app::custom_scheme_origin("import-web")) &&
      !navigation_allowed(uri, "http://import-web.localhost"))
    return false;
  const std::string whole = uri_path(uri);
  std::string_view path = whole;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path.substr(0, path.find('/')) == token;
}

std::string uri_path(std::string_view uri) {
  std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = uri.substr(scheme_end + 3);
  std::size_t path_at = rest.find_first_of("/?#");
  if (path_at == std::string_view::npos || rest[path_at] != '/') return {};
  std::string_view path = rest.substr(path_at);
  return std::string(path.substr(0, path.find_first_of("?#")));
}

void strip_inspector_environment() {
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

}  // namespace kovrin::shell
