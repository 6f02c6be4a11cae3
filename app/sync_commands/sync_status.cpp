#include "app/sync_commands/sync_status.hpp"

#include <algorithm>
#include <utility>

#include "app/cloud_sync/sync_state_store.hpp"
#include "app/library/descriptor.hpp"
#include "app/sync_push/local_snapshot.hpp"
#include "app/sync_push/registration.hpp"
#include "app/sync_push/tombstones.hpp"

namespace kovrin::app {
namespace {

AppError io_error(std::string detail) {
  return command_error("E-CMD-IO", kSyncCommandKey, std::move(detail));
}

}  // namespace

std::expected<json::Value, AppError> cloud_sync_status(const SyncDbHost& host,
                                                       const std::string& library_path) {
  auto meta = library::read_library(library_path);
  if (!meta) return std::unexpected(io_error(meta.error().message));
  if (!meta->uuid) return std::unexpected(no_sync_uuid_error());
  auto db = open_sync_db(host, *meta->uuid);
  if (!db) return std::unexpected(std::move(db.error()));
  auto rows = sync_state_list_all(*db);
  if (!rows) return std::unexpected(io_error(std::move(rows.error())));
  auto snap = collect_local_questions(library_path);
  if (!snap) return std::unexpected(std::move(snap.error()));
  auto pending = collect_changed_questions(snap->questions, *db);
  if (!pending) return std::unexpected(io_error(std::move(pending.error())));
  auto deletions = detect_local_deletions(*db, library_path);
  if (!deletions) return std::unexpected(io_error(std::move(deletions.error())));
  auto registered = sync_meta_get(*db, kLibraryUuidKey);
  if (!registered) return std::unexpected(io_error(std::move(registered.error())));

  json::Array deleted;
  for (const LocalDeletion& d : *deletions) deleted.emplace_back(d.local_qid);
  json::Value last_synced(nullptr);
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
