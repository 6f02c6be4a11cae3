// The rich-block command's row in the command registry.
//
//   register_rich_block_commands(registry);   // render_rich_block
//
// Template folders are confined to the resources beside the managed ExamZhFolder.
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds render_rich_block.
void register_rich_block_commands(CommandRegistry& registry);

}  // namespace kovrin::app
