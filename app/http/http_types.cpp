/*
 * Finds a header by name; the returned view points into `headers` and lasts only while that string
 * does.
 */
#include "app/http/http_types.hpp"

#include "base/text.hpp"

namespace kovrin::app {

std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                            std::string_view name) {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

}  // namespace kovrin::app
