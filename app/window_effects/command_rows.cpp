#include "app/window_effects/command_rows.hpp"

#include <expected>
#include <string>
#include <string_view>

#include "app/window_effects/window_effects.hpp"

namespace kovrin::app {
namespace {

using ThemeSt = State<"state", NativeThemeState, "NativeThemeState">;
using Window = Service<MainWindow>;
constexpr Runs kMain = Runs::main_thread;

// Stands in while there is no main window: the theme is then only recorded.
class NoWindow final : public ThemedWindow {
 public:
  std::expected<void, std::string> apply_backdrop(bool) override {
    return std::unexpected(std::string("没有主窗口"));
  }
  std::expected<void, std::string> evaluate_script(std::string_view) override {
    return std::unexpected(std::string("没有主窗口"));
  }
};

}  // namespace

void register_window_effects_commands(CommandRegistry& r) {
  r.add(command<Arg<"dark", bool>, ThemeSt, Window>(
      "window_sync_theme", kMain, [](bool dark, NativeThemeState& state, MainWindow& main) {
        ThemedWindow* window = main.get();
        NoWindow none;
        window_sync_theme(state, window != nullptr ? *window : none, dark);
      }));
}

}  // namespace kovrin::app
