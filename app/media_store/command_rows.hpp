// The media store commands' rows in the command registry.
//
//   register_media_store_commands(registry);   // ingest_media … scan_media_integrity
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds ingest_media, ensure_media_db, resolve_media and scan_media_integrity, in that order.
void register_media_store_commands(CommandRegistry& registry);

}  // namespace kovrin::app
