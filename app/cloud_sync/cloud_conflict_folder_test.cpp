/*
 * Builds small library folders on disk and asks cloud_conflict_unsettled whether a conflict is
 * still waiting in them. The single test is a table: a row's lay_out fills an empty temporary
 * root, then the query runs on that root with the row's id and the answer is compared. Paths come
 * from sync_conflicts_dir and sync_conflict_dir, the functions the query itself uses, so the rows
 * follow a change of the folder's place.
 */
#include "app/cloud_sync/cloud_conflict_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& file) {
  // Creates the missing parents too, so that a row can name just the file it needs.
  fs::create_directories(file.parent_path());
  kovrin::testing::write_file(file, "x");
}

// Only a folder holding a merged copy is a conflict still to settle; the folder as the pull
// writes it, the ids a folder name cannot carry and links on the way are not.
TEST(CloudConflictUnsettled, Table) {
  // Gives "00000001767000000000-source (云端冲突副本).kvq"; the suffix contains the marker that the
  // query looks for.
  const std::string merged = "00000001767000000000" + std::string(kCloudConflictCopySuffix);
  // The "a/b" and empty-id rows put a merged copy exactly where the joined path would lead, so
  // only the check of the id itself makes them false.
  const struct {
    const char* name;
    std::function<void(const fs::path& root)> lay_out;
    std::string id;
    bool unsettled;
  } cases[] = {
      {"no folder", [](const fs::path&) {}, "c-1", false},
      {"merged copy", [&](const fs::path& r) { touch(sync_conflict_dir(r, "c-1") / merged); },
       "c-1", true},
      {"marker inside the name",
       [](const fs::path& r) { touch(sync_conflict_dir(r, "c-1") / "x (云端冲突副本) y.kvq"); },
       "c-1", true},
      {"only mine and theirs",
       [](const fs::path& r) {
         touch(sync_conflict_dir(r, "c-1") / "mine.kvq");
         touch(sync_conflict_dir(r, "c-1") / "theirs.kvq");
       },
       "c-1", false},
      {"another question's conflict",
       [&](const fs::path& r) { touch(sync_conflict_dir(r, "c-2") / merged); }, "c-1", false},
      {"a plain file named like the folder",
       [](const fs::path& r) { touch(sync_conflict_dir(r, "c-1")); }, "c-1", false},
      {"parent id", [&](const fs::path& r) { touch(sync_conflicts_dir(r) / merged); }, "..", false},
      {"id with a separator",
       [&](const fs::path& r) { touch(sync_conflict_dir(r, "a") / "b" / merged); }, "a/b", false},
      {"empty id", [&](const fs::path& r) { touch(sync_conflicts_dir(r) / merged); }, "", false},
      {"folder is a link",
       [&](const fs::path& r) {
         touch(r / "elsewhere" / merged);
         fs::create_directories(sync_conflicts_dir(r));
         // The target holds a merged copy, so following the link would give true.
         fs::create_directory_symlink(r / "elsewhere", sync_conflict_dir(r, "c-1"));
       },
       "c-1", false},
      {"conflicts folder is a link",
       [&](const fs::path& r) {
         touch(r / "elsewhere" / "c-1" / merged);
         fs::create_directories(r / ".index");
         fs::create_directory_symlink(r / "elsewhere", sync_conflicts_dir(r));
       },
       "c-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each row, since many rows lay out the same "c-1".
    kovrin::testing::TempDir dir;
    c.lay_out(dir.path());
    EXPECT_EQ(cloud_conflict_unsettled(dir.path(), c.id), c.unsettled);
  }
}

}  // namespace
}  // namespace kovrin::app
