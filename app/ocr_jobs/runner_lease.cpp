/*
 * Extends and clears the lease columns of a job row, each with one UPDATE guarded by the lease's
 * token. The number of changed rows tells renewal whether the lease was still held, so no other
 * writer can slip in between a check and the write. Release runs from the destructor and therefore
 * reports nothing to its caller.
 */
#include "app/ocr_jobs/runner_lease.hpp"

#include <utility>

#include "app/ocr_jobs/ocr_clock.hpp"
#include "app/ocr_jobs/ocr_job_store.hpp"
#include "base/log.hpp"

namespace kovrin::app {

namespace {
constexpr std::string_view kPlanLogTarget = "kovrin_local_lib::ocr::pipeline::plan";
}

RunnerLease::~RunnerLease() { release_runner_lease(*this); }

std::string runner_lease_overflow_error() { return "OCR 分页 runner 租约时间溢出"; }
std::string runner_renewal_overflow_error() { return "OCR 分页 runner 续租时间溢出"; }

std::expected<void, AppError> renew_runner_lease(RunnerLease& lease) {
  auto now = ocr_clock_now();
  if (!now) return std::unexpected(std::move(now.error()));
  std::int64_t until = 0;
  // At now = 1700000000 the new end is 1700001800; a sum beyond 64 bits is refused before the row
  // is touched.
  if (__builtin_add_overflow(*now, kRunnerLeaseSecs, &until))
    return std::unexpected(ocr_failed_app_error(runner_renewal_overflow_error()));
  auto changed = [&]() -> std::expected<int, DbError> {
    // `?4` is both the new `updated_at` and the bound for the old end, so a lease ending exactly
    // now is still renewed.
    auto st = lease.connection().prepare(
        "UPDATE ocr_jobs SET runner_lease_until=?3, updated_at=?4 "
        "WHERE job_id=?1 AND runner_lease_token=?2 AND runner_lease_until >= ?4");
    if (!st) return std::unexpected(std::move(st.error()));
    for (auto b : {st->bind_text(1, lease.job_id()), st->bind_text(2, lease.token()),
                   st->bind_int(3, until), st->bind_int(4, *now)})
      if (!b) return std::unexpected(std::move(b.error()));
    return st->execute();
  }();
  if (!changed) return std::unexpected(ocr_failed_app_error(ocr_job_db_error(changed.error())));
  if (*changed != 1)
    return std::unexpected(ocr_failed_coded_error("E-CMD-OCR-RUNNER-LEASE-LOST",
                                                  "分页 runner lease 已失效，未写入任何后续候选"));
  return {};
}

// Does not look at the lease's end, so an expired one is cleared too. No matching row means
// another holder took over and is not an error.
void release_runner_lease(RunnerLease& lease) noexcept {
  try {
    auto done = [&]() -> std::expected<int, DbError> {
      auto st = lease.connection().prepare(
          "UPDATE ocr_jobs SET runner_lease_token=NULL, runner_lease_until=NULL "
          "WHERE job_id=?1 AND runner_lease_token=?2");
      if (!st) return std::unexpected(std::move(st.error()));
      for (auto b : {st->bind_text(1, lease.job_id()), st->bind_text(2, lease.token())})
        if (!b) return std::unexpected(std::move(b.error()));
      return st->execute();
    }();
    if (!done)
      log_warn(kPlanLogTarget,
               "[ocr::pipeline] 释放分页 runner lease 失败：" + ocr_job_db_error(done.error()));
  } catch (...) {
    // Out of memory while releasing: the lease simply expires.
  }
}

}  // namespace kovrin::app
