/*
 * Keeps cloud conflicts as files in a folder per cloud question: mine.kvq, theirs.kvq and one or
 * more merged copies named by time. The pull writes them through write_conflict_copies, which
 * first looks for the same conflict already waiting, so repeated pulls add nothing. The listing
 * walks the same folders back, takes the local id from the sync rows and gives one entry per
 * merged copy. The folder layout and the marker in the copies' names are shared by both directions
 * and must stay in step. The remaining functions find the library's uuid and refresh the index
 * once a conflict has been settled.
 */
#include "app/sync_pull/conflict_copies.hpp"

#include <cstdio>
#include <system_error>

#include "app/cloud_sync/sync_state_store.hpp"
#include "app/index/storage.hpp"
#include "app/library/descriptor.hpp"
#include "app/safe_fs/checked_ops.hpp"
#include "app/safe_fs/symlink_check.hpp"
#include "app/sync_pull/sync_errors.hpp"
#include "base/clock.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// Why `id` cannot name a folder of its own, or none when it can.
std::optional<std::string> refusal_as_component(std::string_view id) {
  // The id becomes a folder name, so it must stay a single path component: "c1" passes, while ".."
  // or "a/b" would lead to another folder. A colon is refused because "C:" is a drive prefix on
  // Windows.
  if (id.empty()) return "云端题目 id 为空";
  if (id == "." || id == "..") return "云端题目 id 不能是 . 或 ..：" + std::string(id);
  for (char c : id) {
    if (c == '/' || c == '\\') return "云端题目 id 含路径分隔符：" + std::string(id);
    if (c == '\0') return std::string("云端题目 id 含 NUL");
    if (c == ':') return "云端题目 id 含盘符或根前缀：" + std::string(id);
  }
  return std::nullopt;
}

// Zero padding makes the order of names the order of time: 1700000000000 becomes
// 00000001700000000000. A 64-bit value has at most 19 digits, so 20 places are enough, and a clock
// before 1970 is taken as 0 because a minus sign would spoil the order.
std::string merged_copy_name(std::int64_t unix_ms) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%020lld",
                static_cast<long long>(unix_ms < 0 ? 0 : unix_ms));
  return std::string(digits) + std::string(kCloudConflictCopySuffix);
}

// The entries of a folder after the path guard, in listing order; entries that cannot be read
// are passed over. None when the guard refuses or the folder cannot be listed.
std::optional<std::vector<fs::directory_entry>> guarded_listing(const fs::path& root,
                                                                const fs::path& folder) {
  // The guard comes before the iterator is opened, since opening a folder through a link would
  // list what lies outside the library.
  if (!ensure_no_symlink_in_path(root, folder)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

// The merged copy of the very conflict that `folder` already holds unsettled (the same mine,
// theirs and merged texts), or none: a pull that applies the same change again adds nothing.
std::optional<fs::path> waiting_copy(const fs::path& root, const fs::path& folder,
                                     std::string_view mine, std::string_view theirs,
                                     std::string_view merged) {
  auto entries = guarded_listing(root, folder);
  if (!entries) return std::nullopt;
  const auto held = [&](const char* name, std::string_view text) {
    auto t = read_to_string_checked(root, folder / name);
    return t && *t == text;
  };
  // mine.kvq and theirs.kvq are overwritten by each new conflict of the question, so only the
  // latest pair can match. A file that cannot be read counts as different, and the conflict is
  // then written again.
  if (!held("mine.kvq", mine) || !held("theirs.kvq", theirs)) return std::nullopt;
  // Merged copies of earlier conflicts may lie in the same folder, so each is compared by its full
  // text, and its time in the name plays no part.
  for (const fs::directory_entry& e : *entries) {
    if (e.path().filename().string().find(kCloudConflictMarker) == std::string::npos) continue;
    if (auto t = read_to_string_checked(root, e.path()); t && *t == merged) return e.path();
  }
  return std::nullopt;
}

// Gives paths the same separators on every platform: "a\b" becomes "a/b".
std::string slashed(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

void write_opt(json::Writer& w, const char* key, const std::optional<std::string>& v) {
  w.key(key);
  if (v)
    w.string(*v);
  else
    w.null();
}

}  // namespace

// Returns the path of the merged copy, new or already waiting. That copy is written last because
// the listing shows a conflict by its merged copy: if a write fails before it, no new entry
// appears, and since waiting_copy needs all three texts to match, the next attempt writes them
// again.
std::expected<fs::path, AppError> write_conflict_copies(
    const fs::path& root, std::string_view cloud_id, std::string_view mine, std::string_view theirs,
    std::string_view merged, bool* already_waiting) {
  // Cleared before anything can fail, so the caller's flag has a defined value on the error paths
  // too.
  if (already_waiting) *already_waiting = false;
  // The id must be checked before sync_conflict_dir makes it part of a path.
  if (auto why = refusal_as_component(cloud_id))
    return std::unexpected(sync_io_error("建冲突副本目录失败：" + *why));
  const fs::path folder = sync_conflict_dir(root, cloud_id);
  // A missing folder simply yields no match here, so this can run before the folder is created and
  // leaves the disk untouched when the conflict is already held.
  if (auto same = waiting_copy(root, folder, mine, theirs, merged)) {
    if (already_waiting) *already_waiting = true;
    return *same;
  }
  if (auto made = create_dir_all_checked(root, folder); !made)
    return std::unexpected(
        sync_io_error("建冲突副本目录失败：" + checked_failure_text(made.error())));
  const std::int64_t now_ms = clock_now_unix_ms();
  if (auto w = write_file_checked(root, folder / "mine.kvq", mine); !w)
    return std::unexpected(sync_io_error("写 mine 副本失败：" + checked_failure_text(w.error())));
  if (auto w = write_file_checked(root, folder / "theirs.kvq", theirs); !w)
    return std::unexpected(sync_io_error("写 theirs 副本失败：" + checked_failure_text(w.error())));
  const fs::path copy = folder / merged_copy_name(now_ms);
  if (auto w = write_file_checked(root, copy, merged); !w)
    return std::unexpected(sync_io_error("写冲突副本失败：" + checked_failure_text(w.error())));
  return copy;
}

// For a file that changed between the merge and its write. The text now on disk becomes the mine
// copy, so the newest local edit is kept, while `merged` still comes from the local text read
// earlier.
void write_concurrent_conflict_copies(const fs::path& root, const fs::path& file,
                                      const ChangeEntry& change, std::string_view theirs,
                                      std::string_view merged, PullReport& report) {
  auto current = read_to_string_checked(root, file);
  if (!current) {
    report.unreadable.push_back(
        {change.local_qid, "读取并发冲突副本最新内容失败：" + current.error().message});
    return;
  }
  bool waiting = false;
  // The question file itself is not written here; the copies stand beside it until a choice is
  // made.
  auto written =
      write_conflict_copies(root, change.question_id, *current, theirs, merged, &waiting);
  if (!written) {
    report.unreadable.push_back(
        {change.local_qid, "写并发冲突副本失败：" + fmt_app_error(written.error())});
  } else if (!waiting) {
    ++report.conflicts_written;
  }
}

// Drops the reason of a failed read. The listing then still shows the conflict, with a null in
// place of the text.
std::optional<std::string> read_guarded_text(const fs::path& root, const fs::path& path) {
  auto text = read_to_string_checked(root, path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Writes the same keys as list_conflicts in command_rows.cpp, with null for absent values; a field
// added to one must be added to the other.
void serialize_sync_conflict_entry(json::Writer& w, const SyncConflictEntry& e) {
  w.begin_object();
  w.key("cloudUuid");
  w.string(e.cloud_uuid);
  write_opt(w, "localQid", e.local_qid);
  w.key("copyRel");
  w.string(e.copy_rel);
  write_opt(w, "mine", e.mine);
  write_opt(w, "theirs", e.theirs);
  write_opt(w, "merged", e.merged);
  w.end_object();
}

std::expected<std::vector<SyncConflictEntry>, AppError> list_sync_conflicts(const fs::path& root,
                                                                            Connection& db) {
  std::vector<SyncConflictEntry> out;
  auto folders = guarded_listing(root, sync_conflicts_dir(root));
  // A library without a conflicts folder has no conflicts, so this is an empty list and not an
  // error.
  if (!folders) return out;
  for (const fs::directory_entry& folder : *folders) {
    const std::string cloud_uuid = folder.path().filename().string();
    // The folder's name is the cloud id. A failing database ends the whole listing, whereas a
    // missing row just leaves the local id empty and an unlistable folder is passed over.
    auto row = sync_state_by_cloud_uuid(db, cloud_uuid);
    if (!row) return std::unexpected(sync_io_error(row.error()));
    auto files = guarded_listing(root, folder.path());
    if (!files) continue;
    const auto mine = read_guarded_text(root, folder.path() / "mine.kvq");
    const auto theirs = read_guarded_text(root, folder.path() / "theirs.kvq");
    // Two merged copies in one folder give two entries that share the same mine and theirs texts.
    for (const fs::directory_entry& file : *files) {
      const std::string name = file.path().filename().string();
      if (name.find(kCloudConflictMarker) == std::string::npos) continue;
      const fs::path rel = file.path().lexically_relative(root);
      // lexically_relative gives an empty path when it finds no relation and a leading ".." for a
      // path outside the root; in both cases the full path is reported instead.
      const bool under_root = !rel.empty() && *rel.begin() != "..";
      out.push_back(SyncConflictEntry{
          cloud_uuid, *row ? std::optional<std::string>((*row)->local_qid) : std::nullopt,
          slashed(under_root ? rel.generic_string() : file.path().string()), mine, theirs,
          read_guarded_text(root, file.path())});
    }
  }
  return out;
}

std::expected<std::string, AppError> library_sync_uuid(const fs::path& root) {
  auto meta = library::read_library(root);
  if (!meta) return std::unexpected(sync_io_error(meta.error().message));
  // Without a uuid the library's sync database cannot be opened, so the user is told how to get
  // one assigned.
  if (!meta->uuid)
    return std::unexpected(command_error(
        "E-CMD-SYNC-NO-UUID", kCloudSyncCommandKey,
        "该题库尚未分配同步用的 uuid（可能是 0.1 旧库迁移写回失败）。请确认题库目录可写后重新打开"
        "题库，再试一次同步。"));
  return *meta->uuid;
}

std::expected<std::vector<SyncConflictEntry>, AppError> cloud_sync_list_conflicts(
    SearchState& state, const SyncDbHost& host) {
  // The root is copied out inside the block so that the state lock is released at its end, before
  // the database is opened and the folders are read.
  fs::path root;
  {
    auto held = lock_state(state);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!**held) return std::unexpected(plain_io_error("题库尚未加载"));
    root = (**held)->root;
  }
  auto uuid = library_sync_uuid(root);
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  auto db = open_sync_db(host, *uuid);
  if (!db) return std::unexpected(std::move(db.error()));
  return list_sync_conflicts(root, *db);
}

// Must run after the question file has been written: the text is read back from disk, so the index
// takes in what the file now holds. A failure here does not undo that write.
std::expected<void, AppError> refresh_index_after_resolution(const fs::path& root, LibIndex& index,
                                                             std::string_view rel_path) {
  const fs::path file = root / std::string(rel_path);
  auto text = read_to_string_checked(root, file);
  if (!text)
    return std::unexpected(
        sync_io_error("读正本失败（正本已按选择写入，仅索引未刷新，重新打开题库可补齐）：" +
                      text.error().message));
  std::vector<std::string> sources;
  push_if_question_source(*text, sources);
  if (auto r = reindex_file(index, file, rel_path, *text, sources); !r)
    return std::unexpected(index_app_error(std::move(r.error())));
  return {};
}

AppError missing_sync_state_error(std::string_view cloud_id) {
  return sync_io_error("账本里没有 " + std::string(cloud_id) + " 的同步状态");
}

}  // namespace kovrin::app
