/*
 * Opens a library's media.db and keeps its two tables in step: one row per stored object with a
 * reference count, and one row per question and file name that names an object's hash. Callers
 * open a connection, insert the object, then add or remove references. Adding and removing change
 * the reference row and the counts inside one MediaDbTransaction, so an early return on an error
 * undoes both. The recount derives the counts again from the reference rows alone. The functions
 * share no state but the connection passed in and one process-wide mutex, which callers lock
 * themselves.
 */
#include "app/media_store/media_db.hpp"

#include <sqlite3.h>

#include <system_error>
#include <utility>

#include "app/sqlite_util/row_readers.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

// The function-local static is built on first use, even when several threads arrive at once. The
// mutex is not recursive: a thread that holds it must not lock it again.
std::mutex& media_db_lock() {
  static std::mutex lock;
  return lock;
}

fs::path media_db_path(const fs::path& library) { return library / ".index" / "media.db"; }

std::expected<Connection, DbError> open_media_db(const fs::path& library) {
  std::error_code ec;
  // An existing folder is no error here, but a plain file called .index is, and ec then carries
  // the system's text.
  fs::create_directories(library / ".index", ec);
  if (ec)
    return std::unexpected(
        DbError{DbError::Kind::Sqlite, SQLITE_CANTOPEN, "建 .index/ 失败：" + ec.message()});
  const fs::path path = media_db_path(library);
  // The whole sequence is the unit of retry: each attempt opens a new connection, and a failed
  // attempt drops its own on return, so the caller never receives one that is half set up.
  return retry_while_busy([&]() -> std::expected<Connection, DbError> {
    OpenOptions options;
    options.busy_timeout_ms = std::nullopt;  // the pragma batch sets it
    auto db = Connection::open(path, options);
    if (!db) return db;
    // The timeout stands first in the batch so that it is already in force for the switch to WAL
    // and for the schema below.
    if (auto r = db->execute_batch("PRAGMA busy_timeout=5000;PRAGMA journal_mode=WAL;"); !r)
      return std::unexpected(std::move(r.error()));
    // IF NOT EXISTS in each statement lets this run on a filled database without touching its
    // rows. For the same reason an edited column in the schema does not reach a table that already
    // exists.
    if (auto r = db->execute_batch(kMediaDbSchema); !r)
      return std::unexpected(std::move(r.error()));
    return db;
  });
}

// SQLite does not nest BEGIN, so the connection must have no transaction open. The object keeps a
// pointer to db, which must outlive it and stay at the same address.
std::expected<MediaDbTransaction, DbError> MediaDbTransaction::begin(Connection& db) {
  if (auto r = db.execute_batch("BEGIN DEFERRED"); !r) return std::unexpected(std::move(r.error()));
  return MediaDbTransaction(db);
}

// Clearing the source matters even in begin(): its temporary is moved into the returned expected
// and then destroyed, and would otherwise roll back the transaction it has just opened.
MediaDbTransaction::MediaDbTransaction(MediaDbTransaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

// Covers every early return of the writers below. The result is dropped because a destructor has
// no way to report it.
MediaDbTransaction::~MediaDbTransaction() {
  if (db_) (void)db_->execute_batch("ROLLBACK");
}

std::expected<void, DbError> MediaDbTransaction::commit() {
  // The pointer is cleared before COMMIT runs, so the destructor does nothing whatever the
  // outcome. Call commit once only, on an object that was not moved from, as the pointer is used
  // unchecked.
  Connection* db = std::exchange(db_, nullptr);
  // A COMMIT that fails, for instance on a busy database, can leave the transaction open; the
  // rollback frees the connection for the next BEGIN, and the caller gets the COMMIT error.
  if (auto r = db->execute_batch("COMMIT"); !r) {
    (void)db->execute_batch("ROLLBACK");
    return r;
  }
  return {};
}

// The count starts at 0 because storing an object does not reference it; add_media_ref raises it.
std::expected<int, DbError> insert_media_object(Connection& db, std::string_view hash,
                                                std::string_view ext, std::int64_t size,
                                                std::string_view mime, std::int64_t created_at) {
  auto st = db.prepare_cached(
      "INSERT OR IGNORE INTO media_objects(hash, ext, size, mime, ref_count, created_at) "
      "VALUES (?1, ?2, ?3, ?4, 0, ?5)");
  if (!st) return std::unexpected(std::move(st.error()));
  // All binds run, in order, before the loop looks at the first result. The elements of the list
  // are const, so r is a copy whose error can be moved out.
  for (auto r : {st->bind_text(1, hash), st->bind_text(2, ext), st->bind_int(3, size),
                 st->bind_text(4, mime), st->bind_int(5, created_at)})
    if (!r) return std::unexpected(std::move(r.error()));
  return st->execute();
}

std::expected<void, DbError> add_media_ref(Connection& db, std::string_view question_id,
                                           std::string_view filename, std::string_view hash) {
  auto tx = MediaDbTransaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The primary key (question_id, filename) decides: 1 row inserted means a new reference, 0 means
  // the pair already has a row, whatever hash it names.
  auto ins = db.prepare_cached(
      "INSERT OR IGNORE INTO media_refs(question_id, filename, hash) VALUES (?1, ?2, ?3)");
  if (!ins) return std::unexpected(std::move(ins.error()));
  for (auto r :
       {ins->bind_text(1, question_id), ins->bind_text(2, filename), ins->bind_text(3, hash)})
    if (!r) return std::unexpected(std::move(r.error()));
  auto inserted = ins->execute();
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Runs one count update for one hash. A hash without an object row matches nothing and still
  // succeeds, so such a reference is kept uncounted.
  auto count = [&](std::string_view sql, std::string_view of) -> std::expected<void, DbError> {
    auto up = db.prepare_cached(sql);
    if (!up) return std::unexpected(std::move(up.error()));
    if (auto r = up->bind_text(1, of); !r) return std::unexpected(std::move(r.error()));
    if (auto r = up->execute(); !r) return std::unexpected(std::move(r.error()));
    return {};
  };
  constexpr std::string_view kRaise =
      "UPDATE media_objects SET ref_count = ref_count + 1 WHERE hash = ?1";
  if (*inserted == 1) {
    if (auto r = count(kRaise, hash); !r) return r;
    return tx->commit();
  }
  // The row was there: when it names other content, the pointer now names this one, and the
  // row and both counts move with it.
  auto old = media_ref_hash(db, question_id, filename);
  if (!old) return std::unexpected(std::move(old.error()));
  // The same hash again must not raise the count a second time, so only the transaction is ended.
  if (!*old || **old == hash) return tx->commit();
  // Example: q1/a.mp4 names X (count 1) and is added again with Y (count 0). The row moves to Y, X
  // drops to 0 and Y rises to 1.
  auto move =
      db.prepare_cached("UPDATE media_refs SET hash = ?3 WHERE question_id = ?1 AND filename = ?2");
  if (!move) return std::unexpected(std::move(move.error()));
  for (auto r :
       {move->bind_text(1, question_id), move->bind_text(2, filename), move->bind_text(3, hash)})
    if (!r) return std::unexpected(std::move(r.error()));
  if (auto r = move->execute(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = count("UPDATE media_objects SET ref_count = MAX(0, ref_count - 1) WHERE hash = ?1",
                     **old);
      !r)
    return r;
  if (auto r = count(kRaise, hash); !r) return r;
  return tx->commit();
}

std::expected<std::optional<std::string>, DbError> media_ref_hash(Connection& db,
                                                                  std::string_view question_id,
                                                                  std::string_view filename) {
  auto st =
      db.prepare_cached("SELECT hash FROM media_refs WHERE question_id = ?1 AND filename = ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  for (auto r : {st->bind_text(1, question_id), st->bind_text(2, filename)})
    if (!r) return std::unexpected(std::move(r.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  // The column is read while the statement still stands on its row; reset ends that row and the
  // read.
  auto hash = st->read_text(0);
  st->reset();
  if (!hash) return std::unexpected(std::move(hash.error()));
  return std::optional<std::string>(std::move(*hash));
}

std::expected<void, DbError> remove_media_ref(Connection& db, std::string_view question_id,
                                              std::string_view filename) {
  auto tx = MediaDbTransaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The hash has to be read before the DELETE, since the row is the only place that tells which
  // object's count to lower.
  auto hash = media_ref_hash(db, question_id, filename);
  // Nothing to remove, or nothing readable to remove: the reference stays as it was.
  if (!hash || !*hash) return {};
  auto del = db.prepare_cached("DELETE FROM media_refs WHERE question_id = ?1 AND filename = ?2");
  if (!del) return std::unexpected(std::move(del.error()));
  for (auto r : {del->bind_text(1, question_id), del->bind_text(2, filename)})
    if (!r) return std::unexpected(std::move(r.error()));
  if (auto r = del->execute(); !r) return std::unexpected(std::move(r.error()));
  auto up = db.prepare_cached(
      "UPDATE media_objects SET ref_count = MAX(0, ref_count - 1) WHERE hash = ?1");
  if (!up) return std::unexpected(std::move(up.error()));
  if (auto r = up->bind_text(1, **hash); !r) return std::unexpected(std::move(r.error()));
  if (auto r = up->execute(); !r) return std::unexpected(std::move(r.error()));
  return tx->commit();
}

std::expected<int, DbError> recount_media_refs(Connection& db) {
  // The subquery runs for each object, so one without references gets 0. The result counts the
  // rows visited, including those whose count was already right.
  auto st = db.prepare(
      "UPDATE media_objects SET ref_count = (SELECT COUNT(*) FROM media_refs WHERE "
      "media_refs.hash = media_objects.hash)");
  if (!st) return std::unexpected(std::move(st.error()));
  return st->execute();
}

std::expected<std::vector<MediaObject>, DbError> list_media_objects(Connection& db) {
  // created_at is not selected, so the listed objects come without it.
  auto st = db.prepare("SELECT hash, ext, size, mime, ref_count FROM media_objects");
  if (!st) return std::unexpected(std::move(st.error()));
  return collect_media_object_rows(*st);
}

std::expected<std::vector<MediaRef>, DbError> list_media_refs(Connection& db) {
  auto st = db.prepare("SELECT question_id, filename, hash FROM media_refs");
  if (!st) return std::unexpected(std::move(st.error()));
  return collect_media_ref_rows(*st);
}

}  // namespace kovrin::app
