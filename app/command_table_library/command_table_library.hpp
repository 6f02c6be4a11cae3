// The library command table: the commands of the diagnostics, the window, the library and its
// folders, search and statistics, exam composition and exam rendering, plus the event nonce
// and the interface call log: the rows each module registers beside its handlers, in the
// table's order.
//
//   ManagedStates states;
//   register_command_states(states, inputs);
//   auto dispatcher = Dispatcher::create(command_table_library(), states_ptr, runtime);
//
// The handlers find their states and services in the states of register_command_states.
#pragma once

#include <vector>

#include "app/dispatch/command_entry.hpp"

namespace kovrin::app {

std::vector<CommandEntry> command_table_library();

}  // namespace kovrin::app
