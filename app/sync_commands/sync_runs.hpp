// The sync runs behind the interface's buttons: a pull, a push (questions, then media) and the
// confirmation of deletions, each one at a time through its try-lock, each after the same
// checks (a library folder, unique question ids, a sync uuid in the descriptor) and with its
// own connection to the library's sync state database.
//
//   SyncRunContext ctx{system_sync_db_host(), [] { return sync_api_client(); }, apply, media};
//   auto reply = run_cloud_sync_push(ctx, library_path);   // {"push":{…},"media":{…}}
//
// A failure ends the run with its error and no partial report; what the run wrote before it
// stays. Only a failed media push is reported inside a successful push reply.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cloud_sync/sync_db.hpp"
#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "app/sync_client/frame.hpp"
#include "app/sync_media/media_push.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// The pull's work on one library: the pull report as JSON.
using PullWork = std::function<std::expected<json::Value, AppError>(
    const SyncApiClient& client, std::string_view library_uuid, const std::filesystem::path& root,
    Connection& db)>;
// The media push of one library: the media report as JSON.
using MediaPushWork = std::function<std::expected<json::Value, AppError>(
    const SyncApiClient& client, std::string_view library_uuid, const std::filesystem::path& root,
    Connection& db)>;

// The pull of the program: apply_pulled_changes and its report as JSON.
std::expected<json::Value, AppError> pull_report_work(const SyncApiClient& client,
                                                      std::string_view library_uuid,
                                                      const std::filesystem::path& root,
                                                      Connection& db);
// The media push of the program: push_library_media and its report as JSON.
std::expected<json::Value, AppError> media_push_report_work(const SyncApiClient& client,
                                                            std::string_view library_uuid,
                                                            const std::filesystem::path& root,
                                                            Connection& db);

struct SyncRunContext {
  SyncDbHost host;
  std::function<SyncApiClient()> client;
  PullWork pull;
  MediaPushWork media_push;
};

// The path when `path` names an existing folder; E-CMD-SYNC-INVALID-INPUT otherwise.
std::expected<std::filesystem::path, AppError> validate_library_path(std::string_view command,
                                                                     const std::string& path);

// Brings the library's index up to date and refuses a library in which one question id is
// used more than once ("请先运行 kovrin-lint 修复重复 id").
std::expected<void, AppError> check_duplicate_question_ids(const std::filesystem::path& path);

// The media object of a push: its counts, the files it did not take and its own error.
json::Value media_push_report_json(const MediaPushReport& report);

// The media object of a push whose media push failed as a whole.
json::Value failed_media_push_json(const AppError& error);

std::expected<json::Value, AppError> run_cloud_sync_pull(const SyncRunContext& ctx,
                                                         const std::string& library_path);
std::expected<json::Value, AppError> run_cloud_sync_push(const SyncRunContext& ctx,
                                                         const std::string& library_path);
std::expected<json::Value, AppError> run_cloud_sync_confirm_deletions(
    const SyncRunContext& ctx, const std::string& library_path,
    const std::vector<std::string>& local_qids);

}  // namespace kovrin::app
