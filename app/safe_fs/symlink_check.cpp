#include "app/safe_fs/symlink_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/os.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

std::expected<void, std::string> ensure_no_symlink_in_path(const fs::path& root,
                                                           const fs::path& path) {
  const fs::path base = root.lexically_normal();
  const fs::path target = path.lexically_normal();
  // Trailing separators name the same folder.
  const auto components = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p)
      if (!c.empty()) out.push_back(c);
    return out;
  };
  const auto root_parts = components(base);
  const auto parts = components(target);
  if (parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
    return std::unexpected(std::string("路径逃出题库目录"));
  }
  fs::path walked = base;
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    // A ".." that survives normalisation climbs above the root.
    if (parts[i] == "..") return std::unexpected(std::string("路径逃出题库目录"));
    walked /= parts[i];
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected("检查路径失败：" + errno_text(errno));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected("路径包含符号链接：" + path_text(walked));
  }
  return {};
}

}  // namespace kovrin::app
