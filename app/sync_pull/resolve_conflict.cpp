#include "app/sync_pull/resolve_conflict.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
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
#include "app/sync_client/requests.hpp"
#include "app/sync_pull/cloud_update.hpp"
#include "app/sync_pull/conflict_copies.hpp"
#include "app/sync_pull/sync_errors.hpp"
#include "base/clock.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"
#include "src/meta_scalar.hpp"
#include "src/question_record.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMine = "mine.kvq";
constexpr std::string_view kTheirs = "theirs.kvq";
// The sync_meta family of the choices a settlement recorded, by cloud question id.
constexpr std::string_view kChoicePrefix = "sync_conflict_choice:";

std::unexpected<AppError> io(std::string detail) {
  return std::unexpected(sync_io_error(std::move(detail)));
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

// A choice as a settlement records it before it writes anything: what was chosen, the
// sync_text_hash of the chosen text and the name of the merged copy it was made against. The
// copy names the conflict: a later conflict of the same question comes with a newer copy, and a
// choice recorded for an earlier one says nothing about it.
struct RecordedChoice {
  std::string choice;
  std::string hash;
  std::string copy;
};

std::string choice_key(std::string_view cloud_uuid) {
  return std::string(kChoicePrefix) + std::string(cloud_uuid);
}

// A stored value that does not read as a recorded choice counts as none.
std::optional<RecordedChoice> parse_recorded_choice(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  RecordedChoice out;
  for (auto [key, field] : {std::pair{"choice", &out.choice}, std::pair{"hash", &out.hash},
                            std::pair{"copy", &out.copy}}) {
    const json::Value* member = v->find(key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    *field = member->as_string();
  }
  return out;
}

std::expected<std::optional<RecordedChoice>, AppError> recorded_choice(
    Connection& db, std::string_view cloud_uuid) {
  auto stored = sync_meta_get(db, choice_key(cloud_uuid));
  if (!stored) return io(stored.error());
  if (!*stored) return std::optional<RecordedChoice>();
  return parse_recorded_choice(**stored);
}

std::expected<void, AppError> store_choice(Connection& db, std::string_view cloud_uuid,
                                           const RecordedChoice& recorded) {
  auto text = json::to_text(
      json::Object{{"choice", recorded.choice}, {"hash", recorded.hash}, {"copy", recorded.copy}});
  if (!text) return io("记录冲突选择失败：" + text.error().message);
  if (auto r = sync_meta_set(db, choice_key(cloud_uuid), *text); !r)
    return io("记录冲突选择失败：" + r.error());
  return {};
}

std::expected<void, AppError> forget_choice(Connection& db, std::string_view cloud_uuid) {
  if (auto r = sync_meta_delete(db, choice_key(cloud_uuid)); !r)
    return io("清除冲突选择失败：" + r.error());
  return {};
}

// Whether the question holds what a settlement of this very conflict chose: the record names the
// folder's newest copy and the hash of the file's text.
bool holds_recorded_choice(const std::optional<RecordedChoice>& recorded,
                           std::string_view newest_name,
                           const std::optional<std::string>& current) {
  return recorded && current && recorded->copy == newest_name &&
         recorded->hash == sync_text_hash(*current);
}

// The cloud's text of the question as the change feed gives it now: its last change from the
// revision the row last exchanged on, read page by page through the client the pull uses.
// Failures are E-CMD-IO "读 theirs 副本失败：…", with the service's error in the text.
std::expected<std::string, AppError> fetch_cloud_text(const SyncApiClient& cloud,
                                                      const fs::path& root,
                                                      const SyncStateRow& row) {
  auto failed = [](std::string why) {
    return io("读 theirs 副本失败：" + std::string(kTheirs) + " 已不在，从云端取回失败：" +
              std::move(why));
  };
  auto library = library_sync_uuid(root);
  if (!library) return failed(fmt_app_error(library.error()));
  std::optional<ChangeEntry> latest;
  auto read =
      read_change_feed(cloud, *library, row.base_rev, [&](const std::vector<ChangeEntry>& changes) {
        for (const ChangeEntry& change : changes)
          if (change.question_id == row.cloud_uuid) latest = change;
        return std::expected<void, AppError>();
      });
  if (!read) return failed(fmt_app_error(read.error()));
  if (!latest) return failed("云端没有 " + row.local_qid + " 的变更记录");
  if (latest->deleted) return failed("云端已删除 " + row.local_qid);
  if (!latest->source_tex) return failed("云端返回的 sourceTex 为空");
  // The text goes over this question's file: one the cloud has moved to another id, or one
  // that declares another id, is for the pull to bring, not for this choice.
  if (latest->local_qid != row.local_qid)
    return failed("云端已把 " + row.local_qid + " 改名为 " + latest->local_qid + "，请先拉取");
  if (auto declared = meta_id_text(parse_meta_block(*latest->source_tex));
      declared && !is_blank(*declared) && *declared != row.local_qid)
    return failed("云端文本声明的 META id `" + *declared + "` 与题目 id `" + row.local_qid +
                  "` 不一致");
  return std::move(*latest->source_tex);
}

// The end of a settlement, once the question holds the chosen text: the cloud text the teacher
// settled against (`theirs`, or theirs.kvq when not given) becomes the question's base (a later
// pull that brings the same change again merges as a no-op instead of reopening the conflict,
// and a newer cloud edit merges against what was seen here), then the folder leaves the list in
// one rename and is removed, and last the recorded choice goes. A process that ends anywhere in
// this leaves either the whole folder with the choice recorded (settled again by the next run,
// status or choice) or a folder in the settled place, which the next run or status removes.
std::expected<void, AppError> finish_settlement(Connection& db, const fs::path& root,
                                                std::string_view cloud_uuid,
                                                const SyncStateRow& row,
                                                std::optional<std::string> theirs) {
  const fs::path folder = sync_conflict_dir(root, cloud_uuid);
  if (!theirs) theirs = read_guarded_text(root, folder / kTheirs);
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
    // A folder left behind keeps the conflict listed, and the choice with it: it goes where it
    // is, and the choice only once nothing of it is left.
    if (!remove_dir_all_checked(root, folder)) return {};
    return forget_choice(db, cloud_uuid);
  }
  if (auto r = forget_choice(db, cloud_uuid); !r) return r;
  (void)remove_dir_all_checked(root, retired);
  return {};
}

}  // namespace

std::string_view sync_conflict_choice_name(SyncConflictChoice choice) {
  switch (choice) {
    case SyncConflictChoice::mine:
      return "mine";
    case SyncConflictChoice::theirs:
      return "theirs";
    case SyncConflictChoice::merged:
      return "merged";
  }
  return "mine";  // not reached: every choice is named above
}

std::expected<SyncConflictChoice, AppError> parse_sync_conflict_choice(std::string_view word) {
  for (SyncConflictChoice c :
       {SyncConflictChoice::mine, SyncConflictChoice::theirs, SyncConflictChoice::merged})
    if (word == sync_conflict_choice_name(c)) return c;
  return io("未知选择 " + std::string(word) + "（应为 mine/theirs/merged）");
}

std::expected<void, AppError> record_sync_conflict_choice(Connection& db, const fs::path& root,
                                                          std::string_view cloud_uuid,
                                                          SyncConflictChoice choice,
                                                          std::string_view chosen_text) {
  auto copies = merged_copies(root, sync_conflict_dir(root, cloud_uuid));
  if (!copies) return std::unexpected(std::move(copies.error()));
  if (copies->empty())
    return io("没有找到 " + std::string(cloud_uuid) + " 的冲突副本（可能已解决）");
  return store_choice(db, cloud_uuid,
                      {std::string(sync_conflict_choice_name(choice)), sync_text_hash(chosen_text),
                       newest_copy(*copies).filename().string()});
}

std::expected<void, AppError> apply_sync_conflict_choice(Connection& db, const fs::path& root,
                                                         std::string_view cloud_uuid,
                                                         SyncConflictChoice choice,
                                                         const SyncApiClient& cloud) {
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
  const fs::path& copy = newest_copy(*copies);
  auto copy_text = read_to_string_checked(root, copy);
  if (!copy_text) return io("读冲突副本失败：" + copy_text.error().message);
  auto current = read_to_string_checked(root, canonical);
  if (!current) return io("读正本失败：" + current.error().message);
  auto recorded = recorded_choice(db, cloud_uuid);
  if (!recorded) return std::unexpected(std::move(recorded.error()));

  std::string chosen;
  std::optional<std::string> fetched;  // the cloud's text, when theirs.kvq had to be fetched
  switch (choice) {
    case SyncConflictChoice::mine:
      chosen = *current;
      break;
    case SyncConflictChoice::merged:
      chosen = *copy_text;
      break;
    case SyncConflictChoice::theirs: {
      auto theirs = read_to_string_checked(root, folder / kTheirs);
      if (!theirs && theirs.error().kind == CheckedReadError::Kind::not_found) {
        // A settlement of this conflict that a process ended had got as far as writing what it
        // recorded: that one is finished. Otherwise the cloud's text is fetched again.
        if (holds_recorded_choice(*recorded, copy.filename().string(), *current))
          return finish_settlement(db, root, cloud_uuid, **row, std::nullopt);
        auto text = fetch_cloud_text(cloud, root, **row);
        if (!text) return std::unexpected(std::move(text.error()));
        fetched = std::move(*text);
        chosen = *fetched;
      } else if (!theirs) {
        return io("读 theirs 副本失败：" + theirs.error().message);
      } else {
        chosen = std::move(*theirs);
      }
      break;
    }
  }

  // The choice is on record before the question file changes, so that whatever a process that
  // ends from here on leaves is settled as this choice, and only once the question holds it.
  if (auto r = store_choice(db, cloud_uuid,
                            {std::string(sync_conflict_choice_name(choice)), sync_text_hash(chosen),
                             copy.filename().string()});
      !r)
    return r;
  // The command re-indexes the file under the search state's lock once this core is done, so
  // the write defers that to it.
  auto written = replace_question_if_unchanged(
      QuestionFile{root, canonical, (*row)->rel_path}, chosen, ExpectedText::bytes(*current),
      {.lint = LintGate{.form = LintForm::compact, .file = (*row)->rel_path},
       .backup = BackupPolicy::required,
       .backup_id = (*row)->local_qid},
      IndexUpdate::deferred_to_caller());
  if (!written) {
    // Nothing was written: the record goes back to what it was.
    (void)(*recorded ? store_choice(db, cloud_uuid, **recorded) : forget_choice(db, cloud_uuid));
    const QuestionWriteFailure& failed = written.error();
    switch (failed.step) {
      case WriteStep::lint:
        return std::unexpected(recoded(failed.error, kSyncIo, "校验失败，拒绝写入："));
      case WriteStep::backup:
        return std::unexpected(recoded(failed.error, kSyncIo, "写盘前备份失败："));
      case WriteStep::path:
        return std::unexpected(recoded(failed.error, kSyncIo));
      case WriteStep::folder:
      case WriteStep::read:
      case WriteStep::changed:
      case WriteStep::exists:
      case WriteStep::write:
      case WriteStep::index:
      case WriteStep::locked:
        return std::unexpected(recoded(failed.error, kSyncIo, "写正本失败："));
    }
    return std::unexpected(recoded(failed.error, kSyncIo, "写正本失败："));  // not reached
  }
  return finish_settlement(db, root, cloud_uuid, **row, std::move(fetched));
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
  std::vector<std::string> names;
  if (ensure_no_symlink_in_path(root, conflicts)) {
    for (fs::directory_iterator it(conflicts, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
  }
  std::size_t done = 0;
  std::set<std::string> waiting;  // listed conflicts whose recorded choice still stands
  for (const std::string& cloud_uuid : names) {
    if (!validate_question_id(cloud_uuid)) continue;
    const fs::path folder = sync_conflict_dir(root, cloud_uuid);
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    auto copies = merged_copies(root, folder);
    if (!copies || copies->empty()) continue;
    const std::string newest = newest_copy(*copies).filename().string();
    auto recorded = recorded_choice(db, cloud_uuid);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (*recorded && (*recorded)->copy == newest) waiting.insert(cloud_uuid);
    auto row = sync_state_by_cloud_uuid(db, cloud_uuid);
    if (!row) return io(row.error());
    if (!*row) continue;
    // Settled only where the question holds what was chosen: the text a recorded choice names,
    // or the cloud's text or the merged copy, which no one but a choice writes there. A side of
    // the folder that is missing says nothing of a choice (a clean-up may have taken it), and
    // such a conflict stays listed for the teacher.
    const auto current = read_guarded_text(root, root / (*row)->rel_path);
    const bool settle = current && (holds_recorded_choice(*recorded, newest, current) ||
                                    current == read_guarded_text(root, folder / kTheirs) ||
                                    current == read_guarded_text(root, newest_copy(*copies)));
    if (!settle) continue;
    if (auto r = finish_settlement(db, root, cloud_uuid, **row, std::nullopt); !r)
      return std::unexpected(std::move(r.error()));
    waiting.erase(cloud_uuid);
    ++done;
  }
  // Choices of conflicts that are no longer listed, or listed anew since, have nothing left to
  // settle.
  auto stored = sync_meta_with_prefix(db, kChoicePrefix);
  if (!stored) return io(stored.error());
  for (const auto& entry : *stored)
    if (!waiting.contains(entry.first))
      if (auto r = forget_choice(db, entry.first); !r) return std::unexpected(std::move(r.error()));
  return done;
}

std::expected<void, AppError> cloud_sync_resolve_conflict(SearchState& state,
                                                          const SyncDbHost& host,
                                                          const SyncApiClient& cloud,
                                                          std::string_view cloud_uuid,
                                                          SyncConflictChoice choice) {
  auto locks = try_both_sync_locks();
  if (!locks) return std::unexpected(std::move(locks.error()));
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
  if (auto r = apply_sync_conflict_choice(*db, root, cloud_uuid, choice, cloud); !r) return r;

  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!**held) return std::unexpected(plain_io_error("题库尚未加载"));
  auto row = sync_state_by_cloud_uuid(*db, cloud_uuid);
  if (!row) return io(row.error());
  if (!*row) return std::unexpected(missing_sync_state_error(cloud_uuid));
  return refresh_index_after_resolution(root, ***held, (*row)->rel_path);
}

}  // namespace kovrin::app
