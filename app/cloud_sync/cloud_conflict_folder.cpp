#include "app/cloud_sync/cloud_conflict_folder.hpp"

#include <string>
#include <system_error>

namespace kovrin::app {

namespace fs = std::filesystem;

fs::path sync_conflicts_dir(const fs::path& root) { return root / ".index" / "sync-conflicts"; }

fs::path sync_conflict_dir(const fs::path& root, std::string_view cloud_id) {
  return sync_conflicts_dir(root) / std::string(cloud_id);
}

fs::path settled_sync_conflicts_dir(const fs::path& root) {
  return root / ".index" / "sync-conflicts-settled";
}

bool cloud_conflict_unsettled(const fs::path& root, std::string_view cloud_id) {
  if (cloud_id.empty() || cloud_id == "." || cloud_id == "..") return false;
  if (cloud_id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  std::error_code ec;
  // Each step below the library root must be a plain folder, as the listing shown to the
  // teacher requires; a link there is not a conflict the teacher can see or settle.
  for (const fs::path& step :
       {root / ".index", sync_conflicts_dir(root), sync_conflict_dir(root, cloud_id)}) {
    if (!fs::is_directory(fs::symlink_status(step, ec))) return false;
  }
  fs::directory_iterator it(sync_conflict_dir(root, cloud_id), ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (it->path().filename().string().find(kCloudConflictMarker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kovrin::app
