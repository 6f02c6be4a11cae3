// The check made before reading or deleting anything below a library root: the path must lie
// inside the root and reach its target without passing through a symbolic link.
//
//   if (auto ok = kovrin::app::ensure_no_symlink_in_path(library, file); !ok)
//     return fail(ok.error());   // "路径逃出题库目录", "路径包含符号链接：…", "检查路径失败：…"
//
// Only metadata is read. The check is lexical about the root (the root itself may be a link)
// and physical below it: every existing component under the root is looked at without
// following it; components that do not exist yet are accepted. It cannot rule out a link
// appearing after it has run.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kovrin::app {

// How a refusal names the link it met: by its whole path, or by its path below the root with
// "/" between the components, as the library names its files to the user.
enum class LinkNamed { whole_path, below_root };

// Succeeds when the components of `path` ("." and empty ones left out) begin with those of
// `root`, no ".." follows among the rest (it would be resolved after a link, so it is never
// taken lexically), and no existing component of it below `root` is a symbolic link.
// Otherwise one of "路径逃出题库目录", "路径包含符号链接：<the path up to the link>" (named as
// `named` says) or "检查路径失败：<system text>" (a metadata failure other than not-found).
std::expected<void, std::string> ensure_no_symlink_in_path(const std::filesystem::path& root,
                                                           const std::filesystem::path& path,
                                                           LinkNamed named = LinkNamed::whole_path);

}  // namespace kovrin::app
