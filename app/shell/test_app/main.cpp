// The window shell as WebDriver drives it in the GUI tests: the same shell library and
// configuration as kovrin_local, with automation allowed and a few test pages under /__test/
// beside the built interface. Never shipped.

#include "app/shell/asset_tables.hpp"
#include "app/shell/shell.hpp"

int main() {
  using namespace kovrin;
  shell::ShellOptions options;
  // WebKitWebDriver starts the program with WEBKIT_INSPECTOR_SERVER naming the port it
  // connects to; automation keeps that variable and accepts the session.
  options.automation = true;
  options.automation_name = "kovrin-shell-test";
  shell::Shell s(shell::build_app_context(app::generated::kovrin_shell_test_assets()), options);
  shell::use_window_theme(s);
  return s.run();
}
