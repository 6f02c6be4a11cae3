// The three walks that find cloud-drive conflict copies below a folder: question files, media
// files and whole question folders. Each walk keeps its own stack of open folders, so a library
// nested arbitrarily deep is walked without recursion.
//
//   std::vector<std::filesystem::path> copies;
//   kovrin::app::collect_conflict_copies(library, copies);   // ".../题目 (冲突副本).kvq"
//
// Shared rules: a folder that cannot be listed and an entry that cannot be read are passed over
// silently; symbolic links are never followed nor reported; folders whose names begin with "."
// or are "target" or "node_modules" are neither reported nor entered; entries come in the order
// the file system lists them.
#pragma once

#include <filesystem>
#include <vector>

namespace kovrin::app {

// Appends every file with the extension "kvq" (exactly) whose stem is a conflict copy name.
void collect_conflict_copies(const std::filesystem::path& folder,
                             std::vector<std::filesystem::path>& out);

// Appends every file whose lower-cased extension is a conflict asset extension and whose stem
// is a conflict copy name.
void collect_conflict_assets(const std::filesystem::path& folder,
                             std::vector<std::filesystem::path>& out);

// Appends every folder whose name ends in ".q" with a conflict copy name before it; such a
// folder is not entered. Files are ignored.
void collect_conflict_dirs(const std::filesystem::path& folder,
                           std::vector<std::filesystem::path>& out);

}  // namespace kovrin::app
