/*
 * Turns the question folders and media.db rows of a library into one sorted JSON text per
 * question. Control runs from build_media_snapshots, which reads the rows and then calls
 * walk_entity_media; that checks the folders under `items` by name and hands a question's `assets`
 * to walk_assets, which hashes file by file. The walk gives its caller two results: the references
 * it returns and the source table it fills as it goes. The first error ends a walk or a build, and
 * no partial list is returned. The fingerprint and the shared-object helpers at the end work on
 * strings alone and need no earlier call.
 */
#include "app/sync_media/entity_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "app/cloud_sync/conflict_copy.hpp"
#include "app/media_store/media_db.hpp"
#include "app/media_store/media_ingest.hpp"
#include "app/questions/save_source.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/mediaref.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// Plain range checks, so a byte of 0x80 or more matches nothing whether char is signed or not, and
// no locale plays a part.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The text after the last ".", unless that "." is the first character or the name is "..".
std::string extension_of(std::string_view name) {
  if (name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  // An ending that is not valid UTF-8 counts as no extension, so the file is accepted with an
  // empty ext. A valid but non-ASCII ending is returned and refused later by walk_assets.
  if (!is_valid_utf8(ext)) return {};
  return std::string(ext);
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Whether the entry is a link (not followed) and, when it is not, a directory or a regular
// file; the error of reading its status, when that fails.
struct EntryKind {
  bool link = false;
  bool directory = false;
  bool regular = false;
};
// At most one flag is true. All three stay false for a pipe, socket or device, which is how the
// walk recognises them.
std::expected<EntryKind, std::error_code> kind_of(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_status st = entry.symlink_status(ec);
  if (ec) return std::unexpected(ec);
  return EntryKind{fs::is_symlink(st), fs::is_directory(st), fs::is_regular_file(st)};
}

// A plain directory, not a link to one.
bool is_plain_directory(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  // A failed status reads as "not a directory", so callers skip a missing folder instead of
  // failing on it.
  return !ec && fs::is_directory(st);
}

// Walks one question's `assets` folder with a stack of pending folders, so that nesting depth
// never reaches the thread's stack.
std::expected<void, AppError> walk_assets(const fs::path& library_root, const fs::path& assets_root,
                                          const std::string& qid, LocalSourceTable& table,
                                          std::vector<MediaRefEntry>& refs) {
  std::vector<fs::path> pending{assets_root};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(sync_command_error("读取实体媒体目录失败：" + ec.message()));
    // Sub-folders are visited in listing order after this folder's files.
    std::vector<fs::path> subfolders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      auto kind = kind_of(entry);
      if (!kind)
        return std::unexpected(
            sync_command_error("读取实体媒体条目失败：" + kind.error().message()));
      // Tested before the other kinds, and on the entry's own status, so the target of a link is
      // never looked at.
      if (kind->link) continue;
      if (kind->directory) {
        subfolders.push_back(entry.path());
        continue;
      }
      // A named pipe, socket or device is no media file, and reading one could wait for ever.
      if (!kind->regular) continue;
      const fs::path file = entry.path();
      const std::string leaf = file.filename().string();
      // Compared before lowering: "c.png.mediaref" is skipped, while "d.MEDIAREF" goes on as a
      // media file with ext "mediaref".
      if (extension_of(leaf) == "mediaref") continue;
      // Relative to the assets root, one component at a time.
      const fs::path rel = file.lexically_relative(assets_root);
      if (rel.empty() || *rel.begin() == "..")
        return std::unexpected(
            sync_command_error("实体媒体逃出 assets 目录：" + lossy_utf8(file.string())));
      std::string filename;
      // Joined with '/' by hand, which keeps the name independent of the platform's separator:
      // img, Fig.PNG becomes "img/Fig.PNG".
      for (const fs::path& part : rel) {
        if (!filename.empty()) filename += '/';
        filename += lossy_utf8(part.string());
      }
      // The limit counts bytes of the joined path, slashes included, so three-byte characters
      // reach it after about 85 of them.
      if (filename.empty() || filename.size() > 256)
        return std::unexpected(
            sync_command_error("实体媒体相对路径为空或超过 256 字符：" + filename));
      // A hard link to the library's index is a regular file too: never opened.
      auto hash = media_hash_of_file(file, library_root);
      // One file that cannot be hashed fails the whole walk; a list that silently lacked it would
      // pass for a complete one.
      if (!hash)
        return std::unexpected(sync_command_error("计算实体媒体 hash 失败：" +
                                                  media_ingest_error_display(hash.error())));
      const std::string ext = ascii_lower(extension_of(leaf));
      // An empty ext passes, since all_of is true on an empty range. With this check first, the
      // length test below counts characters as well as bytes.
      if (!std::all_of(ext.begin(), ext.end(), is_ascii_alnum))
        return std::unexpected(sync_command_error("实体媒体扩展名含非法字符：" + filename));
      if (ext.size() > 16)
        return std::unexpected(sync_command_error("实体媒体扩展名超过 16 字符：" + filename));
      const std::string mime(mime_for_extension(ext));
      std::uint64_t size = 0;
      // A separate error code: an unreadable size is recorded as 0 and does not disturb `ec`,
      // which belongs to the directory iteration.
      std::error_code size_ec;
      const auto n = entry.file_size(size_ec);
      if (!size_ec) size = n;
      // Looked up first so that no source is built for a known hash. The reference below is added
      // either way, so two equal files give two references and one source.
      if (!table.contains(*hash))
        table.emplace(*hash, LocalMediaSource{*hash, ext, mime, size, file});
      refs.push_back(MediaRefEntry{qid, filename, *hash, ext, size, mime, MediaPlacement::entity});
    }
    // A failed increment also ends the loop, so without this check a listing that broke off would
    // look complete.
    if (ec) return std::unexpected(sync_command_error("读取实体媒体条目失败：" + ec.message()));
    // Pushed in reverse because the stack pops from the back: for a, b the stack gets b, a, and a
    // is walked first with everything below it. The order matters for which of two equal files
    // becomes the table's source.
    for (auto s = subfolders.rbegin(); s != subfolders.rend(); ++s)
      pending.push_back(std::move(*s));
  }
  return {};
}

}  // namespace

AppError sync_command_error(std::string detail) {
  return command_error("E-CMD-IO", kSyncCommandKey, std::move(detail));
}

AppError invalid_question_folder_error(std::string_view folder_name, std::string_view reason) {
  return sync_command_error(fmt::format("非法题目目录 {}：{}", folder_name, reason));
}

// On failure the sources already added stay in `table`; only the EntityWalk is dropped.
std::expected<EntityWalk, AppError> walk_entity_media(const fs::path& library_root,
                                                      LocalSourceTable& table) {
  EntityWalk out;
  const fs::path items = questions_dir(library_root);
  // A linked `items` is passed over like every other link: it may lead out of the library.
  if (!is_plain_directory(items)) return out;
  std::error_code ec;
  fs::directory_iterator it(items, ec);
  if (ec) return std::unexpected(sync_command_error("读取 items 目录失败：" + ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    auto kind = kind_of(entry);
    if (!kind)
      return std::unexpected(sync_command_error("读取题目目录失败：" + kind.error().message()));
    if (kind->link || !kind->directory) continue;
    const std::string name = lossy_utf8(entry.path().filename().string());
    const std::optional<std::string_view> id = question_folder_id(name);
    if (!id) continue;
    const std::string stem(*id);
    // Comes before the id check, so a conflict copy is skipped with a warning whether or not its
    // name would pass as an id, and its files are never read.
    if (conflict_copy_base_name(stem)) {
      log_warn("kovrin::sync_media", "[media_push] 跳过目录级冲突副本题目目录",
               {{"dir", std::string_view(name)}});
      continue;
    }
    // Unlike a folder without a question name, a bad id stops the walk.
    if (auto valid = validate_question_id(stem); !valid)
      return std::unexpected(invalid_question_folder_error(name, valid.error().message));
    // Recorded before `assets` is looked at, so a question without media is still listed and gets
    // the snapshot "[]".
    out.question_ids.push_back(stem);
    const fs::path assets = entry.path() / "assets";
    // A linked `assets` is passed over for the same reason.
    if (!is_plain_directory(assets)) continue;
    if (auto walked = walk_assets(library_root, assets, stem, table, out.refs); !walked)
      return std::unexpected(std::move(walked.error()));
  }
  if (ec) return std::unexpected(sync_command_error("读取题目目录失败：" + ec.message()));
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(out.question_ids.begin(), out.question_ids.end());
  std::sort(out.refs.begin(), out.refs.end(), [](const MediaRefEntry& a, const MediaRefEntry& b) {
    return std::tie(a.question_id, a.filename) < std::tie(b.question_id, b.filename);
  });
  return out;
}

// Takes the list by value and sorts that copy, so the order in which callers gathered the entries
// does not show in the text.
std::string media_snapshot_text(std::vector<MediaSnapshotEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const MediaSnapshotEntry& a, const MediaSnapshotEntry& b) {
              return std::tie(a.filename, a.hash, a.ext, a.placement) <
                     std::tie(b.filename, b.hash, b.ext, b.placement);
            });
  return media_snapshot_to_json(entries);
}

std::expected<MediaDbRows, AppError> read_media_db_rows(const fs::path& library_root) {
  auto db = open_media_db(library_root);
  if (!db) return std::unexpected(sync_command_error("打开 media.db 失败：" + db.error().message));
  MediaDbRows rows;
  auto o = list_media_objects(*db);
  if (!o) return std::unexpected(sync_command_error("读 media_objects 失败：" + o.error().message));
  rows.objects = std::move(*o);
  auto r = list_media_refs(*db);
  if (!r) return std::unexpected(sync_command_error("读 media_refs 失败：" + r.error().message));
  rows.refs = std::move(*r);
  return rows;
}

std::expected<std::map<std::string, std::string>, AppError> build_media_snapshots(
    const fs::path& library_root) {
  auto store = read_media_db_rows(library_root);
  if (!store) return std::unexpected(std::move(store.error()));
  std::vector<MediaObject>& objects = store->objects;
  std::vector<MediaRef>& rows = store->refs;
  // Holds pointers into `objects`, which must not grow, shrink or be moved from while this map is
  // in use.
  std::unordered_map<std::string, const MediaObject*> by_hash;
  for (const MediaObject& o : objects) by_hash.emplace(o.hash, &o);
  // Needed only to call the walk; its sources are thrown away.
  LocalSourceTable scratch;
  auto walk = walk_entity_media(library_root, scratch);
  if (!walk) return std::unexpected(std::move(walk.error()));
  std::map<std::string, std::vector<MediaSnapshotEntry>> groups;
  // operator[] creates an empty group, which later becomes "[]".
  for (const std::string& id : walk->question_ids) groups[id];
  // Questions to leave out are collected and filtered at the end. Erasing a group at once would
  // not do: a later row or entity file of the same question would create it again.
  std::unordered_set<std::string> dangling;
  for (const MediaRef& r : rows) {
    auto o = by_hash.find(r.hash);
    if (o == by_hash.end()) {
      dangling.insert(r.question_id);
      continue;
    }
    // The ext comes from the object row, not from the ending of the reference's file name.
    groups[r.question_id].push_back({r.filename, r.hash, o->second->ext, "shared"});
  }
  for (const MediaRefEntry& e : walk->refs)
    groups[e.question_id].push_back({e.filename, e.hash, e.ext, "entity"});
  std::map<std::string, std::string> out;
  for (auto& [id, entries] : groups)
    if (!dangling.contains(id)) out.emplace(id, media_snapshot_text(std::move(entries)));
  return out;
}

std::expected<std::map<std::string, std::string>, AppError> collect_local_media_snapshots(
    const fs::path& library_root) {
  return build_media_snapshots(library_root);
}

std::optional<std::string> media_snapshot_fingerprint(std::string_view snapshot_text) {
  auto entries = parse_media_snapshot(snapshot_text);
  if (!entries) return std::nullopt;
  std::vector<std::string> lines;
  lines.reserve(entries->size());
  for (const MediaSnapshotEntry& e : *entries) {
    // NUL keeps the fields apart; an empty ext shows as two NULs in a row.
    std::string line = e.filename;
    line += '\0';
    line += e.hash;
    line += '\0';
    line += e.ext;
    line += '\0';
    line += e.placement;
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  // Line ends are changed only after sorting, because doing it earlier could alter the order: byte
  // 0x0B sorts before CR but after LF.
  std::string normal;
  normal.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] == '\r') {
      normal += '\n';
      // Skips the LF of a CR LF pair, which would otherwise give two line ends.
      if (i + 1 < joined.size() && joined[i + 1] == '\n') ++i;
    } else {
      normal += joined[i];
    }
  }
  return sha256_hex(normal);
}

fs::path shared_media_object_path(const fs::path& library_root, std::string_view hash,
                                  std::string_view ext) {
  // A hash shorter than two bytes, or one whose second byte falls inside a character, is its own
  // folder name: "图ab" gives "图ab/图ab".
  std::string_view prefix = hash;
  if (hash.size() >= 2) {
    // Two bytes that end on a character boundary: the third byte starts a character.
    const bool boundary = hash.size() == 2 || (static_cast<unsigned char>(hash[2]) & 0xC0) != 0x80;
    if (boundary) prefix = hash.substr(0, 2);
  }
  std::string name(hash);
  if (!ext.empty()) {
    name += '.';
    name += ext;
  }
  return library_root / "shared" / "media" / fs::path(std::string(prefix)) / fs::path(name);
}

bool is_shared_object_hash(std::string_view hash) noexcept {
  // Upper-case digits are refused, so "0A1B2C3D4E5F" does not count as the name of "0a1b2c3d4e5f".
  return hash.size() == 12 && std::all_of(hash.begin(), hash.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_shared_object_ext(std::string_view ext) noexcept {
  // Upper-case letters pass here, although the walk itself yields lower-case ones.
  return ext.size() <= 16 && std::all_of(ext.begin(), ext.end(), is_ascii_alnum);
}

}  // namespace kovrin::app
