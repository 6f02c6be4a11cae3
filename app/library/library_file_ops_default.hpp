// The descriptor and folder-file operations of this module, bundled for the structure
// migration and the pack export.
//
//   const auto ops = kovrin::app::default_library_file_ops();
//   auto outcome = kovrin::app::migrate_library_structure(library, ops);
#pragma once

#include "app/library/library_file_ops.hpp"

namespace kovrin::app {

// library::read_library, write_library_meta, read_folders_json, write_folders_json and the
// pretty folder-tree text, as the library module implements them.
LibraryFileOps default_library_file_ops();

}  // namespace kovrin::app
