// The text staging commands' rows in the command registry, in groups because the table puts the
// rows of other modules between them.
//
//   register_import_staging_commands(registry);   // import_stage_text … import_stage_files
//   register_import_pending_commands(registry);   // import_list_pending
//   register_import_rework_commands(registry);    // import_resplit, import_structure
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds import_stage_text, import_stage_texts and import_stage_files, in that order.
void register_import_staging_commands(CommandRegistry& registry);

// Adds import_list_pending.
void register_import_pending_commands(CommandRegistry& registry);

// Adds import_resplit and import_structure, in that order.
void register_import_rework_commands(CommandRegistry& registry);

}  // namespace kovrin::app
