// Copying a library kept in the old free layout (question files anywhere in the tree, their
// pictures in the flat root folder assets/<META id>) into the current layout, where every
// question is a folder items/<id>.q holding source.kvq and its own assets/.
//
//   auto report = kovrin::migrate_library_layout(library, staging);
//   if (!report) fail(report.error());   // one Chinese message; discard `staging`
//
// The source library is only read, never changed; everything is written below the target,
// which must be a folder of the caller's own, outside the source. On error whatever was
// already written stays in the target for the caller to delete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kovrin {

struct MigratedQuestion {
  std::string id;                      // the new question id
  std::optional<std::string> subject;  // META subject, or the one back-filled from the path

  friend bool operator==(const MigratedQuestion&, const MigratedQuestion&) = default;
};

struct LibraryMigrationReport {
  std::vector<MigratedQuestion> migrated_questions;  // walk order
  std::vector<std::string> carried_over_ids;         // already in the new layout, walk order
  std::vector<std::string> warnings;                 // in the order they arose, uncut
  std::uint64_t asset_dirs_copied = 0;               // old flat assets/<id> folders copied
};

// Migrates the library at `source_root` into `target_root` (which may exist; items/ and
// below are created as needed). The number of questions in the target is
// migrated_questions.size() + carried_over_ids.size(). Fails with one Chinese message
// ("<what> [path]：<system error text>") at the first file-system failure, or when the
// target lies inside the source (or the source inside the target).
std::expected<LibraryMigrationReport, std::string> migrate_library_layout(
    const std::filesystem::path& source_root, const std::filesystem::path& target_root);

// Appends to `list` the path, relative to `root`, of every regular question file below it
// (walk_question_files: links not followed, each adding a warning; folders ".*",
// "node_modules" and "target" skipped; folders down to level 20 listed, the root being
// level 0). Fails on a folder that cannot be listed.
std::expected<void, std::string> collect_question_sources(const std::filesystem::path& root,
                                                          std::vector<std::filesystem::path>& list,
                                                          std::vector<std::string>& warnings);

// Copies the tree at `source` into `target` (created with its parents), replacing files of
// the same name; symbolic links are skipped with a warning naming them relative to `root`.
// Hidden entries are copied; there is no depth limit.
std::expected<void, std::string> copy_dir_tree(const std::filesystem::path& source,
                                               const std::filesystem::path& target,
                                               const std::filesystem::path& root,
                                               std::vector<std::string>& warnings);

}  // namespace kovrin
