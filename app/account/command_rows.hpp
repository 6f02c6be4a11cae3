// The account commands' rows: the pages, the administrator configuration, the contributions
// and WeChat (the account and cloud table), and the administrator AI log query (the AI table).
//
//   register_account_commands(registry);
//   register_account_ai_commands(registry);
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

void register_account_commands(CommandRegistry& registry);
void register_account_ai_commands(CommandRegistry& registry);

}  // namespace kovrin::app
