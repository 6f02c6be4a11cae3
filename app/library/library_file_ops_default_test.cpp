/*
 * Takes the default operations through real files in a temporary directory: a descriptor and then
 * a folder tree are written, read back and compared.
 */
#include "app/library/library_file_ops_default.hpp"

#include <gtest/gtest.h>

#include "app/library/testing/library_fixtures.hpp"

namespace kovrin::app {
namespace {

TEST(DefaultLibraryFileOps, ReachTheRealFiles) {
  testing::TempDir dir;
  const LibraryFileOps ops = default_library_file_ops();
  const LibraryMeta meta = testing::sample_meta("0.1");
  ASSERT_TRUE(ops.write_library_meta(dir.path(), meta).has_value());
  auto read = ops.read_library(dir.path());
  ASSERT_TRUE(read.has_value()) << read.error();
  // The sample went in as "0.1"; the writer stamps "0.2" itself.
  EXPECT_EQ(read->schema, "0.2");
  EXPECT_EQ(read->uuid, meta.uuid);

  FolderTree tree;
  tree.folders.push_back(FolderNode{
      .id = "f", .name = "函数", .description = "", .tags = {}, .items = {"q"}, .children = {}});
  ASSERT_TRUE(ops.write_folders_json(dir.path(), tree).has_value());
  EXPECT_FALSE(tree.modification_time.empty());
  auto back = ops.read_folders_json(dir.path());
  ASSERT_TRUE(back.has_value()) << back.error();
  // Equality includes the modification time, which the writer put into `tree` before saving it.
  EXPECT_EQ(*back, tree);
  // The serializer leaves out the final line feed that the file has.
  EXPECT_EQ(*ops.serialize_folder_tree(tree) + "\n",
            testing::read_file(dir.path() / "folders.json"));
}

}  // namespace
}  // namespace kovrin::app
