// Where a pull leaves a cloud conflict of one question, and whether one is still waiting: the
// folder <library>/.index/sync-conflicts/<cloud question id>/ holds the two texts and one merged
// copy per conflict, named with "(云端冲突副本)"; the resolution moves the folder out of the list
// and removes it.
//
//   if (kovrin::app::cloud_conflict_unsettled(root, row.cloud_uuid)) hold_back(question);
#pragma once

#include <filesystem>
#include <string_view>

namespace kovrin::app {

inline constexpr std::string_view kCloudConflictMarker = "(云端冲突副本)";
inline constexpr std::string_view kCloudConflictCopySuffix = "-source (云端冲突副本).kvq";

// <root>/.index/sync-conflicts and the folder of one cloud question in it.
std::filesystem::path sync_conflicts_dir(const std::filesystem::path& root);
std::filesystem::path sync_conflict_dir(const std::filesystem::path& root,
                                        std::string_view cloud_id);

// <root>/.index/sync-conflicts-settled: where a settled conflict's folder goes, in one rename,
// before it is removed, so that a process that ends while it is removed leaves nothing listed.
// Everything in it is settled and may go.
std::filesystem::path settled_sync_conflicts_dir(const std::filesystem::path& root);

// True when the conflict folder of `cloud_id` is a real folder (no link on the way) holding at
// least one merged copy: the conflict is listed to the teacher and not yet settled. An id that
// is not one plain path component, a missing folder or one that cannot be listed gives false.
bool cloud_conflict_unsettled(const std::filesystem::path& root, std::string_view cloud_id);

}  // namespace kovrin::app
