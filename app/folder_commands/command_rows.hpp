// The folder commands' rows in the command registry.
//
//   register_folder_commands_commands(registry);   // folder_tree, folder_create, …
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds folder_tree, folder_create, folder_rename, folder_move, folder_delete,
// folder_add_question, folder_remove_question, folder_set_question_folders and
// folders_of_question, in that order.
void register_folder_commands_commands(CommandRegistry& registry);

}  // namespace kovrin::app
