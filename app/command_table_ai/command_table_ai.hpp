// The command table of the AI group: settings and consent, API keys and their checks, the
// local model servers, model lists, custom providers, fallback models, the direct call, the
// question-bank assistant, figure generation and the call log. The owning modules register
// their rows; none of them needs a managed state.
//
//   auto table = command_table_library();
//   append_command_table_imports(table);
//   append_command_table_ai(table);
//   auto dispatcher = Dispatcher::create(std::move(table), states_ptr, runtime);
#pragma once

#include <vector>

#include "app/dispatch/command_entry.hpp"

namespace kovrin::app {

// The rows, in the order of the table.
std::vector<CommandEntry> command_table_ai();

// Appends the rows to `table`.
void append_command_table_ai(std::vector<CommandEntry>& table);

}  // namespace kovrin::app
