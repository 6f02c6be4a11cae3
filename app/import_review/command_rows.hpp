// The review inbox's and the unfinished OCR import batches' rows in the command registry, in
// groups because the table puts the re-working rows of other modules between them.
//
//   register_import_review_commands(registry);     // inbox_list … import_check_semantic
//   register_inbox_completion_commands(registry);  // inbox_complete_review
//   register_import_batch_commands(registry);   // import_batch_list_unfinished … recovery preview
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds inbox_list, inbox_retry, inbox_batch_approve_for_review, import_approve, import_discard,
// import_update_pending, import_update_ocr_region and import_check_semantic, in that order.
void register_import_review_commands(CommandRegistry& registry);

// Adds inbox_complete_review.
void register_inbox_completion_commands(CommandRegistry& registry);

// Adds import_batch_list_unfinished, import_batch_dismiss and import_batch_recovery_preview, in
// that order.
void register_import_batch_commands(CommandRegistry& registry);

}  // namespace kovrin::app
