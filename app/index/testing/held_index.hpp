// A library's index held as the desktop holds it (app/db/testing/held_database.hpp), for the
// tests of the modules above the index whose readers meet a link or a hard link to it where a
// library file should be. The index is the one a real scan made; the hold adds nothing to it.
//
//   scan();                                            // the real index build
//   auto held = test_support::HeldDatabase::index_of(root);
//   held.plant({PlantedAs::hard_link, DatabaseFile::main}, root / "items/q.q/assets/db.png");
//   ...the road...
//   EXPECT_TRUE(held.locks_seen_by_another_process());
#pragma once

#include "app/db/testing/held_database.hpp"
