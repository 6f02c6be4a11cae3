// Record access of the per-library sync state database over an open connection: the rows of
// `sync_state`, tombstone removal, the `sync_meta` values and their two per-question key
// families, the knowledge-graph binding, and the reset of what belongs to one device.
//
//   auto row = kovrin::app::sync_state_by_local_qid(db, "q1");
//   if (!row) return fail(row.error());        // "读 sync_state 失败：…"
//   if (*row) use((*row)->base_hash);
//
// Each operation runs fixed statements with numbered parameters, opens no transaction and
// returns its result or a fixed Chinese prefix followed by the database's error text. A row
// that does not exist is never a failure.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cloud_sync/sync_state_rows.hpp"
#include "app/db/sqlite.hpp"

namespace kovrin::app {

inline constexpr std::string_view kMediaSnapshotPrefix = "media_snapshot:";
inline constexpr std::string_view kMediaSyncBlockedPrefix = "media_sync_blocked:";

struct GraphBinding {
  std::string organization_id;
  std::string subject_id;
  std::int64_t graph_rev = 0;
  bool operator==(const GraphBinding&) const = default;
};

// Every row, ordered by local_qid.
std::expected<std::vector<SyncStateRow>, std::string> sync_state_list_all(Connection& db);
std::expected<std::optional<SyncStateRow>, std::string> sync_state_by_cloud_uuid(
    Connection& db, std::string_view cloud_uuid);
std::expected<std::optional<SyncStateRow>, std::string> sync_state_by_local_qid(
    Connection& db, std::string_view local_qid);
// Insert-or-update keyed on cloud_uuid; a local_qid held by another row fails.
std::expected<void, std::string> sync_state_upsert(Connection& db, const SyncStateRow& row);
std::expected<void, std::string> refresh_sync_state_synced_at(Connection& db,
                                                              std::string_view cloud_uuid,
                                                              std::int64_t synced_at);
std::expected<void, std::string> delete_sync_state_row(Connection& db, std::string_view cloud_uuid);
std::expected<void, std::string> delete_sync_tombstone_row(Connection& db,
                                                           std::string_view cloud_uuid);

// A stored NULL value is a reading failure, not an absent key.
std::expected<std::optional<std::string>, std::string> sync_meta_get(Connection& db,
                                                                     std::string_view k);
// Every value whose key begins with `prefix` (one of the per-question key families), by the
// rest of its key; a stored NULL value is a reading failure.
std::expected<std::map<std::string, std::string>, std::string> sync_meta_with_prefix(
    Connection& db, std::string_view prefix);
std::expected<void, std::string> sync_meta_set(Connection& db, std::string_view k,
                                               std::string_view v);
// Removing a key that is not there is no failure.
std::expected<void, std::string> sync_meta_delete(Connection& db, std::string_view k);
std::expected<void, std::string> set_media_snapshot_meta(Connection& db, std::string_view key,
                                                         std::string_view value);
// Blocked while the key exists, whatever its value.
std::expected<bool, std::string> is_media_sync_blocked(Connection& db, std::string_view key);
std::expected<void, std::string> set_media_sync_blocked(Connection& db, std::string_view key,
                                                        bool blocked);

std::expected<std::optional<GraphBinding>, std::string> graph_binding_get(Connection& db);
// Creates the binding (cursor 0), keeps an identical one (the cursor stays), refuses another
// one with "既有同步库已绑定其它组织或学科，请先解除同步"; blank ids give "知识图谱绑定参数无效".
std::expected<void, std::string> bind_knowledge_graph(Connection& db,
                                                      std::string_view organization_id,
                                                      std::string_view subject_id);

// The transaction of a run of reads and writes on the sync state database that goes to disk
// together (a page of a pull's changes, a chunk of its media). Reads run in one read transaction
// until the first write, which ends it and begins a write transaction: that begin waits for
// another writer within the busy timeout (a read transaction cannot wait to become a write one),
// so that a caller that writes files before their rows takes the write lock only once the files
// are on disk. `end` commits; dropped, it commits what was written, so that a run that stops on
// a failure keeps its writes as it would have kept each statement's.
//
//   SyncDbTransaction tx(db);
//   auto row = sync_state_by_cloud_uuid(*tx.read().value(), id);
//   auto w = tx.write();                  // "写 sync.db 失败：…"
//   if (w) sync_state_upsert(**w, row);
//   tx.end();
class SyncDbTransaction {
 public:
  explicit SyncDbTransaction(Connection& db) : db_(db) {}
  ~SyncDbTransaction() { (void)end(); }
  SyncDbTransaction(const SyncDbTransaction&) = delete;
  SyncDbTransaction& operator=(const SyncDbTransaction&) = delete;

  // The connection inside the run's transaction ("读 sync.db 失败：…" when none could begin).
  std::expected<Connection*, std::string> read();
  // The connection inside the run's write transaction ("写 sync.db 失败：…").
  std::expected<Connection*, std::string> write();
  // Commits what the run wrote ("写 sync.db 失败：…"; the writes are then rolled back).
  std::expected<void, std::string> end();

 private:
  enum class State { none, reading, writing };
  Connection& db_;
  State state_ = State::none;
};

// Empties sync_state, the media snapshot and media block keys, graph_conflict and
// graph_snapshot, and sets graph_rev to 0; stops at the first failure, keeping what went.
std::expected<void, std::string> reset_device_sync_state(Connection& db);

}  // namespace kovrin::app
