#include "app/command_table_ai/command_table_ai.hpp"

#include <iterator>
#include <utility>
#include <vector>

#include "app/account/command_rows.hpp"
#include "app/ai_assist/command_rows.hpp"
#include "app/ai_commands/command_rows.hpp"
#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

std::vector<CommandEntry> command_table_ai() {
  std::vector<CommandEntry> t;
  append_command_table_ai(t);
  return t;
}

void append_command_table_ai(std::vector<CommandEntry>& t) {
  CommandRegistry registry;
  // Settings and consent.
  register_ai_assist_settings_commands(registry);
  // Keys and their checks, the local model servers and the model lists.
  register_ai_commands_commands(registry);
  // Custom providers, fallback models, the calls and the call log.
  register_ai_assist_commands(registry);
  // The administrator AI log of the account service.
  register_account_ai_commands(registry);
  auto rows = std::move(registry).take();
  t.insert(t.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

}  // namespace kovrin::app
