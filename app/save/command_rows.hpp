// The question save commands' rows in the command registry.
//
//   register_save_commands(registry);   // save_question, restore_question, list_question_revisions
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds save_question, restore_question and list_question_revisions, in that order.
void register_save_commands(CommandRegistry& registry);

}  // namespace kovrin::app
