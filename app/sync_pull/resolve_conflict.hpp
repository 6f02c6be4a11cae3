// Settling a cloud conflict: the teacher chooses the local text ("mine"), the cloud's
// ("theirs") or the merged copy ("merged"); the choice is linted, the current file backed up,
// the chosen text written over the question file, the conflict folder removed, the sync row's
// synced_at stamped and the question re-indexed.
//
//   auto done = cloud_sync_resolve_conflict(search_state, system_sync_db_host(), sync_api_client(),
//                                           "c-1", SyncConflictChoice::merged);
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
#include "app/sync_client/frame.hpp"

namespace kovrin::app {

// What the teacher chose for a conflict: the local text, the cloud's, or the merged copy.
enum class SyncConflictChoice { mine, theirs, merged };

// The choice as the interface sends it and a settlement records it: "mine", "theirs", "merged".
std::string_view sync_conflict_choice_name(SyncConflictChoice choice);

// Reads the interface's word for a choice; any other word fails with E-CMD-IO
// "未知选择 <word>（应为 mine/theirs/merged）".
std::expected<SyncConflictChoice, AppError> parse_sync_conflict_choice(std::string_view word);

// The core, under the question write lock: the chosen text replaces root/<rel_path> of the
// question's sync row, through the question store's compare-and-swap against the text read
// here (a file changed in between is left alone: "写正本失败：… 在读取后已被改动，未覆盖"). With
// several merged copies in the folder, "merged" takes the newest by name (their 20-digit
// millisecond prefix), the one written with the current mine.kvq and theirs.kvq. The choice is
// recorded first (record_sync_conflict_choice); then the question is written, the sync row takes
// the cloud text as its base and the folder leaves the list in one rename before it is removed.
// A choice of "theirs" whose theirs.kvq is gone takes the cloud's text again from the change
// feed through `cloud` (failures: "读 theirs 副本失败：…"), unless a settlement of this conflict
// that a process ended had already written the choice it recorded: that one is finished.
std::expected<void, AppError> apply_sync_conflict_choice(Connection& db,
                                                         const std::filesystem::path& root,
                                                         std::string_view cloud_uuid,
                                                         SyncConflictChoice choice,
                                                         const SyncApiClient& cloud);

// The first step of a settlement: the choice, the sync_text_hash of the chosen text and the
// conflict's newest merged copy, kept in sync.db (under "sync_conflict_choice:<cloud uuid>" in
// sync_meta) until the folder has left the list. Fails as the core does for a folder without
// merged copies, and with E-CMD-IO "记录冲突选择失败：…".
std::expected<void, AppError> record_sync_conflict_choice(Connection& db,
                                                          const std::filesystem::path& root,
                                                          std::string_view cloud_uuid,
                                                          SyncConflictChoice choice,
                                                          std::string_view chosen_text);

// Finishes the settlements that a process ended before they were done, as a choice would: a
// listed conflict whose question holds the text its recorded choice names, or the text of
// theirs.kvq or of its newest merged copy, gets its sync row's base and leaves the list; a
// conflict whose question holds anything else stays listed, whatever of its folder is missing.
// Folders a settlement moved aside are removed, and so are the recorded choices of conflicts no
// longer listed. Conflicts without a sync row are left as they are. Gives how many were settled;
// fails with the sync state's error (E-CMD-IO). Called by the sync runs and the status while no
// other run holds the sync locks.
std::expected<std::size_t, AppError> settle_finished_sync_conflicts(
    Connection& db, const std::filesystem::path& root);

// The command: both sync locks (tried, push first), the loaded library, its uuid and sync.db,
// the core, then the re-index under the search state's lock.
std::expected<void, AppError> cloud_sync_resolve_conflict(SearchState& state,
                                                          const SyncDbHost& host,
                                                          const SyncApiClient& cloud,
                                                          std::string_view cloud_uuid,
                                                          SyncConflictChoice choice);

}  // namespace kovrin::app
