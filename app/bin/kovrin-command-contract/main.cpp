// Prints the command registry's contract (argument and result types, error codes, events of
// every row) and every code of the application's error table as JSON, for the build step that
// writes the interface's command types.
//
//   kovrin-command-contract > contract.json
#include <cstdio>
#include <string>

#include "app/all_command_tables/all_command_tables.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "base/json/writer.hpp"

int main() {
  namespace app = kovrin::app;
  auto table = app::every_command_table();
  auto contract = app::command_contract(table);
  if (!contract) {
    std::fprintf(stderr, "命令契约无效：%s\n", contract.error().c_str());
    return 1;
  }
  contract->set("errorCodes", app::error_codes_contract());
  auto text = kovrin::json::to_text(*contract, kovrin::json::Layout::pretty);
  if (!text) {
    std::fprintf(stderr, "命令契约无法写出\n");
    return 1;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
