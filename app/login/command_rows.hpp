// The session commands' rows: auth_start_login, auth_get_session, auth_refresh_session,
// auth_logout and auth_prepare_for_update.
//
//   register_login_commands(registry);
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

void register_login_commands(CommandRegistry& registry);

}  // namespace kovrin::app
