#include <unordered_set>

#include "app/cloud_sync/dismissed_deletions.hpp"
#include "app/index/build_internal.hpp"
#include "app/index/queries.hpp"

namespace kovrin::app::build_internal {
namespace fs = std::filesystem;

void prune(LibIndex& index, const fs::path& root, const std::vector<std::string>& seen) {
  std::unordered_set<std::string> keep;
  auto stale = list_indexed_paths(index, seen);
  // Every indexed file was seen: there is nothing to mark or remove.
  if (stale && stale->empty()) return;
  auto dismissed = stale ? read_dismissed_deletions(root)
                         : std::expected<std::unordered_set<std::string>, IndexError>{};
  if (!stale || !dismissed) {
    warn("[scan_library] 计算可恢复删除集合失败，退回不保留 prune：",
         stale ? dismissed.error().message : stale.error().message);
  } else {
    for (const std::string& p : *stale)
      if (!dismissed->contains(p)) keep.insert(p);
  }
  if (auto r = tombstone_files(index, seen, keep); !r)
    warn("[scan_library] 清理已删条目失败：", r.error().message);
}

}  // namespace kovrin::app::build_internal
