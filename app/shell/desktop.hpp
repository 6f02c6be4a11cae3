// The desktop application: the window shell assembled with the application's commands (the
// dispatcher over the command table, their managed states, the shared async runtime), the
// access tables of the shell's own commands, the event sink, the web view's asset scheme and
// the save dialog the back end uses.
//
//   return kovrin::shell::run_desktop(app::generated::kovrin_ui_assets(), ShellOptions{});
//
// Returns the shell's exit code (101 without a display or when the command table is refused).
#pragma once

#include "app/embedded_assets/embedded_assets.hpp"
#include "app/shell/shell.hpp"

namespace kovrin::shell {

int run_desktop(const app::EmbeddedAssets& assets, ShellOptions options);

}  // namespace kovrin::shell
