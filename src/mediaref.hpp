// Media-reference sidecars ("<file>.mediaref"): the five-line pointer from a question's
// assets folder to an object of the library's shared media store, where that object lives in
// the store, the two directory walks over the store and the sidecars, and the extension
// tables (MIME type, media kind) of the media code.
//
//   auto sc = kovrin::parse_mediaref(text);
//   if (sc) std::string rel = kovrin::media_object_rel_path(*sc);   // "0a/0a1b2c.png"
//
// Nothing here keeps state; only the walks and parse_mediaref_text touch the file system.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin {

// One sidecar's content.
struct MediaRefSidecar {
  std::string hash;  // lower-case hexadecimal; also names the shared object
  std::uint64_t size = 0;
  std::string mime;
  std::string original;  // file name the object was imported under

  friend bool operator==(const MediaRefSidecar&, const MediaRefSidecar&) = default;
};

// Why a sidecar text was rejected.
struct MediaRefSidecarError {
  enum class Kind { Header, Field, Size, Hash };
  Kind kind = Kind::Header;
  std::string field;  // for Field: "hash", "size", "mime" or "original"

  friend bool operator==(const MediaRefSidecarError&, const MediaRefSidecarError&) = default;
};

// The error's text form, beginning with its code ("E-MEDIAREF-HEADER: …" and so on).
std::string mediaref_error_message(const MediaRefSidecarError& e);

enum class MediaKind { Image, Audio, Video, Other };

// The sidecar text: five lines, each ended by "\n", values written as they are.
std::string format_mediaref(const MediaRefSidecar& sidecar);

// Reads a sidecar text leniently (BOM, CR, blank lines, indentation, any field order, extra
// lines). Fails with the first problem: missing header, a size that is not an unsigned 64-bit
// decimal (stops at that line), then at the end missing hash / non-lower-hex hash / missing
// size / mime / original.
std::expected<MediaRefSidecar, MediaRefSidecarError> parse_mediaref(std::string_view text);

// Reads the file at `path` as UTF-8 and parses it. Fails with "读文件失败：{os error}" when it
// cannot be read or is not UTF-8, else with mediaref_error_message of the parse error.
std::expected<MediaRefSidecar, std::string> parse_mediaref_text(const std::filesystem::path& path);

// `media_path` with ".mediaref" appended to its whole text (photo.png -> photo.png.mediaref).
std::filesystem::path mediaref_sidecar_path(const std::filesystem::path& media_path);

// The object's path under the shared media folder, "/"-separated: first two hash characters,
// "/", the hash, then "." and the extension of `original` when it has one. The extension is
// the text after the last "." and is taken only when it is 1 to 16 ASCII letters or digits,
// so an imported sidecar can never steer the path through a separator or NUL.
std::string media_object_rel_path(const MediaRefSidecar& sidecar);

// Every regular file exactly one level below the sub-folders of `shared_media_dir`, in listing
// order. Unreadable folders and entries are skipped; an unopenable start gives an empty list.
std::vector<std::filesystem::path> list_shared_media_files(
    const std::filesystem::path& shared_media_dir);

// Every regular file Q/assets/NAME with extension "mediaref" (not a bare ".mediaref") for each
// sub-folder Q of `items_dir`, in listing order. Unreadable parts are skipped.
std::vector<std::filesystem::path> list_question_mediarefs(const std::filesystem::path& items_dir);

// MIME type of an extension (leading dots dropped, ASCII case ignored);
// "application/octet-stream" for unknown or empty.
std::string_view mime_for_extension(std::string_view ext) noexcept;

// Media kind of an extension under the same normalisation; Other for unknown or empty.
MediaKind media_kind_for_extension(std::string_view ext) noexcept;

}  // namespace kovrin
