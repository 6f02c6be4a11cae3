// The desktop application: the window shell assembled with the application's commands (the
// dispatcher over the command table, their managed states, the shared async runtime), the
// access tables of the shell's own commands, the event sink, the web view's asset scheme and
// the save dialog the back end uses.
//
//   return kovrin::shell::run_desktop(app::generated::kovrin_ui_assets(), ShellOptions{});
//
// Returns the shell's exit code (101 without a display or when the command table is refused).
// A second start while one runs hands its arguments to the first and ends with 0.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/embedded_assets/embedded_assets.hpp"
#include "app/shell/shell.hpp"

namespace kovrin::shell {

// `arguments` are the program's own (program first): links of the product's scheme among them
// are handed on once the set-up has run. `front_program` is what the link handler's desktop
// entry starts (empty: this program's own file).
int run_desktop(const app::EmbeddedAssets& assets, ShellOptions options,
                std::vector<std::string> arguments = {}, std::filesystem::path front_program = {});

}  // namespace kovrin::shell
