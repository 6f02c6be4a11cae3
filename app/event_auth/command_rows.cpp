/*
 * Registers a single command without arguments, whose handler runs on the main thread and hands
 * back the process's nonce as a JSON string.
 */
#include "app/event_auth/command_rows.hpp"

#include <string>

#include "app/event_auth/event_auth.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
constexpr Runs kMain = Runs::main_thread;

}  // namespace

void register_event_auth_commands(CommandRegistry& r) {
  r.add(command<>(
      "event_nonce", kMain, [] { return event_nonce(); }, Returns{contract_type<S>}));
}

}  // namespace kovrin::app
