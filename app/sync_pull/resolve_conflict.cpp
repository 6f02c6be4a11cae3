#include "app/sync_pull/resolve_conflict.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "app/cloud_sync/sync_locks.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/questions/question_writes.hpp"
#include "app/questions/save_source.hpp"
#include "app/safe_fs/checked_ops.hpp"
#include "app/safe_fs/checked_removal.hpp"
#include "app/safe_fs/symlink_check.hpp"
#include "app/sync_pull/conflict_copies.hpp"
#include "app/sync_pull/sync_errors.hpp"
#include "base/clock.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

std::unexpected<AppError> io(std::string detail) {
  return std::unexpected(sync_io_error(std::move(detail)));
}

}  // namespace

std::expected<void, AppError> apply_sync_conflict_choice(Connection& db, const fs::path& root,
                                                         std::string_view cloud_uuid,
                                                         std::string_view choice) {
  auto held = question_write_lock().lock();
  if (!held) return std::unexpected(lock_poisoned_error(std::move(held.error())));

  if (auto ok = validate_question_id(cloud_uuid); !ok)
    return std::unexpected(command_error("E-CMD-SYNC-INVALID-ID", kCloudSyncCommandKey,
                                         std::string(cloud_uuid) + "：" + ok.error().message));
  auto row = sync_state_by_cloud_uuid(db, cloud_uuid);
  if (!row) return io(row.error());
  if (!*row) return std::unexpected(missing_sync_state_error(cloud_uuid));
  const fs::path canonical = root / (*row)->rel_path;
  const fs::path folder = sync_conflict_dir(root, cloud_uuid);

  if (auto ok = ensure_no_symlink_in_path(root, folder); !ok)
    return io("读冲突副本目录失败：" + ok.error());
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return io("读冲突副本目录失败：" + ec.message());
  std::vector<fs::path> copies;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().find(kCloudConflictMarker) != std::string::npos)
      copies.push_back(it->path());
  }
  if (copies.empty())
    return io("没有找到 " + std::string(cloud_uuid) + " 的冲突副本（可能已解决）");
  // The listing order of a folder is the file system's; the names begin with the time of
  // writing, so the greatest name is the copy that belongs with the current mine and theirs.
  const fs::path newest =
      *std::max_element(copies.begin(), copies.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
      });

  auto copy_text = read_to_string_checked(root, newest);
  if (!copy_text) return io("读冲突副本失败：" + copy_text.error().message);
  auto current = read_to_string_checked(root, canonical);
  if (!current) return io("读正本失败：" + current.error().message);

  std::string chosen;
  if (choice == "mine") {
    chosen = *current;
  } else if (choice == "merged") {
    chosen = *copy_text;
  } else if (choice == "theirs") {
    auto theirs = read_to_string_checked(root, folder / "theirs.kvq");
    if (!theirs) return io("读 theirs 副本失败：" + theirs.error().message);
    chosen = std::move(*theirs);
  } else {
    return io("未知选择 " + std::string(choice) + "（应为 mine/theirs/merged）");
  }

  // The command re-indexes the file under the search state's lock once this core is done, so
  // the write defers that to it.
  auto written = replace_question_if_unchanged(
      QuestionFile{root, canonical, (*row)->rel_path}, chosen, ExpectedText::bytes(*current),
      {.lint = LintGate{.form = LintForm::compact, .file = (*row)->rel_path},
       .backup = BackupPolicy::required,
       .backup_id = (*row)->local_qid},
      IndexUpdate::deferred_to_caller());
  if (!written) {
    const QuestionWriteFailure& failed = written.error();
    switch (failed.step) {
      case WriteStep::lint:
        return io("校验失败，拒绝写入：" + failed.text);
      case WriteStep::backup:
        return io("写盘前备份失败：" + failed.text);
      case WriteStep::path:
        return io(failed.text);
      default:
        return io("写正本失败：" + failed.text);
    }
  }
  (void)remove_dir_all_checked(root, folder);  // a folder left behind keeps the conflict listed
  if (auto r = refresh_sync_state_synced_at(db, cloud_uuid, clock_now_unix_seconds()); !r)
    return io(r.error());
  return {};
}

std::expected<void, AppError> cloud_sync_resolve_conflict(SearchState& state,
                                                          const SyncDbHost& host,
                                                          std::string_view cloud_uuid,
                                                          std::string_view choice) {
  auto locks = try_both_sync_locks();
  if (!locks) return std::unexpected(std::move(locks.error()));
  fs::path root;
  {
    auto held = lock_state(state);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!**held) return std::unexpected(app_error_from_message("题库尚未加载"));
    root = (**held)->root;
  }
  auto uuid = library_sync_uuid(root);
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  auto db = open_sync_db(host, *uuid);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto r = apply_sync_conflict_choice(*db, root, cloud_uuid, choice); !r) return r;

  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!**held) return std::unexpected(app_error_from_message("题库尚未加载"));
  auto row = sync_state_by_cloud_uuid(*db, cloud_uuid);
  if (!row) return io(row.error());
  if (!*row) return std::unexpected(missing_sync_state_error(cloud_uuid));
  return refresh_index_after_resolution(root, ***held, (*row)->rel_path);
}

}  // namespace kovrin::app
