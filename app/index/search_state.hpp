// The search state: the open index of the library loaded by the last successful scan or rebuild,
// empty at start. Search, statistics, saving and the other index users use it only under its lock.
//
//   auto held = kovrin::app::lock_state(state);   // E-CMD-LOCK when a holder failed
//   if (held && (*held)->has_value()) use((*held)->value());
#pragma once

#include <optional>

#include "app/index/lib_db.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

using SearchState = PoisonMutex<std::optional<LibIndex>>;

}  // namespace kovrin::app
