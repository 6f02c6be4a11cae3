// The fonts a render may use, per exam-zh template folder. The folder's own font files are
// found here, in walk order; the Typst engine then adds the system's font folders and its own
// embedded faces after them, so a face in the template folder wins over a system face of the
// same family and style, and both win over the embedded ones.
//
//   auto set = kovrin::render::system_font_book(canonical_template_dir);
//   if (!set) return fail(set.error());   // "Typst 字体搜索未返回任何字体"
//   engine_fonts((*set)->files);
//
// Sets are shared and cached for the process (at most 8 folders, least recently used dropped
// first); a set never changes once made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovrin::render {

// One face inside a font file.
struct FontSlot {
  std::filesystem::path path;
  std::uint32_t face_index = 0;
};

struct FontSet {
  // The template folder the set was searched for, as passed.
  std::filesystem::path template_dir;
  // Font files of the template folder, each once, in the order of the walk.
  std::vector<std::filesystem::path> files;
  // Every face of those files, file by file (a collection gives one slot per face).
  std::vector<FontSlot> slots;
  // The engine's own faces, counted after the files.
  std::size_t embedded_faces = 0;

  std::size_t slot_count() const { return slots.size() + embedded_faces; }
  // The file face in slot `index`; none for an embedded slot or an index past the end.
  std::optional<FontSlot> slot(std::size_t index) const;
};

// The number of faces the engine embeds (its default text, math and monospace fonts).
inline constexpr std::size_t kEmbeddedFontFaces = 17;

// The shared font set of `template_dir` (expected canonical). Searches the folder on the first
// call for it and caches the result; later calls return the same set. Unreadable folders and
// files that are not fonts are skipped. Fails with "Typst 字体搜索未返回任何字体" only when no
// face is found at all (nothing is cached then).
std::expected<std::shared_ptr<const FontSet>, std::string> system_font_book(
    const std::filesystem::path& template_dir);

namespace internal {
// Searches `template_dir` as system_font_book does, without the cache; `embedded` faces are
// counted after the files.
std::expected<std::shared_ptr<const FontSet>, std::string> search_font_set(
    const std::filesystem::path& template_dir, std::size_t embedded);
// How many searches system_font_book has run in this process.
std::uint64_t font_search_count();
// The number of faces in a font file's leading bytes: the count of a "ttcf" collection header,
// 1 for a single font, 0 when the bytes are no font.
std::uint32_t font_face_count(std::string_view head);
}  // namespace internal

}  // namespace kovrin::render
