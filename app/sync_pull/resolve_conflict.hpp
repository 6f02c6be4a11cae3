// Settling a cloud conflict: the teacher chooses the local text ("mine"), the cloud's
// ("theirs") or the merged copy ("merged"); the choice is linted, the current file backed up,
// the chosen text written over the question file, the conflict folder removed, the sync row's
// synced_at stamped and the question re-indexed.
//
//   auto done = cloud_sync_resolve_conflict(search_state, system_sync_db_host(), "c-1", "merged");
//   // E-CMD-SYNC-IN-PROGRESS while a sync run holds its lock
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "app/cloud_sync/sync_db.hpp"
#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app {

// The core, under the question write lock: the chosen text replaces root/<rel_path> of the
// question's sync row, through the question store's compare-and-swap against the text read
// here (a file changed in between is left alone: "写正本失败：… 在读取后已被改动，未覆盖"). With
// several merged copies in the folder, "merged" takes the newest by name (their 20-digit
// millisecond prefix), the one written with the current mine.kvq and theirs.kvq.
std::expected<void, AppError> apply_sync_conflict_choice(Connection& db,
                                                         const std::filesystem::path& root,
                                                         std::string_view cloud_uuid,
                                                         std::string_view choice);

// The command: both sync locks (tried, push first), the loaded library, its uuid and sync.db,
// the core, then the re-index under the search state's lock.
std::expected<void, AppError> cloud_sync_resolve_conflict(SearchState& state,
                                                          const SyncDbHost& host,
                                                          std::string_view cloud_uuid,
                                                          std::string_view choice);

}  // namespace kovrin::app
