#include "app/window_effects/window_effects.hpp"

#include "base/log.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::window_effects";

}  // namespace

void apply_native_material(ThemedWindow& window, bool dark) {
  if (auto applied = window.apply_backdrop(dark); !applied) {
    log_warn(kTarget,
             "[window_effects] apply_mica 失败（Windows 10 上预期会失败）：" + applied.error());
    return;
  }
  if (auto submitted = window.evaluate_script(kVibrancyScript); !submitted) {
    log_warn(kTarget, "[window_effects] native-vibrancy class 注入失败：" + submitted.error());
  }
}

NativeTheme current_theme(NativeThemeState& state) {
  auto held = state.theme.lock();
  auto value = held ? **held : *held.error().guard;
  return value.value_or(NativeTheme::Light);
}

void window_sync_theme(NativeThemeState& state, ThemedWindow& window, bool dark) {
  {
    auto held = state.theme.lock();
    auto& guard = held ? *held : held.error().guard;
    *guard = dark ? NativeTheme::Dark : NativeTheme::Light;
  }
  apply_native_material(window, dark);
}

void on_main_page_load(std::string_view webview_label, PageLoadEvent event,
                       ThemedWindow* main_window, NativeThemeState* state) {
  if (event != PageLoadEvent::Finished || webview_label != "main") return;
  if (main_window == nullptr) {
    log_warn(kTarget, "[window_effects] 未找到 label=\"main\" 的主窗口，跳过原生材质");
    return;
  }
  bool dark = state != nullptr && current_theme(*state) == NativeTheme::Dark;
  apply_native_material(*main_window, dark);
}

}  // namespace kovrin::app
