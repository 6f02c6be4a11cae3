/*
 * Collects conflict copies with one shared depth-first loop, `walk`, which the three collectors
 * steer through two predicates, one for folders and one for everything else. A null predicate
 * means that kind is not reported: the file collectors pass none for folders, the folder collector
 * none for files. Matches are appended to the caller's vector, and what it already holds is kept.
 */
#include "app/drive_conflicts/conflict_walks.hpp"

#include <functional>
#include <string>
#include <system_error>

#include "app/cloud_sync/conflict_copy.hpp"
#include "app/drive_conflicts/conflict_names.hpp"
#include "base/text.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

bool never_entered(const std::string& name) {
  return starts_with(name, ".") || name == "target" || name == "node_modules";
}

// Walks below `root` depth first, in listing order: `on_file` decides about each regular file
// (or other non-folder), `on_dir` whether a folder is reported instead of entered.
void walk(const fs::path& root, const std::function<bool(const fs::path&)>& on_file,
          const std::function<bool(const fs::path&)>& on_dir, std::vector<fs::path>& out) {
  std::vector<fs::directory_iterator> stack;
  std::error_code ec;
  fs::directory_iterator first(root, ec);
  if (ec) return;
  stack.push_back(std::move(first));
  while (!stack.empty()) {
    fs::directory_iterator& it = stack.back();
    if (it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    // Copied before the iterator moves on, because incrementing ends the life of what `*it` refers
    // to. Past this point `it` must not be used once a subfolder is pushed: the push may
    // reallocate the stack.
    const fs::directory_entry entry = *it;
    it.increment(ec);
    if (ec) {
      // The rest of this folder cannot be read: leave it.
      stack.back() = fs::directory_iterator();
      ec.clear();
    }
    std::error_code sec;
    const fs::file_status own = entry.symlink_status(sec);
    // The status is the entry's own, not its target's, so a link to a parent folder cannot send
    // the walk round in a circle.
    if (sec || fs::is_symlink(own)) continue;
    const fs::path& p = entry.path();
    if (fs::is_directory(own)) {
      const std::string name = p.filename().string();
      if (never_entered(name)) continue;
      // A reported folder stands for all its contents: conflict copies nested inside it are not
      // listed again.
      if (on_dir && on_dir(p)) {
        out.push_back(p);
        continue;
      }
      fs::directory_iterator sub(p, sec);
      if (!sec) stack.push_back(std::move(sub));
      continue;
    }
    if (on_file && on_file(p)) out.push_back(p);
  }
}

}  // namespace

void collect_conflict_copies(const fs::path& folder, std::vector<fs::path>& out) {
  walk(
      folder,
      [](const fs::path& p) {
        const FileNameParts parts = file_name_parts(p.string());
        return parts.ext == "kvq" && conflict_copy_base_name(parts.stem).has_value();
      },
      nullptr, out);
}

void collect_conflict_assets(const fs::path& folder, std::vector<fs::path>& out) {
  walk(
      folder,
      [](const fs::path& p) {
        const FileNameParts parts = file_name_parts(p.string());
        return parts.ext && is_conflict_asset_extension(*parts.ext) &&
               conflict_copy_base_name(parts.stem).has_value();
      },
      nullptr, out);
}

void collect_conflict_dirs(const fs::path& folder, std::vector<fs::path>& out) {
  walk(
      folder, nullptr,
      [](const fs::path& p) {
        const std::string name = p.filename().string();
        // `id` is a view into `name`, which therefore has to stay a named local here.
        const std::optional<std::string_view> id = question_folder_id(name);
        return id && conflict_copy_base_name(*id).has_value();
      },
      out);
}

}  // namespace kovrin::app
