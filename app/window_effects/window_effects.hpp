// The window's light/dark material: the theme the interface last reported, the page-load
// handler that reapplies it to the main window, and the command the interface calls on every
// change. Where the platform has no native material the attempt is logged and the page is never
// marked, so the interface keeps its own background. Nothing here fails.
//
//   NativeThemeState state;
//   window_sync_theme(state, window, /*dark=*/true);  // records dark, then tries the material
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/poison_mutex.hpp"

namespace kovrin::app {

enum class NativeTheme { Light, Dark };

// The last theme the interface reported; nothing until its first report.
struct NativeThemeState {
  PoisonMutex<std::optional<NativeTheme>> theme;
};

// What this module needs of a window of the shell.
class ThemedWindow {
 public:
  virtual ~ThemedWindow() = default;
  // Puts the native backdrop behind the page, in its dark or light variant.
  virtual std::expected<void, std::string> apply_backdrop(bool dark) = 0;
  // Submits a script to the window's page without waiting for its result.
  virtual std::expected<void, std::string> evaluate_script(std::string_view script) = 0;
};

// How the commands find the shell's main window, a managed service: it gives null while the
// window does not exist, and an empty function (no window shell) finds none ever.
struct MainWindow {
  std::function<ThemedWindow*()> find;
  ThemedWindow* get() const { return find ? find() : nullptr; }
};

enum class PageLoadEvent { Started, Finished };

// The class the interface's style sheet keys its translucent background on, and its script.
inline constexpr std::string_view kVibrancyClass = "native-vibrancy";
inline constexpr std::string_view kVibrancyScript =
    "document.documentElement.classList.add('native-vibrancy')";

// Applies the backdrop and, only when that worked, marks the page. Failures are warnings.
void apply_native_material(ThemedWindow& window, bool dark);

// Records the reported theme, then applies it to the calling window.
void window_sync_theme(NativeThemeState& state, ThemedWindow& window, bool dark);

// The page-load handler: acts only when the web view labelled "main" finished loading.
// `main_window` is the window "main" (null when there is none); `state` null means the state
// was never registered (light).
void on_main_page_load(std::string_view webview_label, PageLoadEvent event,
                       ThemedWindow* main_window, NativeThemeState* state);

// The theme the state holds, light when nothing was reported; a poisoned lock is read all the
// same.
NativeTheme current_theme(NativeThemeState& state);

}  // namespace kovrin::app
