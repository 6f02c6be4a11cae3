// Local deletions of synchronised questions and their way to the cloud: finding the questions
// whose file is gone, queueing the ones the user confirmed as tombstones behind the deletion
// breaker (a 7-day window that accepts deletions up to 5 % of the synchronised questions at
// its start, and at least one), and sending unsent tombstones in chunks of 200.
//
//   auto report = queue_deletions_with_breaker(client, uuid, device, db, root, {"q1"});
//   if (report && report->refused) tell_user(report->refused_count);
//
// Nothing here runs in a transaction: every statement commits by itself, and the order of the
// writes lets the next run recognise what is done.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/cloud_sync/sync_records.hpp"
#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "app/sync_client/frame.hpp"

namespace kovrin::app {

inline constexpr std::string_view kDeletionBreakerKey = "cloud_sync.deletion_breaker";
inline constexpr std::int64_t kDeletionWindowSeconds = 604800;
inline constexpr std::size_t kTombstoneChunk = 200;

struct LocalDeletion {
  std::string cloud_uuid;
  std::string local_qid;
  std::string rel_path;
  bool operator==(const LocalDeletion&) const = default;
};

struct DeletionBreakerState {
  std::int64_t window_started_at = 0;
  std::uint64_t baseline_total = 0;
  std::uint64_t confirmed_count = 0;
  bool operator==(const DeletionBreakerState&) const = default;
};

// The stored object (keys in any order, others ignored) or a three-element array; anything
// else, a repeated key included, is none.
std::optional<DeletionBreakerState> parse_deletion_breaker_state(std::string_view text);
// {"window_started_at":…,"baseline_total":…,"confirmed_count":…}
std::string deletion_breaker_state_text(const DeletionBreakerState& state);

// Whether the confirmations of a window that total `total` against `baseline` must be refused.
bool deletion_breaker_trips(std::uint64_t total, std::uint64_t baseline);

struct TombstonePushReport {
  std::uint64_t attempted = 0;
  std::vector<QidReason> failed;
  std::unordered_set<std::string> failed_cloud_uuids;
};

struct ConfirmDeletionsReport {
  std::uint64_t confirmed = 0;
  std::vector<QidReason> failed;
  bool refused = false;
  std::uint64_t refused_count = 0;
};

// {"confirmed":…,"failed":[…],"refused":…,"refusedCount":…}
json::Value confirm_deletions_report_json(const ConfirmDeletionsReport& report);

// How a file's existence reads: present, missing, or unknown (the row is left alone).
enum class FilePresence { present, missing, unknown };
// stat() following links: success and EACCES, EPERM, EBUSY, ETXTBSY are present, only ENOENT
// is missing.
FilePresence probe_file_presence(const std::filesystem::path& path);

using UnixClock = std::function<std::int64_t()>;
std::int64_t unix_now_seconds();

// sync_state rows (local_qid order) whose file is definitely gone, without a tombstone and
// without a cloud drive's ".<name>.icloud" placeholder file beside it.
std::expected<std::vector<LocalDeletion>, std::string> detect_local_deletions(
    Connection& db, const std::filesystem::path& root);

std::expected<void, AppError> write_deletion_breaker_state(Connection& db,
                                                           const DeletionBreakerState& state);

// Sends every unsent tombstone, oldest first, 200 local ids per request; a failed request
// leaves its rows unsent and lists them.
std::expected<TombstonePushReport, AppError> push_tombstones(const SyncApiClient& client,
                                                             std::string_view library_uuid,
                                                             std::string_view device_id,
                                                             Connection& db);

std::expected<ConfirmDeletionsReport, AppError> queue_deletions_with_breaker(
    const SyncApiClient& client, std::string_view library_uuid, std::string_view device_id,
    Connection& db, const std::filesystem::path& root, const std::vector<std::string>& local_qids,
    const UnixClock& now = unix_now_seconds);

}  // namespace kovrin::app
