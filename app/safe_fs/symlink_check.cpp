#include "app/safe_fs/symlink_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/os.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

namespace {

// The components as the file system walks them: "." and empty ones (doubled or trailing
// separators) name nothing; ".." is kept, because the system resolves it after following
// whatever link precedes it, not lexically.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

}  // namespace

std::expected<void, std::string> ensure_no_symlink_in_path(const fs::path& root,
                                                           const fs::path& path, LinkNamed named) {
  const auto root_parts = components(root);
  const auto parts = components(path);
  if (parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), parts.begin()) ||
      std::find(parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), parts.end(),
                fs::path("..")) != parts.end()) {
    return std::unexpected(std::string("路径逃出题库目录"));
  }
  fs::path walked = root;
  std::string below;  // the walked components under the root, joined by "/"
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    walked /= parts[i];
    if (!below.empty()) below += '/';
    below += path_text(parts[i]);
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) {
      // Nothing below a missing component exists either.
      if (errno == ENOENT) return {};
      return std::unexpected("检查路径失败：" + errno_text(errno));
    }
    if (S_ISLNK(st.st_mode))
      return std::unexpected("路径包含符号链接：" +
                             (named == LinkNamed::below_root ? below : path_text(walked)));
  }
  return {};
}

}  // namespace kovrin::app
