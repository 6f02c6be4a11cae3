/*
 * Builds the table by passing one registry through the registration function of each module and
 * then taking the collected rows out. The calls below are grouped by subject, and their sequence
 * is the order in which the modules add their rows. No state is touched here: the handlers find
 * theirs when a command runs.
 */
#include "app/command_table_library/command_table_library.hpp"

#include <vector>

#include "app/dev_mode/command_rows.hpp"
#include "app/dispatch/command_registry.hpp"
#include "app/event_auth/command_rows.hpp"
#include "app/exam/command_rows.hpp"
#include "app/exam_commands/command_rows.hpp"
#include "app/folder_commands/command_rows.hpp"
#include "app/library/command_rows.hpp"
#include "app/logging/command_rows.hpp"
#include "app/panic/command_rows.hpp"
#include "app/render_settings/command_rows.hpp"
#include "app/rich_block/command_rows.hpp"
#include "app/save/command_rows.hpp"
#include "app/scan/command_rows.hpp"
#include "app/search/command_rows.hpp"
#include "app/sqlite_util/command_rows.hpp"
#include "app/telemetry/command_rows.hpp"
#include "app/window_effects/command_rows.hpp"

namespace kovrin::app {

// Uses a fresh registry on each call, so a caller may append to or replace rows in its own vector
// without changing what the next caller gets. Adding or removing a row also means updating both
// golden files and the row counts in the test.
std::vector<CommandEntry> command_table_library() {
  CommandRegistry registry;
  // Diagnostics and the window.
  register_logging_commands(registry);
  register_telemetry_commands(registry);
  register_panic_commands(registry);
  register_dev_mode_commands(registry);
  register_window_effects_commands(registry);
  // The library and its folders.
  register_library_commands(registry);
  register_scan_commands(registry);
  register_library_snapshot_commands(registry);
  register_save_commands(registry);
  register_library_lint_export_commands(registry);
  register_folder_commands_commands(registry);
  // Search and statistics.
  register_search_commands(registry);
  // Exams.
  register_exam_record_commands(registry);
  register_exam_template_commands(registry);
  register_exam_render_commands(registry);
  register_exam_file_commands(registry);
  // Rendering.
  register_toolchain_commands(registry);
  register_rich_block_commands(registry);
  register_render_settings_commands(registry);
  // The event nonce and the interface call log.
  register_event_auth_commands(registry);
  register_sqlite_util_commands(registry);
  // The registry is local and finished with, so its rows are moved out and not kept.
  return std::move(registry).take();
}

}  // namespace kovrin::app
