// Every match of a pattern, left to right, for the readers of this module.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/import_store/pattern.hpp"

namespace kovrin::app::internal {

// Non-overlapping matches; an empty match moves the search on by one byte.
inline std::vector<ImportPattern::Match> all_matches(const ImportPattern& pattern,
                                                     std::string_view text) {
  std::vector<ImportPattern::Match> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::optional<ImportPattern::Match> m = pattern.find(text, at);
    if (!m) break;
    at = m->end() > m->begin() ? m->end() : m->end() + 1;
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace kovrin::app::internal
