// The command table of the account, login and cloud services and the cloud sync groups as the
// list of its modules' registrations in table order. Today it holds the session commands of
// the sign-in; they take the managed LoginState and the window shell's URL opener
// (LoginOpener).
//
//   auto table = command_table_library();
//   append_command_table_cloud(table);
#pragma once

#include <vector>

#include "app/dispatch/command_entry.hpp"

namespace kovrin::app {

// The rows, in the order of the table.
std::vector<CommandEntry> command_table_cloud();

// Appends the rows to `table`.
void append_command_table_cloud(std::vector<CommandEntry>& table);

}  // namespace kovrin::app
