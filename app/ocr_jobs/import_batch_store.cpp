/*
 * Keeps the progress of OCR import batches in a SQLite database of its own under the library's
 * `.index` folder. A batch is created together with one row per file; after that each change of a
 * file's status also recomputes the status of its batch, so the two tables move together. Writes
 * run inside one transaction helper, and database failures come back as display text. Callers open
 * the connection first and pass it to the other functions, which keep nothing between calls.
 */
#include "app/ocr_jobs/import_batch_store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <system_error>
#include <utility>

#include "app/ocr_jobs/ocr_clock.hpp"
#include "app/ocr_jobs/ocr_job_store.hpp"
#include "base/json/writer.hpp"
#include "src/ids.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// Run at each open, hence the IF NOT EXISTS. The foreign_keys, synchronous and busy_timeout
// settings belong to a connection and not to the file, so they must be repeated; without
// foreign_keys the cascade from a batch to its files would not take place.
constexpr std::string_view kSetupAndSchema = R"sql(PRAGMA journal_mode=WAL;
PRAGMA synchronous=FULL;
PRAGMA busy_timeout=5000;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS import_batches (
  batch_id TEXT PRIMARY KEY,
  source_type TEXT NOT NULL,
  total_files INTEGER NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  dismissed_at INTEGER
);
CREATE TABLE IF NOT EXISTS import_batch_files (
  batch_id TEXT NOT NULL REFERENCES import_batches(batch_id) ON DELETE CASCADE,
  file_index INTEGER NOT NULL,
  file_path TEXT NOT NULL,
  status TEXT NOT NULL,
  error_message TEXT,
  candidate_count INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (batch_id, file_index)
);)sql";

// Caps a count at 4294967295, so a larger list is stored as that number instead of wrapping to a
// small one.
std::int64_t saturated_u32(std::size_t n) {
  return static_cast<std::int64_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// BEGIN IMMEDIATE, body, COMMIT; a failure past the BEGIN rolls back what is still open.
template <class F>
auto batch_transaction(Connection& db, F&& body) -> decltype(body()) {
  // IMMEDIATE takes the write lock up front, so a body that reads and then writes cannot have
  // another writer come in between. If this fails, nothing is open and no rollback is needed.
  if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(batch_db_error(begun.error()));
  // An early return inside the body leaves the lambda and not this function, so the rollback below
  // still runs.
  auto result = body();
  // The body's value counts as a success once COMMIT has gone through; if that fails, its error
  // replaces the value.
  if (result)
    if (auto done = db.execute_batch("COMMIT"); !done)
      result = decltype(body())(std::unexpect, batch_db_error(done.error()));
  // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail, hence
  // the check. The rollback's own result is dropped so that the first error is the one reported.
  if (!result && in_transaction(db)) (void)db.execute_batch("ROLLBACK");
  return result;
}

// Returns from the enclosing function or lambda on failure, which therefore must return an
// expected with a string error. It fits calls whose value is not needed.
#define BATCH_TRY(expr) \
  if (auto r_ = (expr); !r_) return std::unexpected(batch_db_error(r_.error()))

}  // namespace

std::string batch_db_error(const DbError& e) { return "导入批次数据库操作失败：" + e.message; }

std::expected<Connection, std::string> open_import_batches_db(const fs::path& library_root) {
  const fs::path index = library_root / ".index";
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(index, ec);
  if (ec) return std::unexpected("创建导入批次索引目录失败：" + ec.message());
  // The busy timeout is set at the open as well: "PRAGMA journal_mode=WAL" comes before the
  // batch's own busy_timeout and would otherwise fail at once while another writer holds the
  // database.
  auto db = Connection::open(index / "import-batches.sqlite3");
  if (!db) return std::unexpected(batch_db_error(db.error()));
  if (auto r = db->execute_batch(kSetupAndSchema); !r)
    return std::unexpected(batch_db_error(r.error()));
  return std::move(*db);
}

// Stores the batch and its files in one transaction, so a failure at any file leaves no partial
// batch. The clock is read once, which gives the rows equal times. An empty list still makes a
// batch, with a total of 0.
std::expected<std::string, std::string> create_import_batch(Connection& db,
                                                            const std::vector<std::string>& paths) {
  auto now = unix_now_secs();
  if (!now) return std::unexpected(coded_error_text(now.error()));
  std::string id = new_question_id(false);
  return batch_transaction(db, [&]() -> std::expected<std::string, std::string> {
    auto ins = db.prepare(
        "INSERT INTO import_batches (batch_id, source_type, total_files, status, created_at, "
        "updated_at) VALUES (?1, 'ocr', ?2, 'processing', ?3, ?3)");
    if (!ins) return std::unexpected(batch_db_error(ins.error()));
    BATCH_TRY(ins->bind_text(1, id));
    BATCH_TRY(ins->bind_int(2, saturated_u32(paths.size())));
    BATCH_TRY(ins->bind_int(3, *now));
    BATCH_TRY(ins->execute());
    auto file = db.prepare(
        "INSERT INTO import_batch_files (batch_id, file_index, file_path, status, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, 'pending', ?4, ?4)");
    if (!file) return std::unexpected(batch_db_error(file.error()));
    // Batch id and time are the same for the whole list and are bound once; SQLite keeps bindings
    // when a statement is reset, so the loop sets just the index and the path.
    BATCH_TRY(file->bind_text(1, id));
    BATCH_TRY(file->bind_int(4, *now));
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // The position in `paths`, from 0, becomes the index by which the mark functions later
      // address the file.
      BATCH_TRY(file->bind_int(2, static_cast<std::int64_t>(i)));
      BATCH_TRY(file->bind_text(3, paths[i]));
      BATCH_TRY(file->execute());
    }
    return id;
  });
}

// Updates one file and then derives the batch status from the files as they now stand, within the
// same transaction. Error and count are overwritten on each call, so passing none clears what an
// earlier attempt left.
std::expected<void, std::string> set_batch_file_status(Connection& db, std::string_view batch_id,
                                                       std::uint32_t file_index,
                                                       std::string_view status,
                                                       const std::optional<std::string>& error,
                                                       std::optional<std::uint32_t> count) {
  auto now = unix_now_secs();
  if (!now) return std::unexpected(coded_error_text(now.error()));
  return batch_transaction(db, [&]() -> std::expected<void, std::string> {
    auto up = db.prepare(
        "UPDATE import_batch_files SET status = ?1, error_message = ?2, candidate_count = ?3, "
        "updated_at = ?4 WHERE batch_id = ?5 AND file_index = ?6");
    if (!up) return std::unexpected(batch_db_error(up.error()));
    BATCH_TRY(up->bind_text(1, status));
    BATCH_TRY(up->bind_opt_text(2, error));
    BATCH_TRY(up->bind_opt_int(
        3, count ? std::optional<std::int64_t>(static_cast<std::int64_t>(*count)) : std::nullopt));
    BATCH_TRY(up->bind_int(4, *now));
    BATCH_TRY(up->bind_text(5, batch_id));
    BATCH_TRY(up->bind_int(6, file_index));
    BATCH_TRY(up->execute());
    // Runs after the update and on the same connection, so it sees the new status. SUM over no
    // rows is NULL in SQL, which COALESCE turns into 0.
    auto counts = db.prepare(
        "SELECT COALESCE(SUM(CASE WHEN status IN ('pending', 'processing') THEN 1 ELSE 0 END), "
        "0), COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) "
        "FROM import_batch_files WHERE batch_id = ?1");
    if (!counts) return std::unexpected(batch_db_error(counts.error()));
    BATCH_TRY(counts->bind_text(1, batch_id));
    auto more = counts->step();
    if (!more) return std::unexpected(batch_db_error(more.error()));
    std::int64_t open = 0, failed = 0;
    RowReader rd(*counts);
    rd.integer(0, open).integer(1, failed);
    auto read = rd.finish(0);
    // The two counts are already copied out; the reset ends the query before the batch is updated,
    // also when the read failed.
    counts->reset();
    if (!read) return std::unexpected(batch_db_error(read.error()));
    // Open files take precedence over failed ones: done, failed and pending give Processing, while
    // done, done and failed give CompletedWithErrors. A status outside the three counted ones,
    // such as "done", adds to neither sum.
    const ImportBatchStatus derived = open > 0     ? ImportBatchStatus::Processing
                                      : failed > 0 ? ImportBatchStatus::CompletedWithErrors
                                                   : ImportBatchStatus::Completed;
    auto batch =
        db.prepare("UPDATE import_batches SET status = ?1, updated_at = ?2 WHERE batch_id = ?3");
    if (!batch) return std::unexpected(batch_db_error(batch.error()));
    BATCH_TRY(batch->bind_text(1, batch_status_text(derived)));
    BATCH_TRY(batch->bind_int(2, *now));
    BATCH_TRY(batch->bind_text(3, batch_id));
    BATCH_TRY(batch->execute());
    return {};
  });
}

// Starting a file again wipes its old error and count and puts a finished batch back to
// processing.
std::expected<void, std::string> mark_file_processing(Connection& db, std::string_view batch_id,
                                                      std::uint32_t file_index) {
  return set_batch_file_status(db, batch_id, file_index, "processing", std::nullopt, std::nullopt);
}

std::expected<void, std::string> mark_file_done(Connection& db, std::string_view batch_id,
                                                std::uint32_t file_index,
                                                std::uint32_t candidate_count) {
  return set_batch_file_status(db, batch_id, file_index, "done", std::nullopt, candidate_count);
}

// The candidate count is stored as NULL, so a count from an earlier success does not stay beside
// the error.
std::expected<void, std::string> mark_file_failed(Connection& db, std::string_view batch_id,
                                                  std::uint32_t file_index, std::string error) {
  return set_batch_file_status(db, batch_id, file_index, "failed", std::move(error), std::nullopt);
}

// Sorted by file_index, which is the order of the paths given when the batch was created.
std::expected<std::vector<ImportBatchFile>, std::string> load_batch_files(
    Connection& db, std::string_view batch_id) {
  auto st = db.prepare(
      "SELECT batch_id, file_index, file_path, status, error_message, candidate_count, "
      "created_at, updated_at FROM import_batch_files WHERE batch_id = ?1 ORDER BY file_index");
  if (!st) return std::unexpected(batch_db_error(st.error()));
  BATCH_TRY(st->bind_text(1, batch_id));
  auto rows = collect_import_batch_file_rows(*st);
  if (!rows) return std::unexpected(batch_db_error(rows.error()));
  return std::move(*rows);
}

// Text that is not one of the two completed spellings reads as Processing, so parsing cannot fail.
ImportBatchStatus parse_batch_status(std::string_view text) noexcept {
  if (text == "completed_with_errors") return ImportBatchStatus::CompletedWithErrors;
  if (text == "completed") return ImportBatchStatus::Completed;
  return ImportBatchStatus::Processing;
}

// These spellings go both into the database and into the JSON. Changing one means changing
// parse_batch_status as well, and rows already stored keep the old text.
std::string_view batch_status_text(ImportBatchStatus s) noexcept {
  switch (s) {
    case ImportBatchStatus::Completed:
      return "completed";
    case ImportBatchStatus::CompletedWithErrors:
      return "completed_with_errors";
    case ImportBatchStatus::Processing:
      break;
  }
  return "processing";
}

std::string serialize_import_batch(const ImportBatch& batch) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("batchId");
  w.string(batch.batch_id);
  w.key("sourceType");
  w.string(batch.source_type);
  w.key("totalFiles");
  w.unsigned_integer(batch.total_files);
  w.key("status");
  w.string(batch_status_text(batch.status));
  w.key("createdAt");
  w.integer(batch.created_at);
  w.key("updatedAt");
  w.integer(batch.updated_at);
  w.key("dismissedAt");
  // The key is written in both cases, with null for a batch that has not been dismissed.
  if (batch.dismissed_at)
    w.integer(*batch.dismissed_at);
  else
    w.null();
  w.end_object();
  return out;
}

}  // namespace kovrin::app
