// media.db, the per-library bookkeeping of the shared media store: which content-addressed
// objects the store holds (`media_objects`) and which question uses which of them under
// which file name (`media_refs`). The files on disk are the truth; the rebuild
// (ensure_media_db) refills both tables from them.
//
//   auto db = kovrin::app::open_media_db(library);
//   if (!db) return fail(db.error().message);
//   std::lock_guard hold(kovrin::app::media_db_lock());
//   add_media_ref(*db, "q1", "clip.mp4", "0a1b2c3d4e5f");
//
// Every operation returns SQLite's error unchanged; none logs. Each caller opens its own
// connection for one task. The multi-step writers of the store (ingest into the store, the
// rebuild, the sync pull of media, the approval undo) hold media_db_lock() around their
// changes; the operations here do not take it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/sqlite.hpp"
#include "app/sqlite_util/store_rows.hpp"

namespace kovrin::app {

// The schema batch run on every open; `sqlite3 media.db .schema` shows these statements.
inline constexpr std::string_view kMediaDbSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS media_objects (\n"
    "    hash TEXT PRIMARY KEY,\n"
    "    ext TEXT NOT NULL,\n"
    "    size INTEGER NOT NULL,\n"
    "    mime TEXT NOT NULL,\n"
    "    ref_count INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS media_refs (\n"
    "    question_id TEXT NOT NULL,\n"
    "    filename TEXT NOT NULL,\n"
    "    hash TEXT NOT NULL,\n"
    "    PRIMARY KEY (question_id, filename),\n"
    "    FOREIGN KEY (hash) REFERENCES media_objects(hash)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_media_refs_hash ON media_refs(hash);\n";

// The process-wide lock of the store's multi-step writers. A holder that failed inside does
// not block later holders.
std::mutex& media_db_lock();

// <library>/.index/media.db.
std::filesystem::path media_db_path(const std::filesystem::path& library);

// Creates `.index` (failure: SQLITE_CANTOPEN with "建 .index/ 失败：{system text}", no retry),
// opens or creates media.db, sets busy timeout 5000 ms and WAL, applies the schema. A busy or
// locked database is retried every 20 ms for 2 s, then its error is returned.
std::expected<Connection, DbError> open_media_db(const std::filesystem::path& library);

// Rows inserted: 1, or 0 when the hash is already present (the existing row is kept).
std::expected<int, DbError> insert_media_object(Connection& db, std::string_view hash,
                                                std::string_view ext, std::int64_t size,
                                                std::string_view mime, std::int64_t created_at);

// Records the reference and raises the object's count, in one transaction. An existing row
// for (question id, file name) with the same hash changes nothing; one with another hash takes
// this hash, its old object's count falls by one (never below 0) and this one's rises.
std::expected<void, DbError> add_media_ref(Connection& db, std::string_view question_id,
                                           std::string_view filename, std::string_view hash);

// Deletes the reference and lowers its object's count (never below 0), in one transaction.
// A missing reference is success and changes nothing.
std::expected<void, DbError> remove_media_ref(Connection& db, std::string_view question_id,
                                              std::string_view filename);

// The hash recorded for (question id, file name), or none.
std::expected<std::optional<std::string>, DbError> media_ref_hash(Connection& db,
                                                                  std::string_view question_id,
                                                                  std::string_view filename);

// Sets every object's count to its number of references; gives the rows updated.
std::expected<int, DbError> recount_media_refs(Connection& db);

// All rows, in the database's own order.
std::expected<std::vector<MediaObject>, DbError> list_media_objects(Connection& db);
std::expected<std::vector<MediaRef>, DbError> list_media_refs(Connection& db);

// A DEFERRED transaction that rolls back unless committed.
class MediaDbTransaction {
 public:
  static std::expected<MediaDbTransaction, DbError> begin(Connection& db);
  MediaDbTransaction(MediaDbTransaction&& other) noexcept;
  MediaDbTransaction& operator=(MediaDbTransaction&&) = delete;
  ~MediaDbTransaction();
  std::expected<void, DbError> commit();

 private:
  explicit MediaDbTransaction(Connection& db) : db_(&db) {}
  Connection* db_;
};

}  // namespace kovrin::app
