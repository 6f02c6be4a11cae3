// kovrin_local's window with two trivial commands for bridge_calls.py: "bench_ping" answers
// inside the call on the main thread, "bench_async" from another thread.
#include <thread>

#include "app/shell/asset_tables.hpp"
#include "app/shell/shell.hpp"

int main() {
  using namespace kovrin;
  shell::ShellOptions options;
  options.console_to_stdout = true;
  shell::Shell s(shell::build_app_context(app::generated::kovrin_ui_assets()), options);
  shell::use_window_theme(s);
  s.set_command_handler([](app::CommandCall call) {
    if (call.name == "bench_ping") {
      call.responder->resolve(json::Value(nullptr));
      return true;
    }
    if (call.name == "bench_async") {
      std::thread([r = call.responder] { r->resolve(json::Value(nullptr)); }).detach();
      return true;
    }
    return false;
  });
  s.add_page_script(
#include "bridge_calls.inc"
  );
  return s.run();
}
