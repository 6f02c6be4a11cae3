// The whole desktop program: the window application on the embedded interface, or with "--mcp"
// the MCP server over standard input and output. The user starts the front beside it
// (front.cpp), which execs this program unless a running instance takes the command line.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <source_location>
#include <string>
#include <vector>

#include "app/shell/asset_tables.hpp"
#include "app/shell/desktop.hpp"
#include "app/shell/entry.hpp"
#include "base/panic.hpp"

int main(int argc, char** argv) {
  using namespace kovrin;
  std::vector<std::string> arguments(argv, argv + argc);
  if (shell::mcp_mode_requested(arguments)) {
    shell::McpModeEnd end = shell::run_mcp_mode();
    // Standard output belongs to the protocol: the failure goes to standard error only.
    if (!end.message.empty()) std::fprintf(stderr, "%s\n", end.message.c_str());
    return end.status;
  }
  shell::ShellOptions options;
#ifdef KOVRIN_WEBDRIVER_AUTOMATION
  // The window tests' build of the program: WebDriver may drive the window.
  options.automation = true;
  options.automation_name = "kovrin-local-test";
  // The page's console lines (the updater's verdict among them) go to the test's log.
  options.console_to_stdout = true;
#endif
  // Links and the desktop entry start the front, which hands over without loading this program.
  std::filesystem::path front;
#ifdef KOVRIN_FRONT_PROGRAM
  std::error_code ec;
  if (auto self = std::filesystem::read_symlink("/proc/self/exe", ec); !ec)
    front = self.parent_path() / KOVRIN_FRONT_PROGRAM;
#endif
  try {
    return shell::run_desktop(app::generated::kovrin_ui_assets(), std::move(options),
                              std::move(arguments), std::move(front));
  } catch (...) {
    // A panic on the main thread: the crash capture sees it, and the process ends with 101.
    report_panic(std::current_exception(), std::source_location::current(), {});
    return 101;
  }
}
