// The desktop program: the window application on the embedded interface.
#include <cstdio>
#include <cstring>

#include "app/shell/asset_tables.hpp"
#include "app/shell/desktop.hpp"

int main(int argc, char** argv) {
  using namespace kovrin;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mcp") == 0) {
      std::fputs("MCP server 模式尚未提供。\n", stderr);
      return 1;
    }
  }
  shell::ShellOptions options;
#ifdef KOVRIN_WEBDRIVER_AUTOMATION
  // The window tests' build of the program: WebDriver may drive the window.
  options.automation = true;
  options.automation_name = "kovrin-local-test";
  // The page's console lines (the updater's verdict among them) go to the test's log.
  options.console_to_stdout = true;
#endif
  return shell::run_desktop(app::generated::kovrin_ui_assets(), std::move(options));
}
