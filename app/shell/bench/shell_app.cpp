// kovrin_local's window, as measured by bench/window_start.py: the same shell, configuration
// and embedded interface, with a page script that prints the first-paint mark.

#include "app/shell/asset_tables.hpp"
#include "app/shell/shell.hpp"

int main() {
  using namespace kovrin;
  shell::ShellOptions options;
  options.console_to_stdout = true;
  shell::Shell s(shell::build_app_context(app::generated::kovrin_ui_assets()), options);
  shell::use_window_theme(s);
  s.add_page_script(
#include "first_paint_probe.inc"
  );
  return s.run();
}
