/*
 * Fills the five operation slots with capture-free lambdas that forward to the library module's
 * functions. The returned struct therefore refers to no outside state and can outlive the call
 * that made it.
 */
#include "app/library/library_file_ops_default.hpp"

#include "app/library/descriptor.hpp"
#include "app/library/folder_tree.hpp"

namespace kovrin::app {

LibraryFileOps default_library_file_ops() {
  LibraryFileOps ops;
  ops.read_library = [](const std::filesystem::path& root) { return library::read_library(root); };
  ops.write_library_meta = [](const std::filesystem::path& root, const LibraryMeta& meta) {
    return write_library_meta(root, meta);
  };
  ops.read_folders_json = [](const std::filesystem::path& root) { return read_folders_json(root); };
  // The tree stays a non-const reference because the writer sets its modification time in the
  // caller's object.
  ops.write_folders_json = [](const std::filesystem::path& root, FolderTree& tree) {
    return write_folders_json(root, tree);
  };
  ops.serialize_folder_tree = [](const FolderTree& tree) {
    return serialize_folder_tree_text(tree);
  };
  return ops;
}

}  // namespace kovrin::app
