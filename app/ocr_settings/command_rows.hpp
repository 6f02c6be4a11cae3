// The OCR settings commands' rows in the command registry.
//
//   register_ocr_settings_commands(registry);   // ocr_list_presets … ocr_key_clear
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds ocr_list_presets, ocr_settings_get, ocr_settings_set_active_provider, ocr_custom_list,
// ocr_custom_upsert, ocr_custom_delete, ocr_key_set, ocr_key_get_masked and ocr_key_clear, in
// that order.
void register_ocr_settings_commands(CommandRegistry& registry);

}  // namespace kovrin::app
