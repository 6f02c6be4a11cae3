#include "app/sync_pull/cloud_update.hpp"

#include <system_error>

#include "app/cloud_sync/sync_db.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/questions/question_writes.hpp"
#include "app/safe_fs/checked_ops.hpp"
#include "app/safe_fs/symlink_check.hpp"
#include "app/sync_pull/conflict_copies.hpp"
#include "app/sync_pull/sync_errors.hpp"
#include "app/sync_pull/three_way_merge.hpp"
#include "base/clock.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// The pull's outcome of a compare-and-swap of the store.
CasWrite cas_outcome(const std::expected<ReplacedQuestion, QuestionWriteFailure>& done) {
  if (done) return CasWrite{CasWrite::Kind::written, {}, std::nullopt};
  return cas_write_outcome(std::unexpected(done.error()));
}

// The question file at `path` below `root`, keyed as the sync row keys it.
QuestionFile pulled_file(const fs::path& root, const fs::path& path) {
  return QuestionFile{root, path, path.lexically_relative(root).generic_string()};
}

// The rows after the file holds the cloud text: the cloud's hash and revision, then the text
// that later merges of this question start from.
std::expected<void, AppError> record(Connection& db, const ChangeEntry& change,
                                     const SyncStateRow& row, std::string_view base_text) {
  SyncStateRow next{row.cloud_uuid, row.local_qid,
                    row.rel_path,   change.source_hash.value_or(""),
                    change.rev,     clock_now_unix_seconds()};
  if (auto r = sync_state_upsert(db, next); !r) return std::unexpected(sync_io_error(r.error()));
  return upsert_sync_base(db, change.question_id, base_text);
}

}  // namespace

ExpectedText unchanged_since_sync(std::string_view hash) {
  return ExpectedText::hashed(std::string(hash), &sync_text_hash, true);
}

CasWrite cas_write_outcome(const std::expected<void, QuestionWriteFailure>& done) {
  if (done) return CasWrite{CasWrite::Kind::written, {}, std::nullopt};
  const QuestionWriteFailure& failed = done.error();
  switch (failed.step) {
    case WriteStep::changed:
      return CasWrite{CasWrite::Kind::changed, failed.found_hash, std::nullopt};
    case WriteStep::path:
    case WriteStep::folder:
    case WriteStep::lint:
    case WriteStep::read:
    case WriteStep::exists:
    case WriteStep::backup:
    case WriteStep::write:
    case WriteStep::index:
    case WriteStep::locked:
      break;
  }
  return CasWrite{CasWrite::Kind::failed, {}, recoded(failed.error, kSyncIo)};
}

CasWrite write_if_unchanged(const fs::path& root, const fs::path& path, std::string_view text,
                            std::string_view expected) {
  // The pull writes no index rows: the library's next scan takes in what it wrote.
  return cas_outcome(replace_question_if_unchanged(pulled_file(root, path), text,
                                                   unchanged_since_sync(expected), {},
                                                   IndexUpdate::deferred_to_caller()));
}

std::expected<std::optional<std::string>, std::string> read_sync_base(Connection& db,
                                                                      std::string_view cloud_id) {
  constexpr std::string_view kPrefix = "读 sync_base 失败：";
  auto st = db.prepare_cached("SELECT tex FROM sync_base WHERE cloud_uuid = ?1");
  if (!st) return std::unexpected(std::string(kPrefix) + st.error().message);
  if (auto b = st->bind_text(1, cloud_id); !b)
    return std::unexpected(std::string(kPrefix) + b.error().message);
  auto more = st->step();
  if (!more) return std::unexpected(std::string(kPrefix) + more.error().message);
  if (!*more) return std::optional<std::string>();
  auto tex = st->read_opt_text(0);
  if (!tex) return std::unexpected(std::string(kPrefix) + tex.error().message);
  return std::move(*tex);
}

std::expected<void, AppError> upsert_sync_base(Connection& db, std::string_view cloud_id,
                                               std::string_view tex) {
  auto fail = [](const DbError& e) {
    return std::unexpected(sync_io_error("写 sync_base 失败：" + e.message));
  };
  auto st = db.prepare_cached(
      "INSERT INTO sync_base (cloud_uuid, tex) VALUES (?1, ?2)\n"
      "                 ON CONFLICT(cloud_uuid) DO UPDATE SET tex = excluded.tex");
  if (!st) return fail(st.error());
  if (auto b = st->bind_text(1, cloud_id); !b) return fail(b.error());
  if (auto b = st->bind_text(2, tex); !b) return fail(b.error());
  if (auto r = st->execute(); !r) return fail(r.error());
  return {};
}

CloudUpdateStart begin_cloud_update(const fs::path& root, const ChangeEntry& change,
                                    const SyncStateRow& row, PullReport& report) {
  const fs::path path = root / row.rel_path;
  CloudUpdateStart start;
  if (auto read = read_to_string_checked(root, path)) {
    start.mine = std::move(*read);
  } else if (read.error().kind != CheckedReadError::Kind::not_found) {
    report.unreadable.push_back(
        {change.local_qid, "读本地内容失败，无法三方合并：" + read.error().message});
    start.done = true;
    return start;
  }
  // The feed hands the changes of the last revision of every pull back at the next one; a
  // change whose revision and text the row records, over a file still holding that text, was
  // applied then and is left alone.
  const std::optional<std::string>& mine = start.mine;
  start.done = mine && change.rev == row.base_rev && !row.base_hash.empty() &&
               change.source_hash == row.base_hash && sync_text_hash(*mine) == row.base_hash;
  return start;
}

std::expected<void, AppError> apply_cloud_update(const fs::path& root, Connection& db,
                                                 const ChangeEntry& change, const SyncStateRow& row,
                                                 PullReport& report) {
  CloudUpdateStart start = begin_cloud_update(root, change, row, report);
  if (start.done) return {};
  CasWrite ff = write_if_unchanged(root, root / row.rel_path, *change.source_tex, row.base_hash);
  return finish_cloud_update(root, db, change, row, std::move(start.mine), ff, report);
}

std::expected<void, AppError> finish_cloud_update(const fs::path& root, Connection& db,
                                                  const ChangeEntry& change,
                                                  const SyncStateRow& row,
                                                  std::optional<std::string> mine,
                                                  const CasWrite& ff, PullReport& report) {
  const std::string& theirs = *change.source_tex;
  const fs::path path = root / row.rel_path;
  auto unreadable = [&](std::string reason) {
    report.unreadable.push_back({change.local_qid, std::move(reason)});
  };
  if (ff.kind == CasWrite::Kind::failed) {
    unreadable(debug_app_error(*ff.error));
    return {};
  }
  if (ff.kind == CasWrite::Kind::written) {
    // Both sides now hold the cloud text, so it is the base of the next merge; the local text
    // from before the overwrite would make a later merge undo this very change.
    if (auto r = record(db, change, row, theirs); !r) return r;
    ++report.pulled_updated;
    return {};
  }
  if (ff.found_hash == sync_text_hash(theirs)) {
    if (auto r = record(db, change, row, theirs); !r) return r;
    ++report.pulled_updated;
    return {};
  }

  auto base = read_sync_base(db, change.question_id);
  if (!base) return std::unexpected(sync_io_error(base.error()));
  if (!*base) {
    ++report.skipped_conflict;
    return {};
  }
  if (!mine) {
    auto read = read_to_string_checked(root, path);
    if (!read) {
      unreadable("读本地内容失败，无法三方合并：" + read.error().message);
      return {};
    }
    mine = std::move(*read);
  }

  auto conflict_copies = [&](std::string_view merged_text) {
    bool waiting = false;
    auto copy =
        write_conflict_copies(root, change.question_id, *mine, theirs, merged_text, &waiting);
    if (!copy)
      unreadable("写冲突副本失败：" + fmt_app_error(copy.error()));
    else if (!waiting)
      ++report.conflicts_written;
  };
  auto merged = three_way_merge(**base, *mine, theirs);
  if (!merged) {
    unreadable("三方合并失败：" + merged.error());
    return {};
  }
  if (merged->conflicted) {
    conflict_copies(merged->text);
    return {};
  }
  // A clean merge that fails lint goes aside too; one that passes is written after a backup
  // of the local text, and only over that text.
  auto done = replace_question_if_unchanged(
      pulled_file(root, path), merged->text,
      ExpectedText::hashed(sync_text_hash(*mine), &sync_text_hash, true),
      {.lint = LintGate{.form = LintForm::compact, .file = row.rel_path},
       .backup = BackupPolicy::required,
       .backup_id = row.local_qid},
      IndexUpdate::deferred_to_caller());
  if (!done) {
    switch (done.error().step) {
      case WriteStep::lint:
        conflict_copies(merged->text);
        return {};
      case WriteStep::backup:
        unreadable("合并写盘前备份失败（" + row.local_qid + "）：" +
                   app_error_detail(done.error().error));
        return {};
      case WriteStep::path:
      case WriteStep::folder:
      case WriteStep::read:
      case WriteStep::changed:
      case WriteStep::exists:
      case WriteStep::write:
      case WriteStep::index:
      case WriteStep::locked:
        break;  // as every compare-and-swap of the pull
    }
  }
  CasWrite w = cas_outcome(done);
  switch (w.kind) {
    case CasWrite::Kind::written:
      // The merge took in the cloud text, so that text is the base of the next merge: with the
      // old base, a cloud change taken back before this device's push went through would look
      // like a local edit and be kept.
      if (auto r = record(db, change, row, theirs); !r) return r;
      ++report.merged_written;
      break;
    case CasWrite::Kind::changed:
      write_concurrent_conflict_copies(root, path, change, theirs, merged->text, report);
      break;
    case CasWrite::Kind::failed:
      unreadable("合并结果写盘失败：" + fmt_app_error(*w.error));
      break;
  }
  return {};
}

}  // namespace kovrin::app
