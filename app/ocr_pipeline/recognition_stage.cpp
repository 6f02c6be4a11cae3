/*
 * Runs one recognition attempt for an OCR job and keeps two workers off the same document through
 * the lease columns of its ocr_jobs row. The stage function reads the clock, takes the lease with
 * a token made for this run, and hands the slow part to recognize_into_cache. Both outcomes end by
 * releasing the lease with that token; the failure path first writes the error onto the pages.
 * Helpers report DbError, plain strings or OcrError, and the stage turns what it returns into an
 * AppError.
 */
#include "app/ocr_pipeline/recognition_stage.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/ocr/ocr_app_error.hpp"
#include "app/ocr_jobs/ocr_clock.hpp"
#include "app/ocr_settings/ocr_resolution.hpp"
#include "base/log.hpp"
#include "src/ids.hpp"

namespace kovrin::app {

namespace {

constexpr std::string_view kPlanLogTarget = "kovrin_local_lib::ocr::pipeline::plan";
// Serves twice: as the prefix of error messages and as last_error_code of each failed page, so the
// two agree.
constexpr std::string_view kCoverageCode = "E-CMD-OCR-COVERAGE";

OcrError failed(std::string message) { return {OcrErrorKind::Failed, std::move(message)}; }

// Clears the OCR lease only while it is still ours, so a lease taken over meanwhile stays.
std::expected<void, std::string> release_ocr_lease(Connection& db, std::string_view job_id,
                                                   std::string_view token) {
  // The lambda gathers every DbError into one place where it becomes the job-store message. The
  // count of changed rows is not looked at: zero means the token no longer matches, which counts
  // as released.
  auto done = [&]() -> std::expected<int, DbError> {
    auto st = db.prepare(
        "UPDATE ocr_jobs SET ocr_lease_token=NULL, ocr_lease_until=NULL "
        "WHERE job_id=?1 AND ocr_lease_token=?2");
    if (!st) return std::unexpected(std::move(st.error()));
    // All binds run while the list is built; the loop then returns the first error before the
    // statement is executed.
    for (auto b : {st->bind_text(1, job_id), st->bind_text(2, token)})
      if (!b) return std::unexpected(std::move(b.error()));
    return st->execute();
  }();
  if (!done) return std::unexpected(ocr_job_db_error(done.error()));
  return {};
}

// One conditional statement: two workers racing for the lease cannot both change the row.
std::expected<int, DbError> take_ocr_lease(Connection& db, std::string_view job_id,
                                           std::string_view token, std::int64_t until,
                                           std::int64_t now) {
  // Returns 1 when the lease was taken, 0 when a lease is still running or no row has this id. The
  // comparison is strict: a lease taken at 1000 ends at 1900, is still refused at 1900 and can be
  // taken over at 1901.
  auto st = db.prepare(
      "UPDATE ocr_jobs SET status='processing', ocr_lease_token=?2, ocr_lease_until=?3, "
      "updated_at=?4 WHERE job_id=?1 AND (ocr_lease_token IS NULL OR ocr_lease_until < ?4)");
  if (!st) return std::unexpected(std::move(st.error()));
  for (auto b : {st->bind_text(1, job_id), st->bind_text(2, token), st->bind_int(3, until),
                 st->bind_int(4, now)})
    if (!b) return std::unexpected(std::move(b.error()));
  return st->execute();
}

// Pages already completed keep their status: their candidates are staged, and a later good
// recognition must not stage them a second time.
std::expected<void, std::string> mark_pages_failed(Connection& db, const OcrJobRow& job,
                                                   std::string_view message, std::int64_t now) {
  // Page marks and the job status belong to one transaction, so other connections don't see a job
  // half marked.
  return in_immediate_transaction(db, [&]() -> std::expected<void, std::string> {
    for (std::uint32_t page = 0; page < job.total_pages; ++page) {
      auto changed = [&]() -> std::expected<int, DbError> {
        auto st = db.prepare(
            "UPDATE ocr_pages SET status=?3, lease_until=NULL, last_error_code=?4, "
            "last_error_message=?5, lease_token=NULL, seam_keys_json=NULL, updated_at=?6 "
            "WHERE job_id=?1 AND page_index=?2 AND status <> 'completed'");
        if (!st) return std::unexpected(std::move(st.error()));
        for (auto b :
             {st->bind_text(1, job.job_id), st->bind_int(2, page), st->bind_text(3, "failed"),
              st->bind_text(4, kCoverageCode), st->bind_text(5, message), st->bind_int(6, now)})
          if (!b) return std::unexpected(std::move(b.error()));
        return st->execute();
      }();
      // Only a database error stops the loop. A completed page changes zero rows, and that is
      // fine.
      if (!changed) return std::unexpected(ocr_job_db_error(changed.error()));
    }
    // Taking the lease set the job to 'processing', so the status has to be worked out again, and
    // only after the page rows hold their final state.
    return refresh_ocr_job_status(db, job.job_id, now);
  });
}

// Everything from the provider's configuration to the read-back of the published cache.
std::expected<OcrPageCacheContents, OcrError> recognize_into_cache(
    const OcrPipelineInput& input, const std::filesystem::path& library_root, const OcrJobRow& job,
    std::string_view document_hash, std::uint32_t source_page_count,
    const OcrRecognitionSeams& seams) {
  CredentialStore& store = seams.credentials ? *seams.credentials : system_credential_store();
  auto config = resolve_ocr_provider_config(library_root, input.ocr_provider);
  if (!config) return std::unexpected(std::move(config.error()));
  // A view into input, which outlives this call; no copy of the key is made here.
  std::optional<std::string_view> inline_key;
  if (input.ocr_api_key) inline_key = *input.ocr_api_key;
  const std::optional<std::string> key = resolve_ocr_api_key(input.ocr_provider, inline_key, store);
  // Must stay ahead of recognize_document: when the binding check refuses, the key is not passed
  // on to the recognition call.
  if (auto bound = check_ocr_endpoint_binding(input.ocr_provider, *config, key, store); !bound)
    return std::unexpected(std::move(bound.error()));

  // Reads the job's stored snapshot rather than input.file_path.
  auto result = recognize_document(*config, {.path = job.snapshot_ref}, key, seams.recognize);
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->source_page_count != source_page_count) {
    return std::unexpected(
        failed(fmt::format("{}: OCR 返回 {} 页，与源文件 {} 页不一致", kCoverageCode,
                           result->source_page_count, source_page_count)));
  }
  // The write runs only if the check passed, and published keeps whichever error came first. Both
  // get the coverage code, so an already existing cache folder is reported under it too.
  auto published = check_cacheable_recognition(*result);
  if (published) {
    published =
        write_ocr_page_cache(library_root, job.job_id, document_hash, job.provider_ident, *result);
  }
  if (!published) {
    return std::unexpected(failed(fmt::format("{}: {}", kCoverageCode, published.error())));
  }
  // Two layers come back: an error means the read failed, an empty optional means no usable cache
  // was found. Right after publishing, both are failures.
  auto cached = read_ocr_page_cache(library_root, job.job_id, document_hash, job.provider_ident,
                                    source_page_count);
  if (!cached) return std::unexpected(failed(std::move(cached.error())));
  if (!*cached) return std::unexpected(failed("OCR 页缓存发布后不可读取"));
  return std::move(**cached);
}

}  // namespace

std::string ocr_lease_overflow_error() { return "OCR 文档租约时间溢出"; }

// Errors up to and including a refused lease return directly and leave the pages alone. Once the
// lease is held, every failure goes through the common path at the end.
std::expected<OcrPageCacheContents, AppError> run_ocr_recognition_stage(
    const OcrPipelineInput& input, const std::filesystem::path& library_root, Connection& db,
    const OcrJobRow& job, std::string_view document_hash, std::uint32_t source_page_count,
    const OcrProgressFn& progress, const OcrRecognitionSeams& seams) {
  auto now = ocr_clock_now();
  if (!now) return std::unexpected(std::move(now.error()));
  std::int64_t until = 0;
  // The builtin stores the sum and returns true on overflow, which avoids undefined signed
  // overflow. With a clock of 1000, until becomes 1900.
  if (__builtin_add_overflow(*now, kOcrLeaseSecs, &until))
    return std::unexpected(ocr_failed_app_error(ocr_lease_overflow_error()));
  const std::string token = new_question_id(false);

  auto taken = take_ocr_lease(db, job.job_id, token, until, *now);
  if (!taken) return std::unexpected(ocr_failed_app_error(ocr_job_db_error(taken.error())));
  if (*taken != 1) {
    return std::unexpected(ocr_failed_coded_error(
        "E-CMD-OCR-LEASE", "这份文档正在由另一个恢复 worker OCR，请稍后查看进度"));
  }

  // Reported only once the lease is held, so a refused run announces no stage. The callback may be
  // empty.
  if (progress) progress("recognizing");
  auto cached =
      recognize_into_cache(input, library_root, job, document_hash, source_page_count, seams);
  if (cached) {
    // The cache is already published, so a failed release is only logged and the result still
    // returned. The lease then ends by itself once its time has passed.
    if (auto released = release_ocr_lease(db, job.job_id, token); !released) {
      log_warn(kPlanLogTarget, "[ocr::pipeline] 释放整文档 OCR lease 失败：" + released.error());
    }
    return std::move(*cached);
  }

  AppError error = app_error_from_ocr_error(std::move(cached.error()));
  const std::string message = "整文档 OCR 失败：" + fmt_app_error(error);
  // Recognition can take long, so the clock is read again; if that fails, the time at which the
  // lease was taken is used.
  const std::int64_t failed_at = unix_now_secs().value_or(*now);
  // The error that led here is the one the caller needs; bookkeeping failures are dropped.
  if (job.total_pages > 0) (void)mark_pages_failed(db, job, message, failed_at);
  (void)release_ocr_lease(db, job.job_id, token);
  return std::unexpected(std::move(error));
}

}  // namespace kovrin::app
