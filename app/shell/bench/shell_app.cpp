// kovrin_local's window, as measured by bench/window_start.py: the same shell, configuration
// and embedded interface, with a page script that prints the first-paint mark.
#include <memory>

#include "app/shell/shell.hpp"
#include "app/window_effects/window_effects.hpp"

namespace kovrin::app::generated {
const EmbeddedAssets& kovrin_ui_assets();
}

int main() {
  using namespace kovrin;
  shell::ShellOptions options;
  options.console_to_stdout = true;
  shell::Shell s(shell::build_app_context(app::generated::kovrin_ui_assets()), options);
  s.manage(std::make_shared<app::NativeThemeState>());
  s.on_page_load([](shell::Shell& sh, const shell::PageLoad& p) {
    app::on_main_page_load(p.label, p.event, sh.themed_window("main"),
                           sh.state<app::NativeThemeState>());
  });
  s.add_page_script(
#include "first_paint_probe.inc"
  );
  return s.run();
}
