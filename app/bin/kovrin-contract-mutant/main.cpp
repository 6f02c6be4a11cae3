// The registry's contract with one declaration copied and one argument's type changed: the
// save_question row reads `id` as an integer. The interface's type check must refuse the
// types generated from it.
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/all_command_tables/all_command_tables.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "base/json/writer.hpp"

int main() {
  namespace app = kovrin::app;
  // Every table the programs register, as the contract program prints them.
  auto table = app::every_command_table();
  bool replaced = false;
  for (app::CommandEntry& e : table) {
    if (e.name != "save_question") continue;
    e = app::command<app::Arg<"id", std::int64_t>, app::Arg<"content", std::string>,
                     app::Arg<"libPath", std::string>>(
        "save_question", app::Runs::main_thread, [](std::int64_t, std::string, std::string) {});
    replaced = true;
  }
  if (!replaced) return 2;
  auto contract = app::command_contract(table);
  if (!contract) return 1;
  contract->set("errorCodes", app::error_codes_contract());
  auto text = kovrin::json::to_text(*contract, kovrin::json::Layout::pretty);
  if (!text) return 1;
  std::fwrite(text->data(), 1, text->size(), stdout);
  return 0;
}
