// The unfinished OCR import batches' rows in the command registry.
//
//   register_import_batch_commands(registry);   // import_batch_list_unfinished … recovery preview
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds import_batch_list_unfinished, import_batch_dismiss and import_batch_recovery_preview, in
// that order.
void register_import_batch_commands(CommandRegistry& registry);

}  // namespace kovrin::app
