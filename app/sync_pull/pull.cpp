#include "app/sync_pull/pull.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "app/cloud_sync/sync_db.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/index/lib_db.hpp"
#include "app/media_store/media_snapshot.hpp"
#include "app/questions/question_file_batch.hpp"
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
#include "base/text.hpp"
#include "src/question_files.hpp"
#include "src/question_record.hpp"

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
      return recoded(failed.error,
                     ErrorCoding::command("E-CMD-SYNC-PATH-EXISTS", kCloudSyncCommandKey),
                     "本地已存在同名文件 " + file.path.string() + "：");
    case WriteStep::write:
      return recoded(failed.error, kSyncIo, "写 " + file.path.string() + " 失败：");
    case WriteStep::path:
    case WriteStep::folder:
    case WriteStep::lint:
    case WriteStep::read:
    case WriteStep::changed:
    case WriteStep::backup:
    case WriteStep::index:
    case WriteStep::locked:
      return recoded(failed.error, kSyncIo);
  }
  return recoded(failed.error, kSyncIo);  // not reached: every step is worded above
}

// The words of the report's line for a local file the pull could not remove.
std::string removal_words(WriteStep step) {
  switch (step) {
    case WriteStep::read:
      return "云端已删除该题，但本地文件读不出来，无法安全删除：";
    case WriteStep::path:
    case WriteStep::folder:
    case WriteStep::lint:
    case WriteStep::changed:
    case WriteStep::exists:
    case WriteStep::backup:
    case WriteStep::write:
    case WriteStep::index:
    case WriteStep::locked:
      return "删除本地文件失败：";
  }
  return "删除本地文件失败：";  // not reached: every step is worded above
}

// The sync.db transaction of a page's changes, with the pull's errors.
class ChangesTransaction {
 public:
  explicit ChangesTransaction(Connection& db) : tx_(db) {}
  std::expected<Connection*, AppError> read() { return wrapped(tx_.read()); }
  std::expected<Connection*, AppError> write() { return wrapped(tx_.write()); }
  std::expected<void, AppError> end() {
    if (auto r = tx_.end(); !r) return io(std::move(r.error()));
    return {};
  }

 private:
  static std::expected<Connection*, AppError> wrapped(std::expected<Connection*, std::string> r) {
    if (!r) return io(std::move(r.error()));
    return *r;
  }
  SyncDbTransaction tx_;
};

// The change's sync row: the one under its cloud id, or the push's placeholder
// "pending:<localQid>" re-keyed to the cloud id; none when neither exists. Its reads and, when
// the placeholder is re-keyed, its writes are in the page's transaction.
std::expected<std::optional<SyncStateRow>, AppError> find_change_row(ChangesTransaction& tx,
                                                                     const ChangeEntry& change) {
  auto read = tx.read();
  if (!read) return std::unexpected(std::move(read.error()));
  Connection& reads = **read;
  auto row = sync_state_by_cloud_uuid(reads, change.question_id);
  if (!row) return io(row.error());
  if (*row) return std::move(*row);
  const std::string key = "pending:" + change.local_qid;
  auto pending = sync_state_by_cloud_uuid(reads, key);
  if (!pending) return io(pending.error());
  if (!*pending) return std::optional<SyncStateRow>();
  auto w = tx.write();
  if (!w) return std::unexpected(std::move(w.error()));
  Connection& db = **w;
  auto fail = [](const DbError& e) { return io("改写 sync_state 主键失败：" + e.message); };
  auto run = [&db](std::string_view sql,
                   std::initializer_list<std::string_view> texts) -> std::expected<void, DbError> {
    auto st = db.prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    int n = 1;
    for (std::string_view t : texts)
      if (auto b = st->bind_text(n++, t); !b) return b;
    if (auto r = st->execute(); !r) return std::unexpected(r.error());
    return {};
  };
  if (auto r = run("UPDATE sync_state SET cloud_uuid = ?2 WHERE cloud_uuid = ?1",
                   {key, change.question_id});
      !r)
    return fail(r.error());
  // A bundled push keeps the text it sent as the base under the same placeholder key.
  if (auto r = run("INSERT INTO sync_base (cloud_uuid, tex) SELECT ?2, tex FROM sync_base WHERE "
                   "cloud_uuid = ?1 ON CONFLICT(cloud_uuid) DO UPDATE SET tex = excluded.tex",
                   {key, change.question_id});
      !r)
    return fail(r.error());
  if (auto r = run("DELETE FROM sync_base WHERE cloud_uuid = ?1", {key}); !r)
    return fail(r.error());
  (*pending)->cloud_uuid = change.question_id;
  return std::move(*pending);
}

// The store's batch of the pull's new and fast-forwarded questions, kept from page to page so
// that what its flushes wrote is indexed a few thousand files a transaction; the library's index
// is opened for its first write (when it cannot be opened, the library's next scan indexes what
// the pull wrote).
struct PullWrites {
  explicit PullWrites(const fs::path& root) : root(root) {}
  QuestionFileBatch& batch() {
    if (!files) {
      if (auto opened = open_library_index(root)) index.emplace(std::move(*opened));
      files.emplace(root, index ? IndexUpdate::into(*index) : IndexUpdate::deferred_to_caller());
    }
    return *files;
  }
  fs::path root;
  std::optional<LibIndex> index;
  std::optional<QuestionFileBatch> files;
};

// The changes of one page applied to the library and its sync rows. New questions and
// fast-forwards are written through the store's batch: their files are staged as their changes
// come and flushed together at the end of the page, and only then are their rows written, all the
// page's sync.db writes in one transaction; renames, merges, conflict copies and deletions write
// as they come, each before its rows. So each question's file is on disk before its rows, as the
// replay rules of a rerun expect. A change of a question that a staged write of the page touches
// settles the page so far first, so that it finds what was staged on disk and in its rows.
class PageOfChanges {
 public:
  PageOfChanges(const fs::path& root, Connection& db, PullWrites& writes,
                const std::vector<ChangeEntry>& changes)
      : root_(root), tx_(db), writes_(writes), changes_(changes), parts_(changes.size()) {}

  // Applies the page; its report in the order of its changes is added to `report`.
  std::expected<void, AppError> apply(PullReport& report) {
    for (std::size_t i = 0; i < changes_.size(); ++i) {
      const ChangeEntry& change = changes_[i];
      if (touched_.contains(change.question_id) || touched_.contains(change.local_qid))
        if (auto r = settle(); !r) return r;
      if (auto r = apply_change(i); !r) return r;
    }
    if (auto r = settle(); !r) return r;
    for (PullReport& part : parts_) add(report, std::move(part));
    return {};
  }

 private:
  // A staged write and what its change does once the write answered.
  struct Staged {
    std::size_t change;
    std::optional<SyncStateRow> row;  // a fast-forward's row; none for a new question
    std::optional<std::string> mine;
  };

  static void add(PullReport& to, PullReport part) {
    to.pulled_new += part.pulled_new;
    to.pulled_updated += part.pulled_updated;
    to.media_hydrated += part.media_hydrated;
    to.media_failed += part.media_failed;
    to.deleted_local += part.deleted_local;
    to.merged_written += part.merged_written;
    to.conflicts_written += part.conflicts_written;
    to.skipped_conflict += part.skipped_conflict;
    to.renamed += part.renamed;
    for (QidReason& q : part.unreadable) to.unreadable.push_back(std::move(q));
  }

  QuestionFileBatch& batch() { return writes_.batch(); }

  // The page's staged writes flushed, each change finished with their outcome, and the page's
  // sync.db writes committed.
  std::expected<void, AppError> settle() {
    if (!staged_.empty()) {
      auto held = question_write_lock().lock();
      if (!held) return std::unexpected(lock_poisoned_error(std::move(held.error())));
      const std::vector<std::expected<void, QuestionWriteFailure>> outcomes = batch().flush();
      std::vector<Staged> staged = std::move(staged_);
      staged_.clear();
      for (std::size_t k = 0; k < staged.size(); ++k) {
        Staged& s = staged[k];
        const ChangeEntry& change = changes_[s.change];
        PullReport& part = parts_[s.change];
        std::expected<void, AppError> done =
            s.row ? finish_update(change, *s.row, std::move(s.mine), cas_write_outcome(outcomes[k]),
                                  part)
                  : finish_new(change, outcomes[k], part);
        if (!done) return done;
      }
    }
    touched_.clear();
    return tx_.end();
  }

  std::expected<void, AppError> finish_update(const ChangeEntry& change, const SyncStateRow& row,
                                              std::optional<std::string> mine, const CasWrite& ff,
                                              PullReport& part) {
    auto db = tx_.write();
    if (!db) return std::unexpected(std::move(db.error()));
    return finish_cloud_update(root_, **db, change, row, std::move(mine), ff, part);
  }

  // The update branch: its fast-forward staged, the rest done once the batch answered it.
  std::expected<void, AppError> update(std::size_t i, const SyncStateRow& row) {
    const ChangeEntry& change = changes_[i];
    CloudUpdateStart start = begin_cloud_update(root_, change, row, parts_[i]);
    if (start.done) return {};
    batch().replace(QuestionFile{root_, root_ / row.rel_path, row.rel_path}, *change.source_tex,
                    unchanged_since_sync(row.base_hash));
    staged_.push_back({i, row, std::move(start.mine)});
    return {};
  }

  // A new question's rows once its file holds the cloud text; a file that was there already is
  // taken when it holds that text (the replay of a pull that stopped after writing it) or the
  // start of it (a pull that stopped while writing it in place).
  std::expected<void, AppError> finish_new(const ChangeEntry& change,
                                           const std::expected<void, QuestionWriteFailure>& made,
                                           PullReport& part) {
    const std::string& text = *change.source_tex;
    const QuestionFile file = question_file(root_, change.local_qid);
    if (!made) {
      bool adopted = false;
      if (made.error().step == WriteStep::exists) {
        auto existing = read_to_string_checked(root_, file.path);
        adopted = existing && sync_text_hash(*existing) == sync_text_hash(text);
        // Its bytes are all at the start of the text: writing the text over it, while it still
        // holds them, loses nothing.
        if (!adopted && existing && existing->size() < text.size() && text.starts_with(*existing)) {
          adopted = replace_question_if_unchanged(file, text, ExpectedText::bytes(*existing), {},
                                                  IndexUpdate::deferred_to_caller())
                        .has_value();
        }
      }
      if (!adopted) {
        part.unreadable.push_back(
            {change.local_qid, debug_app_error(creation_error(file, made.error()))});
        return {};
      }
    }
    auto db = tx_.write();
    if (!db) return std::unexpected(std::move(db.error()));
    SyncStateRow row{change.question_id, change.local_qid,
                     file.rel,           change.source_hash.value_or(""),
                     change.rev,         clock_now_unix_seconds()};
    if (auto r = sync_state_upsert(**db, row); !r) return io(r.error());
    if (auto r = upsert_sync_base(**db, change.question_id, text); !r) return r;
    ++part.pulled_new;
    return {};
  }

  std::expected<void, AppError> create(std::size_t i) {
    const ChangeEntry& change = changes_[i];
    batch().create(question_file(root_, change.local_qid), *change.source_tex);
    staged_.push_back({i, std::nullopt, std::nullopt});
    return {};
  }

  std::expected<void, AppError> rename(std::size_t i, const SyncStateRow& row) {
    const ChangeEntry& change = changes_[i];
    PullReport& part = parts_[i];
    const fs::path old_dir = question_dir(root_, row.local_qid);
    const fs::path new_dir = question_dir(root_, change.local_qid);
    const bool old_exists = exists_no_follow(old_dir);
    const bool new_exists = exists_no_follow(new_dir);
    auto unreadable = [&](std::string reason) {
      part.unreadable.push_back({change.local_qid, std::move(reason)});
    };
    if (old_exists && new_exists) {
      unreadable("云端把题目改名为 " + change.local_qid + "，但本地已存在同名目录——需人工处理");
      return {};
    }
    if (!old_exists && !new_exists) return {};
    if (old_exists) {
      // The pull writes no index rows for a move: the library's next scan takes it in.
      if (auto moved = move_question_folder(root_, row.local_qid, change.local_qid,
                                            IndexUpdate::deferred_to_caller());
          !moved) {
        unreadable("目录改名失败：" + app_error_detail(moved.error().error));
        return {};
      }
    } else if (auto ok = ensure_no_symlink_in_path(root_, new_dir); !ok) {
      unreadable("崩溃重放自愈前本地路径校验失败：" + ok.error());
      return {};
    }
    SyncStateRow renamed{row.cloud_uuid, change.local_qid, question_source_rel(change.local_qid),
                         row.base_hash,  row.base_rev,     row.synced_at};
    auto db = tx_.write();
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto r = sync_state_upsert(**db, renamed); !r) return io(r.error());
    ++part.renamed;
    touched_.insert(row.local_qid);
    // A rename may come with a new text (the META id at least changes with it). Recording only
    // the rename would advance last_pull_rev past that text for good, so the renamed question
    // takes the update branch in the same change; a rerun finds the rename recorded and takes
    // the same branch again.
    if (sync_text_hash(*change.source_tex) != row.base_hash) return update(i, renamed);
    return {};
  }

  std::expected<void, AppError> deletion(std::size_t i) {
    const ChangeEntry& change = changes_[i];
    PullReport& part = parts_[i];
    auto row = find_change_row(tx_, change);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    const QuestionFile file{root_, root_ / (*row)->rel_path, (*row)->rel_path};
    // The pull writes no index rows for a removal: the library's next scan sees the file gone.
    auto removed = remove_question_if_unchanged(file, unchanged_since_sync((*row)->base_hash),
                                                IndexUpdate::deferred_to_caller());
    if (!removed) {
      part.unreadable.push_back({change.local_qid, removal_words(removed.error().step) +
                                                       app_error_detail(removed.error().error)});
      return {};
    }
    auto db = tx_.write();
    if (!db) return std::unexpected(std::move(db.error()));
    if (*removed != Removal::changed) {
      if (auto r = delete_sync_state_row(**db, change.question_id); !r) return io(r.error());
    }
    if (*removed == Removal::removed) ++part.deleted_local;
    if (*removed == Removal::changed) ++part.skipped_conflict;
    if (auto r = delete_sync_tombstone_row(**db, change.question_id); !r) return io(r.error());
    return {};
  }

  std::expected<void, AppError> apply_change(std::size_t i) {
    const ChangeEntry& change = changes_[i];
    PullReport& part = parts_[i];
    touched_.insert(change.question_id);
    touched_.insert(change.local_qid);
    if (change.deleted) {
      auto held = question_write_lock().lock();
      if (!held) return std::unexpected(lock_poisoned_error(std::move(held.error())));
      return deletion(i);
    }
    if (auto ok = validate_question_id(change.local_qid); !ok) {
      part.unreadable.push_back({change.local_qid, "非法 local_qid：" + ok.error().message});
      return {};
    }
    if (auto ok = validate_question_id(change.question_id); !ok) {
      part.unreadable.push_back({change.local_qid, "非法 question_id：" + ok.error().message});
      return {};
    }
    if (!change.source_tex) {
      part.unreadable.push_back({change.local_qid,
                                 "云端返回的 sourceTex 为空（非删除状态）——可能是尚未有 .kvq "
                                 "原文的云端原生题，跳过避免写入空内容"});
      return {};
    }
    auto row = find_change_row(tx_, change);
    if (!row) return std::unexpected(std::move(row.error()));
    // A text that declares another question's id would stand beside that question under the
    // same id, and every later sync would refuse the library for it. Its own ids are the
    // change's, and in a rename the one it had (a renamed file may keep its text).
    if (auto declared = meta_id_text(parse_meta_block(*change.source_tex));
        declared && !is_blank(*declared) && *declared != change.local_qid &&
        !(*row && (*row)->local_qid == *declared)) {
      part.unreadable.push_back(
          {change.local_qid,
           fmt::format("云端文本声明的 META id `{}` 与题目 id `{}` 不一致，已搁置，未写入",
                       *declared, change.local_qid)});
      return {};
    }
    auto held = question_write_lock().lock();
    if (!held) return std::unexpected(lock_poisoned_error(std::move(held.error())));
    if (!*row) return create(i);
    if ((*row)->local_qid != change.local_qid) return rename(i, **row);
    return update(i, **row);
  }

  const fs::path& root_;
  ChangesTransaction tx_;
  PullWrites& writes_;
  const std::vector<ChangeEntry>& changes_;
  std::vector<PullReport> parts_;            // what each change did, in the order of the changes
  std::vector<Staged> staged_;               // in the order of the batch's writes
  std::unordered_set<std::string> touched_;  // the cloud and local ids of the changes so far
};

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
  auto stored = sync_meta_with_prefix(db, kMediaSnapshotPrefix);
  if (!stored) return io(stored.error());
  std::map<std::string, std::string> previous;
  std::optional<std::map<std::string, std::string>> local;
  for (const std::string& id : ids) {
    auto it = stored->find(id);
    if (it == stored->end()) continue;
    if (parse_media_snapshot(it->second)) {
      previous[id] = it->second;
      continue;
    }
    if (!local) {
      auto built = collect_local_media_snapshots(root);
      if (!built) return std::unexpected(std::move(built.error()));
      local = std::move(*built);
    }
    if (auto at = local->find(id);
        at != local->end() && media_snapshot_fingerprint(at->second) == it->second)
      previous[id] = at->second;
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

std::expected<PullReport, AppError> apply_pulled_changes(const SyncApiClient& client,
                                                         std::string_view library_id,
                                                         const fs::path& root, Connection& db) {
  PullReport report;
  auto stored = sync_meta_get(db, "last_pull_rev");
  if (!stored) return io(stored.error());
  PullWrites writes(root);
  auto end = read_change_feed(client, library_id, *stored ? parse_pull_rev(**stored) : 0,
                              [&](const std::vector<ChangeEntry>& changes) {
                                return PageOfChanges(root, db, writes, changes).apply(report);
                              });
  if (!end) return std::unexpected(std::move(end.error()));
  // What the pages wrote and their flushes left unindexed; a file whose index update fails is
  // taken in by the library's next scan.
  if (writes.files) (void)writes.files->index_written();
  if (report.unreadable.empty() && end->moved)
    if (auto r = sync_meta_set(db, "last_pull_rev", std::to_string(end->since_rev)); !r)
      return io(r.error());
  if (auto r = pull_media(client, library_id, root, db, report); !r)
    return std::unexpected(r.error());
  return report;
}

}  // namespace kovrin::app
