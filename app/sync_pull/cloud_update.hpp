// The update branch of a pull: a cloud change to a question that is already synchronised under
// the same local id. A local edit is never overwritten: an unchanged file takes the cloud text,
// a file that already holds it only has its rows brought up to date, and when both sides
// changed the texts are merged against the stored base: a clean merge that passes lint is
// written after a backup (and the cloud text it took in is the base of the next merge), anything
// else becomes conflict copies beside the untouched file.
// Every write of the question file is a compare-and-swap on its content hash.
//
//   if (auto r = apply_cloud_update(root, db, change, row, report); !r)
//     return std::unexpected(r.error());   // the sync state database failed: the pull ends
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/cloud_sync/sync_records.hpp"
#include "app/cloud_sync/sync_state_rows.hpp"
#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "app/questions/question_writes.hpp"
#include "app/sync_pull/pull_report.hpp"

namespace kovrin::app {

// What a compare-and-swap write did.
struct CasWrite {
  enum class Kind { written, changed, failed } kind = Kind::failed;
  std::string found_hash;         // changed: the sync_text_hash the file holds
  std::optional<AppError> error;  // failed: E-CMD-IO with the failing step's text
};

// Writes `text` over `path` only while the file's sync_text_hash is `expected`: the text goes
// to a flushed temporary file beside it first, then the file is read and hashed, and only on
// a match is the temporary file renamed over it. A file that is missing or unreadable fails;
// the temporary file never stays behind.
CasWrite write_if_unchanged(const std::filesystem::path& root, const std::filesystem::path& path,
                            std::string_view text, std::string_view expected);

// The statements on sync_base: the stored base text of a cloud question (none without a row
// or with a NULL text), and its insert-or-update.
std::expected<std::optional<std::string>, std::string> read_sync_base(Connection& db,
                                                                      std::string_view cloud_id);
std::expected<void, AppError> upsert_sync_base(Connection& db, std::string_view cloud_id,
                                               std::string_view tex);

// The change must carry a text. The caller holds the question write lock. Fails only when the
// sync state database does; problems of this question go into the report.
std::expected<void, AppError> apply_cloud_update(const std::filesystem::path& root, Connection& db,
                                                 const ChangeEntry& change, const SyncStateRow& row,
                                                 PullReport& report);

// apply_cloud_update in two halves, for a pull that writes its fast-forwards together
// (question_file_batch.hpp): the first reads the local text and tells whether the fast-forward
// is still to be tried (a change applied at an earlier pull, or a file that cannot be read,
// which goes into the report, is done); the fast-forward is the compare-and-swap of the cloud
// text over the file while it holds the row's hash (unchanged_since_sync); the second half
// takes its outcome and does the rest.
struct CloudUpdateStart {
  bool done = false;
  std::optional<std::string> mine;  // the local text; none when the file is missing
};
CloudUpdateStart begin_cloud_update(const std::filesystem::path& root, const ChangeEntry& change,
                                    const SyncStateRow& row, PullReport& report);
std::expected<void, AppError> finish_cloud_update(const std::filesystem::path& root, Connection& db,
                                                  const ChangeEntry& change,
                                                  const SyncStateRow& row,
                                                  std::optional<std::string> mine,
                                                  const CasWrite& fast_forward, PullReport& report);

// What a compare-and-swap of the pull expects of the file: UTF-8 text whose sync_text_hash is
// `hash`.
ExpectedText unchanged_since_sync(std::string_view hash);

// The pull's outcome of a compare-and-swap the store answered.
CasWrite cas_write_outcome(const std::expected<void, QuestionWriteFailure>& done);

}  // namespace kovrin::app
