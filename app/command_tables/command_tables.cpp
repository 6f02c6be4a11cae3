/*
 * Builds the full command list in one vector: the first table creates it, then four calls each
 * take that same vector to extend, in the order written here.
 */
#include "app/command_tables/command_tables.hpp"

#include "app/command_table/command_table_i.hpp"
#include "app/command_table_ai/command_table_ai.hpp"
#include "app/command_table_ii/command_table_ii.hpp"
#include "app/command_table_iii/command_table_iii.hpp"
#include "app/command_table_iv/command_table_iv.hpp"

namespace kovrin::app {

std::vector<CommandEntry> every_command_table() {
  std::vector<CommandEntry> table = command_table_i();
  append_command_table_ii(table);
  append_command_table_ai(table);
  append_command_table_iii(table);
  append_command_table_iv(table);
  return table;
}

}  // namespace kovrin::app
