// The OCR job database of a library, `.index/ocr-jobs.sqlite3`: one row per OCR job, one per
// source page, and the leases that keep two workers (threads here, or another program on the
// same library) off the same job or pages. Interrupted imports resume from it.
//
//   auto db = kovrin::app::open_ocr_jobs_db(root);         // a new connection per use
//   auto job = create_or_resume_ocr_job(*db, {hash, snap, "mineru", 12}, 40);
//   auto claim = claim_ocr_page(*db, job->job_id, {0, 1}, now);
//   if (claim && *claim) finish_ocr_page(*db, **claim, now, "completed", {}, {}, seams);
//
// Every failure of the book's own operations is a text; database failures read "OCR job
// 数据库操作失败：…". The inbox's two calls, which open a connection of their own, answer the
// "E-CMD-IO" error of that text (plain_io_error: none of their texts begins with a code). Creating,
// claiming and finishing run in BEGIN IMMEDIATE transactions that are rolled back whole on
// any failure.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"

namespace kovrin::app {

inline constexpr std::uint32_t kOcrJobBatchSize = 10;
inline constexpr std::uint32_t kMaxOcrAiWindows = 400;
inline constexpr std::int64_t kOcrPageLeaseSecs = 1800;

enum class OcrJobStatus { Pending, Processing, Completed, CompletedWithErrors, Failed };
enum class OcrPageStatus { Pending, Processing, Completed, Failed };

std::string_view ocr_job_status_text(OcrJobStatus s) noexcept;
std::string_view ocr_page_status_text(OcrPageStatus s) noexcept;

struct OcrJobRow {
  std::string job_id;
  std::string document_hash;
  std::string snapshot_ref;
  std::string provider_ident;
  std::uint32_t total_pages = 0;
  std::uint32_t batch_size = 0;
  std::uint32_t max_ai_windows = 0;
  std::uint32_t ai_windows_reserved = 0;
  std::uint32_t answer_verifications_reserved = 0;
  OcrJobStatus status = OcrJobStatus::Pending;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const OcrJobRow&, const OcrJobRow&) = default;
};

struct OcrPageRow {
  std::string job_id;
  std::uint32_t page_index = 0;
  std::optional<std::string> page_hash;
  OcrPageStatus status = OcrPageStatus::Pending;
  std::optional<std::int64_t> lease_until;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_error_message;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const OcrPageRow&, const OcrPageRow&) = default;
};

struct NewOcrJob {
  std::string document_hash;
  std::string snapshot_ref;
  std::string provider_ident;
  std::uint32_t total_pages = 0;
};

// Pages held under one lease token; the token is empty for a claim of no pages.
struct OcrPageClaim {
  std::string job_id;
  std::vector<std::uint32_t> page_indices;
  std::string lease_token;
  friend bool operator==(const OcrPageClaim&, const OcrPageClaim&) = default;
};

// Per page, the seam keys of the questions staged at the edge of a page group.
using OcrSeamKeys = std::map<std::uint32_t, std::vector<std::string>>;

// "OCR job 数据库操作失败：" + the database's text.
std::string ocr_job_db_error(const DbError& e);

// Runs `BEGIN IMMEDIATE`, `body`, `COMMIT`; after any failure past the BEGIN (COMMIT too) a
// transaction still open is rolled back, a failing ROLLBACK ignored, and the first failure
// returned. `body` returns std::expected<T, std::string>.
template <class F>
auto in_immediate_transaction(Connection& db, F&& body) -> decltype(body());

// Creates `.index` and opens the database, runs the pragmas and schema and adds the late
// columns a database of an earlier version lacks.
std::expected<Connection, std::string> open_ocr_jobs_db(const std::filesystem::path& library_root);

// Adds `definition` as a column of `table` unless a column named `column` exists.
std::expected<void, std::string> ensure_ocr_jobs_column(Connection& db, std::string_view table,
                                                        std::string_view column,
                                                        std::string_view definition);

// Rows of the ten page columns (job_id, page_index, page_hash, status, lease_until, attempts,
// last_error_code, last_error_message, created_at, updated_at) of a prepared, bound listing.
std::expected<std::vector<OcrPageRow>, std::string> collect_ocr_page_rows(Statement& st);

std::expected<OcrJobRow, std::string> create_or_resume_ocr_job(Connection& db, const NewOcrJob& job,
                                                               std::uint32_t max_ai_windows);
std::expected<std::optional<OcrJobRow>, std::string> find_unfinished_ocr_job(
    Connection& db, std::string_view document_hash);
std::expected<std::optional<OcrJobRow>, std::string> get_ocr_job(Connection& db,
                                                                 std::string_view job_id);

// All pages or none: none when any page is completed, out of range, given twice or held under a
// live lease.
std::expected<std::optional<OcrPageClaim>, std::string> claim_ocr_page(
    Connection& db, std::string_view job_id, const std::vector<std::uint32_t>& page_indices,
    std::int64_t now);

// Writes the outcome of every page of the claim, or nothing when any page is no longer held
// under its token ("OCR 页组 lease 已失效，未写入过期 worker 结果").
std::expected<void, std::string> finish_ocr_page(Connection& db, const OcrPageClaim& claim,
                                                 std::int64_t now, std::string_view status,
                                                 const std::optional<std::string>& error_code,
                                                 const std::optional<std::string>& error_message,
                                                 const std::optional<OcrSeamKeys>& seam_keys);

// Derives the job status from its pages; a job without page rows is "processing".
std::expected<void, std::string> refresh_ocr_job_status(Connection& db, std::string_view job_id,
                                                        std::int64_t now);
std::expected<void, std::string> reset_failed_ocr_page(Connection& db, std::string_view job_id,
                                                       std::uint32_t page_index, std::int64_t now);
std::expected<std::vector<OcrPageRow>, std::string> list_unfinished_ocr_pages(
    Connection& db, std::string_view job_id);
std::expected<std::vector<OcrPageRow>, std::string> list_failed_ocr_pages(Connection& db);

// The library's failed pages (list_failed_ocr_pages) on a connection of its own.
std::expected<std::vector<OcrPageRow>, AppError> read_failed_ocr_pages(
    const std::filesystem::path& library_root);

// Puts one failed page back to "pending" for another attempt (reset_failed_ocr_page) on a
// connection of its own.
std::expected<void, AppError> retry_failed_ocr_page(const std::filesystem::path& library_root,
                                                    std::string_view job_id,
                                                    std::uint32_t page_index, std::int64_t now);

// Whether the connection is inside a transaction (then a failure must roll back).
bool in_transaction(const Connection& db) noexcept;

template <class F>
auto in_immediate_transaction(Connection& db, F&& body) -> decltype(body()) {
  if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(ocr_job_db_error(begun.error()));
  auto result = body();
  if (result) {
    if (auto done = db.execute_batch("COMMIT"); !done)
      result = decltype(body())(std::unexpect, ocr_job_db_error(done.error()));
  }
  if (!result && in_transaction(db)) (void)db.execute_batch("ROLLBACK");
  return result;
}

}  // namespace kovrin::app
