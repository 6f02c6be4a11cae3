#include "app/ocr_jobs/ocr_job_store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <limits>
#include <system_error>
#include <utility>

#include "app/ocr_jobs/ocr_clock.hpp"
#include "app/sqlite_util/row_readers.hpp"
#include "base/json/codec.hpp"
#include "src/ids.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// Run as one batch on each open, because foreign_keys, synchronous and busy_timeout belong to the
// connection and not to the file. IF NOT EXISTS leaves an existing table as it is, so a column
// added here must also go into kLateColumns to reach older databases. The partial unique index
// allows one job per document hash among the four listed statuses; a 'completed' job drops out of
// it, so the same hash can then get a new job. ocr_usage_log has no foreign key, so its rows
// outlive the deletion of a job.
constexpr std::string_view kSetupAndSchema = R"sql(PRAGMA journal_mode=WAL;
PRAGMA synchronous=FULL;
PRAGMA busy_timeout=5000;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS schema_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ocr_jobs (
  job_id TEXT PRIMARY KEY,
  document_hash TEXT NOT NULL,
  snapshot_ref TEXT NOT NULL,
  provider_ident TEXT NOT NULL,
  total_pages INTEGER NOT NULL,
  batch_size INTEGER NOT NULL,
  max_ai_windows INTEGER NOT NULL DEFAULT 40,
  ai_windows_reserved INTEGER NOT NULL DEFAULT 0,
  answer_verifications_reserved INTEGER NOT NULL DEFAULT 0,
  ocr_lease_token TEXT,
  ocr_lease_until INTEGER,
  runner_lease_token TEXT,
  runner_lease_until INTEGER,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS i_ocr_jobs_unfinished_hash
  ON ocr_jobs(document_hash)
  WHERE status IN ('pending', 'processing', 'completed_with_errors', 'failed');
CREATE TABLE IF NOT EXISTS ocr_pages (
  job_id TEXT NOT NULL REFERENCES ocr_jobs(job_id) ON DELETE CASCADE,
  page_index INTEGER NOT NULL,
  page_hash TEXT,
  status TEXT NOT NULL,
  lease_until INTEGER,
  lease_token TEXT,
  seam_keys_json TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error_code TEXT,
  last_error_message TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(job_id, page_index)
);
CREATE TABLE IF NOT EXISTS ocr_usage_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL,
  page_index INTEGER NOT NULL,
  provider_ident TEXT NOT NULL,
  execution TEXT NOT NULL,
  units REAL NOT NULL,
  cost_cny REAL NOT NULL,
  succeeded INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);)sql";

// `column` is the name looked up and `definition` the text given to ADD COLUMN, which must start
// with that same name. If the two differed, the lookup would miss the column on the next open and
// try to add it a second time.
struct LateColumn {
  std::string_view table, column, definition;
};
// These columns also stand in the CREATE TABLE statements, so a fresh database already has them
// and the additions do nothing there. SQLite accepts a NOT NULL column in ADD COLUMN only with a
// non-null default, which is why the counters carry one; the lease and seam columns are nullable
// instead.
constexpr std::array<LateColumn, 9> kLateColumns{{
    {"ocr_jobs", "max_ai_windows", "max_ai_windows INTEGER NOT NULL DEFAULT 40"},
    {"ocr_jobs", "ai_windows_reserved", "ai_windows_reserved INTEGER NOT NULL DEFAULT 0"},
    {"ocr_jobs", "answer_verifications_reserved",
     "answer_verifications_reserved INTEGER NOT NULL DEFAULT 0"},
    {"ocr_jobs", "ocr_lease_token", "ocr_lease_token TEXT"},
    {"ocr_jobs", "ocr_lease_until", "ocr_lease_until INTEGER"},
    {"ocr_jobs", "runner_lease_token", "runner_lease_token TEXT"},
    {"ocr_jobs", "runner_lease_until", "runner_lease_until INTEGER"},
    {"ocr_pages", "lease_token", "lease_token TEXT"},
    {"ocr_pages", "seam_keys_json", "seam_keys_json TEXT"},
}};

// The order is a contract with job_from_row, which reads by position: job_id is 0, status 9,
// updated_at 11. Inserting a name in the middle shifts the later indices. The lease columns of the
// table are left out and so never reach OcrJobRow.
constexpr std::string_view kJobColumns =
    "job_id, document_hash, snapshot_ref, provider_ident, total_pages, batch_size, "
    "max_ai_windows, ai_windows_reserved, answer_verifications_reserved, status, created_at, "
    "updated_at";
// Positions 0 to 9 are read by number in collect_ocr_page_rows, so both must change together.
constexpr std::string_view kPageColumns =
    "job_id, page_index, page_hash, status, lease_until, attempts, last_error_code, "
    "last_error_message, created_at, updated_at";

// Codec for the seam_keys_json column: a JSON array of strings.
constexpr auto kSeamKeyListJson = json::list_of(json::kString);

// Inverts ocr_job_status_text by comparing against its output, so the spellings live in one place.
// A new enumerator must be added to this list too, or rows stored with it are rejected as unknown.
std::optional<OcrJobStatus> parse_job_status(std::string_view s) {
  for (auto st : {OcrJobStatus::Pending, OcrJobStatus::Processing, OcrJobStatus::Completed,
                  OcrJobStatus::CompletedWithErrors, OcrJobStatus::Failed})
    if (ocr_job_status_text(st) == s) return st;
  return std::nullopt;
}

// Same inversion for page statuses; the match is exact and case-sensitive.
std::optional<OcrPageStatus> parse_page_status(std::string_view s) {
  for (auto st : {OcrPageStatus::Pending, OcrPageStatus::Processing, OcrPageStatus::Completed,
                  OcrPageStatus::Failed})
    if (ocr_page_status_text(st) == s) return st;
  return std::nullopt;
}

// Range check before narrowing, since SQLite integers are signed 64-bit. 4294967295 passes, while
// -1 and 4294967296 give nullopt instead of wrapping to a plausible count.
std::optional<std::uint32_t> fit_u32(std::int64_t v) {
  if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// A database failure is wrapped; a value that does not fit is the row's own text.
std::expected<OcrJobRow, std::string> job_from_row(const Statement& r) {
  OcrJobRow row;
  // The five counters are read at full width first, so that an out-of-range value can be reported
  // and not silently cut.
  std::int64_t counters[5] = {};
  std::string status;
  RowReader rd(r);
  rd.text(0, row.job_id)
      .text(1, row.document_hash)
      .text(2, row.snapshot_ref)
      .text(3, row.provider_ident)
      .integer(4, counters[0])
      .integer(5, counters[1])
      .integer(6, counters[2])
      .integer(7, counters[3])
      .integer(8, counters[4])
      .text(9, status)
      .integer(10, row.created_at)
      .integer(11, row.updated_at);
  // The reads above are chained without checks; their outcome is examined here, before any of the
  // values is used.
  if (auto done = rd.finish(0); !done) return std::unexpected(ocr_job_db_error(done.error()));
  static constexpr std::string_view kBad[5] = {
      "OCR 任务页数无效", "OCR 任务批大小无效", "OCR 任务 AI 窗口预算无效",
      "OCR 任务已预留 AI 窗口数无效", "OCR 任务已预留答案核验数无效"};
  // counters, kBad and fields are parallel arrays in column order. A stored batch_size of -1 lands
  // in counters[1], fails fit_u32 and returns kBad[1], the batch size message.
  std::uint32_t* fields[5] = {&row.total_pages, &row.batch_size, &row.max_ai_windows,
                              &row.ai_windows_reserved, &row.answer_verifications_reserved};
  for (int i = 0; i < 5; ++i) {
    auto v = fit_u32(counters[i]);
    if (!v) return std::unexpected(std::string(kBad[i]));
    *fields[i] = *v;
  }
  auto st = parse_job_status(status);
  if (!st) return std::unexpected(fmt::format("未知 OCR 任务状态：{}", status));
  row.status = *st;
  return row;
}

// Runs a query with a single text parameter and decodes the first row. The two layers of the
// result differ in meaning: an error is a failed query or an invalid row, an empty optional means
// that no row matched.
std::expected<std::optional<OcrJobRow>, std::string> one_job(Connection& db, std::string_view sql,
                                                             std::string_view key) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(ocr_job_db_error(st.error()));
  if (auto b = st->bind_text(1, key); !b) return std::unexpected(ocr_job_db_error(b.error()));
  auto more = st->step();
  if (!more) return std::unexpected(ocr_job_db_error(more.error()));
  if (!*more) return std::optional<OcrJobRow>{};
  auto row = job_from_row(*st);
  // The statement has not been stepped to its end, so it is reset to finish the read. The row
  // already owns its strings by then.
  st->reset();
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional<OcrJobRow>(std::move(*row));
}

// Returns the number of changed rows, which claiming and finishing compare with 1 to learn whether
// their WHERE clause matched.
std::expected<int, std::string> run(Statement& st) {
  auto n = st.execute();
  if (!n) return std::unexpected(ocr_job_db_error(n.error()));
  return *n;
}

// Returns from the innermost function, so inside a transaction lambda it leaves only the body, and
// in_immediate_transaction then rolls back. b_ is scoped to its own if, which lets uses follow one
// another in the same block.
#define OCR_TRY_BIND(expr) \
  if (auto b_ = (expr); !b_) return std::unexpected(ocr_job_db_error(b_.error()))

}  // namespace

// These texts are stored in the database and repeated as literals in the SQL here, including the
// unique index, so a changed spelling must be changed there and in existing rows. The switch has
// no default, which lets a compiler warn about an unhandled enumerator; Failed shares the final
// return.
std::string_view ocr_job_status_text(OcrJobStatus s) noexcept {
  switch (s) {
    case OcrJobStatus::Pending:
      return "pending";
    case OcrJobStatus::Processing:
      return "processing";
    case OcrJobStatus::Completed:
      return "completed";
    case OcrJobStatus::CompletedWithErrors:
      return "completed_with_errors";
    case OcrJobStatus::Failed:
      break;
  }
  return "failed";
}

// The claim, finish, reset and listing queries spell these same values as literals.
std::string_view ocr_page_status_text(OcrPageStatus s) noexcept {
  switch (s) {
    case OcrPageStatus::Pending:
      return "pending";
    case OcrPageStatus::Processing:
      return "processing";
    case OcrPageStatus::Completed:
      return "completed";
    case OcrPageStatus::Failed:
      break;
  }
  return "failed";
}

std::string ocr_job_db_error(const DbError& e) {
  return fmt::format("OCR job 数据库操作失败：{}", e.message);
}

// SQLite turns autocommit off between BEGIN and the end of the transaction. Some errors, such as a
// full disk, can make SQLite roll back by itself; this test then reports false and no second
// ROLLBACK is sent.
bool in_transaction(const Connection& db) noexcept {
  return db.raw() != nullptr && ::sqlite3_get_autocommit(db.raw()) == 0;
}

// The table name and definition are pasted into the SQL because identifiers cannot be bound as
// parameters, so they must be fixed program text such as kLateColumns, never input.
std::expected<void, std::string> ensure_ocr_jobs_column(Connection& db, std::string_view table,
                                                        std::string_view column,
                                                        std::string_view definition) {
  auto st = db.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!st) return std::unexpected(ocr_job_db_error(st.error()));
  auto names = collect_table_column_names(*st);
  if (!names) return std::unexpected(ocr_job_db_error(names.error()));
  for (const auto& n : *names)
    if (n == column) return {};
  if (auto r = db.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN {}", table, definition)); !r)
    return std::unexpected(ocr_job_db_error(r.error()));
  return {};
}

std::expected<Connection, std::string> open_ocr_jobs_db(const fs::path& library_root) {
  const fs::path index = library_root / ".index";
  std::error_code ec;
  // An already existing directory is not an error here, so reopening a library passes.
  fs::create_directories(index, ec);
  if (ec) return std::unexpected(fmt::format("创建 OCR 索引目录失败：{}", ec.message()));
  // The busy timeout is set at the open as well: "PRAGMA journal_mode=WAL" comes before the
  // batch's own busy_timeout and would otherwise fail at once while another writer holds the
  // database.
  auto db = Connection::open(index / "ocr-jobs.sqlite3");
  if (!db) return std::unexpected(ocr_job_db_error(db.error()));
  if (auto r = db->execute_batch(kSetupAndSchema); !r)
    return std::unexpected(ocr_job_db_error(r.error()));
  // Has to follow the schema batch: ALTER TABLE needs the tables to exist.
  for (const auto& c : kLateColumns)
    if (auto r = ensure_ocr_jobs_column(*db, c.table, c.column, c.definition); !r)
      return std::unexpected(std::move(r.error()));
  return std::move(*db);
}

// Steps the statement to its end and decodes each row. One invalid row fails the whole listing;
// the rows gathered so far are not returned.
std::expected<std::vector<OcrPageRow>, std::string> collect_ocr_page_rows(Statement& st) {
  std::vector<OcrPageRow> out;
  while (true) {
    auto more = st.step();
    if (!more) return std::unexpected(ocr_job_db_error(more.error()));
    if (!*more) return out;
    OcrPageRow row;
    std::int64_t index = 0, attempts = 0;
    std::string status;
    RowReader rd(st);
    rd.text(0, row.job_id)
        .integer(1, index)
        .opt_text(2, row.page_hash)
        .text(3, status)
        .opt_int(4, row.lease_until)
        .integer(5, attempts)
        .opt_text(6, row.last_error_code)
        .opt_text(7, row.last_error_message)
        .integer(8, row.created_at)
        .integer(9, row.updated_at);
    // Early exits reset the statement, as it still stands on a row. The message is an owned
    // string, built before the reset.
    auto fail = [&](std::string text) -> std::expected<std::vector<OcrPageRow>, std::string> {
      st.reset();
      return std::unexpected(std::move(text));
    };
    if (auto done = rd.finish(0); !done) return fail(ocr_job_db_error(done.error()));
    auto i = fit_u32(index);
    if (!i) return fail("OCR 页面索引无效");
    auto s = parse_page_status(status);
    if (!s) return fail(fmt::format("未知 OCR 页面状态：{}", status));
    auto a = fit_u32(attempts);
    if (!a) return fail("OCR 页面尝试次数无效");
    row.page_index = *i;
    row.status = *s;
    row.attempts = *a;
    out.push_back(std::move(row));
  }
}

// The status list equals the one in the partial unique index, which is why at most one row can
// match. It includes 'completed_with_errors' and 'failed', so importing such a document again
// picks up its old job.
std::expected<std::optional<OcrJobRow>, std::string> find_unfinished_ocr_job(
    Connection& db, std::string_view document_hash) {
  return one_job(db,
                 fmt::format("SELECT {} FROM ocr_jobs WHERE document_hash=?1 AND status IN "
                             "('pending', 'processing', 'completed_with_errors', 'failed')",
                             kJobColumns),
                 document_hash);
}

// Unlike find_unfinished_ocr_job this finds a job in any status, completed ones included.
std::expected<std::optional<OcrJobRow>, std::string> get_ocr_job(Connection& db,
                                                                 std::string_view job_id) {
  return one_job(db, fmt::format("SELECT {} FROM ocr_jobs WHERE job_id=?1", kJobColumns), job_id);
}

std::expected<OcrJobRow, std::string> create_or_resume_ocr_job(Connection& db, const NewOcrJob& job,
                                                               std::uint32_t max_ai_windows) {
  // The lookup and the insert share one write transaction. BEGIN IMMEDIATE takes the write lock
  // before the lookup, so two workers with the same document cannot both find nothing and both
  // insert.
  return in_immediate_transaction(db, [&]() -> std::expected<OcrJobRow, std::string> {
    auto found = find_unfinished_ocr_job(db, job.document_hash);
    if (!found) return std::unexpected(std::move(found.error()));
    // A resumed job is returned as stored: its page total, provider and window budget win over the
    // arguments. The budget check comes after this, so an out-of-range max_ai_windows matters only
    // for a new job.
    if (*found) return std::move(**found);
    if (max_ai_windows < 1 || max_ai_windows > kMaxOcrAiWindows)
      return std::unexpected(
          fmt::format("AI 窗口预算必须在 1–{} 之间，收到 {}", kMaxOcrAiWindows, max_ai_windows));
    auto now = unix_now_secs();
    if (!now) return std::unexpected(coded_error_text(now.error()));
    // Mirrors the INSERT below, including its literal zeros and 'pending', so the caller gets the
    // stored values without reading them back. A default changed in one place must be changed in
    // the other.
    OcrJobRow row{.job_id = new_question_id(false),
                  .document_hash = job.document_hash,
                  .snapshot_ref = job.snapshot_ref,
                  .provider_ident = job.provider_ident,
                  .total_pages = job.total_pages,
                  .batch_size = kOcrJobBatchSize,
                  .max_ai_windows = max_ai_windows,
                  .ai_windows_reserved = 0,
                  .answer_verifications_reserved = 0,
                  .status = OcrJobStatus::Pending,
                  .created_at = *now,
                  .updated_at = *now};
    auto ins = db.prepare(
        "INSERT INTO ocr_jobs (job_id, document_hash, snapshot_ref, provider_ident, total_pages, "
        "batch_size, max_ai_windows, ai_windows_reserved, answer_verifications_reserved, status, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0, 'pending', ?8, ?8)");
    if (!ins) return std::unexpected(ocr_job_db_error(ins.error()));
    OCR_TRY_BIND(ins->bind_text(1, row.job_id));
    OCR_TRY_BIND(ins->bind_text(2, row.document_hash));
    OCR_TRY_BIND(ins->bind_text(3, row.snapshot_ref));
    OCR_TRY_BIND(ins->bind_text(4, row.provider_ident));
    OCR_TRY_BIND(ins->bind_int(5, row.total_pages));
    OCR_TRY_BIND(ins->bind_int(6, row.batch_size));
    OCR_TRY_BIND(ins->bind_int(7, row.max_ai_windows));
    OCR_TRY_BIND(ins->bind_int(8, *now));
    if (auto r = run(*ins); !r) return std::unexpected(std::move(r.error()));
    // The job row must already exist, as ocr_pages.job_id references it and foreign keys are
    // enforced.
    auto page = db.prepare(
        "INSERT INTO ocr_pages (job_id, page_index, status, created_at, updated_at) "
        "VALUES (?1, ?2, 'pending', ?3, ?3)");
    if (!page) return std::unexpected(ocr_job_db_error(page.error()));
    OCR_TRY_BIND(page->bind_text(1, row.job_id));
    OCR_TRY_BIND(page->bind_int(3, *now));
    // Only the page index is bound again, since SQLite keeps the other bindings between
    // executions. With total_pages 12 this creates pages 0 to 11; with 0 it creates none and the
    // job stays 'pending'.
    for (std::uint32_t i = 0; i < job.total_pages; ++i) {
      OCR_TRY_BIND(page->bind_int(2, i));
      if (auto r = run(*page); !r) return std::unexpected(std::move(r.error()));
    }
    return row;
  });
}

// Takes pages with one conditional UPDATE each and treats a row count other than 1 as a refusal. A
// refusal is an empty optional, a database failure an error, so callers must test both layers.
std::expected<std::optional<OcrPageClaim>, std::string> claim_ocr_page(
    Connection& db, std::string_view job_id, const std::vector<std::uint32_t>& page_indices,
    std::int64_t now) {
  using Result = std::expected<std::optional<OcrPageClaim>, std::string>;
  // An empty request succeeds without touching the database, and finish_ocr_page likewise returns
  // at once for such a claim.
  if (page_indices.empty())
    return std::optional<OcrPageClaim>(OcrPageClaim{std::string(job_id), {}, {}});
  std::int64_t until = 0;
  // The checked addition avoids signed overflow, which is undefined behaviour. With now = 1000 the
  // lease runs until 2800.
  if (__builtin_add_overflow(now, kOcrPageLeaseSecs, &until))
    return std::unexpected(std::string("OCR 页面租约时间溢出"));
  // The body can cause a rollback only by returning an error, so this flag records that the error
  // was a refusal and not a failure.
  bool refused = false;
  Result result = in_immediate_transaction(db, [&]() -> Result {
    OcrPageClaim claim{std::string(job_id), page_indices, new_question_id(false)};
    // A 'processing' page can be taken over once its lease has run out; the comparison is strict,
    // so a lease until 2800 still holds at 2800 and is free at 2801. The new token replaces the
    // old one, which shuts out the previous holder in finish_ocr_page. Takeovers count in attempts
    // as well.
    auto up = db.prepare(
        "UPDATE ocr_pages SET status='processing', lease_until=?3, lease_token=?4, "
        "attempts=attempts+1, updated_at=?5 WHERE job_id=?1 AND page_index=?2 AND "
        "(status IN ('pending', 'failed') OR (status='processing' AND lease_until < ?5))");
    if (!up) return std::unexpected(ocr_job_db_error(up.error()));
    OCR_TRY_BIND(up->bind_text(1, job_id));
    OCR_TRY_BIND(up->bind_int(3, until));
    OCR_TRY_BIND(up->bind_text(4, claim.lease_token));
    OCR_TRY_BIND(up->bind_int(5, now));
    for (std::uint32_t index : page_indices) {
      OCR_TRY_BIND(up->bind_int(2, index));
      auto n = run(*up);
      if (!n) return std::unexpected(std::move(n.error()));
      // For the request {3, 3} the first pass marks page 3 'processing' with a lease in the
      // future, the second then matches no row, and the whole claim is refused.
      if (*n != 1) {
        // Not committed: the transaction is rolled back below, so no page stays claimed.
        refused = true;
        return std::unexpected(std::string());
      }
    }
    // Part of the same transaction, so the job leaves 'pending' or 'completed_with_errors'
    // together with its pages.
    if (auto r = refresh_ocr_job_status(db, job_id, now); !r)
      return std::unexpected(std::move(r.error()));
    return std::optional<OcrPageClaim>(std::move(claim));
  });
  // Turns the placeholder error into "not available"; without this the caller would see a failure
  // with an empty text.
  if (refused) return std::optional<OcrPageClaim>{};
  return result;
}

// Closes a claim by writing the same status and error to all its pages and clearing their leases.
// The status text is stored as given, so it must be one that parse_page_status knows, or later
// listings that include the page fail.
std::expected<void, std::string> finish_ocr_page(Connection& db, const OcrPageClaim& claim,
                                                 std::int64_t now, std::string_view status,
                                                 const std::optional<std::string>& error_code,
                                                 const std::optional<std::string>& error_message,
                                                 const std::optional<OcrSeamKeys>& seam_keys) {
  if (claim.page_indices.empty()) return {};
  return in_immediate_transaction(db, [&]() -> std::expected<void, std::string> {
    // Ownership is decided by the token alone, not by the clock: a worker that overran its lease
    // can still finish if nobody has claimed the page since.
    auto up = db.prepare(
        "UPDATE ocr_pages SET status=?3, lease_until=NULL, lease_token=NULL, "
        "last_error_code=?4, last_error_message=?5, seam_keys_json=?6, updated_at=?7 "
        "WHERE job_id=?1 AND page_index=?2 AND status='processing' AND lease_token=?8");
    if (!up) return std::unexpected(ocr_job_db_error(up.error()));
    OCR_TRY_BIND(up->bind_text(1, claim.job_id));
    OCR_TRY_BIND(up->bind_text(3, status));
    OCR_TRY_BIND(up->bind_opt_text(4, error_code));
    OCR_TRY_BIND(up->bind_opt_text(5, error_message));
    OCR_TRY_BIND(up->bind_int(7, now));
    OCR_TRY_BIND(up->bind_text(8, claim.lease_token));
    static const std::vector<std::string> kNone;
    for (std::uint32_t index : claim.page_indices) {
      // NULL and an empty list are kept apart. Without seam_keys the column becomes NULL; with
      // seam_keys but no entry for this page it becomes an empty JSON array.
      std::optional<std::string> seam;
      if (seam_keys) {
        auto it = seam_keys->find(index);
        auto text = json::to_text(it == seam_keys->end() ? kNone : it->second, kSeamKeyListJson);
        if (!text)
          return std::unexpected(
              fmt::format("序列化 OCR 页 seam key 失败：{}", text.error().message));
        seam = std::move(*text);
      }
      OCR_TRY_BIND(up->bind_int(2, index));
      OCR_TRY_BIND(up->bind_opt_text(6, seam));
      auto n = run(*up);
      if (!n) return std::unexpected(std::move(n.error()));
      // Returning an error also undoes the pages already updated in this loop, so a group is never
      // half written.
      if (*n != 1)
        return std::unexpected(std::string("OCR 页组 lease 已失效，未写入过期 worker 结果"));
    }
    return refresh_ocr_job_status(db, claim.job_id, now);
  });
}

// Counts the pages by status and stores the result on the job. Of 12 pages, 10 completed, 1 failed
// and 1 pending give 'processing'; once the last one completes, 11 and 1 give
// 'completed_with_errors'. It never sets 'pending' or 'failed'. No transaction is opened here, so
// claim_ocr_page and finish_ocr_page can call it inside theirs.
std::expected<void, std::string> refresh_ocr_job_status(Connection& db, std::string_view job_id,
                                                        std::int64_t now) {
  // COALESCE: a job without page rows sums to 0, not NULL, and so reads as "processing".
  auto st = db.prepare(
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN status='completed' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN status='failed' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN status IN ('pending', 'processing') THEN 1 ELSE 0 END), 0) "
      "FROM ocr_pages WHERE job_id=?1");
  if (!st) return std::unexpected(ocr_job_db_error(st.error()));
  OCR_TRY_BIND(st->bind_text(1, job_id));
  // An aggregate without GROUP BY yields one row even when no page matches, so only a failed step
  // needs handling.
  auto more = st->step();
  if (!more) return std::unexpected(ocr_job_db_error(more.error()));
  std::int64_t total = 0, completed = 0, failed = 0, open = 0;
  RowReader rd(*st);
  rd.integer(0, total).integer(1, completed).integer(2, failed).integer(3, open);
  auto read = rd.finish(0);
  // The read is ended before the UPDATE and before its error is reported, so both paths leave the
  // statement reset.
  st->reset();
  if (!read) return std::unexpected(ocr_job_db_error(read.error()));
  OcrJobStatus status = OcrJobStatus::Processing;
  // The check on total keeps a job without pages from counting as completed through 0 == 0.
  if (total > 0 && total == completed)
    status = OcrJobStatus::Completed;
  else if (failed > 0 && open == 0)
    status = OcrJobStatus::CompletedWithErrors;
  auto up = db.prepare("UPDATE ocr_jobs SET status=?2, updated_at=?3 WHERE job_id=?1");
  if (!up) return std::unexpected(ocr_job_db_error(up.error()));
  OCR_TRY_BIND(up->bind_text(1, job_id));
  OCR_TRY_BIND(up->bind_text(2, ocr_job_status_text(status)));
  OCR_TRY_BIND(up->bind_int(3, now));
  if (auto r = run(*up); !r) return std::unexpected(std::move(r.error()));
  return {};
}

// Only a 'failed' page matches; for a page in another status, or one that does not exist, nothing
// is reset and the call still succeeds. The attempts count is kept. A 'completed_with_errors' job
// returns to 'processing', because the page now counts as open.
std::expected<void, std::string> reset_failed_ocr_page(Connection& db, std::string_view job_id,
                                                       std::uint32_t page_index, std::int64_t now) {
  auto up = db.prepare(
      "UPDATE ocr_pages SET status='pending', lease_until=NULL, lease_token=NULL, "
      "last_error_code=NULL, last_error_message=NULL, seam_keys_json=NULL, updated_at=?3 "
      "WHERE job_id=?1 AND page_index=?2 AND status='failed'");
  if (!up) return std::unexpected(ocr_job_db_error(up.error()));
  OCR_TRY_BIND(up->bind_text(1, job_id));
  OCR_TRY_BIND(up->bind_int(2, page_index));
  OCR_TRY_BIND(up->bind_int(3, now));
  if (auto r = run(*up); !r) return std::unexpected(std::move(r.error()));
  return refresh_ocr_job_status(db, job_id, now);
}

// "Unfinished" covers pending, processing and failed pages, so pages under a live lease are listed
// too and claim_ocr_page may still refuse them.
std::expected<std::vector<OcrPageRow>, std::string> list_unfinished_ocr_pages(
    Connection& db, std::string_view job_id) {
  auto st = db.prepare(fmt::format(
      "SELECT {} FROM ocr_pages WHERE job_id=?1 AND status <> 'completed' ORDER BY page_index",
      kPageColumns));
  if (!st) return std::unexpected(ocr_job_db_error(st.error()));
  OCR_TRY_BIND(st->bind_text(1, job_id));
  return collect_ocr_page_rows(*st);
}

// Spans all jobs in the database; the ordering keeps the pages of one job together.
std::expected<std::vector<OcrPageRow>, std::string> list_failed_ocr_pages(Connection& db) {
  auto st = db.prepare(fmt::format(
      "SELECT {} FROM ocr_pages WHERE status='failed' ORDER BY job_id, page_index", kPageColumns));
  if (!st) return std::unexpected(ocr_job_db_error(st.error()));
  return collect_ocr_page_rows(*st);
}

// Opening creates the directory and database if needed, so a library without OCR work yields an
// empty list and not an error. The rows own their data and outlive the connection, which closes on
// return.
std::expected<std::vector<OcrPageRow>, AppError> read_failed_ocr_pages(
    const fs::path& library_root) {
  auto db = open_ocr_jobs_db(library_root);
  if (!db) return std::unexpected(plain_io_error(std::move(db.error())));
  auto failed = list_failed_ocr_pages(*db);
  if (!failed) return std::unexpected(plain_io_error(std::move(failed.error())));
  return std::move(*failed);
}

// Success means that the statements ran, not that a page was reset: a page that is no longer
// 'failed' also returns without error.
std::expected<void, AppError> retry_failed_ocr_page(const fs::path& library_root,
                                                    std::string_view job_id,
                                                    std::uint32_t page_index, std::int64_t now) {
  auto db = open_ocr_jobs_db(library_root);
  if (!db) return std::unexpected(plain_io_error(std::move(db.error())));
  if (auto reset = reset_failed_ocr_page(*db, job_id, page_index, now); !reset) {
    return std::unexpected(plain_io_error(std::move(reset.error())));
  }
  return {};
}

}  // namespace kovrin::app
