// Settling a cloud conflict: the teacher chooses the local text ("mine"), the cloud's
// ("theirs") or the merged copy ("merged"); the choice is linted, the current file backed up,
// the chosen text written over the question file, the conflict folder removed, the sync row's
// synced_at stamped and the question re-indexed.
//
//   auto done = cloud_sync_resolve_conflict(search_state, system_sync_db_host(), "c-1", "merged");
//   // E-CMD-SYNC-IN-PROGRESS while a sync run holds its lock
#pragma once

#include <cstddef>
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
// millisecond prefix), the one written with the current mine.kvq and theirs.kvq. Then the sync
// row takes theirs.kvq as its base and the folder leaves the list in one rename before it is
// removed. A choice of "theirs" after a settlement had begun to remove the folder and took
// theirs.kvq away (a merged copy still there) finds the question holding the choice made then,
// and only finishes that settlement.
std::expected<void, AppError> apply_sync_conflict_choice(Connection& db,
                                                         const std::filesystem::path& root,
                                                         std::string_view cloud_uuid,
                                                         std::string_view choice);

// Finishes the settlements that a process ended before they were done, as a choice would: a
// listed conflict whose folder a settlement had begun to remove, or whose question already holds
// the text of theirs.kvq or of its newest merged copy, gets its sync row's base and leaves the
// list; folders a settlement moved aside are removed. Conflicts without a sync row are left as
// they are. Gives how many were settled; fails with the sync state's error (E-CMD-IO). Called
// by the sync runs and the status while no other run holds the sync locks.
std::expected<std::size_t, AppError> settle_finished_sync_conflicts(
    Connection& db, const std::filesystem::path& root);

// The command: both sync locks (tried, push first), the loaded library, its uuid and sync.db,
// the core, then the re-index under the search state's lock.
std::expected<void, AppError> cloud_sync_resolve_conflict(SearchState& state,
                                                          const SyncDbHost& host,
                                                          std::string_view cloud_uuid,
                                                          std::string_view choice);

}  // namespace kovrin::app
