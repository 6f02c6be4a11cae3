// The Excel import commands' rows in the command registry; the commit stages under the managed
// SearchState.
//
//   register_import_xlsx_commands(registry);   // import_excel_preview, import_excel_commit
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds import_excel_preview and import_excel_commit, in that order.
void register_import_xlsx_commands(CommandRegistry& registry);

}  // namespace kovrin::app
