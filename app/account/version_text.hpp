// The strict version text of the minimum-version check: a prefix, then major.minor.patch as
// plain decimal numbers (no sign, no leading zero, each at most 2^53 - 1), White_Space around
// the whole text ignored.
//
//   parse_version_text(" desktop/0.7.0\n", "desktop/");   // (0, 7, 0)
//   parse_version_text("0.8.0-rc1", "");                   // none
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kovrin::app {

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

inline constexpr std::uint64_t kMaxVersionPiece = 9007199254740991ull;

std::optional<VersionTriple> parse_version_text(std::string_view text, std::string_view prefix);

}  // namespace kovrin::app
