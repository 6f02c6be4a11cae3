/*
 * Builds the command rows of the handout, media, import and OCR modules by passing one registry to
 * each module's register function in turn and then taking the collected rows out as a vector. Each
 * request for the table builds it anew, and the append form moves those fresh rows behind whatever
 * the caller's vector already holds. Registering the states is a separate step that works on a
 * ManagedStates and touches no row.
 */
#include "app/command_table_imports/command_table_imports.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "app/commands/import_gate.hpp"
#include "app/dispatch/command_registry.hpp"
#include "app/handout/command_rows.hpp"
#include "app/import_images/command_rows.hpp"
#include "app/import_pack/command_rows.hpp"
#include "app/import_pipeline/command_rows.hpp"
#include "app/import_review/command_rows.hpp"
#include "app/import_store/command_rows.hpp"
#include "app/import_web/command_rows.hpp"
#include "app/import_word/command_rows.hpp"
#include "app/import_xlsx/command_rows.hpp"
#include "app/media_http/command_rows.hpp"
#include "app/media_http/media_server.hpp"
#include "app/media_store/command_rows.hpp"
#include "app/ocr_pipeline/command_rows.hpp"
#include "app/ocr_settings/command_rows.hpp"

namespace kovrin::app {

std::vector<CommandEntry> command_table_imports() {
  // The golden files of the tests list 48 rows in total, so adding or dropping a registration
  // below means updating them too.
  CommandRegistry registry;
  // Handouts, the media store and its server.
  register_handout_commands(registry);
  register_media_store_commands(registry);
  register_media_http_commands(registry);
  // The import groups.
  register_import_store_commands(registry);
  register_import_staging_commands(registry);
  register_import_word_commands(registry);
  register_import_web_commands(registry);
  register_import_images_commands(registry);
  register_import_pending_commands(registry);
  register_import_xlsx_commands(registry);
  register_import_pack_commands(registry);
  register_import_review_commands(registry);
  register_import_rework_commands(registry);
  register_ocr_reprocess_commands(registry);
  register_inbox_completion_commands(registry);
  register_import_batch_commands(registry);
  // OCR.
  register_ocr_settings_commands(registry);
  register_ocr_pipeline_commands(registry);
  // The registry is spent after this; nothing may register into it once its rows are taken.
  return std::move(registry).take();
}

void append_command_table_imports(std::vector<CommandEntry>& t) {
  // The temporary vector lives until the loop ends, so its entries can be moved from.
  for (CommandEntry& entry : command_table_imports()) t.push_back(std::move(entry));
}

void register_command_states_imports(ManagedStates& states) {
  states.manage(std::make_shared<MediaServerState>());
  states.manage(std::make_shared<ImportGate>());
}

}  // namespace kovrin::app
