#include "app/account/version_text.hpp"

#include <array>

#include "base/text.hpp"

namespace kovrin::app {
namespace {

std::optional<std::uint64_t> piece_value(std::string_view p) {
  if (p.empty()) return std::nullopt;
  if (p.size() > 1 && p[0] == '0') return std::nullopt;
  // 17 digits are already at least 10^16, above the largest piece; stopping there also keeps
  // the sum from overflowing.
  if (p.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > kMaxVersionPiece) return std::nullopt;
  return v;
}

}  // namespace

std::optional<VersionTriple> parse_version_text(std::string_view text, std::string_view prefix) {
  std::string_view rest = trim(text);
  if (!rest.starts_with(prefix)) return std::nullopt;
  rest.remove_prefix(prefix.size());
  std::array<std::uint64_t, 3> values{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;  // not three pieces
    auto v = piece_value(rest.substr(0, dot));
    if (!v) return std::nullopt;
    values[i] = *v;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return VersionTriple{values[0], values[1], values[2]};
}

}  // namespace kovrin::app
