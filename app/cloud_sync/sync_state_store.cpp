/*
 * Reads and writes the sync state tables through prepared statements and turns each database error
 * into a prefixed message. Lookups of sync_state share one column list and one row mapper, while
 * simple text-only writes share a single helper that prepares, binds and executes. The media
 * functions are thin layers over sync_meta that put a family prefix before the key.
 * SyncDbTransaction works beside these functions: it hands out the same connection they take,
 * after moving it into a read or write transaction, and its state field must match what the
 * connection is really in.
 */
#include "app/cloud_sync/sync_state_store.hpp"

#include "base/text.hpp"

namespace kovrin::app {
namespace {

// The column order is a contract with sync_state_from_row, which reads by index 0 to 5. Callers
// append their own WHERE or ORDER BY.
constexpr std::string_view kSelectRow =
    "SELECT cloud_uuid, local_qid, rel_path, base_hash, base_rev, synced_at\n"
    "                 FROM sync_state";
constexpr std::string_view kMetaUpsert =
    "INSERT INTO sync_meta (k, v) VALUES (?1, ?2)\n"
    "                 ON CONFLICT(k) DO UPDATE SET v = excluded.v";

std::unexpected<std::string> failed(std::string_view prefix, const DbError& e) {
  return std::unexpected(std::string(prefix) + e.message);
}

// SQL cannot bind a column name, so `where` is pasted into the statement and must be a fixed name
// from the code; only `value` is bound. At most one row is read. No match is a success holding an
// empty optional, so callers test two levels.
std::expected<std::optional<SyncStateRow>, std::string> one_row(Connection& db,
                                                                std::string_view where,
                                                                std::string_view value) {
  constexpr std::string_view kPrefix = "读 sync_state 失败：";
  auto st = db.prepare_cached(std::string(kSelectRow) + " WHERE " + std::string(where) + " = ?1");
  if (!st) return failed(kPrefix, st.error());
  if (auto b = st->bind_text(1, value); !b) return failed(kPrefix, b.error());
  auto more = st->step();
  if (!more) return failed(kPrefix, more.error());
  if (!*more) return std::optional<SyncStateRow>();
  auto row = sync_state_from_row(*st);
  if (!row) return failed(kPrefix, row.error());
  return std::optional<SyncStateRow>(std::move(*row));
}

// Binds the texts to ?1, ?2 and so on in list order, so {k, v} puts k in ?1 and v in ?2. An empty
// list suits a statement without parameters. The number of rows changed is not looked at, which is
// why deleting an absent row succeeds.
std::expected<void, std::string> run(Connection& db, std::string_view prefix, std::string_view sql,
                                     std::initializer_list<std::string_view> texts) {
  auto st = db.prepare_cached(sql);
  if (!st) return failed(prefix, st.error());
  int i = 1;
  for (std::string_view t : texts)
    if (auto b = st->bind_text(i++, t); !b) return failed(prefix, b.error());
  if (auto r = st->execute(); !r) return failed(prefix, r.error());
  return {};
}

std::expected<void, std::string> meta_upsert(Connection& db, std::string_view k,
                                             std::string_view v) {
  return run(db, "写 sync_meta 失败：", kMetaUpsert, {k, v});
}

}  // namespace

std::expected<std::vector<SyncStateRow>, std::string> sync_state_list_all(Connection& db) {
  auto st = db.prepare(std::string(kSelectRow) + " ORDER BY local_qid");
  if (!st) return failed("准备 sync_state 查询失败：", st.error());
  std::vector<SyncStateRow> rows;
  // Chooses the message: a failure of the first step is reported as the query failing, a later one
  // as a row failing to read.
  bool first = true;
  while (true) {
    auto more = st->step();
    if (!more)
      return failed(first ? "查询 sync_state 失败：" : "读 sync_state 行失败：", more.error());
    first = false;
    if (!*more) return rows;
    auto row = sync_state_from_row(*st);
    if (!row) {
      // A statement stopped in the middle of its rows keeps its read open in SQLite until it is
      // reset, so this ends it before the error goes back.
      st->reset();
      return failed("读 sync_state 行失败：", row.error());
    }
    rows.push_back(std::move(*row));
  }
}

std::expected<std::optional<SyncStateRow>, std::string> sync_state_by_cloud_uuid(
    Connection& db, std::string_view cloud_uuid) {
  return one_row(db, "cloud_uuid", cloud_uuid);
}

std::expected<std::optional<SyncStateRow>, std::string> sync_state_by_local_qid(
    Connection& db, std::string_view local_qid) {
  return one_row(db, "local_qid", local_qid);
}

// The conflict clause covers cloud_uuid only. With a row (c2, b) stored, writing (c3, b) does not
// become an update of c2 but ends in a UNIQUE error.
std::expected<void, std::string> sync_state_upsert(Connection& db, const SyncStateRow& row) {
  constexpr std::string_view kPrefix = "写 sync_state 失败：";
  auto st = db.prepare_cached(
      "INSERT INTO sync_state (cloud_uuid, local_qid, rel_path, base_hash, base_rev, synced_at)\n"
      "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
      "                 ON CONFLICT(cloud_uuid) DO UPDATE SET\n"
      "                   local_qid = excluded.local_qid,\n"
      "                   rel_path  = excluded.rel_path,\n"
      "                   base_hash = excluded.base_hash,\n"
      "                   base_rev  = excluded.base_rev,\n"
      "                   synced_at = excluded.synced_at");
  if (!st) return failed(kPrefix, st.error());
  std::expected<void, DbError> b = st->bind_text(1, row.cloud_uuid);
  // Each bind runs only if those before it succeeded, so b ends up holding the first error and one
  // check after the chain is enough.
  if (b) b = st->bind_text(2, row.local_qid);
  if (b) b = st->bind_text(3, row.rel_path);
  if (b) b = st->bind_text(4, row.base_hash);
  if (b) b = st->bind_int(5, row.base_rev);
  if (b) b = st->bind_int(6, row.synced_at);
  if (!b) return failed(kPrefix, b.error());
  if (auto r = st->execute(); !r) return failed(kPrefix, r.error());
  return {};
}

// Changes the time alone and leaves the base hash and revision as they were. An unknown cloud_uuid
// matches no row and still counts as success.
std::expected<void, std::string> refresh_sync_state_synced_at(Connection& db,
                                                              std::string_view cloud_uuid,
                                                              std::int64_t synced_at) {
  constexpr std::string_view kPrefix = "刷新 sync_state 同步时间失败：";
  auto st = db.prepare("UPDATE sync_state SET synced_at = ?1 WHERE cloud_uuid = ?2");
  if (!st) return failed(kPrefix, st.error());
  std::expected<void, DbError> b = st->bind_int(1, synced_at);
  if (b) b = st->bind_text(2, cloud_uuid);
  if (!b) return failed(kPrefix, b.error());
  if (auto r = st->execute(); !r) return failed(kPrefix, r.error());
  return {};
}

std::expected<void, std::string> delete_sync_state_row(Connection& db,
                                                       std::string_view cloud_uuid) {
  return run(db, "删 sync_state 失败：", "DELETE FROM sync_state WHERE cloud_uuid = ?1",
             {cloud_uuid});
}

std::expected<void, std::string> delete_sync_tombstone_row(Connection& db,
                                                           std::string_view cloud_uuid) {
  return run(db, "删 sync_tombstone 失败：", "DELETE FROM sync_tombstone WHERE cloud_uuid = ?1",
             {cloud_uuid});
}

std::expected<std::optional<std::string>, std::string> sync_meta_get(Connection& db,
                                                                     std::string_view k) {
  constexpr std::string_view kPrefix = "读 sync_meta 失败：";
  auto st = db.prepare_cached("SELECT v FROM sync_meta WHERE k = ?1");
  if (!st) return failed(kPrefix, st.error());
  if (auto b = st->bind_text(1, k); !b) return failed(kPrefix, b.error());
  auto more = st->step();
  if (!more) return failed(kPrefix, more.error());
  if (!*more) return std::optional<std::string>();
  auto v = st->read_text(0);
  // Reset comes before the check of v, so a value that fails to read does not leave the statement
  // open either.
  st->reset();
  if (!v) return failed(kPrefix, v.error());
  return std::optional<std::string>(std::move(*v));
}

std::expected<std::map<std::string, std::string>, std::string> sync_meta_with_prefix(
    Connection& db, std::string_view prefix) {
  constexpr std::string_view kPrefix = "读 sync_meta 失败：";
  std::map<std::string, std::string> out;
  // An empty prefix has no last byte to raise, and back() on an empty string is undefined. The
  // answer is an empty map, not the whole table.
  if (prefix.empty()) return out;
  // The keys that begin with the prefix are those from it up to, not including, the prefix with
  // its last byte raised by one: a range of the key's index.
  std::string past(prefix);
  // For "media_snapshot:" the last byte ':' (0x3A) becomes ';' (0x3B), so the range runs from
  // "media_snapshot:" up to but not including "media_snapshot;".
  past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);
  auto st = db.prepare_cached("SELECT k, v FROM sync_meta WHERE k >= ?1 AND k < ?2");
  if (!st) return failed(kPrefix, st.error());
  if (auto b = st->bind_text(1, prefix); !b) return failed(kPrefix, b.error());
  if (auto b = st->bind_text(2, past); !b) return failed(kPrefix, b.error());
  while (true) {
    auto more = st->step();
    if (!more) return failed(kPrefix, more.error());
    if (!*more) return out;
    auto k = st->read_text(0);
    if (!k) {
      st->reset();
      return failed(kPrefix, k.error());
    }
    auto v = st->read_text(1);
    if (!v) {
      st->reset();
      return failed(kPrefix, v.error());
    }
    // Cuts the prefix off the key: with the 15 bytes of "media_snapshot:" removed,
    // "media_snapshot:q1" is filed under "q1". A key equal to the prefix is filed under the empty
    // string.
    out.emplace(k->substr(prefix.size()), std::move(*v));
  }
}

std::expected<void, std::string> sync_meta_set(Connection& db, std::string_view k,
                                               std::string_view v) {
  return meta_upsert(db, k, v);
}

std::expected<void, std::string> sync_meta_delete(Connection& db, std::string_view k) {
  return run(db, "删 sync_meta 失败：", "DELETE FROM sync_meta WHERE k = ?1", {k});
}

std::expected<void, std::string> set_media_snapshot_meta(Connection& db, std::string_view key,
                                                         std::string_view value) {
  return meta_upsert(db, std::string(kMediaSnapshotPrefix) + std::string(key), value);
}

std::expected<bool, std::string> is_media_sync_blocked(Connection& db, std::string_view key) {
  auto v = sync_meta_get(db, std::string(kMediaSyncBlockedPrefix) + std::string(key));
  if (!v) return std::unexpected(std::move(v.error()));
  return v->has_value();
}

std::expected<void, std::string> set_media_sync_blocked(Connection& db, std::string_view key,
                                                        bool blocked) {
  const std::string k = std::string(kMediaSyncBlockedPrefix) + std::string(key);
  if (blocked) return meta_upsert(db, k, "1");
  // Unblocking has to remove the key. Writing "0" would leave it blocked, because
  // is_media_sync_blocked asks only whether the key exists.
  return run(db, "清除媒体同步阻断状态失败：", "DELETE FROM sync_meta WHERE k = ?1", {k});
}

std::expected<std::optional<GraphBinding>, std::string> graph_binding_get(Connection& db) {
  constexpr std::string_view kPrefix = "读知识图谱绑定失败：";
  auto st = db.prepare(
      "SELECT organization_id, subject_id, graph_rev FROM graph_binding WHERE singleton = 1");
  if (!st) return failed(kPrefix, st.error());
  auto more = st->step();
  if (!more) return failed(kPrefix, more.error());
  if (!*more) return std::optional<GraphBinding>();
  GraphBinding g;
  RowReader rd(*st);
  // The reader writes into g's fields, so these reads must come before finish is given g by move.
  rd.text(0, g.organization_id).text(1, g.subject_id).integer(2, g.graph_rev);
  auto row = rd.finish(std::move(g));
  st->reset();
  if (!row) return failed(kPrefix, row.error());
  return std::optional<GraphBinding>(std::move(*row));
}

std::expected<void, std::string> bind_knowledge_graph(Connection& db,
                                                      std::string_view organization_id,
                                                      std::string_view subject_id) {
  // Trimming serves only the blank test. The ids are stored and compared as given, so "s" and "s "
  // are two different subjects.
  if (trim(organization_id).empty() || trim(subject_id).empty())
    return std::unexpected(std::string("知识图谱绑定参数无效"));
  auto current = graph_binding_get(db);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) {
    constexpr std::string_view kPrefix = "写知识图谱绑定失败：";
    auto st = db.prepare(
        "INSERT INTO graph_binding (singleton, organization_id, subject_id, graph_rev)\n"
        "                 VALUES (1, ?1, ?2, ?3)");
    if (!st) return failed(kPrefix, st.error());
    std::expected<void, DbError> b = st->bind_text(1, organization_id);
    if (b) b = st->bind_text(2, subject_id);
    if (b) b = st->bind_int(3, 0);
    if (!b) return failed(kPrefix, b.error());
    if (auto r = st->execute(); !r) return failed(kPrefix, r.error());
    return {};
  }
  if ((*current)->organization_id == organization_id && (*current)->subject_id == subject_id) {
    constexpr std::string_view kPrefix = "更新知识图谱游标失败：";
    // The larger of the stored cursor and 0 is kept: 42 stays 42, and only a negative cursor would
    // be raised to 0.
    auto st =
        db.prepare("UPDATE graph_binding SET graph_rev = max(graph_rev, ?1) WHERE singleton = 1");
    if (!st) return failed(kPrefix, st.error());
    if (auto b = st->bind_int(1, 0); !b) return failed(kPrefix, b.error());
    if (auto r = st->execute(); !r) return failed(kPrefix, r.error());
    return {};
  }
  return std::unexpected(std::string("既有同步库已绑定其它组织或学科，请先解除同步"));
}

// Begins a transaction on the first call and reuses it afterwards. Once the run is writing, the
// same connection comes back, so reads then see the run's own uncommitted rows.
std::expected<Connection*, std::string> SyncDbTransaction::read() {
  if (state_ == State::none) {
    if (auto r = db_.execute_batch("BEGIN"); !r) return failed("读 sync.db 失败：", r.error());
    state_ = State::reading;
  }
  return &db_;
}

// Moving from reading to writing is two steps, not one: the read transaction ends, then a new one
// begins. Another connection may commit in between, so rows fetched earlier through read() may no
// longer be current when the write begins.
std::expected<Connection*, std::string> SyncDbTransaction::write() {
  if (state_ == State::writing) return &db_;
  if (state_ == State::reading) {
    (void)db_.execute_batch("COMMIT");
    // Set before the new BEGIN is tried: if that fails, the state says no transaction is open, and
    // a later read() or write() starts from there.
    state_ = State::none;
  }
  if (auto r = db_.execute_batch("BEGIN IMMEDIATE"); !r)
    return failed("写 sync.db 失败：", r.error());
  state_ = State::writing;
  return &db_;
}

// The state is cleared before the commit, so a second call, including the destructor's after an
// explicit end(), returns at once. `wrote` must be taken before that, since it decides whether a
// failed commit is reported; a run that only read has no writes to lose.
std::expected<void, std::string> SyncDbTransaction::end() {
  if (state_ == State::none) return {};
  const bool wrote = state_ == State::writing;
  state_ = State::none;
  // SQLite can leave a transaction open when COMMIT fails, for example when the database is busy.
  // The rollback closes it, as a BEGIN inside an open transaction would be an error.
  if (auto r = db_.execute_batch("COMMIT"); !r) {
    (void)db_.execute_batch("ROLLBACK");
    if (wrote) return failed("写 sync.db 失败：", r.error());
  }
  return {};
}

// Three steps in a fixed order, each begun only if the one before succeeded. To undo the earlier
// ones on a failure, the caller needs a transaction around the call. Tombstones and the other
// sync_meta keys are left alone.
std::expected<void, std::string> reset_device_sync_state(Connection& db) {
  if (auto r = run(db, "清空 sync_state 失败：", "DELETE FROM sync_state", {}); !r) return r;
  if (auto r =
          run(db, "清空媒体清单状态失败：",
              // GLOB, not LIKE: the prefixes are literal ("_" is no wildcard) and case counts.
              "DELETE FROM sync_meta\n"
              "                 WHERE k GLOB 'media_snapshot:*' OR k GLOB 'media_sync_blocked:*'",
              {});
      !r)
    return r;
  // The binding row itself stays, with its organization and subject; only its cursor goes back to
  // 0. bind_knowledge_graph therefore still refuses another pair after a reset.
  if (auto r = db.execute_batch(
          "DELETE FROM graph_conflict;\n"
          "                 DELETE FROM graph_snapshot;\n"
          "                 UPDATE graph_binding SET graph_rev = 0 WHERE singleton = 1;");
      !r)
    return failed("清空知识图谱设备状态失败：", r.error());
  return {};
}

}  // namespace kovrin::app
