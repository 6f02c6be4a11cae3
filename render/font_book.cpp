/*
 * Searches a template folder for font files and keeps the results in a process-wide cache. A
 * lookup takes the cache's lock and stamps the entry it finds; on a miss it walks the folder,
 * counts faces from the leading bytes of each candidate, and stores the set it built. The lock
 * stays held during the search, so two threads asking for the same new folder do not search it at
 * the same time, while lookups of other folders wait.
 */
#include "render/font_book.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "base/file_door.hpp"

namespace kovrin::render {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoFontText = "Typst 字体搜索未返回任何字体";
constexpr std::size_t kCacheCapacity = 8;

std::atomic<std::uint64_t> g_searches{0};

// The match is exact, so the all-lower and all-upper spellings pass but "b.Ttf" does not.
bool is_font_extension(const fs::path& p) {
  static const std::set<std::string> kExtensions = {".ttf", ".ttc", ".otf", ".otc",
                                                    ".TTF", ".TTC", ".OTF", ".OTC"};
  return kExtensions.contains(p.extension().string());
}

// The caller must make sure that four bytes exist from `at` on. Going through unsigned char keeps
// bytes of 0x80 and above from turning negative.
std::uint32_t read_be32(std::string_view s, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(s[at + 3])};
}

// Faces of a font file, from its first 12 bytes; 0 when unreadable or not a font.
std::uint32_t faces_of_file(const fs::path& p) {
  // Font folders are full of links (a system's font packages link their files in).
  auto head = read_file(p, {.links = Links::follow}, 12);
  if (!head || head->empty()) return 0;
  return internal::font_face_count(*head);
}

// Walks `dir` recursively in listing order, following links; a file or folder reached twice
// (by a link or a second route) is taken once.
void walk(const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& seen, FontSet& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path p = it->path();
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    // Device and inode identify a file whatever path led to it. Recording a folder before
    // descending into it is also what ends a cycle of links.
    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(p, seen, out);
    } else if (S_ISREG(st.st_mode) && is_font_extension(p)) {
      std::uint32_t faces = faces_of_file(p);
      if (faces == 0) continue;
      out.files.push_back(p);
      // A collection with three faces adds {p, 0}, {p, 1} and {p, 2}, while a single font adds {p,
      // 0}.
      for (std::uint32_t i = 0; i < faces; ++i) out.slots.push_back({p, i});
    }
  }
}

struct CacheEntry {
  std::shared_ptr<const FontSet> set;
  // The cache's use counter at the last lookup; the smallest stamp marks the entry to drop first.
  std::uint64_t stamp = 0;
};

// Paths compare component by component, as std::filesystem::path does.
struct FontSetCache {
  std::mutex lock;
  std::uint64_t last_use = 0;
  std::map<fs::path, CacheEntry> entries;
};

FontSetCache& cache() {
  // It is not deleted, so no static destructor can end it while another thread still uses it.
  static FontSetCache* c = new FontSetCache();  // lives for the whole process
  return *c;
}

}  // namespace

std::optional<FontSlot> FontSet::slot(std::size_t index) const {
  if (index < slots.size()) return slots[index];
  return std::nullopt;
}

namespace internal {

std::uint32_t font_face_count(std::string_view head) {
  if (head.size() >= 12 && head.substr(0, 4) == "ttcf") {
    std::uint32_t n = read_be32(head, 8);
    // The count is big-endian at byte 8, so 00 00 00 03 gives 3. A count above 65536 is treated as
    // no font, which also bounds the slots made for one file.
    return n > 0x10000 ? 0 : n;
  }
  // A "ttcf" head shorter than 12 bytes also comes down here, matches none of the tags and gives
  // 0.
  if (head.size() < 4) return 0;
  std::string_view tag = head.substr(0, 4);
  // The length is given because the tag starts with a zero byte, where a plain literal would end.
  if (tag == std::string_view("\x00\x01\x00\x00", 4) || tag == "OTTO" || tag == "true" ||
      tag == "typ1")
    return 1;
  return 0;
}

std::expected<std::shared_ptr<const FontSet>, std::string> search_font_set(
    const fs::path& template_dir, std::size_t embedded) {
  g_searches.fetch_add(1);
  auto set = std::make_shared<FontSet>();
  set->template_dir = template_dir;
  std::set<std::pair<dev_t, ino_t>> seen;
  walk(template_dir, seen, *set);
  set->embedded_faces = embedded;
  // Embedded faces count here: an empty folder fails with `embedded` 0 but gives a set without
  // files when it is 17.
  if (set->slot_count() == 0) return std::unexpected(std::string(kNoFontText));
  return set;
}

std::uint64_t font_search_count() { return g_searches.load(); }

}  // namespace internal

std::expected<std::shared_ptr<const FontSet>, std::string> system_font_book(
    const fs::path& template_dir) {
  FontSetCache& c = cache();
  std::lock_guard held(c.lock);
  std::uint64_t stamp = c.last_use + 1;
  if (stamp == 0) stamp = 1;
  c.last_use = stamp;
  if (auto it = c.entries.find(template_dir); it != c.entries.end()) {
    it->second.stamp = stamp;
    return it->second.set;
  }
  auto set = internal::search_font_set(template_dir, kEmbeddedFontFaces);
  // Returning before the insertion leaves the cache as it was, so the next call searches again.
  if (!set) return set;
  // Room is made before the new entry goes in, so the map holds at most 8. Callers that still hold
  // the dropped set keep it alive through their shared_ptr.
  if (c.entries.size() >= kCacheCapacity) {
    auto oldest = c.entries.begin();
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it)
      if (it->second.stamp < oldest->second.stamp) oldest = it;
    c.entries.erase(oldest);
  }
  c.entries.emplace(template_dir, CacheEntry{*set, stamp});
  return set;
}

}  // namespace kovrin::render
