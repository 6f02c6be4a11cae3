// The library commands' rows in the command registry, in three groups because the table puts
// the scan and save rows of other modules between them.
//
//   register_library_commands(registry);               // create_library … update_library_meta
//   register_library_snapshot_commands(registry);      // snapshot_now
//   register_library_lint_export_commands(registry);   // lint_text … save_question_card_png
//
// The card command asks the save dialog of the managed SaveDialogService.
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds create_library, list_libraries, read_library and update_library_meta, in that order.
void register_library_commands(CommandRegistry& registry);

// Adds snapshot_now.
void register_library_snapshot_commands(CommandRegistry& registry);

// Adds lint_text, export_library and save_question_card_png, in that order.
void register_library_lint_export_commands(CommandRegistry& registry);

}  // namespace kovrin::app
