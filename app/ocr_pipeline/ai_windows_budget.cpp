#include "app/ocr_pipeline/ai_windows_budget.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "app/ocr_jobs/ocr_clock.hpp"
#include "app/ocr_jobs/ocr_job_store.hpp"

namespace kovrin::app {

std::expected<bool, std::string> record_extra_ai_windows(Connection& db, std::string_view job_id,
                                                         std::uint32_t extra_calls) {
  if (extra_calls == 0) return true;
  auto now = unix_now_secs();
  if (!now) return std::unexpected(coded_error_text(now.error()));
  // BEGIN IMMEDIATE takes the write lock before the read, so the capped addition is atomic
  // against another runner's reservation.
  return in_immediate_transaction(db, [&]() -> std::expected<bool, std::string> {
    std::int64_t reserved = 0;
    std::int64_t max_windows = 0;
    {
      auto st =
          db.prepare("SELECT ai_windows_reserved, max_ai_windows FROM ocr_jobs WHERE job_id=?1");
      if (!st) return std::unexpected(ocr_job_db_error(st.error()));
      if (auto b = st->bind_text(1, job_id); !b)
        return std::unexpected(ocr_job_db_error(b.error()));
      auto row = st->step();
      if (!row) return std::unexpected(ocr_job_db_error(row.error()));
      if (!*row) {
        return std::unexpected(ocr_job_db_error(DbError{.kind = DbError::Kind::Sqlite,
                                                        .code = SQLITE_NOTFOUND,
                                                        .message = "Query returned no rows"}));
      }
      auto r = st->read_int(0);
      if (!r) return std::unexpected(ocr_job_db_error(r.error()));
      auto m = st->read_int(1);
      if (!m) return std::unexpected(ocr_job_db_error(m.error()));
      reserved = *r;
      max_windows = *m;
    }
    const std::int64_t wanted = reserved + static_cast<std::int64_t>(extra_calls);
    const std::int64_t charged = std::min(wanted, max_windows);
    auto st =
        db.prepare("UPDATE ocr_jobs SET ai_windows_reserved=?2, updated_at=?3 WHERE job_id=?1");
    if (!st) return std::unexpected(ocr_job_db_error(st.error()));
    for (auto b : {st->bind_text(1, job_id), st->bind_int(2, charged), st->bind_int(3, *now)})
      if (!b) return std::unexpected(ocr_job_db_error(b.error()));
    if (auto done = st->execute(); !done) return std::unexpected(ocr_job_db_error(done.error()));
    return wanted <= max_windows;
  });
}

OcrError ocr_error_from_ai_split_error(const AppError& error) {
  constexpr std::string_view kDetailPrefix = "AI 拆区块失败：";
  const auto* command = std::get_if<AppError::Command>(&error.value);
  const std::string text = command ? command->detail : fmt_app_error(error);
  std::string_view rest = text;
  if (rest.starts_with(kDetailPrefix)) rest.remove_prefix(kDetailPrefix.size());
  return {OcrErrorKind::AiSplit, std::string(rest)};
}

}  // namespace kovrin::app
