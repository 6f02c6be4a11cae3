/*
 * Splits, compares and rebuilds path names as text, without touching the disk. The two
 * canonical_rel functions take the stem from file_name_parts, ask conflict_copy_base_name for the
 * name without its conflict marker, and put the result into the copy's folder with
 * sibling_rel_path. Both "/" and "\" count as separators on input, and the folder parts of rebuilt
 * paths use "/".
 */
#include "app/drive_conflicts/conflict_names.hpp"

#include <algorithm>
#include <vector>

#include "app/cloud_sync/conflict_copy.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

std::string backslashes_to_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The meaningful components of a path: "." and empty ones left out.
std::vector<std::string> components_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    // std::filesystem gives a path with a trailing slash an empty last component, so without this
    // "/lib/" would not match the start of "/lib/a".
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool is_conflict_asset_extension(std::string_view ext) {
  const std::string lower = ascii_lower(ext);
  return std::find(kConflictAssetExtensions.begin(), kConflictAssetExtensions.end(), lower) !=
         kConflictAssetExtensions.end();
}

FileNameParts file_name_parts(std::string_view path) {
  std::string_view name;
  std::size_t start = 0;
  // Runs once more when start equals the size, with an empty piece that leaves name alone; "a/b/"
  // therefore gives "b".
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") name = piece;
    start = end + 1;
  }
  FileNameParts parts{std::string(name), std::string(name), std::nullopt};
  if (name == "..") return parts;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    parts.stem = std::string(name.substr(0, dot));
    parts.ext = std::string(name.substr(dot + 1));
  }
  return parts;
}

std::optional<std::string> canonical_rel_for_copy(std::string_view id) {
  const FileNameParts parts = file_name_parts(id);
  auto base = conflict_copy_base_name(parts.stem);
  if (!base) return std::nullopt;
  return sibling_rel_path(id, *base + ".kvq");
}

std::optional<std::string> canonical_rel_for_asset_copy(std::string_view id) {
  const FileNameParts parts = file_name_parts(id);
  if (!parts.ext) return std::nullopt;
  auto base = conflict_copy_base_name(parts.stem);
  if (!base) return std::nullopt;
  return sibling_rel_path(id, *base + "." + *parts.ext);
}

std::string sibling_rel_path(std::string_view rel, std::string_view name) {
  // The folder part: everything before the last component (trailing separators belong to it).
  std::string_view trimmed = rel;
  // Trailing separators go first, or the last component would be empty: "a/b/" becomes "a/b",
  // whose folder is "a".
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\'))
    trimmed.remove_suffix(1);
  const std::size_t sep = trimmed.find_last_of("/\\");
  std::string folder;
  if (sep != std::string_view::npos) {
    std::string_view f = trimmed.substr(0, sep);
    while (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.remove_suffix(1);
    folder = backslashes_to_slashes(std::string(f));
  }
  if (folder.empty()) return std::string(name);
  return folder + "/" + std::string(name);
}

std::string rel_path_with_slashes(const std::filesystem::path& root,
                                  const std::filesystem::path& path) {
  const std::vector<std::string> r = components_of(root);
  const std::vector<std::string> p = components_of(path);
  // Compared by component and not by character, so "/library" is not taken to lie under "/lib".
  const bool under = p.size() >= r.size() && std::equal(r.begin(), r.end(), p.begin());
  if (!under) return lossy_utf8(backslashes_to_slashes(path.string()));
  std::string out;
  // Starts after the root's components. The root itself leaves nothing to add and gives an empty
  // text, which resolve_dir_conflict relies on for a copy at the top of the library.
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (!out.empty()) out += '/';
    out += p[i];
  }
  return lossy_utf8(backslashes_to_slashes(std::move(out)));
}

}  // namespace kovrin::app
