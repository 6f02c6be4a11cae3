// Every command table of the programs, in the order the dispatcher and the command contract list
// them: the library table, the imports table, the AI table, the servers table, and the account and
// cloud table.
//
//   auto dispatcher = Dispatcher::create(every_command_table(), states, runtime);
#pragma once

#include <vector>

#include "app/dispatch/command_entry.hpp"

namespace kovrin::app {

std::vector<CommandEntry> every_command_table();

}  // namespace kovrin::app
