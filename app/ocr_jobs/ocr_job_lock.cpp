#include "app/ocr_jobs/ocr_job_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <utility>

#include "app/ocr_jobs/ocr_clock.hpp"
#include "app/ocr_jobs/ocr_job_store.hpp"
#include "app/ocr_jobs/ocr_page_cache.hpp"
#include "base/file_door.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/os.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "kovrin_local_lib::ocr::jobs";

std::atomic<OcrJobLockProbe> g_probe{nullptr};
std::atomic<bool> g_unsupported_logged{false};

int lock_file(int fd) {
  if (OcrJobLockProbe probe = g_probe.load()) return probe(fd);
  return try_lock_whole_file(fd);
}

}  // namespace

void set_ocr_job_lock_probe(OcrJobLockProbe probe) noexcept { g_probe.store(probe); }

OcrJobLock::~OcrJobLock() {
  if (fd_) (void)unlock_whole_file(fd_.get());
}

std::expected<OcrJobLock, AppError> acquire_ocr_job_lock(const fs::path& library_root,
                                                         const std::string& job_id) {
  if (auto ok = validate_cache_path_component(job_id, "job id"); !ok)
    return std::unexpected(ocr_failed_app_error(std::move(ok.error())));
  const fs::path dir = library_root / ".index" / "ocr-job-locks";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(ocr_failed_app_error("创建 OCR job 进程锁目录失败：" + ec.message()));
  const fs::path path = dir / (job_id + ".lock");
  // No symbolic link is followed to another file, and the file is never truncated.
  UniqueFd fd(open_fd(path, O_RDWR | O_CREAT | O_NOFOLLOW, {}, 0644));
  if (!fd)
    return std::unexpected(ocr_failed_app_error("获取 OCR job 进程锁失败：" + errno_text(errno)));
  const int err = lock_file(fd.get());
  if (err == 0) return OcrJobLock(OcrJobLockMode::FileLock, std::move(fd), job_id);
  fd.reset();
  if (lock_held_elsewhere(err))
    return std::unexpected(ocr_failed_coded_error(
        "E-CMD-OCR-RUNNER-LEASE", "此 OCR job 正在由另一个导入任务处理，请等它完成后再试"));
  if (file_locks_unsupported(err)) {
    const std::string text = errno_text(err);
    if (!g_unsupported_logged.exchange(true))
      log_warn(kLogTarget,
               "文件系统不支持 OCR job 进程锁，降级为按租约到期判定（本进程后续同类情况只记 "
               "debug）：" +
                   text,
               {{"job_id", job_id}});
    else
      log_debug(kLogTarget, "OCR job 进程锁降级为按租约到期判定：" + text, {{"job_id", job_id}});
    return OcrJobLock(OcrJobLockMode::LeaseOnly, UniqueFd(), job_id);
  }
  return std::unexpected(ocr_failed_app_error("获取 OCR job 进程锁失败：" + errno_text(err)));
}

std::expected<bool, std::string> recover_ocr_job_leases(Connection& db, const OcrJobLock& lock,
                                                        std::int64_t now) {
  if (lock.mode() == OcrJobLockMode::LeaseOnly) return false;
  return in_immediate_transaction(db, [&]() -> std::expected<bool, std::string> {
    int changed = 0;
    for (std::string_view sql :
         {"UPDATE ocr_jobs SET ocr_lease_token=NULL, ocr_lease_until=NULL, "
          "runner_lease_token=NULL, runner_lease_until=NULL, updated_at=?2 WHERE job_id=?1 "
          "AND (ocr_lease_token IS NOT NULL OR runner_lease_token IS NOT NULL)",
          "UPDATE ocr_pages SET status='pending', lease_until=NULL, lease_token=NULL, "
          "updated_at=?2 WHERE job_id=?1 AND status='processing'"}) {
      auto st = db.prepare(sql);
      if (!st) return std::unexpected(ocr_job_db_error(st.error()));
      if (auto b = st->bind_text(1, lock.job_id()); !b)
        return std::unexpected(ocr_job_db_error(b.error()));
      if (auto b = st->bind_int(2, now); !b) return std::unexpected(ocr_job_db_error(b.error()));
      auto n = st->execute();
      if (!n) return std::unexpected(ocr_job_db_error(n.error()));
      changed += *n;
    }
    if (changed > 0)
      if (auto r = refresh_ocr_job_status(db, lock.job_id(), now); !r)
        return std::unexpected(std::move(r.error()));
    return changed > 0;
  });
}

}  // namespace kovrin::app
