/*
 * Brings a source file into a question: it checks the names and the source, picks a placement from
 * extension and size, makes the question's assets folder, and hands over to the shared store or to
 * a plain copy. The checks run before that folder is made, so a refused source leaves no empty
 * folder behind. The plain copy writes to a temporary file beside the target and renames it, with
 * a guard that removes the temporary on failure. Errors are returned as MediaIngestError, whose
 * kind selects the displayed code.
 */
#include "app/media_store/media_ingest.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <span>
#include <system_error>

#include "app/media_store/media_ingest_internal.hpp"
#include "app/media_store/question_folder.hpp"
#include "base/file_door.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/mediaref.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

using Kind = MediaIngestError::Kind;

// For the kinds whose displayed text is the bare code, InvalidName and SensitiveSource: detail
// stays empty and errno_value 0.
MediaIngestError plain(Kind kind) {
  MediaIngestError e;
  e.kind = kind;
  return e;
}

// Entries here and in the folder list must be lower case, because listed() lowers the name before
// comparing; one with a capital would never match. The array size has to grow with the list.
constexpr std::array<std::string_view, 8> kSensitiveFileNames = {
    ".netrc", ".npmrc", ".pgpass", ".git-credentials", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519",
};
constexpr std::array<std::string_view, 5> kSensitiveFolders = {
    ".ssh", ".aws", ".kube", ".gnupg", ".docker",
};

// Compares whole names, not parts of them: "ID_RSA" matches "id_rsa". A name that is not valid
// UTF-8 matches nothing.
bool listed(std::string_view name, std::span<const std::string_view> names) {
  if (!is_valid_utf8(name)) return false;
  const std::string lower = ascii_lower(name);
  for (std::string_view n : names)
    if (lower == n) return true;
  return false;
}

// The text after the last "." of the name, when that "." is not its first character.
std::string source_extension(const fs::path& source) {
  const std::string name = source.filename().native();
  // "Clip.MP4" gives "MP4" with its case kept, "a.tar.gz" gives "gz", and both ".mp4" and "clip."
  // give an empty extension.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  return is_valid_utf8(ext) ? ext : std::string();
}

}  // namespace

// The explicit ranges do not depend on the locale, and they leave out "/" and ".", so an id cannot
// step out of its folder: "q1" and "a-b_2" pass, "../q1" does not.
bool is_valid_media_question_id(std::string_view id) noexcept {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string_view ingest_placement_name(IngestPlacement p) noexcept {
  return p == IngestPlacement::Shared ? "shared" : "entity";
}

IngestPlacement ingest_placement_for(std::string_view ext, std::uint64_t size) noexcept {
  switch (media_kind_for_extension(ext)) {
    case MediaKind::Video:
      return IngestPlacement::Shared;
    case MediaKind::Audio:
      // The limit itself counts as large: 10485760 bytes go to the store, 10485759 stay with the
      // question. For video the size plays no part.
      return size >= kSharedAudioMinBytes ? IngestPlacement::Shared : IngestPlacement::Entity;
    default:
      return IngestPlacement::Entity;
  }
}

std::string media_ingest_error_display(const MediaIngestError& e) {
  // Only Read and Write carry their text in detail; Db takes SQLite's message. The return after
  // the switch is reached only by a value outside the enum.
  switch (e.kind) {
    case Kind::Read:
      return "E-MEDIA-INGEST-READ: " + e.detail;
    case Kind::Write:
      return "E-MEDIA-INGEST-WRITE: " + e.detail;
    case Kind::Db:
      return "E-MEDIA-INGEST-DB: " + e.db.message;
    case Kind::InvalidName:
      return "E-MEDIA-INVALID-NAME";
    case Kind::SensitiveSource:
      return "E-MEDIA-INGEST-SENSITIVE-SOURCE";
  }
  return {};
}

std::expected<void, MediaIngestError> validate_media_filename(std::string_view name) {
  // The length 5 is required because the set starts with NUL; without it the literal would end
  // there and no character would be looked for. Only the exact names "." and ".." are refused, so
  // "a..b" passes.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("\0/\\\n\r", 5)) != std::string_view::npos)
    return std::unexpected(plain(Kind::InvalidName));
  return {};
}

bool is_sensitive_source_path(const fs::path& path) {
  std::error_code ec;
  // Resolving links judges the source by its real place: a link clip.mp4 that points into .ssh is
  // refused. When the path cannot be resolved, for instance because it does not exist, it is
  // judged as written.
  fs::path p = fs::canonical(path, ec);
  if (ec) p = path;
  if (listed(p.filename().native(), kSensitiveFileNames)) return true;
  // Each part of the path is compared, so a listed folder counts at any depth.
  for (const fs::path& part : p)
    if (listed(part.native(), kSensitiveFolders)) return true;
  return false;
}

std::expected<IngestedMedia, MediaIngestError> store_entity_media(const fs::path& source,
                                                                  const fs::path& assets,
                                                                  std::string_view file_name,
                                                                  const fs::path& library) {
  const fs::path target = assets / std::string(file_name);
  // The temporary lies in the target's own folder, so the rename stays within one directory and
  // the target never shows a partly written copy. If the copy or the rename fails, the guard
  // removes the temporary on return.
  TempFileGuard temp = arm_temp_guard(media_temp_path_beside(target));
  if (auto r = internal::copy_file_to(source, temp.path(), library); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = internal::rename_onto(temp.path(), target); !r)
    return std::unexpected(internal::errno_failure(Kind::Write, r.error()));
  // After the rename the temporary name no longer belongs to this call, so the guard must not
  // remove anything there.
  temp.disarm();
  return IngestedMedia{std::string(file_name), target, std::nullopt, IngestPlacement::Entity,
                       false};
}

std::expected<IngestedMedia, MediaIngestError> ingest_media_file(const fs::path& library,
                                                                 std::string_view question_id,
                                                                 const fs::path& source,
                                                                 std::string_view file_name) {
  sweep_stale_media_temps(library);
  if (auto ok = validate_media_filename(file_name); !ok) return std::unexpected(ok.error());
  if (!is_valid_media_question_id(question_id)) return std::unexpected(plain(Kind::InvalidName));
  // Comes before stat and before any copy, so the contents of a refused file are never read.
  if (is_sensitive_source_path(source)) return std::unexpected(plain(Kind::SensitiveSource));
  const std::string ext = source_extension(source);

  // stat follows links, so the type and size checked below are those of the file a link points to.
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0)
    return std::unexpected(internal::errno_failure(Kind::Read, errno));
  // A folder cannot be copied, and a FIFO or device would block the copy or never end.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        internal::io_failure(Kind::Read, 0, fmt::format("不是普通文件：{}", path_text(source))));
  // Before anything is written: a source that is a database (the library's index, or a file
  // this process has open as one) is never read, since the close of a descriptor of it would
  // drop the locks its connections hold.
  const fs::path libraries[] = {library};
  if (is_database_file(st, source, libraries))
    return std::unexpected(internal::io_failure(
        Kind::Read, 0,
        fmt::format("拒绝打开 {}：它是数据库文件或数据库的日志文件", path_text(source))));
  // The regular-file check above makes st_size a real length. Both the placement and the shared
  // store use this one measurement, taken before the copy.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const IngestPlacement placement = ingest_placement_for(ext, size);

  // Beside the question's source, wherever the library keeps it: the paper, the handout and
  // the lint look there.
  auto folder = question_media_folder(library, question_id);
  // The failure comes as text without a system error, hence the errno value 0.
  if (!folder) return std::unexpected(internal::io_failure(Kind::Write, 0, folder.error()));
  const fs::path assets = *folder / kQuestionAssetsFolder;
  std::error_code ec;
  fs::create_directories(assets, ec);
  if (ec) return std::unexpected(internal::errno_failure(Kind::Write, ec.value()));

  // The shared store also needs the question id, extension and size for its records; the plain
  // copy needs the library only for the database check on its source.
  if (placement == IngestPlacement::Shared)
    return store_shared_media(library, question_id, source, assets, file_name, ext, size);
  return store_entity_media(source, assets, file_name, library);
}

}  // namespace kovrin::app
