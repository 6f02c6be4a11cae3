/*
 * Builds the status by lining up three local sources: the descriptor, the question folders and the
 * sync state database. The descriptor comes first because its uuid is needed to open the database.
 * The parts are gathered before the JSON object is built, so a failing step returns its error and
 * no partial status.
 */
#include "app/sync_commands/sync_status.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/cloud_sync/cloud_conflict_folder.hpp"
#include "app/cloud_sync/sync_locks.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/library/descriptor.hpp"
#include "app/sync_pull/resolve_conflict.hpp"
#include "app/sync_push/local_snapshot.hpp"
#include "app/sync_push/registration.hpp"
#include "app/sync_push/tombstones.hpp"

namespace kovrin::app {
namespace {

AppError io_error(std::string detail) {
  return command_error("E-CMD-IO", kSyncCommandKey, std::move(detail));
}

bool has_conflict_folders(const std::filesystem::path& root) {
  std::error_code ec;
  for (const std::filesystem::path& folder :
       {sync_conflicts_dir(root), settled_sync_conflicts_dir(root)}) {
    // A missing folder sets ec and is passed over; the next construction resets ec, so it does not
    // hide the other folder. One entry of whatever kind is enough for true.
    std::filesystem::directory_iterator it(folder, ec);
    if (!ec && it != std::filesystem::directory_iterator()) return true;
  }
  return false;
}

}  // namespace

std::expected<json::Value, AppError> cloud_sync_status(const SyncDbHost& host,
                                                       const std::string& library_path) {
  auto meta = library::read_library(library_path);
  if (!meta) return std::unexpected(io_error(meta.error().message));
  if (!meta->uuid) return std::unexpected(no_sync_uuid_error());
  auto db = open_sync_db(host, *meta->uuid);
  if (!db) return std::unexpected(std::move(db.error()));
  // Settlements a process ended before they were done are finished first, so that the counts
  // below are those of a library without them; only while no run (nor a choice) holds the
  // sync locks, and only when there are conflict folders to look at.
  if (has_conflict_folders(library_path)) {
    // The locks last until the end of this block, so the counting below runs without them; if they
    // cannot be had, the settlement is skipped without an error.
    if (auto locks = try_both_sync_locks()) {
      if (auto settled = settle_finished_sync_conflicts(*db, library_path); !settled)
        return std::unexpected(std::move(settled.error()));
    }
  }
  auto rows = sync_state_list_all(*db);
  if (!rows) return std::unexpected(io_error(std::move(rows.error())));
  auto snap = collect_local_questions(library_path);
  if (!snap) return std::unexpected(std::move(snap.error()));
  // The comparison gets the snapshot's questions but not its unreadable list, which is reported
  // separately.
  auto pending = collect_changed_questions(snap->questions, *db);
  if (!pending) return std::unexpected(io_error(std::move(pending.error())));
  auto deletions = detect_local_deletions(*db, library_path);
  if (!deletions) return std::unexpected(io_error(std::move(deletions.error())));
  // The outer result tells of a failed read, the inner optional of an absent key; a stored value
  // counts as registered whatever it holds.
  auto registered = sync_meta_get(*db, kLibraryUuidKey);
  if (!registered) return std::unexpected(io_error(std::move(registered.error())));

  json::Array deleted;
  for (const LocalDeletion& d : *deletions) deleted.emplace_back(d.local_qid);
  json::Value last_synced(nullptr);
  // On an empty range max_element returns end, which must not be dereferenced, so a library
  // without rows keeps null. With synced_at values 100, 300 and 200 the answer is 300.
  if (!rows->empty()) {
    const auto newest = std::max_element(
        rows->begin(), rows->end(),
        [](const SyncStateRow& a, const SyncStateRow& b) { return a.synced_at < b.synced_at; });
    last_synced = json::Value(static_cast<long long>(newest->synced_at));
  }
  json::Array unreadable;
  for (const QidReason& q : snap->unreadable)
    unreadable.emplace_back(json::Object{{"localQid", q.local_qid}, {"reason", q.reason}});
  using U = unsigned long long;
  return json::Value(json::Object{{"libraryUuid", *meta->uuid},
                                  {"registered", registered->has_value()},
                                  {"syncedCount", static_cast<U>(rows->size())},
                                  {"pendingCount", static_cast<U>(pending->size())},
                                  {"pendingDeletions", std::move(deleted)},
                                  {"lastSyncedAt", std::move(last_synced)},
                                  {"unreadable", std::move(unreadable)}});
}

}  // namespace kovrin::app
