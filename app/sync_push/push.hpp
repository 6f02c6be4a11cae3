// The question half of a push: the library's changed questions go to the synchronisation
// service (up to 200 in one push request answered row by row, more as whole-library bundles
// whose rows come back through manifest reconciliation), the sync state records what the
// service now holds, unsent deletion tombstones follow and old sent ones are pruned.
//
//   auto report = kovrin::app::build_push_bundle(client, meta.uuid, device_id, root, db);
//   if (!report) return std::unexpected(report.error());
//   reply(push_report_json(*report));
//
// Every statement commits by itself: what a failed push wrote stays, and a question whose
// write-back did not happen is found changed and sent again by the next push. Pushes carry no
// base revision, so the service keeps the last writer's text: a device must pull first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/cloud_sync/sync_records.hpp"
#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "app/sync_client/frame.hpp"
#include "app/sync_push/local_snapshot.hpp"
#include "app/sync_push/tombstones.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

inline constexpr std::size_t kPushBatchSize = 200;
inline constexpr std::size_t kBundleMaxQuestions = 1000;
inline constexpr std::uint64_t kBundleMaxBytes = 3'500'000;
inline constexpr std::int64_t kPushedTombstoneKeepSeconds = 2'592'000;
// The largest question a push sends, as the compact JSON of its upload. The change feed that
// other devices pull pages by count (up to 100 changes) in replies cut at 8 MiB: a page of
// questions this size, with the few members each change adds, still fits, so no device pushes
// what no device could pull.
inline constexpr std::uint64_t kMaxPushedQuestionBytes = 81'920;

struct PushReport {
  std::uint64_t pushed = 0;
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;
  std::uint64_t skipped_writeback = 0;
  std::uint64_t rebuilt_from_manifest = 0;
  std::vector<QidReason> unreadable;
  std::uint64_t hash_mismatch = 0;
  std::uint64_t deleted_pushed = 0;
  std::int64_t rev = 0;
  std::uint64_t bundled = 0;
  std::uint64_t partial_rejected = 0;
};

// The report's JSON object, keys in field order (camelCase).
json::Value push_report_json(const PushReport& report);

// A reply that accounts for fewer questions than were sent: logged, and the shortfall added
// to partialRejected. More rows than were sent are logged only.
void note_short_reply(PushReport& report, std::string_view channel, std::uint64_t requested,
                      std::uint64_t returned);

// Deletes sent tombstones older than 30 days.
std::expected<void, std::string> prune_pushed_tombstones(Connection& db,
                                                         const UnixClock& now = unix_now_seconds);

// Why a question over kMaxPushedQuestionBytes (`size` bytes) stays unsent, for its
// unreadable row.
std::string oversized_question_reason(std::uint64_t size);

// The compact-JSON size of each question as a bundle carries it, and the cut into chunks of at
// most 1000 questions and 3,500,000 bytes (a larger question alone): index ranges.
std::uint64_t upload_size(const SyncQuestionUpload& question);
std::vector<std::pair<std::size_t, std::size_t>> bundle_chunks(
    const std::vector<std::uint64_t>& sizes);

// Writes the sync_state of every question sent in a bundle from the service's manifest.
std::expected<void, AppError> reconcile_with_manifest(
    const SyncApiClient& client, std::string_view library_uuid,
    const std::vector<ChangedQuestion>& changed, const std::unordered_set<std::string>& bundle_set,
    Connection& db, PushReport& report);

std::expected<PushReport, AppError> build_push_bundle(const SyncApiClient& client,
                                                      std::string_view library_uuid,
                                                      std::string_view device_id,
                                                      const std::filesystem::path& root,
                                                      Connection& db);

}  // namespace kovrin::app
