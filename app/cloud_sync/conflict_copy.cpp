#include "app/cloud_sync/conflict_copy.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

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

// `text` without the characters of the Unicode White_Space property at its end.
std::string_view trim_white_space_end(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t start = end;
    UChar32 c = 0;
    U8_PREV(bytes, 0, start, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = start;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

}  // namespace

std::optional<std::string> conflict_copy_base_name(std::string_view text) {
  std::string_view s = trim_white_space_end(text);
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
  std::string_view base = trim_white_space_end(s.substr(0, open));
  if (base.empty()) return std::nullopt;
  return std::string(base);
}

}  // namespace kovrin::app
