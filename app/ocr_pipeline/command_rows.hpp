// The OCR import commands' rows in the command registry, on the managed SearchState and
// ImportGate and the program's event sender.
//
//   register_ocr_pipeline_commands(registry);   // ocr_import, ocr_import_batch
//   register_ocr_reprocess_commands(registry);  // import_ocr_reprocess
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds ocr_import and ocr_import_batch, in that order.
void register_ocr_pipeline_commands(CommandRegistry& registry);

// Adds import_ocr_reprocess.
void register_ocr_reprocess_commands(CommandRegistry& registry);

}  // namespace kovrin::app
