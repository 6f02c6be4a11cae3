// Bringing files into questions: media ingest, the shared content-addressed store under
// `shared/media` with its `.mediaref` pointers, and the temporary files every media write
// goes through.
//
//   auto in = kovrin::app::ingest_media_file(library, "q1", "/home/t/clip.mp4", "clip.mp4");
//   if (!in) return fail(media_ingest_error_display(in.error()));   // "E-MEDIA-INGEST-READ: …"
//   // in->placement == IngestPlacement::Shared, in->hash == "3f2a…" (12 hex digits)
//
// Placement: video always goes to the store, audio from 10 MiB on, everything else is copied
// into the question's `assets` folder, beside its source wherever the library keeps it
// (question_media_folder). A file name is never a path; sources inside credential
// folders (.ssh, .aws, …) and key files are refused. Failures are MediaIngestError values;
// every temporary file is removed on every failure path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/db/sqlite.hpp"

namespace kovrin::app {

enum class IngestPlacement { Shared, Entity };

// "shared" or "entity".
std::string_view ingest_placement_name(IngestPlacement p) noexcept;

// Audio files of at least this size go to the shared store; video files always do.
inline constexpr std::uint64_t kSharedAudioMinBytes = 10485760;

// The placement of a file by its extension (media kind) and size.
IngestPlacement ingest_placement_for(std::string_view ext, std::uint64_t size) noexcept;

struct IngestedMedia {
  std::string file_name;               // as the caller passed it
  std::filesystem::path written_path;  // the store object, or the file in assets
  std::optional<std::string> hash;     // 12-digit content address, shared only
  IngestPlacement placement = IngestPlacement::Entity;
  bool deduped = false;  // the store held the content already
};

struct MediaIngestError {
  enum class Kind { Read, Write, Db, InvalidName, SensitiveSource };
  Kind kind = Kind::Read;
  // Read and Write: the errno value (0 when the failure is not the system's) and its text.
  int errno_value = 0;
  std::string detail;
  // Db: SQLite's error.
  DbError db{};
};

// "E-MEDIA-INGEST-READ: {detail}", "E-MEDIA-INGEST-WRITE: {detail}", "E-MEDIA-INGEST-DB:
// {message}", "E-MEDIA-INVALID-NAME", "E-MEDIA-INGEST-SENSITIVE-SOURCE".
std::string media_ingest_error_display(const MediaIngestError& e);

// Fails with InvalidName for an empty name, "." or "..", or a name holding NUL, "/", "\", a
// line feed or a carriage return.
std::expected<void, MediaIngestError> validate_media_filename(std::string_view name);

// A question id as media paths take it: non-empty, ASCII letters, digits, "-" and "_" only.
bool is_valid_media_question_id(std::string_view id) noexcept;

// True when the source (canonicalised where it exists) is a key or credential file (.netrc,
// .npmrc, .pgpass, .git-credentials, id_rsa, id_dsa, id_ecdsa, id_ed25519) or lies inside
// .ssh, .aws, .kube, .gnupg or .docker, in any ASCII letter case.
bool is_sensitive_source_path(const std::filesystem::path& path);

// Copies `source` into question `question_id` of `library` under `file_name`, in the `assets`
// folder beside the question's source (items/<id>.q for a question the index does not know).
// Checks, in order, before anything is written: the name, the question id (ASCII letters,
// digits, "-", "_"), the sensitive source, the source's metadata (Read; also for a source that
// is not a regular file), the question's folder (Write: one outside the library) and its assets
// folder (Write). A source that is a database of the process or of the library, or a journal of
// one, is never opened: Read. Runs the stale-temporary sweep of the library first (once per
// library and process).
std::expected<IngestedMedia, MediaIngestError> ingest_media_file(
    const std::filesystem::path& library, std::string_view question_id,
    const std::filesystem::path& source, std::string_view file_name);

// Entity placement: copies `source` to `<assets>/<file_name>` through a temporary file;
// `library` is the library whose databases the source must not be.
std::expected<IngestedMedia, MediaIngestError> store_entity_media(
    const std::filesystem::path& source, const std::filesystem::path& assets,
    std::string_view file_name, const std::filesystem::path& library = {});

// Shared placement: hashes `source`, puts it into the store once (a present object of
// another size is refused as a content-address collision), records object and reference in
// media.db (replacing the reference of this question and name when it named other content)
// and writes the pointer `<assets>/<file_name>.mediaref`. `ext` is the source's extension
// (case kept, may be empty), `size` its length measured before hashing.
std::expected<IngestedMedia, MediaIngestError> store_shared_media(
    const std::filesystem::path& library, std::string_view question_id,
    const std::filesystem::path& source, const std::filesystem::path& assets,
    std::string_view file_name, std::string_view ext, std::uint64_t size);

// SHA-256 of the file's bytes, 64 lower-case hexadecimal digits; Read on failure, also for a
// file that is a database this process has open or, when `library` is given, one of that
// library's databases (such a file is never opened: see base/file_door.hpp).
std::expected<std::string, MediaIngestError> file_sha256_hex(
    const std::filesystem::path& path, const std::filesystem::path& library = {});

// The content address: the first 12 digits of file_sha256_hex.
std::expected<std::string, MediaIngestError> media_hash_of_file(
    const std::filesystem::path& path, const std::filesystem::path& library = {});

// "." + the target's file name ("media" when it has none or it is not UTF-8) + ".tmp-" + pid
// + "-" + the next value of the process-wide media counter, beside the target.
std::filesystem::path media_temp_path_beside(const std::filesystem::path& target);

// Owns a temporary path: removes the file there when dropped while armed.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(TempFileGuard&& o) noexcept : path_(std::move(o.path_)), armed_(o.armed_) {
    o.armed_ = false;
  }
  TempFileGuard& operator=(TempFileGuard&&) = delete;
  ~TempFileGuard();
  const std::filesystem::path& path() const noexcept { return path_; }
  void disarm() noexcept { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// Removes whatever lies at `path` (errors ignored), then guards it.
TempFileGuard arm_temp_guard(const std::filesystem::path& path);

// Removes temporary files of other processes (".<name>.tmp-<pid>-<n>" and "*.tmp-ingest")
// at least an hour old from the shard folders of `shared/media`. Runs once per library root
// per process; never fails.
void sweep_stale_media_temps(const std::filesystem::path& library);

}  // namespace kovrin::app
