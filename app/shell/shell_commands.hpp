// The shell's own commands ("plugin:<module>|<command>") from the main window's page: each
// passes the access check first, then goes to the piece that answers it (events, dialogs,
// images), is answered here (version, notifications, the opener, process exit and restart),
// or goes to the handler the program registered for its module; anything else is "Command
// <key> not found".
//
//   run_shell_command(impl, main_window, "plugin:dialog|open", args, responder);
#pragma once

#include <memory>
#include <string>

#include "app/dispatch/command_call.hpp"
#include "app/shell/shell.hpp"
#include "base/json/value.hpp"

namespace kovrin::shell::internal {

struct ShellWindow;

void run_shell_command(Shell::Impl& impl, ShellWindow& w, const std::string& key,
                       const json::Value& args, const std::shared_ptr<app::Responder>& responder);

}  // namespace kovrin::shell::internal
