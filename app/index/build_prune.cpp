#include <sys/stat.h>

#include <string_view>
#include <unordered_set>

#include "app/cloud_sync/dismissed_deletions.hpp"
#include "app/index/build_internal.hpp"
#include "app/index/queries.hpp"
#include "src/question_files.hpp"

namespace kovrin::app::build_internal {
namespace fs = std::filesystem;

namespace {

// Whether the walk, run now, would collect and read the file at library-relative `rel`: a
// regular file with a question file's name, at most the walk's depth below the root, reached
// through no link and no folder that the walk leaves out, and no conflict copy.
bool collectable_now(const fs::path& root, std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  fs::path at = root;
  std::size_t depth = 0;
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    const std::string_view name = rel.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (name.empty() || name == "." || name == ".." || ++depth > kMaxQuestionDepth) return false;
    if (!last && is_skipped_folder_name(name)) return false;
    if (last && !is_question_file_name(name)) return false;
    at /= fs::path(std::string(name));
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
    rel = last ? std::string_view() : rel.substr(slash + 1);
  }
  return !is_conflict_copy(at);
}

}  // namespace

void prune(LibIndex& index, const fs::path& root, const std::vector<std::string>& seen,
           const std::vector<fs::path>& walked) {
  std::unordered_set<std::string> keep;
  auto stale = list_indexed_paths(index, seen);
  // Every indexed file was seen: there is nothing to mark or remove.
  if (stale && stale->empty()) return;
  auto dismissed = stale ? read_dismissed_deletions(root)
                         : std::expected<std::unordered_set<std::string>, IndexError>{};
  if (!stale || !dismissed) {
    warn("[scan_library] 计算可恢复删除集合失败，退回不保留 prune：",
         stale ? dismissed.error().message : stale.error().message);
  } else {
    for (const std::string& p : *stale)
      if (!dismissed->contains(p)) keep.insert(p);
  }
  // A file the walk did not list may have been put in place since, by a writer that indexed
  // it meanwhile (a question made through MCP or REST while the scan ran): it is no deleted
  // file. A file the walk listed and the scan left unseen (a conflict copy, a file no longer
  // UTF-8) is pruned as it always was. The walk's paths are the root joined with the names it
  // met, as root / rel spells them again; a path whose relative form lost something
  // (undecodable bytes, a backslash) is not there to be found and is pruned as before.
  std::unordered_set<std::string_view> listed;
  listed.reserve(walked.size());
  for (const fs::path& file : walked) listed.insert(file.native());
  auto still_there = [&](const std::string& rel) {
    return !listed.contains((root / rel).native()) && collectable_now(root, rel);
  };
  if (auto r = tombstone_files(index, seen, keep, still_there); !r)
    warn("[scan_library] 清理已删条目失败：", r.error().message);
}

}  // namespace kovrin::app::build_internal
