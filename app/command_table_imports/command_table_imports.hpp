// The imports command table: the commands of handouts, the media store and its server, and the
// import and OCR groups, as the owning modules' registrations in table order (each module's
// command_rows binds a command name, its arguments and states in the handler's order and its
// way of running to its handler).
//
//   register_command_states_imports(states);                 // beside register_command_states
//   auto table = command_table_library();
//   append_command_table_imports(table);
//   auto dispatcher = Dispatcher::create(std::move(table), states_ptr, runtime);
//
// The handlers also use the program's services (AppHandle, ExamZhFolder) and the PDF preview
// state that register_command_states registers.
#pragma once

#include <vector>

#include "app/dispatch/command_call.hpp"
#include "app/dispatch/command_entry.hpp"

namespace kovrin::app {

// The rows, in the order of the table.
std::vector<CommandEntry> command_table_imports();

// Appends the rows to `table`.
void append_command_table_imports(std::vector<CommandEntry>& table);

// Registers the states of this table that are not registered yet: MediaServerState (no server
// running) and ImportGate (open).
void register_command_states_imports(ManagedStates& states);

}  // namespace kovrin::app
