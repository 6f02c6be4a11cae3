// The desktop program: the window application on the embedded interface.
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/shell/shell.hpp"
#include "app/window_effects/window_effects.hpp"

namespace kovrin::app::generated {
const EmbeddedAssets& kovrin_ui_assets();
}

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
  s.manage(std::make_shared<app::NativeThemeState>());
  s.on_page_load([](shell::Shell& sh, const shell::PageLoad& p) {
    app::on_main_page_load(p.label, p.event, sh.themed_window("main"),
                           sh.state<app::NativeThemeState>());
  });
  return s.run();
}
