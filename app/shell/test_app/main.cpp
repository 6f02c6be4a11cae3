// The window shell as WebDriver drives it in the GUI tests: the same shell library and
// configuration as kovrin_local, with automation allowed and a few test pages under /__test/
// beside the built interface. Never shipped.
#include <memory>

#include "app/shell/shell.hpp"
#include "app/window_effects/window_effects.hpp"

namespace kovrin::app::generated {
const EmbeddedAssets& kovrin_shell_test_assets();
}

int main() {
  using namespace kovrin;
  shell::ShellOptions options;
  // WebKitWebDriver starts the program with WEBKIT_INSPECTOR_SERVER naming the port it
  // connects to; automation keeps that variable and accepts the session.
  options.automation = true;
  options.automation_name = "kovrin-shell-test";
  shell::Shell s(shell::build_app_context(app::generated::kovrin_shell_test_assets()), options);
  s.manage(std::make_shared<app::NativeThemeState>());
  s.on_page_load([](shell::Shell& sh, const shell::PageLoad& p) {
    app::on_main_page_load(p.label, p.event, sh.themed_window("main"),
                           sh.state<app::NativeThemeState>());
  });
  return s.run();
}
