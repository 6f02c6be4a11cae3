// The account commands' rows: the pages, the administrator configuration, the contributions
// and WeChat (the account and cloud table), and the administrator AI log query (the AI table).
//
//   register_account_avatar_command(registry);
//   register_account_commands(registry);
//   register_account_ai_commands(registry);
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

void register_account_commands(CommandRegistry& registry);
// auth_get_avatar, which the table shows among the session commands.
void register_account_avatar_command(CommandRegistry& registry);
void register_account_ai_commands(CommandRegistry& registry);

}  // namespace kovrin::app
