// A library's index held as the desktop holds it (app/db/testing/held_database.hpp), for the
// tests of the plug-in modules whose files may be a link or a hard link to it: a plug-in's
// module or store is read beside the index the window has open.
//
//   auto held = test_support::HeldDatabase::index_of(library);
//   held.plant({PlantedAs::link, DatabaseFile::main}, plugin_dir / "backend.wasm");
#pragma once

#include "app/db/testing/held_database.hpp"
