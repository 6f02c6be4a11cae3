/*
 * Builds one command list from five tables: the library table starts the vector and the append
 * calls add to it in place, so their order here decides the order of the rows.
 */
#include "app/all_command_tables/all_command_tables.hpp"

#include "app/command_table_ai/command_table_ai.hpp"
#include "app/command_table_cloud/command_table_cloud.hpp"
#include "app/command_table_imports/command_table_imports.hpp"
#include "app/command_table_library/command_table_library.hpp"
#include "app/command_table_servers/command_table_servers.hpp"

namespace kovrin::app {

std::vector<CommandEntry> every_command_table() {
  std::vector<CommandEntry> table = command_table_library();
  append_command_table_imports(table);
  append_command_table_ai(table);
  append_command_table_servers(table);
  append_command_table_cloud(table);
  return table;
}

}  // namespace kovrin::app
