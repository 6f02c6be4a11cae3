// The connection of an open index, for tests that plant rows, break tables or count what the
// index holds in ways no caller of the index may.
//
//   testutil::exec(kovrin::app::testing_conn(index), "DROP TABLE files");
#pragma once

#include "app/db/sqlite.hpp"
#include "app/index/index_internal.hpp"
#include "app/index/lib_db.hpp"

namespace kovrin::app {

inline Connection& testing_conn(LibIndex& index) noexcept { return index_internal::conn_of(index); }

}  // namespace kovrin::app
