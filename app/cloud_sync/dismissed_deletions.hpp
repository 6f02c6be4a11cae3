// The list of deleted question files whose recovery the user has dismissed:
// `<library>/.index/deletions-dismissed`, one library-relative path per line.
//
//   auto dismissed = kovrin::app::read_dismissed_deletions(root);
//   if (dismissed && dismissed->contains("items/a.q/source.kvq")) forget_for_good();
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kovrin::app {

inline constexpr std::string_view kDismissedDeletionsName = "deletions-dismissed";

// The set of the file's lines, each trimmed of surrounding white space, empty lines left out.
// A missing file gives an empty set. Any other failure (also content that is not UTF-8) gives
// "读 dismiss 清单失败：" followed by the system's text.
std::expected<std::unordered_set<std::string>, std::string> read_dismissed_deletions(
    const std::filesystem::path& root);

}  // namespace kovrin::app
