/*
 * Carries out a pull, a push or a confirmation of deletions as a chain of fallible steps, where
 * the first error ends the run. The steps build on one another: the lock comes before the index
 * check, the descriptor gives the uuid, the uuid picks the database, and the client is made after
 * that. Pull and media work arrive through SyncRunContext, so the runs fix the order while
 * pull_report_work and media_push_report_work do the work in the program. Pushes and confirmations
 * share one lock; pulls take another.
 */
#include "app/sync_commands/sync_runs.hpp"

#include <system_error>
#include <utility>

#include "app/cloud_sync/sync_locks.hpp"
#include "app/index/build.hpp"
#include "app/library/descriptor.hpp"
#include "app/sync_pull/pull.hpp"
#include "app/sync_pull/pull_report.hpp"
#include "app/sync_pull/resolve_conflict.hpp"
#include "app/sync_push/local_snapshot.hpp"
#include "app/sync_push/push.hpp"
#include "app/sync_push/registration.hpp"
#include "app/sync_push/tombstones.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

AppError io_error(std::string detail) {
  return command_error("E-CMD-IO", kSyncCommandKey, std::move(detail));
}

// What every run reads before its work: the descriptor with its uuid.
std::expected<LibraryMeta, AppError> library_with_uuid(const std::filesystem::path& path) {
  auto meta = library::read_library(path);
  if (!meta) return std::unexpected(io_error(meta.error().message));
  // The runs dereference meta->uuid without a check of their own; this return is what allows it.
  if (!meta->uuid) return std::unexpected(no_sync_uuid_error());
  return std::move(*meta);
}

}  // namespace

std::expected<std::filesystem::path, AppError> validate_library_path(std::string_view command,
                                                                     const std::string& path) {
  // Trimming serves this test alone: a path of three spaces counts as missing, while one with
  // spaces around a name goes on with them.
  if (trim(path).empty())
    return std::unexpected(command_error(
        "E-CMD-SYNC-INVALID-INPUT", kSyncCommandKey,
        "任务 " + std::string(command) + " 字段 library_path 缺失：必须提供题库目录"));
  std::error_code ec;
  // With an error_code the test does not throw; a path that cannot be examined gets the same
  // answer as a missing folder.
  if (!std::filesystem::is_directory(path, ec))
    return std::unexpected(command_error("E-CMD-SYNC-INVALID-INPUT", kSyncCommandKey,
                                         "任务 " + std::string(command) +
                                             " 字段 library_path 无效：目录不存在或不是目录 (" +
                                             path + ")"));
  return std::filesystem::path(path);
}

std::expected<void, AppError> check_duplicate_question_ids(const std::filesystem::path& path) {
  auto built = build_index(path);
  if (!built) return std::unexpected(io_error("建索引失败：" + built.error().message));
  const std::uint64_t duplicates = built->stats.duplicate_id;
  if (duplicates > 0)
    return std::unexpected(command_error(
        "E-CMD-SYNC-DUPLICATE-ID", kSyncCommandKey,
        "库内有 " + std::to_string(duplicates) +
            " 处重复的题目 id，同步会让它们在云端互相覆盖。请先运行 kovrin-lint 修复重复 id "
            "后再同步。"));
  return {};
}

std::expected<json::Value, AppError> pull_report_work(const SyncApiClient& client,
                                                      std::string_view library_uuid,
                                                      const std::filesystem::path& root,
                                                      Connection& db) {
  auto report = apply_pulled_changes(client, library_uuid, root, db);
  if (!report) return std::unexpected(std::move(report.error()));
  // Writing the report to text and parsing it back gives the reply the shape of
  // serialize_pull_report, with no second list of fields to keep in step. A parse failure comes
  // after the pull has done its work, so the library may have changed although the run returns an
  // error.
  std::string out;
  json::Writer w(out);
  serialize_pull_report(w, *report);
  auto value = json::parse(out);
  if (!value) return std::unexpected(io_error("写拉取报告失败：" + value.error().text()));
  return std::move(*value);
}

std::expected<json::Value, AppError> media_push_report_work(const SyncApiClient& client,
                                                            std::string_view library_uuid,
                                                            const std::filesystem::path& root,
                                                            Connection& db) {
  auto report = push_library_media(client, library_uuid, root, db);
  // An error here leaves no report at all, while a report that comes back may carry its own error
  // next to its counts and still makes this call succeed.
  if (!report) return std::unexpected(std::move(report.error()));
  return media_push_report_json(*report);
}

json::Value media_push_report_json(const MediaPushReport& report) {
  json::Array failed;
  for (const MediaIntegrityIssue& i : report.failed)
    failed.emplace_back(
        json::Object{{"hash", i.hash}, {"filename", i.filename}, {"reason", i.reason}});
  // Both arms of the conditional are json::Value because the operator needs a common type; an
  // absent error becomes null.
  return json::Object{{"uploaded", static_cast<unsigned long long>(report.uploaded)},
                      {"deduped", static_cast<unsigned long long>(report.deduped)},
                      {"refsRegistered", static_cast<unsigned long long>(report.refs_registered)},
                      {"failed", std::move(failed)},
                      {"error", report.error ? json::Value(*report.error) : json::Value(nullptr)}};
}

// Uses the same five keys as media_push_report_json, so a key added to one belongs in the other.
// The zeros stand for counts that are not known here, not for a finding that nothing was uploaded.
json::Value failed_media_push_json(const AppError& error) {
  return json::Object{{"uploaded", 0ULL},
                      {"deduped", 0ULL},
                      {"refsRegistered", 0ULL},
                      {"failed", json::Array{}},
                      {"error", fmt_app_error(error)}};
}

std::expected<json::Value, AppError> run_cloud_sync_pull(const SyncRunContext& ctx,
                                                         const std::string& library_path) {
  auto path = validate_library_path("cloud_sync_pull", library_path);
  if (!path) return std::unexpected(std::move(path.error()));
  // The lock stays with this local until the run returns, so it covers the index build, the
  // database and the pull itself.
  auto held = try_sync_lock(SYNC_PULL_LOCK);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto d = check_duplicate_question_ids(*path); !d) return std::unexpected(d.error());
  auto meta = library_with_uuid(*path);
  if (!meta) return std::unexpected(std::move(meta.error()));
  auto db = open_sync_db(ctx.host, *meta->uuid);
  if (!db) return std::unexpected(std::move(db.error()));
  // Half-finished settlements are completed before new cloud changes come in, and a failure stops
  // the run before ctx.pull is reached.
  if (auto settled = settle_finished_sync_conflicts(*db, *path); !settled)
    return std::unexpected(std::move(settled.error()));
  const SyncApiClient client = ctx.client();
  return ctx.pull(client, *meta->uuid, *path, *db);
}

std::expected<json::Value, AppError> run_cloud_sync_push(const SyncRunContext& ctx,
                                                         const std::string& library_path) {
  auto path = validate_library_path("cloud_sync_push", library_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto held = try_sync_lock(SYNC_PUSH_LOCK);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto d = check_duplicate_question_ids(*path); !d) return std::unexpected(d.error());
  auto meta = library_with_uuid(*path);
  if (!meta) return std::unexpected(std::move(meta.error()));
  auto device = ctx.host.device_id();
  if (!device) return std::unexpected(std::move(device.error()));
  auto db = open_sync_db(ctx.host, *meta->uuid);
  if (!db) return std::unexpected(std::move(db.error()));
  // A conflict settled up to its last step no longer holds its question back.
  if (auto settled = settle_finished_sync_conflicts(*db, *path); !settled)
    return std::unexpected(std::move(settled.error()));
  const SyncApiClient client = ctx.client();
  // Registration precedes the bundle: if it fails, build_push_bundle is not called.
  if (auto reg = ensure_library_registered(client, *meta, *db); !reg)
    return std::unexpected(std::move(reg.error()));
  auto pushed = build_push_bundle(client, *meta->uuid, *device, *path, *db);
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  // The question push has succeeded by now, so a media failure must not become the run's error,
  // which would lose that report. With two questions created and the media push failing, the reply
  // still has created 2 under push, and under media the zeros with the error text.
  auto media = ctx.media_push(client, *meta->uuid, *path, *db);
  return json::Value(
      json::Object{{"push", push_report_json(*pushed)},
                   {"media", media ? std::move(*media) : failed_media_push_json(media.error())}});
}

std::expected<json::Value, AppError> run_cloud_sync_confirm_deletions(
    const SyncRunContext& ctx, const std::string& library_path,
    const std::vector<std::string>& local_qids) {
  // The user's own path, unchecked: the index update and the descriptor read report it.
  auto held = try_sync_lock(SYNC_PUSH_LOCK);
  // Sharing the push's lock keeps a confirmation and a push from running at the same time.
  if (!held) return std::unexpected(std::move(held.error()));
  const std::filesystem::path path(library_path);
  if (auto d = check_duplicate_question_ids(path); !d) return std::unexpected(d.error());
  auto meta = library_with_uuid(path);
  if (!meta) return std::unexpected(std::move(meta.error()));
  auto device = ctx.host.device_id();
  if (!device) return std::unexpected(std::move(device.error()));
  auto db = open_sync_db(ctx.host, *meta->uuid);
  if (!db) return std::unexpected(std::move(db.error()));
  const SyncApiClient client = ctx.client();
  // The ids are passed on as they came, an empty list or repeats included; unlike a push, this run
  // neither settles conflicts nor registers the library beforehand.
  auto report = queue_deletions_with_breaker(client, *meta->uuid, *device, *db, path, local_qids);
  if (!report) return std::unexpected(std::move(report.error()));
  return confirm_deletions_report_json(*report);
}

}  // namespace kovrin::app
