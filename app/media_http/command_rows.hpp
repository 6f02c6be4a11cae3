// The media server commands' rows in the command registry, on the managed MediaServerState.
//
//   register_media_http_commands(registry);   // start_media_server … media_server_status
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds start_media_server, stop_media_server and media_server_status, in that order.
void register_media_http_commands(CommandRegistry& registry);

}  // namespace kovrin::app
