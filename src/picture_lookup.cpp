/*
 * Resolves the name in an \includegraphics to a file in a question's folder. find_question_picture
 * normalises the name, has is_unsafe_media_path refuse it before any disk access, then probes
 * candidates with is_picture_file and returns the first hit. Order matters throughout, since it
 * settles which of several matching files wins.
 */
#include "src/picture_lookup.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <system_error>

#include "base/text.hpp"

namespace kovrin {
namespace fs = std::filesystem;

namespace {

// The extensions the paper's graphics driver tries, in its order, for a name without one of
// them.
constexpr std::string_view kPictureExtensions[] = {
    ".pdf", ".PDF", ".ai",  ".AI",  ".png", ".PNG", ".jpg", ".JPG", ".jpeg", ".JPEG", ".jp2",
    ".JP2", ".jpf", ".JPF", ".bmp", ".BMP", ".ps",  ".PS",  ".eps", ".EPS",  ".mps",  ".MPS"};

// Something other than a folder is there; a status that cannot be read is absence.
bool is_picture_file(const fs::path& p) {
  std::error_code ec;
  // Follows links, so a link to a folder is refused and a dangling link counts as absent.
  const fs::file_status st = fs::status(p, ec);
  return fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

bool is_unsafe_media_path(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return true;
  if (p.empty() || p.front() == '/') return true;
  const char c0 = p.front();
  if (p.size() >= 2 && p[1] == ':' && ((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z')))
    return true;
  bool first = true;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view comp = p.substr(start, end - start);
    if (!comp.empty()) {
      if (comp == "..") return true;
      // Only a leading "." is refused; "a/./b" passes.
      if (comp == "." && first) return true;
      first = false;
    }
    // Moves past the end after the last component, which ends the loop. Empty components, as in
    // "a//b", are skipped.
    start = end + 1;
  }
  return false;
}

std::expected<fs::path, PictureLookupFault> find_question_picture(const fs::path& folder,
                                                                  std::string_view reference) {
  std::string_view norm = trim(reference);
  while (norm.starts_with("./")) norm.remove_prefix(2);
  if (norm.empty()) return std::unexpected(PictureLookupFault::missing);
  // Checked after "./" is dropped, because ".//etc/x" only then shows itself as absolute.
  if (is_unsafe_media_path(norm)) return std::unexpected(PictureLookupFault::unsafe);
  const std::size_t slash = norm.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? norm : norm.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // In "v1.2" the ending ".2" is not in the list, so extensions are still tried. The comparison is
  // case-sensitive.
  const bool known = dot != std::string_view::npos &&
                     std::find(std::begin(kPictureExtensions), std::end(kPictureExtensions),
                               name.substr(dot)) != std::end(kPictureExtensions);
  for (const fs::path& base : {folder, folder / "assets"}) {
    fs::path as_written = base / std::string(norm);
    if (is_picture_file(as_written)) return as_written;
    if (known) continue;
    for (std::string_view ext : kPictureExtensions) {
      fs::path with_ext = base / (std::string(norm) + std::string(ext));
      if (is_picture_file(with_ext)) return with_ext;
    }
  }
  return std::unexpected(PictureLookupFault::missing);
}

}  // namespace kovrin
