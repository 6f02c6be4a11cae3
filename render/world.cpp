/*
 * Gathers the sources, folders and fonts one render may use, and turns them into the list of files
 * handed to the engine. world_with_questions checks the ids and folders and fills a RenderWorld,
 * which the later lookups only read. resolve_world_file maps one virtual path to a file on disk.
 * world_shadow_files sends each disk file's virtual path through that same lookup, so both follow
 * one rule about what may be served. The maps of folders and pictures use the hex of the question
 * id as key, the same text that stands in the virtual paths.
 */
#include "render/world.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <set>
#include <system_error>

#include "base/digest.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/exam_plan.hpp"

namespace kovrin::render {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kQuestionsPrefix = "/kovrin-spike/questions/";
// Larger files are not handed to the engine.
constexpr std::uintmax_t kMaxShadowFileBytes = 64ull << 20;
// A question's assets folder gives the engine at most this many files.
constexpr std::size_t kMaxAssetFiles = 4096;

// Compares whole path components, so /a/bc is not inside /a/b although its text begins the same. A
// path equal to the root counts as inside. Links and ".." are not resolved here, so both paths
// must be canonical for the answer to mean anything.
bool is_inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// Empty parts are kept so that the caller can refuse them: "assets/" gives "assets" and "", and an
// empty path gives one empty part. The <= in the loop yields the part after a trailing slash.
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// Device, inode, size and modification time stand in for the content, so a file need not be read
// to get its signature. An empty result means that stat failed.
std::string file_signature(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

// A file that cannot be measured or is above the bound is left out without an error; one of
// exactly 64 MiB still goes. Only its path is recorded and the bytes stay empty. The "file:"
// prefix keeps these signatures apart from the "text:" ones.
void add_disk_file(std::vector<ShadowFile>& out, std::string virtual_path, const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size > kMaxShadowFileBytes) return;
  std::string sig = file_signature(file);
  if (sig.empty()) return;
  out.push_back(ShadowFile{std::move(virtual_path), {}, file, "file:" + sig});
}

void add_text(std::vector<ShadowFile>& out, std::string virtual_path, const std::string& text) {
  out.push_back(
      ShadowFile{std::move(virtual_path), text, std::nullopt, "text:" + sha256_hex(text)});
}

// Literal "/assets/…" paths in a source, up to the closing quote.
void collect_shared_refs(std::string_view text, std::set<std::string>& out) {
  // The opening quote belongs to the mark, so "/x/assets/a.png" does not match. The at + 1 below
  // drops that quote, and the reference starts with its slash.
  static constexpr std::string_view kMark = "\"/assets/";
  std::size_t at = 0;
  while ((at = text.find(kMark, at)) != std::string_view::npos) {
    std::size_t start = at + 1;
    std::size_t end = text.find('"', start);
    if (end == std::string_view::npos) break;
    std::string_view ref = text.substr(start, end - start);
    // After a backslash the raw text may not be the path the string denotes, and a line break
    // suggests an unpaired quote, so such references are skipped.
    if (ref.find('\\') == std::string_view::npos && ref.find('\n') == std::string_view::npos)
      out.emplace(ref);
    at = end;
  }
}

}  // namespace

std::expected<void, std::string> check_typst_question_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (char c : id)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) ok = false;
  if (ok) return {};
  return std::unexpected("非法题目 ID（仅允许 [a-z0-9-]，长度 1..=64）：" + quote_plan_value(id));
}

std::expected<std::string, std::string> question_virtual_path(std::string_view id) {
  if (auto ok = check_typst_question_id(id); !ok) return std::unexpected(ok.error());
  // The hex form has two digits per byte, so "q-1" becomes 712d31. It holds no slash or dot, which
  // makes the id exactly one path component.
  return std::string(kQuestionsPrefix) + lower_hex(id) + "/body.typ";
}

std::string question_assets_virtual_dir(std::string_view id) {
  return std::string(kQuestionsPrefix) + lower_hex(id) + "/assets/";
}

std::expected<std::string, std::string> question_include_directive(std::string_view id) {
  auto path = question_virtual_path(id);
  if (!path) return path;
  return "#include \"" + *path + "\"";
}

std::expected<TypstQuestion, std::string> new_typst_question(std::string id, std::string typst) {
  if (auto ok = check_typst_question_id(id); !ok) return std::unexpected(ok.error());
  return TypstQuestion{std::move(id), std::move(typst), std::nullopt};
}

TypstQuestion with_assets_dir(TypstQuestion q, fs::path dir) {
  q.assets_dir = std::move(dir);
  return q;
}

std::expected<fs::path, std::string> canonical_dir(const fs::path& path, std::string_view label) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec)
    return std::unexpected(fmt::format("读取{} {} 失败: {}", label, path_text(path), ec.message()));
  // canonical also succeeds for a plain file, so the folder test has to follow it.
  bool dir = fs::is_directory(canon, ec);
  if (ec || !dir) return std::unexpected(fmt::format("{}不是目录: {}", label, path_text(canon)));
  return canon;
}

std::expected<RenderWorld, std::string> world_from_main(std::string main,
                                                        const fs::path& assets_root,
                                                        const fs::path& template_dir) {
  return world_with_questions(std::move(main), {}, assets_root, template_dir);
}

std::expected<RenderWorld, std::string> world_with_questions(std::string main,
                                                             std::vector<TypstQuestion> questions,
                                                             const fs::path& assets_root,
                                                             const fs::path& template_dir) {
  RenderWorld world;
  for (auto& q : questions) {
    auto path = question_virtual_path(q.id);
    if (!path) return std::unexpected(path.error());
    // Different ids have different hex, so a path already present means the same id came twice.
    if (world.question_sources.contains(*path)) return std::unexpected("题目 ID 重复：" + q.id);
    world.question_sources.emplace(*path, std::move(q.typst));
    if (q.assets_dir) {
      std::error_code ec;
      fs::path canon = fs::canonical(*q.assets_dir, ec);
      // A folder that cannot be resolved is no error at this point. It is kept as passed, and
      // lookups in it find nothing as long as it stays unresolvable.
      world.question_assets[lower_hex(q.id)] = ec ? *q.assets_dir : canon;
    }
    if (!q.pictures.empty()) world.question_pictures[lower_hex(q.id)] = std::move(q.pictures);
  }
  auto root = canonical_dir(assets_root, "assets 根目录");
  if (!root) return std::unexpected(root.error());
  auto tdir = canonical_dir(template_dir, "exam-zh 模板目录");
  if (!tdir) return std::unexpected(tdir.error());
  auto fonts = system_font_book(*tdir);
  if (!fonts) return std::unexpected(fonts.error());
  world.assets_root = std::move(*root);
  world.template_dir = std::move(*tdir);
  world.fonts = std::move(*fonts);
  world.main = std::move(main);
  return world;
}

std::optional<fs::path> resolve_world_file(const RenderWorld& world,
                                           std::string_view virtual_path) {
  if (virtual_path.empty() || virtual_path.front() != '/') return std::nullopt;
  // The leading slash is dropped first, so parts[0] is a name: "/assets/img/a.png" gives "assets",
  // "img" and "a.png".
  std::vector<std::string> parts = split_components(virtual_path.substr(1));
  fs::path root;
  std::size_t rest_from = 0;
  if (parts.size() >= 5 && parts[0] == "kovrin-spike" && parts[1] == "questions" &&
      parts[3] == "assets") {
    // A placed picture was checked when it was named; it must still be a file.
    if (auto placed = world.question_pictures.find(parts[2]);
        parts.size() == 5 && placed != world.question_pictures.end()) {
      // A placed name decides the lookup. When its file is gone the answer is none, without
      // falling back to a namesake in the assets folder. The picture itself may lie outside that
      // folder, so the containment test below does not apply to it.
      if (auto file = placed->second.find(parts[4]); file != placed->second.end()) {
        std::error_code ec;
        if (!fs::is_regular_file(file->second, ec) || ec) return std::nullopt;
        return file->second;
      }
    }
    auto it = world.question_assets.find(parts[2]);
    if (it == world.question_assets.end()) return std::nullopt;
    root = it->second;
    // Parts 0 to 3 are "kovrin-spike", "questions", the key and "assets"; the path inside the
    // folder starts at part 4.
    rest_from = 4;
  } else if (parts.size() >= 2 && parts[0] == "assets") {
    root = world.assets_root;
    rest_from = 1;
  } else {
    return std::nullopt;
  }
  fs::path candidate = root;
  for (std::size_t i = rest_from; i < parts.size(); ++i) {
    // A doubled or trailing slash leaves an empty part. Refusing it makes "/assets/" not found.
    if (parts[i].empty()) return std::nullopt;
    candidate /= parts[i];
  }
  std::error_code ec;
  // Links and ".." must be resolved before the comparison. "/assets/../secret.txt" starts with the
  // root's own components until canonical turns it into a path beside the root. A missing file
  // sets ec and is refused too.
  fs::path canon = fs::canonical(candidate, ec);
  if (ec || !is_inside(root, canon)) return std::nullopt;
  if (!fs::is_regular_file(canon, ec) || ec) return std::nullopt;
  return canon;
}

std::vector<ShadowFile> world_shadow_files(const RenderWorld& world) {
  std::vector<ShadowFile> out;
  add_text(out, std::string(kMainVirtualPath), world.main);
  // A set, so a shared file named by several sources is handed over once.
  std::set<std::string> shared_refs;
  collect_shared_refs(world.main, shared_refs);
  for (const auto& [path, text] : world.question_sources) {
    add_text(out, path, text);
    collect_shared_refs(text, shared_refs);
  }
  for (const auto& [key, pictures] : world.question_pictures) {
    for (const auto& [name, file] : pictures) {
      std::string vpath = std::string(kQuestionsPrefix) + key + "/assets/" + name;
      // The lookup serves here as the test that the picture is still a regular file; the stored
      // path is what goes into the list.
      if (resolve_world_file(world, vpath)) add_disk_file(out, std::move(vpath), file);
    }
  }
  for (const auto& [key, dir] : world.question_assets) {
    std::error_code ec;
    std::size_t count = 0;
    const auto placed = world.question_pictures.find(key);
    // An error ends the walk without failing the render: a missing folder gives no files, and a
    // failure midway keeps those already added.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) continue;
      std::string rel = fs::relative(it->path(), dir, ec).generic_string();
      if (ec) break;
      // A placed picture's name is served by its file, not by a namesake in the folder.
      if (placed != world.question_pictures.end() && placed->second.contains(rel)) continue;
      std::string vpath = std::string(kQuestionsPrefix) + key + "/assets/" + rel;
      if (auto file = resolve_world_file(world, vpath)) add_disk_file(out, vpath, *file);
      // Entries that the lookup or the size bound refused count as well, so the cap limits the
      // walk and not just the files handed over. Folders and placed names are skipped before this
      // point and do not count.
      if (++count >= kMaxAssetFiles) break;
    }
  }
  for (const auto& ref : shared_refs)
    if (auto file = resolve_world_file(world, ref)) add_disk_file(out, ref, *file);
  return out;
}

}  // namespace kovrin::render
