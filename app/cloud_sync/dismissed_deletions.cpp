/*
 * Reads the dismissed-deletions file in one go, checks its encoding and turns its lines into a
 * set.
 */
#include "app/cloud_sync/dismissed_deletions.hpp"

#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace kovrin::app {

std::expected<std::unordered_set<std::string>, std::string> read_dismissed_deletions(
    const std::filesystem::path& root) {
  auto bytes = read_file_bytes(root / ".index" / kDismissedDeletionsName);
  if (!bytes) {
    // No file means that nothing was dismissed; other read errors must not pass for an empty list.
    if (bytes.error() == std::errc::no_such_file_or_directory)
      return std::unordered_set<std::string>{};
    return std::unexpected("读 dismiss 清单失败：" + bytes.error().message());
  }
  if (!is_valid_utf8(*bytes))
    return std::unexpected(std::string("读 dismiss 清单失败：stream did not contain valid UTF-8"));
  std::unordered_set<std::string> out;
  for (std::string_view line : split_lines(*bytes)) {
    std::string_view t = trim(line);
    // The set keeps one copy of a path listed twice.
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

}  // namespace kovrin::app
