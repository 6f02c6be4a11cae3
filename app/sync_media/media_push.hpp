// The media push, the last step of a push round: for every question, whether the cloud's
// record of its media is current (its media snapshot against the one stored at its last
// complete registration); which content hashes the cloud lacks; the upload of those files with
// temporary credentials; the registration of the references; and the snapshot of every
// question whose references were replaced completely.
//
//   auto report = kovrin::app::push_library_media(client, uuid, library, sync_db);
//   if (!report) media = failed_report(fmt_app_error(report.error()));   // the round goes on
//
// It reads media.db, the question folders and sync_meta, and writes only `media_snapshot:`
// keys. Only media.db rows whose hash and ext can name a shared object (12 lower-case hex
// digits; ext empty or 1 to 16 ASCII letters or digits) are taken as objects; references to any
// other row count as dangling, so no row can steer an upload to a path outside the store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cloud_sync/sync_records.hpp"
#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "app/sync_client/frame.hpp"

namespace kovrin::app {

inline constexpr std::string_view kDanglingRefReason =
    "media_refs 指向缺失的 media_objects 行，请重建媒体索引";
inline constexpr std::string_view kBlockedReason =
    "上轮媒体 hydrate/对账未完整成功，已暂停回推以保护云端清单";
inline constexpr std::string_view kExpiredReason = "COS STS 凭证已过期，请重新同步";

struct MediaPushReport {
  std::uint64_t uploaded = 0;
  std::uint64_t deduped = 0;
  std::uint64_t refs_registered = 0;  // `refsRegistered`
  std::vector<MediaIntegrityIssue> failed;
  std::optional<std::string> error;
  friend bool operator==(const MediaPushReport&, const MediaPushReport&) = default;
};

std::expected<MediaPushReport, AppError> push_library_media(
    const SyncApiClient& client, std::string_view library_uuid,
    const std::filesystem::path& library_root, Connection& sync_db);

}  // namespace kovrin::app
