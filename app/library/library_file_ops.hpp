// The descriptor and folder-file operations that the structure migration and the pack export
// call. The descriptor module (`.kovrinlib`) and the folder module (`folders.json`) provide
// them; taking them as a parameter keeps those modules the only readers and writers of their
// files and lets tests put in their own.
//
//   kovrin::app::LibraryFileOps ops = ...;   // filled from the descriptor and folder modules
//   auto outcome = kovrin::app::migrate_library_structure(library, ops);
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "app/library/folders.hpp"
#include "app/library/library.hpp"
#include "app/library/library_error.hpp"

namespace kovrin::app {

struct LibraryFileOps {
  // library::read_library: the descriptor of the library root, or its message (which names
  // the path). May upgrade an old descriptor on disk.
  std::function<std::expected<LibraryMeta, LibraryError>(const std::filesystem::path& root)>
      read_library;
  // write_library_meta: writes `meta` with schema "0.2" (every other key unchanged) to
  // root/.kovrinlib atomically, or returns a message.
  std::function<std::expected<void, LibraryError>(const std::filesystem::path& root,
                                                  const LibraryMeta& meta)>
      write_library_meta;
  // read_folders_json: the tree of root/folders.json (the default tree when the file is
  // absent), or a message.
  std::function<std::expected<FolderTree, LibraryError>(const std::filesystem::path& root)>
      read_folders_json;
  // write_folders_json: sets the tree's modification time, writes root/folders.json
  // atomically, or returns a message.
  std::function<std::expected<void, LibraryError>(const std::filesystem::path& root,
                                                  FolderTree& tree)>
      write_folders_json;
  // serialize_folder_tree: the pretty file form without the final line feed, or the JSON
  // writer's error.
  std::function<std::expected<std::string, LibraryError>(const FolderTree& tree)>
      serialize_folder_tree;
};

}  // namespace kovrin::app
