/*
 * Turns the store's lower-level results into JSON replies and AppError values, and rebuilds
 * media.db from disk. The rebuild first gathers plain records from the object files, then from the
 * pointers, and keeps a pointer only if its object was gathered, so the order of the two passes
 * matters. Nothing in the tables is touched until both lists are complete; then one transaction
 * replaces the contents. The store lock is held from the first listing to the commit.
 */
#include "app/media_store/media_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "app/media_store/media_db.hpp"
#include "app/media_store/media_integrity.hpp"
#include "app/media_store/media_resolve.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/mediaref.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// stat follows symbolic links, so a link to a folder counts as a folder. A path that can't be
// examined gives false, the same as a missing one.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<void, AppError> require_folder(const std::string& library) {
  if (!is_dir(library)) return std::unexpected(plain_io_error("路径不是目录：" + library));
  return {};
}

// Upper-case digits are refused, so a hash has a single spelling: "abcdef012345" passes,
// "ABCDEF012345" and the 11-digit "abcdef01234" do not.
bool is_content_address(std::string_view s) {
  if (s.size() != 12) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A row of media_objects before it is written. ext has no leading dot and may be empty; created_at
// is the file's modification time in whole seconds.
struct ObjectRecord {
  std::string hash;
  std::string ext;
  std::int64_t size = 0;
  std::int64_t created_at = 0;
};

// A row of media_refs before it is written. filename is the logical name, without the pointer's
// own ending, and hash names one of the gathered objects.
struct RefRecord {
  std::string question_id;
  std::string filename;
  std::string hash;
};

// Every statement of the rebuild, in one transaction; the first failure rolls it back.
std::expected<void, DbError> refill(Connection& db, const std::vector<ObjectRecord>& objects,
                                    const std::vector<RefRecord>& refs) {
  auto tx = MediaDbTransaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // References are deleted before objects and inserted after them, so a new reference row never
  // precedes the object it names.
  if (auto r = db.execute_batch("DELETE FROM media_refs"); !r) return r;
  if (auto r = db.execute_batch("DELETE FROM media_objects"); !r) return r;
  auto ins_obj = db.prepare(
      "INSERT INTO media_objects(hash, ext, size, mime, ref_count, created_at) VALUES (?1, ?2, "
      "?3, ?4, 0, ?5)");
  if (!ins_obj) return std::unexpected(std::move(ins_obj.error()));
  // The prepared statement is reused for each record. The braced list runs all five binds before
  // the loop looks at their results, and the first failed one ends the refill.
  for (const ObjectRecord& o : objects) {
    for (auto r :
         {ins_obj->bind_text(1, o.hash), ins_obj->bind_text(2, o.ext), ins_obj->bind_int(3, o.size),
          ins_obj->bind_text(4, mime_for_extension(o.ext)), ins_obj->bind_int(5, o.created_at)})
      if (!r) return r;
    if (auto r = ins_obj->execute(); !r) return std::unexpected(std::move(r.error()));
  }
  auto ins_ref =
      db.prepare("INSERT INTO media_refs(question_id, filename, hash) VALUES (?1, ?2, ?3)");
  if (!ins_ref) return std::unexpected(std::move(ins_ref.error()));
  for (const RefRecord& r : refs) {
    for (auto b : {ins_ref->bind_text(1, r.question_id), ins_ref->bind_text(2, r.filename),
                   ins_ref->bind_text(3, r.hash)})
      if (!b) return b;
    if (auto e = ins_ref->execute(); !e) return std::unexpected(std::move(e.error()));
  }
  // Objects went in with ref_count 0, so the counts are right only after this step, which needs
  // both tables filled. An object with one pointer goes from 0 to 1 here.
  if (auto r = recount_media_refs(db); !r) return std::unexpected(std::move(r.error()));
  return tx->commit();
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
json::Value examples(const std::vector<std::string>& paths) {
  json::Value out = json::Array{};
  for (const std::string& p : paths) out.push_back(p);
  return out;
}

}  // namespace

// Maps the kind of failure to a code and message key. Write is the one kind that needs a second
// look, at errno_value, because a locked file, a full disk and other failures are reported
// differently. The display text is built once and moved into whichever error is returned.
AppError media_ingest_app_error(const MediaIngestError& e) {
  using Kind = MediaIngestError::Kind;
  std::string detail = media_ingest_error_display(e);
  switch (e.kind) {
    case Kind::Read:
      return command_error("E-MEDIA-INGEST-READ", "errors.media.ingest_read", std::move(detail));
    case Kind::Write:
      if (e.errno_value == EACCES || e.errno_value == EPERM)
        return file_event_error(FileEventKind::Locked, "E-FILE-LOCKED", std::move(detail));
      if (e.errno_value == ENOSPC || e.errno_value == EDQUOT)
        return file_event_error(FileEventKind::DiskFull, "E-FILE-DISKFULL", std::move(detail));
      return file_event_error(FileEventKind::WriteFailed, "E-FILE-WRITE", std::move(detail));
    case Kind::Db:
      return command_error("E-MEDIA-INGEST-DB", "errors.media.ingest_db", std::move(detail));
    case Kind::InvalidName:
      return command_error("E-MEDIA-INVALID-NAME", "errors.media.invalid_name", std::move(detail));
    case Kind::SensitiveSource:
      return command_error("E-MEDIA-INGEST-SENSITIVE-SOURCE",
                           "errors.media.ingest_sensitive_source", std::move(detail));
  }
  return command_error("E-MEDIA-INGEST-WRITE", "errors.media.ingest_write", std::move(detail));
}

std::expected<json::Value, AppError> ingest_media(const std::string& library,
                                                  const std::string& question_id,
                                                  const std::string& source_path,
                                                  const std::string& logical_name) {
  auto in = ingest_media_file(library, question_id, source_path, logical_name);
  if (!in) return std::unexpected(media_ingest_app_error(in.error()));
  json::Value reply = json::Object{};
  reply.set("placement", ingest_placement_name(in->placement));
  // Echoes the caller's argument, while writtenAt is where the bytes really are; for a shared file
  // the two names differ, as the stored one is built from the hash.
  reply.set("logicalName", logical_name);
  reply.set("writtenAt", path_text(in->written_path));
  reply.set("deduped", in->deduped);
  reply.set("hash", in->hash ? json::Value(*in->hash) : json::Value(nullptr));
  return reply;
}

// Rebuilds from files alone: rows already in the database are not consulted, so one without a file
// behind it disappears. Unsuitable files and pointers are skipped without an error, whereas a
// database failure fails the whole call.
std::expected<json::Value, AppError> ensure_media_db(const std::string& library) {
  if (auto ok = require_folder(library); !ok) return std::unexpected(std::move(ok.error()));
  auto db = open_media_db(library);
  if (!db) return std::unexpected(plain_io_error(db.error().message));
  std::lock_guard hold(media_db_lock());

  const fs::path root(library);
  std::vector<ObjectRecord> objects;
  // Maps a hash to its position in objects, for replacing duplicates in place and for checking
  // pointers in the second pass.
  std::map<std::string, std::size_t> object_at;
  for (const fs::path& f : list_shared_media_files(root / "shared" / "media")) {
    const std::string name = f.filename().native();
    std::size_t dot = name.rfind('.');
    // A leading dot does not start an extension. "abcdef012345.mp4" gives stem "abcdef012345" and
    // ext "mp4"; ".mp4" is all stem and then fails the address check.
    bool has_ext = dot != std::string::npos && dot != 0;
    std::string stem = has_ext ? name.substr(0, dot) : name;
    if (!is_content_address(stem)) continue;
    struct stat st {};
    // A file that can no longer be examined since the listing is left out, and pointers to it are
    // then dropped too.
    if (::stat(f.c_str(), &st) != 0) continue;
    std::string ext = has_ext ? name.substr(dot + 1) : std::string();
    // The extension goes into a text column, so one that is not valid UTF-8 is stored as empty;
    // the object itself is kept.
    if (!is_valid_utf8(ext)) ext.clear();
    ObjectRecord rec{stem, ext, static_cast<std::int64_t>(st.st_size),
                     st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec)};
    // The same hash under two extensions: the one listed later wins.
    if (auto it = object_at.find(stem); it != object_at.end()) {
      objects[it->second] = std::move(rec);
    } else {
      object_at.emplace(stem, objects.size());
      objects.push_back(std::move(rec));
    }
  }

  std::vector<RefRecord> refs;
  constexpr std::string_view kPointerEnd = ".mediaref";
  for (const fs::path& p : list_question_mediarefs(questions_dir(root))) {
    const std::string name = p.filename().native();
    // The size test also drops a file named just ".mediaref", whose logical name would be empty.
    if (!is_valid_utf8(name) || name.size() <= kPointerEnd.size() || !ends_with(name, kPointerEnd))
      continue;
    // For items/q1.q/assets/good.mp4.mediaref, two steps up is "q1.q", the id is "q1" and the
    // logical name is "good.mp4". folder is a named local because qid is only a view; the record
    // below gets its own copy.
    const std::string folder = p.parent_path().parent_path().filename().native();
    const std::optional<std::string_view> qid = question_folder_id(folder);
    if (!is_valid_utf8(folder) || !qid || qid->empty()) continue;
    auto sidecar = read_mediaref_pointer(p, root);
    // Without this test a reference could be stored for an object that has no row.
    if (!sidecar || !object_at.contains(sidecar->hash)) continue;
    refs.push_back(
        {std::string(*qid), name.substr(0, name.size() - kPointerEnd.size()), sidecar->hash});
  }

  if (auto r = refill(*db, objects, refs); !r)
    return std::unexpected(plain_io_error(r.error().message));
  json::Value reply = json::Object{};
  reply.set("objects", static_cast<std::uint64_t>(objects.size()));
  reply.set("refs", static_cast<std::uint64_t>(refs.size()));
  return reply;
}

std::expected<json::Value, AppError> scan_media_integrity(const std::string& library) {
  if (auto ok = require_folder(library); !ok) return std::unexpected(std::move(ok.error()));
  std::uint64_t counts[3] = {0, 0, 0};
  std::vector<std::string> shown[3];
  for (const StoreIntegrityIssue& issue : check_media_integrity(library)) {
    // The kind's numeric value is the index into both three-slot arrays, so a new kind needs them
    // enlarged along with the reply.
    auto k = static_cast<std::size_t>(issue.kind);
    ++counts[k];
    // The count goes on after the examples stop: seven broken pointers give broken 7 and five
    // paths.
    if (shown[k].size() < 5) shown[k].push_back(path_text(issue.path));
  }
  using Kind = StoreIntegrityIssue::Kind;
  const auto b = static_cast<std::size_t>(Kind::Broken);
  const auto i = static_cast<std::size_t>(Kind::Invalid);
  const auto o = static_cast<std::size_t>(Kind::Orphan);
  json::Value reply = json::Object{};
  reply.set("broken", counts[b]);
  reply.set("invalid", counts[i]);
  reply.set("orphan", counts[o]);
  reply.set("brokenExamples", examples(shown[b]));
  reply.set("invalidExamples", examples(shown[i]));
  reply.set("orphanExamples", examples(shown[o]));
  return reply;
}

}  // namespace kovrin::app
