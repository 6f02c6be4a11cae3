#include "app/sync_pull/resolve_conflict.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/cloud_sync/cloud_conflict_folder.hpp"
#include "app/cloud_sync/sync_locks.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/questions/question_writes.hpp"
#include "app/questions/save_source.hpp"
#include "app/safe_fs/checked_ops.hpp"
#include "app/safe_fs/checked_removal.hpp"
#include "app/safe_fs/symlink_check.hpp"
#include "app/sync_pull/cloud_update.hpp"
#include "app/sync_pull/conflict_copies.hpp"
#include "app/sync_pull/sync_errors.hpp"
#include "base/clock.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMine = "mine.kvq";
constexpr std::string_view kTheirs = "theirs.kvq";

std::unexpected<AppError> io(std::string detail) {
  return std::unexpected(sync_io_error(std::move(detail)));
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The merged copies of a conflict folder, in listing order.
std::expected<std::vector<fs::path>, AppError> merged_copies(const fs::path& root,
                                                             const fs::path& folder) {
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
  return copies;
}

// The folder names begin with the time of writing, so the greatest name is the copy that
// belongs with the current mine and theirs (the listing order of a folder is the file
// system's).
const fs::path& newest_copy(const std::vector<fs::path>& copies) {
  return *std::max_element(copies.begin(), copies.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
}

// Whether a settlement had begun to take a listed conflict's folder apart: a pull writes both
// texts before any merged copy, and only a settlement removes one of them while a merged copy
// is still there. The question then already holds the text that was chosen.
bool removal_begun(const fs::path& folder, const std::vector<fs::path>& copies) {
  return !copies.empty() && (!present(folder / kMine) || !present(folder / kTheirs));
}

// The end of a settlement, once the question holds the chosen text: the cloud text the teacher
// settled against becomes the question's base (a later pull that brings the same change again
// merges as a no-op instead of reopening the conflict, and a newer cloud edit merges against
// what was seen here), then the folder leaves the list in one rename and is removed. A process
// that ends anywhere in this leaves either the whole folder (settled again by the next run,
// status or choice) or a folder in the settled place, which the next run or status removes.
std::expected<void, AppError> finish_settlement(Connection& db, const fs::path& root,
                                                std::string_view cloud_uuid,
                                                const SyncStateRow& row) {
  const fs::path folder = sync_conflict_dir(root, cloud_uuid);
  const std::optional<std::string> theirs = read_guarded_text(root, folder / kTheirs);
  if (!theirs) {
    if (auto r = refresh_sync_state_synced_at(db, cloud_uuid, clock_now_unix_seconds()); !r)
      return io(r.error());
  } else {
    SyncStateRow settled = row;
    settled.base_hash = sync_text_hash(*theirs);
    settled.synced_at = clock_now_unix_seconds();
    if (auto r = sync_state_upsert(db, settled); !r) return io(r.error());
    if (auto r = upsert_sync_base(db, cloud_uuid, *theirs); !r) return r;
  }
  const fs::path settled = settled_sync_conflicts_dir(root);
  const fs::path retired =
      settled / fmt::format("{}-{}-{}", cloud_uuid, clock_now_unix_ms(), ::getpid());
  if (!create_dir_all_checked(root, settled) || !rename_checked(root, folder, retired)) {
    // A folder left behind keeps the conflict listed: it goes where it is.
    (void)remove_dir_all_checked(root, folder);
    return {};
  }
  (void)remove_dir_all_checked(root, retired);
  return {};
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

  auto copies = merged_copies(root, folder);
  if (!copies) return std::unexpected(std::move(copies.error()));
  if (copies->empty())
    return io("没有找到 " + std::string(cloud_uuid) + " 的冲突副本（可能已解决）");
  auto copy_text = read_to_string_checked(root, newest_copy(*copies));
  if (!copy_text) return io("读冲突副本失败：" + copy_text.error().message);
  auto current = read_to_string_checked(root, canonical);
  if (!current) return io("读正本失败：" + current.error().message);

  std::string chosen;
  if (choice == "mine") {
    chosen = *current;
  } else if (choice == "merged") {
    chosen = *copy_text;
  } else if (choice == "theirs") {
    auto theirs = read_to_string_checked(root, folder / kTheirs);
    // A settlement that a process ended half-way through took it away: the question holds the
    // choice made then, and what is left of the folder is only taken away now.
    if (!theirs && theirs.error().kind == CheckedReadError::Kind::not_found &&
        removal_begun(folder, *copies))
      return finish_settlement(db, root, cloud_uuid, **row);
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
  return finish_settlement(db, root, cloud_uuid, **row);
}

std::expected<std::size_t, AppError> settle_finished_sync_conflicts(Connection& db,
                                                                    const fs::path& root) {
  std::error_code ec;
  // Folders a settlement moved out of the list and did not get to remove.
  const fs::path settled = settled_sync_conflicts_dir(root);
  if (ensure_no_symlink_in_path(root, settled)) {
    for (fs::directory_iterator it(settled, ec), end; !ec && it != end; it.increment(ec))
      (void)remove_dir_all_checked(root, it->path());
  }
  const fs::path conflicts = sync_conflicts_dir(root);
  if (!ensure_no_symlink_in_path(root, conflicts)) return 0;
  std::vector<std::string> names;
  for (fs::directory_iterator it(conflicts, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::size_t done = 0;
  for (const std::string& cloud_uuid : names) {
    if (!validate_question_id(cloud_uuid)) continue;
    const fs::path folder = sync_conflict_dir(root, cloud_uuid);
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    auto copies = merged_copies(root, folder);
    if (!copies || copies->empty()) continue;
    auto row = sync_state_by_cloud_uuid(db, cloud_uuid);
    if (!row) return io(row.error());
    if (!*row) continue;
    bool settle = removal_begun(folder, *copies);
    if (!settle) {
      // The chosen text written, the folder not yet moved: the question holds the cloud's text
      // or the merged copy (a choice of the local text leaves nothing to tell it by, and
      // choosing it again settles it).
      const auto current = read_guarded_text(root, root / (*row)->rel_path);
      settle = current && (current == read_guarded_text(root, folder / kTheirs) ||
                           current == read_guarded_text(root, newest_copy(*copies)));
    }
    if (!settle) continue;
    if (auto r = finish_settlement(db, root, cloud_uuid, **row); !r)
      return std::unexpected(std::move(r.error()));
    ++done;
  }
  return done;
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
