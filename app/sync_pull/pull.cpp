#include "app/sync_pull/pull.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>
#include <vector>

#include "app/cloud_sync/sync_db.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/media_store/media_snapshot.hpp"
#include "app/questions/question_writes.hpp"
#include "app/questions/save_source.hpp"
#include "app/safe_fs/checked_ops.hpp"
#include "app/safe_fs/symlink_check.hpp"
#include "app/sync_client/requests.hpp"
#include "app/sync_media/entity_walk.hpp"
#include "app/sync_media/media_pull.hpp"
#include "app/sync_pull/cloud_update.hpp"
#include "app/sync_pull/sync_errors.hpp"
#include "base/clock.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

std::unexpected<AppError> io(std::string detail) {
  return std::unexpected(sync_io_error(std::move(detail)));
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The pull's wording of a new question's file that the store did not create.
AppError creation_error(const QuestionFile& file, const QuestionWriteFailure& failed) {
  switch (failed.step) {
    case WriteStep::exists:
      return command_error("E-CMD-SYNC-PATH-EXISTS", kCloudSyncCommandKey,
                           "本地已存在同名文件 " + file.path.string() + "：" + failed.text);
    case WriteStep::write:
      return sync_io_error("写 " + file.path.string() + " 失败：" + failed.text);
    default:
      return sync_io_error(failed.text);
  }
}

std::expected<void, AppError> apply_new(const fs::path& root, Connection& db,
                                        const ChangeEntry& change, PullReport& report) {
  const std::string& text = *change.source_tex;
  const QuestionFile file = question_file(root, change.local_qid);
  // The pull writes no index rows: the library's next scan takes in what it wrote.
  if (auto made = create_question_file(file, text, IndexUpdate::deferred_to_caller()); !made) {
    bool adopted = false;
    if (made.error().step == WriteStep::exists) {
      // The replay of a pull that stopped after writing the file: the same text is ours.
      auto existing = read_to_string_checked(root, file.path);
      adopted = existing && sync_text_hash(*existing) == sync_text_hash(text);
    }
    if (!adopted) {
      report.unreadable.push_back(
          {change.local_qid, debug_app_error(creation_error(file, made.error()))});
      return {};
    }
  }
  SyncStateRow row{change.question_id, change.local_qid,
                   file.rel,           change.source_hash.value_or(""),
                   change.rev,         clock_now_unix_seconds()};
  if (auto r = sync_state_upsert(db, row); !r) return io(r.error());
  if (auto r = upsert_sync_base(db, change.question_id, text); !r) return r;
  ++report.pulled_new;
  return {};
}

std::expected<void, AppError> apply_rename(const fs::path& root, Connection& db,
                                           const ChangeEntry& change, const SyncStateRow& row,
                                           PullReport& report) {
  const fs::path old_dir = question_dir(root, row.local_qid);
  const fs::path new_dir = question_dir(root, change.local_qid);
  const bool old_exists = exists_no_follow(old_dir);
  const bool new_exists = exists_no_follow(new_dir);
  auto unreadable = [&](std::string reason) {
    report.unreadable.push_back({change.local_qid, std::move(reason)});
  };
  if (old_exists && new_exists) {
    unreadable("云端把题目改名为 " + change.local_qid + "，但本地已存在同名目录——需人工处理");
    return {};
  }
  if (!old_exists && !new_exists) return {};
  if (old_exists) {
    // The pull writes no index rows: the library's next scan takes in what it moved.
    if (auto moved = move_question_folder(root, row.local_qid, change.local_qid,
                                          IndexUpdate::deferred_to_caller());
        !moved) {
      unreadable("目录改名失败：" + moved.error().text);
      return {};
    }
  } else if (auto ok = ensure_no_symlink_in_path(root, new_dir); !ok) {
    unreadable("崩溃重放自愈前本地路径校验失败：" + ok.error());
    return {};
  }
  SyncStateRow renamed{row.cloud_uuid, change.local_qid, question_source_rel(change.local_qid),
                       row.base_hash,  row.base_rev,     row.synced_at};
  if (auto r = sync_state_upsert(db, renamed); !r) return io(r.error());
  ++report.renamed;
  // A rename may come with a new text (the META id at least changes with it). Recording only
  // the rename would advance last_pull_rev past that text for good, so the renamed question
  // takes the update branch in the same change; a rerun finds the rename recorded and takes
  // the same branch again.
  if (sync_text_hash(*change.source_tex) != row.base_hash)
    return apply_cloud_update(root, db, change, renamed, report);
  return {};
}

std::expected<void, AppError> apply_deletion(const fs::path& root, Connection& db,
                                             const ChangeEntry& change, PullReport& report) {
  auto row = rekey_pending_sync_state(db, change);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return {};
  const QuestionFile file{root, root / (*row)->rel_path, (*row)->rel_path};
  auto drop_tombstone = [&]() -> std::expected<void, AppError> {
    if (auto r = delete_sync_tombstone_row(db, change.question_id); !r) return io(r.error());
    return {};
  };
  // The pull writes no index rows: the library's next scan sees the file gone.
  auto removed = remove_question_if_unchanged(
      file, ExpectedText::hashed((*row)->base_hash, &sync_text_hash, true),
      IndexUpdate::deferred_to_caller());
  if (!removed) {
    if (removed.error().step == WriteStep::read) {
      report.unreadable.push_back(
          {change.local_qid,
           "云端已删除该题，但本地文件读不出来，无法安全删除：" + removed.error().text});
    } else {
      report.unreadable.push_back({change.local_qid, "删除本地文件失败：" + removed.error().text});
    }
    return {};
  }
  switch (*removed) {
    case Removal::removed:
      if (auto r = delete_sync_state_row(db, change.question_id); !r) return io(r.error());
      ++report.deleted_local;
      return drop_tombstone();
    case Removal::changed:
      ++report.skipped_conflict;
      return drop_tombstone();
    case Removal::absent:
      break;
  }
  if (auto r = delete_sync_state_row(db, change.question_id); !r) return io(r.error());
  return drop_tombstone();
}

std::expected<void, AppError> apply_change(const fs::path& root, Connection& db,
                                           const ChangeEntry& change, PullReport& report) {
  if (change.deleted) {
    auto held = question_write_lock().lock();
    if (!held) return std::unexpected(lock_poisoned_error(std::move(held.error())));
    return apply_deletion(root, db, change, report);
  }
  if (auto ok = validate_question_id(change.local_qid); !ok) {
    report.unreadable.push_back({change.local_qid, "非法 local_qid：" + ok.error().message});
    return {};
  }
  if (auto ok = validate_question_id(change.question_id); !ok) {
    report.unreadable.push_back({change.local_qid, "非法 question_id：" + ok.error().message});
    return {};
  }
  if (!change.source_tex) {
    report.unreadable.push_back({change.local_qid,
                                 "云端返回的 sourceTex 为空（非删除状态）——可能是尚未有 .kvq "
                                 "原文的云端原生题，跳过避免写入空内容"});
    return {};
  }
  auto row = rekey_pending_sync_state(db, change);
  if (!row) return std::unexpected(std::move(row.error()));
  auto held = question_write_lock().lock();
  if (!held) return std::unexpected(lock_poisoned_error(std::move(held.error())));
  if (!*row) return apply_new(root, db, change, report);
  if ((*row)->local_qid != change.local_qid) return apply_rename(root, db, change, **row, report);
  return apply_cloud_update(root, db, change, **row, report);
}

// The media of every synchronised question, against the snapshots stored at the last pull. A
// stored value in the older fingerprint form counts only while the library's current media
// still give that fingerprint.
std::expected<void, AppError> pull_media(const SyncApiClient& client, std::string_view library_id,
                                         const fs::path& root, Connection& db, PullReport& report) {
  auto rows = sync_state_list_all(db);
  if (!rows) return io(rows.error());
  if (rows->empty()) return {};
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const SyncStateRow& r : *rows) ids.push_back(r.local_qid);
  std::map<std::string, std::string> previous;
  std::optional<std::map<std::string, std::string>> local;
  for (const std::string& id : ids) {
    auto stored = sync_meta_get(db, std::string(kMediaSnapshotPrefix) + id);
    if (!stored) return io(stored.error());
    if (!*stored) continue;
    if (parse_media_snapshot(**stored)) {
      previous[id] = **stored;
      continue;
    }
    if (!local) {
      auto built = collect_local_media_snapshots(root);
      if (!built) return std::unexpected(std::move(built.error()));
      local = std::move(*built);
    }
    if (auto it = local->find(id);
        it != local->end() && media_snapshot_fingerprint(it->second) == **stored)
      previous[id] = it->second;
  }
  auto media = pull_shared_media(client, library_id, root, ids, previous, db);
  if (!media) return std::unexpected(std::move(media.error()));
  report.media_hydrated += media->hydrated;
  report.media_failed += media->failures.size();
  for (auto& [qid, text] : media->failures) report.unreadable.push_back({qid, std::move(text)});
  return {};
}

}  // namespace

std::int64_t parse_pull_rev(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  // Parsed with its sign so that the most negative revision still reads.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
  return v;
}

std::expected<std::optional<SyncStateRow>, AppError> rekey_pending_sync_state(
    Connection& db, const ChangeEntry& change) {
  auto row = sync_state_by_cloud_uuid(db, change.question_id);
  if (!row) return io(row.error());
  if (*row) return std::move(*row);
  const std::string key = "pending:" + change.local_qid;
  auto pending = sync_state_by_cloud_uuid(db, key);
  if (!pending) return io(pending.error());
  if (!*pending) return std::optional<SyncStateRow>();
  auto st = db.prepare("UPDATE sync_state SET cloud_uuid = ?2 WHERE cloud_uuid = ?1");
  auto fail = [](const DbError& e) { return io("改写 sync_state 主键失败：" + e.message); };
  if (!st) return fail(st.error());
  if (auto b = st->bind_text(1, key); !b) return fail(b.error());
  if (auto b = st->bind_text(2, change.question_id); !b) return fail(b.error());
  if (auto r = st->execute(); !r) return fail(r.error());
  (*pending)->cloud_uuid = change.question_id;
  return std::move(*pending);
}

std::expected<PullReport, AppError> apply_pulled_changes(const SyncApiClient& client,
                                                         std::string_view library_id,
                                                         const fs::path& root, Connection& db) {
  PullReport report;
  auto stored = sync_meta_get(db, "last_pull_rev");
  if (!stored) return io(stored.error());
  std::int64_t rev = *stored ? parse_pull_rev(**stored) : 0;
  std::optional<std::string> since_id;
  bool cursor_seen = false;
  while (true) {
    auto page = fetch_sync_changes(client, library_id, rev, since_id);
    if (!page) return std::unexpected(std::move(page.error()));
    for (const ChangeEntry& change : page->changes)
      if (auto r = apply_change(root, db, change, report); !r) return std::unexpected(r.error());
    if (!page->next_cursor) break;
    // A feed that says more follow from a position not past this one would loop for ever.
    if (page->has_more)
      if (auto ok = changes_cursor_advanced(rev, since_id, *page->next_cursor); !ok)
        return std::unexpected(std::move(ok.error()));
    rev = page->next_cursor->since_rev;
    since_id = page->next_cursor->since_id;
    cursor_seen = true;
    if (!page->has_more) break;
  }
  if (report.unreadable.empty() && cursor_seen)
    if (auto r = sync_meta_set(db, "last_pull_rev", std::to_string(rev)); !r) return io(r.error());
  if (auto r = pull_media(client, library_id, root, db, report); !r)
    return std::unexpected(r.error());
  return report;
}

}  // namespace kovrin::app
