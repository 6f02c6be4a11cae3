// The media snapshot of a library's questions: the walk over the question folders and the plain
// media files in their `assets` folders, the canonical snapshot text of one question, the
// snapshot of every question built from media.db and that walk, the fingerprint that older
// stored snapshots hold, and the path of an object of the shared store.
//
//   LocalSourceTable table;
//   auto walk = kovrin::app::walk_entity_media(library, table);
//   if (!walk) return std::unexpected(walk.error());      // E-CMD-IO, errors.cloudSync.command
//   for (const MediaRefEntry& r : walk->refs) ...          // sorted by question id, file name
//   auto map = kovrin::app::build_media_snapshots(library); // question id -> "[{…}]" or "[]"
//
// Nothing here writes: the walk reads the folders and hashes every entity file each time.
// Symbolic links are never followed, not even an `items` or `assets` folder that is a link:
// a link could lead outside the library and its files would be hashed and uploaded.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/media_store/media_db.hpp"
#include "app/media_store/media_snapshot.hpp"
#include "app/sync_client/requests.hpp"

namespace kovrin::app {

inline constexpr std::string_view kSyncCommandKey = "errors.cloudSync.command";

// The local file that backs one content hash during a media push.
struct LocalMediaSource {
  std::string hash;
  std::string ext;
  std::string mime;
  std::uint64_t size = 0;
  std::filesystem::path path;
  friend bool operator==(const LocalMediaSource&, const LocalMediaSource&) = default;
};

// Hash -> its first recorded source; an entry, once there, is never replaced.
using LocalSourceTable = std::unordered_map<std::string, LocalMediaSource>;

struct EntityWalk {
  std::vector<MediaRefEntry> refs;        // by question id, then file name (bytes)
  std::vector<std::string> question_ids;  // every question folder, ascending
};

// E-CMD-IO / errors.cloudSync.command with `detail`.
AppError sync_command_error(std::string detail);

// "非法题目目录 {folder}：{reason}".
AppError invalid_question_folder_error(std::string_view folder_name, std::string_view reason);

// Lists <root>/items/<id>.q folders and the plain files below each one's `assets` (any depth,
// walked with an explicit list of pending folders), adding each file's source to `table` when
// its hash is not there yet. A missing, unusable or linked `items` gives two empty lists.
std::expected<EntityWalk, AppError> walk_entity_media(const std::filesystem::path& library_root,
                                                      LocalSourceTable& table);

// The entries sorted by file name, hash, ext, placement (bytes) as one compact JSON array.
std::string media_snapshot_text(std::vector<MediaSnapshotEntry> entries);

// Every object row and every reference row of the library's media.db, read in one opening.
struct MediaDbRows {
  std::vector<MediaObject> objects;
  std::vector<MediaRef> refs;
};
std::expected<MediaDbRows, AppError> read_media_db_rows(const std::filesystem::path& library_root);

// Question id -> snapshot text for every question folder and every question of a reference
// row whose object row exists, leaving out every question that has a reference row without
// its object row.
std::expected<std::map<std::string, std::string>, AppError> build_media_snapshots(
    const std::filesystem::path& library_root);

// The current snapshots as the pull compares them with older stored values (the same map as
// build_media_snapshots).
std::expected<std::map<std::string, std::string>, AppError> collect_local_media_snapshots(
    const std::filesystem::path& library_root);

// The older form of a stored snapshot: SHA-256 (lower-case hex) of the entries' lines
// (file name, hash, ext, placement joined by NUL), sorted, joined by LF, CR LF and lone CR made
// LF. None when the text is not a snapshot list.
std::optional<std::string> media_snapshot_fingerprint(std::string_view snapshot_text);

// <root>/shared/media/<first two bytes of hash>/<hash>[.<ext>]; no file-system access.
std::filesystem::path shared_media_object_path(const std::filesystem::path& library_root,
                                               std::string_view hash, std::string_view ext);

// Whether a media.db row's hash and ext are fit to name a shared object: 12 lower-case hex
// digits, and an ext that is empty or 1 to 16 ASCII letters or digits.
bool is_shared_object_hash(std::string_view hash) noexcept;
bool is_shared_object_ext(std::string_view ext) noexcept;

}  // namespace kovrin::app
