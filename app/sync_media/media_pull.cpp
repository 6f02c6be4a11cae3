/*
 * Brings the library's media in line with the service's list, one chunk of question ids at a time.
 * Within a chunk, run_entry first places the listed files, then remove_entry takes away what the
 * previous snapshot names and the list does not, and last the snapshots and block marks go to
 * sync.db. A question with a failed entry skips the removal and keeps its old snapshot, so a later
 * pull can still find what has to go. One LazyMediaDb serves the whole pull, and its connection is
 * used under media_db_lock.
 */
#include "app/sync_media/media_pull.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include "app/cloud_sync/sync_state_store.hpp"
#include "app/media_store/media_db.hpp"
#include "app/media_store/media_ingest.hpp"
#include "app/media_store/media_snapshot.hpp"
#include "app/questions/save_source.hpp"
#include "app/safe_fs/checked_ops.hpp"
#include "app/safe_fs/path_guard.hpp"
#include "app/safe_fs/symlink_check.hpp"
#include "app/sync_client/requests.hpp"
#include "app/sync_media/entity_walk.hpp"
#include "app/sync_media/media_download.hpp"
#include "base/file_door.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/mediaref.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// These words are stored in the snapshots and compared again in remove_entry, so changing one
// makes older snapshots unreadable to it.
std::string_view placement_text(MediaPlacement p) {
  return p == MediaPlacement::entity ? "entity" : "shared";
}

fs::path assets_of(const fs::path& root, std::string_view qid) {
  return question_assets_dir(root, qid);
}

bool is_manifest_ext(std::string_view ext) { return is_shared_object_ext(ext); }

// A clock set before 1970 gives 0 instead of a negative time.
std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// The media.db connection of one pull, opened on first need.
class LazyMediaDb {
 public:
  explicit LazyMediaDb(const fs::path& root) : root_(root) {}
  // Both callers hold media_db_lock. The pointer stays valid as long as this object lives. A
  // failed open is not remembered, so the next entry tries again, and a pull that meets only
  // entity files never opens the database.
  std::expected<Connection*, std::string> get() {
    if (!db_) {
      auto db = open_media_db(root_);
      if (!db) return std::unexpected("打开 media.db 失败：" + db.error().message);
      db_.emplace(std::move(*db));
    }
    return &*db_;
  }

 private:
  fs::path root_;
  std::optional<Connection> db_;
};

// A written file sets both flags. `touched` alone means that a shared entry found its object in
// place and only rewrote the pointer.
struct EntryResult {
  bool wrote = false;    // a media file was written
  bool touched = false;  // files on disk changed (also before a failure)
  std::optional<std::string> failure;
};

// Writes the pointer beside its file through a temporary of its own name.
std::expected<void, std::string> write_pointer(const fs::path& pointer, const std::string& text) {
  const fs::path temp = media_temp_path_beside(pointer);
  std::error_code ec;
  // The result is ignored because usually nothing is there. If a leftover cannot be removed,
  // O_EXCL makes the open below fail instead of writing into it.
  fs::remove(temp, ec);
  {
    UniqueFd out = open_fd(temp, O_WRONLY | O_CREAT | O_EXCL);
    int err = out ? write_all(out.get(), text) : errno;
    // The close error counts only when the write succeeded, so the first error is the one
    // reported. The file is closed before the rename, so a late write error cannot commit a bad
    // pointer.
    if (const int closed = out.close(); err == 0) err = closed;
    if (err != 0) {
      fs::remove(temp, ec);
      return std::unexpected("E-MEDIA-INGEST-WRITE: " + errno_text(err));
    }
  }
  // Unlike the install of a media file, this rename replaces an existing pointer in one step: a
  // reader sees the old text or the new, not a part.
  fs::rename(temp, pointer, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(temp, ignore);
    return std::unexpected("E-MEDIA-INGEST-WRITE: " + ec.message());
  }
  return {};
}

EntryResult run_entry(const fs::path& root, const MediaManifestEntry& e, LazyMediaDb& media_db) {
  EntryResult r;
  // Returns a copy of `r` with the flags set so far. An entry that wrote its object and then
  // failed in media.db thus still reports touched, which makes the pull block the question.
  auto fail = [&r](std::string text) {
    r.failure = std::move(text);
    return r;
  };
  // The fields come from the service and are used to build paths below, so id, hash and extension
  // are checked before the first path is formed.
  if (auto ok = validate_question_id(e.question_id); !ok)
    return fail("非法 question_id：" + ok.error().message);
  if (!is_shared_object_hash(e.hash))
    return fail("非法媒体清单字段：hash 必须是 12 位小写十六进制，实得 " + debug_quoted(e.hash));
  if (!is_manifest_ext(e.ext))
    return fail("非法媒体清单字段：ext 只允许空或 1-16 位字母数字，实得 " + debug_quoted(e.ext));
  const fs::path assets = assets_of(root, e.question_id);
  auto target = join_relative_safely(assets, e.filename);
  if (!target) return fail(target.error());
  if (auto ok = ensure_no_symlink_in_path(root, *target); !ok) return fail(ok.error());

  // Downloads the bytes to `path` unless they are there; a written file is `r.wrote`.
  auto place = [&](const fs::path& path) -> std::optional<std::string> {
    // This check makes a repeated pull cheap: files that are already right cost a hash but no
    // download.
    auto matches = media_file_matches(path, e.size, e.hash);
    if (!matches) return matches.error();
    if (*matches) return std::nullopt;
    auto bytes = download_cloud_media(e);
    if (!bytes) return bytes.error();
    auto wrote = install_media_file(root, path, *bytes);
    if (!wrote) return wrote.error();
    // False means that the same bytes appeared between the check and the install; nothing was
    // written then and the flags stay as they are.
    if (*wrote) r.wrote = r.touched = true;
    return std::nullopt;
  };

  // Entity media need neither a pointer nor media.db rows, so the lock is not taken for them.
  if (e.placement == MediaPlacement::entity) {
    if (auto f = place(*target)) return fail(std::move(*f));
    return r;
  }
  // The path depends on hash and extension, not on the question. When two questions list the same
  // object, the first entry downloads it and the second only adds its pointer and rows.
  const fs::path object = shared_media_object_path(root, e.hash, e.ext);
  // The check above covered the path in the question's folder; the object lies elsewhere and needs
  // its own.
  if (auto ok = ensure_no_symlink_in_path(root, object); !ok) return fail(ok.error());
  if (auto f = place(object)) return fail(std::move(*f));

  // Taken after the download so that the lock is not held over the network, and kept to the end so
  // that pointer and rows change together for others who take it.
  std::lock_guard hold(media_db_lock());
  std::error_code ec;
  fs::create_directories(assets, ec);
  if (ec) return fail("写媒体引用失败：E-MEDIA-INGEST-WRITE: " + ec.message());
  const std::string pointer_text =
      format_mediaref(MediaRefSidecar{e.hash, e.size, e.mime, e.filename});
  if (auto w = write_pointer(mediaref_sidecar_path(*target), pointer_text); !w)
    return fail("写媒体引用失败：" + w.error());
  // Set before the database is opened, because from here on a failure leaves a changed pointer on
  // disk.
  r.touched = true;
  auto db = media_db.get();
  if (!db) return fail(db.error());
  // Runs again for an object that is already registered, when another question lists it or the
  // pull is repeated.
  if (auto ins = insert_media_object(**db, e.hash, e.ext, static_cast<std::int64_t>(e.size), e.mime,
                                     unix_now());
      !ins)
    return fail("登记媒体对象失败：" + ins.error().message);
  if (auto add = add_media_ref(**db, e.question_id, e.filename, e.hash); !add)
    return fail("登记媒体引用失败：" + add.error().message);
  return r;
}

// Takes away one file of the previous snapshot that the cloud no longer lists.
std::optional<std::string> remove_entry(const fs::path& root, std::string_view qid,
                                        const MediaSnapshotEntry& old, LazyMediaDb& media_db) {
  // An empty result means either that the file was removed or that it was left alone on purpose;
  // only a text is a failure. Names from the stored snapshot pass the same path checks as names
  // from the service.
  auto target = join_relative_safely(assets_of(root, qid), old.filename);
  if (!target) return target.error();
  if (auto ok = ensure_no_symlink_in_path(root, *target); !ok) return ok.error();
  if (old.placement != "shared" && old.placement != "entity")
    return std::string("媒体快照包含未知 placement");
  if (old.placement == "shared") {
    std::lock_guard hold(media_db_lock());
    auto db = media_db.get();
    if (!db) return db.error();
    auto refs = list_media_refs(**db);
    if (!refs) return "读取媒体引用失败：" + refs.error().message;
    bool listed = false;
    // Question, name and hash must all agree. Without such a row the pointer is not treated as the
    // synced one and stays untouched.
    for (const MediaRef& m : *refs)
      if (m.question_id == qid && m.filename == old.filename && m.hash == old.hash) listed = true;
    if (!listed) return std::nullopt;
    const fs::path pointer = mediaref_sidecar_path(*target);
    if (auto ok = ensure_no_symlink_in_path(root, pointer); !ok)
      return "读取待删除媒体指针失败：" + ok.error();
    // A missing pointer is no failure: an earlier attempt may have removed it and then failed at
    // the row, and now only the row is left to take away.
    auto text = read_to_string_checked(root, pointer);
    if (text) {
      auto sidecar = parse_mediaref(*text);
      if (!sidecar) return "解析待删除媒体指针失败：" + mediaref_error_message(sidecar.error());
      if (sidecar->hash != old.hash)
        return std::string("待删除媒体指针已被本地修改，保留并暂停对账");
      if (auto rm = remove_file_checked(root, pointer); !rm)
        return "删除云端已移除的媒体指针失败：" + checked_failure_text(rm.error());
    } else if (text.error().kind != CheckedReadError::Kind::not_found) {
      return "读取待删除媒体指针失败：" + text.error().message;
    }
    // Only the reference is dropped here. No step in this function deletes the object file, which
    // other questions may still point to.
    if (auto rm = remove_media_ref(**db, qid, old.filename); !rm)
      return "删除云端已移除的共享媒体引用失败：" + rm.error().message;
    return std::nullopt;
  }
  std::error_code ec;
  const fs::file_status st = fs::status(*target, ec);
  // Only a regular file can be the synced one: a folder is not, and hashing a named pipe would
  // wait for a writer.
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  // Hashing again shows whether the file is still the one last synced.
  auto hash = media_hash_of_file(*target);
  if (!hash) return "校验待删除实体媒体失败：" + media_ingest_error_display(hash.error());
  if (*hash != old.hash) return std::nullopt;  // changed locally: it stays
  if (auto rm = remove_file_checked(root, *target); !rm)
    return "删除云端已移除的实体媒体失败：" + checked_failure_text(rm.error());
  return std::nullopt;
}

}  // namespace

// A failure of one question goes into the outcome and the pull continues. A failed list request or
// sync.db call ends the pull, and the outcome gathered so far is not returned.
std::expected<MediaPullOutcome, AppError> pull_shared_media(
    const SyncApiClient& client, std::string_view library_uuid, const fs::path& library_root,
    const std::vector<std::string>& question_ids,
    const std::map<std::string, std::string>& previous, Connection& sync_db) {
  MediaPullOutcome out;
  LazyMediaDb media_db(library_root);
  // What the sync state database holds of every question's snapshot and mark: a snapshot stored
  // again unchanged and a mark cleared that is not there are left out, so that a pull writes the
  // state of the questions whose media changed, not of the whole library.
  auto stored = sync_meta_with_prefix(sync_db, kMediaSnapshotPrefix);
  if (!stored) return std::unexpected(sync_command_error(stored.error()));
  auto marked = sync_meta_with_prefix(sync_db, kMediaSyncBlockedPrefix);
  if (!marked) return std::unexpected(sync_command_error(marked.error()));
  // 2500 ids give chunks starting at 0, 1000 and 2000; std::min cuts the last one to 500. With no
  // ids the loop does not run and the outcome is empty.
  for (std::size_t start = 0; start < question_ids.size(); start += kMediaPullChunk) {
    const std::vector<std::string> chunk(
        question_ids.begin() + static_cast<std::ptrdiff_t>(start),
        question_ids.begin() +
            static_cast<std::ptrdiff_t>(std::min(question_ids.size(), start + kMediaPullChunk)));
    auto manifest = fetch_media_manifest(client, library_uuid, chunk);
    if (!manifest) return std::unexpected(std::move(manifest.error()));

    std::unordered_set<std::string> failed, touched;
    std::vector<std::pair<std::string, std::string>> entry_failures;
    std::uint64_t written = 0;
    for (const MediaManifestEntry& e : *manifest) {
      EntryResult r = run_entry(library_root, e, media_db);
      if (r.touched) touched.insert(e.question_id);
      if (r.failure) {
        failed.insert(e.question_id);
        entry_failures.emplace_back(e.question_id, fmt::format("{}：{}", e.filename, *r.failure));
      } else if (r.wrote) {
        ++written;
      }
    }

    // Holds pointers into `manifest`, which must not change while they are in use.
    std::unordered_map<std::string, std::vector<const MediaManifestEntry*>> by_question;
    for (const MediaManifestEntry& e : *manifest) by_question[e.question_id].push_back(&e);
    // Stands in for a question without listed media. Its current set is then empty, so each entry
    // of its previous snapshot goes to remove_entry.
    static const std::vector<const MediaManifestEntry*> kNone;
    std::vector<std::pair<std::string, std::string>> chunk_snapshots;
    for (const std::string& id : chunk) {
      // Nothing is removed while the new media are incomplete.
      if (failed.contains(id)) continue;
      auto listed = by_question.find(id);
      const auto& mine = listed == by_question.end() ? kNone : listed->second;
      std::optional<std::string> failure;
      if (auto prev = previous.find(id); prev != previous.end()) {
        auto old = parse_media_snapshot(prev->second);
        if (!old) {
          failure = "旧版媒体快照缺少删除明细，已暂停回推；请保留本地文件并重试同步";
        } else {
          // Name, hash and placement together identify an entry. If a.png moves from entity to
          // shared with the same hash, the old entity entry is not found here and its file is
          // removed, after run_entry has written the pointer.
          std::set<std::tuple<std::string, std::string, std::string>> current;
          for (const MediaManifestEntry* e : mine)
            current.emplace(e->filename, e->hash, std::string(placement_text(e->placement)));
          for (const MediaSnapshotEntry& o : *old) {
            if (current.contains({o.filename, o.hash, o.placement})) continue;
            failure = remove_entry(library_root, id, o, media_db);
            // Removals already done are not undone. The old snapshot stays, so a later pull tries
            // the list again, and entries already gone pass through remove_entry without a
            // failure.
            if (failure) break;
          }
        }
      }
      if (failure) {
        out.failures.emplace_back(id, std::move(*failure));
        // A failed removal blocks the question even when no file was changed.
        out.blocked.insert(id);
        failed.insert(id);
        continue;
      }
      std::vector<MediaSnapshotEntry> entries;
      for (const MediaManifestEntry* e : mine)
        entries.push_back(
            {e->filename, e->hash, e->ext, std::string(placement_text(e->placement))});
      chunk_snapshots.emplace_back(id, media_snapshot_text(std::move(entries)));
    }

    out.hydrated += written;
    // If fig.png was written and clip.mp4 of the same question failed, the question is half
    // updated and gets blocked. If its only entry failed before changing anything, it is reported
    // but not blocked.
    for (const std::string& id : touched)
      if (failed.contains(id)) out.blocked.insert(id);
    for (auto& f : entry_failures) out.failures.push_back(std::move(f));

    // The chunk's snapshots and marks are written in one transaction, before the next chunk's
    // list is asked for. A question that failed without a mark of this pull keeps the one it had.
    SyncDbTransaction writes(sync_db);
    auto write = [&writes]() -> std::expected<Connection*, AppError> {
      auto w = writes.write();
      if (!w) return std::unexpected(sync_command_error(std::move(w.error())));
      return *w;
    };
    for (const auto& [id, text] : chunk_snapshots) {
      // `stored` was read once at the start, so an unchanged snapshot costs no write.
      if (auto it = stored->find(id); it == stored->end() || it->second != text) {
        auto db = write();
        if (!db) return std::unexpected(std::move(db.error()));
        if (auto ok = set_media_snapshot_meta(**db, id, text); !ok)
          return std::unexpected(sync_command_error(ok.error()));
      }
      // The erase both tells whether a mark was there and keeps the map in step with the database.
      if (marked->erase(id) > 0) {
        auto db = write();
        if (!db) return std::unexpected(std::move(db.error()));
        if (auto ok = set_media_sync_blocked(**db, id, false); !ok)
          return std::unexpected(sync_command_error(ok.error()));
      }
      out.snapshots.emplace_back(id, text);
    }
    for (const std::string& id : chunk) {
      // Leaves out questions that succeeded, those that failed without a block, and those already
      // marked.
      if (!failed.contains(id) || !out.blocked.contains(id) || marked->contains(id)) continue;
      auto db = write();
      if (!db) return std::unexpected(std::move(db.error()));
      if (auto ok = set_media_sync_blocked(**db, id, true); !ok)
        return std::unexpected(sync_command_error(ok.error()));
      marked->emplace(id, "1");
    }
    if (auto ok = writes.end(); !ok) return std::unexpected(sync_command_error(ok.error()));
  }
  return out;
}

}  // namespace kovrin::app
