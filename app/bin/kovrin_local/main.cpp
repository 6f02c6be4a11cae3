// The desktop program: the window application on the embedded interface.
#include <cstdio>
#include <cstring>

#include "app/shell/asset_tables.hpp"
#include "app/shell/shell.hpp"

int main(int argc, char** argv) {
  using namespace kovrin;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mcp") == 0) {
      std::fputs("MCP server 模式尚未提供。\n", stderr);
      return 1;
    }
  }
  shell::Shell s(shell::build_app_context(app::generated::kovrin_ui_assets()),
                 shell::ShellOptions{});
  shell::use_window_theme(s);
  return s.run();
}
