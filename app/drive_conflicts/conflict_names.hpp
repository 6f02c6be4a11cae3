// The names of the copies that cloud-drive tools leave beside a file they saw change on two
// computers ("题目 (冲突副本).kvq", "photo (conflicted copy).PNG", "abc (conflicted copy).q"),
// and the canonical names they stand beside.
//
//   kovrin::app::canonical_rel_for_copy("items/a.q/题目 (冲突副本).kvq");   // "items/a.q/题目.kvq"
//   kovrin::app::canonical_rel_for_asset_copy("x/photo (conflict).PNG");   // "x/photo.PNG"
//
// A conflict id is the copy's path relative to the library root with "/" separators.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovrin::app {

// The media extensions (compared lower-cased) whose conflict copies are listed as assets.
inline constexpr std::array<std::string_view, 25> kConflictAssetExtensions = {
    "png",  "jpg",  "jpeg", "gif",  "webp", "bmp", "tif", "tiff", "svg",
    "heic", "avif", "pdf",  "mp3",  "wav",  "m4a", "aac", "ogg",  "flac",
    "opus", "mp4",  "mov",  "webm", "mkv",  "m4v", "avi"};

// Whether `ext`, lower-cased, is one of kConflictAssetExtensions.
bool is_conflict_asset_extension(std::string_view ext);

// A file name split as the conflict rules read it: the last component of a path ("/" and "\"
// both separate), its extension (the text after the last full stop, unless that full stop is
// the name's first character; none without one) and its stem (the name without the full stop
// and the extension; ".." is its own stem).
struct FileNameParts {
  std::string name;
  std::string stem;
  std::optional<std::string> ext;
};
FileNameParts file_name_parts(std::string_view path);

// The canonical question file of a copy: the stem's base name + ".kvq" in the copy's folder;
// none when the stem is not a conflict copy name. The copy's own extension plays no part.
std::optional<std::string> canonical_rel_for_copy(std::string_view id);

// The canonical media file of a copy: base name + "." + the copy's extension (its letter case
// kept) in the copy's folder; none without an extension or when the stem is no conflict copy.
std::optional<std::string> canonical_rel_for_asset_copy(std::string_view id);

// The folder part of `rel` (with "/" separators), "/" and `name`; just `name` when `rel` has
// no folder part.
std::string sibling_rel_path(std::string_view rel, std::string_view name);

// `path` relative to `root` as text with "/" separators ("." and empty components left out);
// the whole path, its backslashes turned into "/", when it does not lie under the root. Bytes
// that are not UTF-8 become U+FFFD.
std::string rel_path_with_slashes(const std::filesystem::path& root,
                                  const std::filesystem::path& path);

}  // namespace kovrin::app
