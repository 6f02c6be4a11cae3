#include "app/shell/navigation.hpp"

#include <cstdlib>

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
