#include "app/cloud_sync/conflict_copy.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Full Unicode lower-casing (the root locale's, so no language's special rules apply).
std::string full_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::string> conflict_copy_base_name(std::string_view text) {
  std::string_view s = trim_end(text);
  if (s.empty() || s.back() != ')') return std::nullopt;
  const std::size_t close = s.size() - 1;
  const std::size_t open = s.rfind('(', close);
  if (open == std::string_view::npos) return std::nullopt;
  const std::string note = full_lower(s.substr(open + 1, close - open - 1));
  bool marked = false;
  // "conflict" covers "conflicted copy" and "case conflict"; all are listed for the reader.
  for (std::string_view needle :
       {"conflicted copy", "case conflict", "conflict", "冲突副本", "冲突"})
    if (note.find(needle) != std::string::npos) marked = true;
  if (!marked) return std::nullopt;
  std::string_view base = trim_end(s.substr(0, open));
  if (base.empty()) return std::nullopt;
  return std::string(base);
}

}  // namespace kovrin::app
