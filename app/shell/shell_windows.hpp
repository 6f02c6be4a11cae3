// The configuration's windows: each a GTK toplevel around one web view on the application's
// origin, in one persistent web context. Their look and size come from the window settings;
// their views stay on the application's origin; their focus changes and close requests go to
// the application; a view that closes itself takes its window along. Main thread only.
//
//   create_web_context(impl);
//   for (const auto& ws : windows) create_window(impl, ws);
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <string>
#include <string_view>

#include "app/app_manifest/app_manifest.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/shell_drags.hpp"
#include "app/window_effects/window_effects.hpp"

namespace kovrin::shell::internal {

// Linux has no native window material: every attempt reports that, and the page is never
// marked, so the interface keeps its own background.
class GtkThemedWindow final : public app::ThemedWindow {
 public:
  explicit GtkThemedWindow(WebKitWebView* view) : view_(view) {}
  std::expected<void, std::string> apply_backdrop(bool) override {
    return std::unexpected(std::string("Linux 上没有原生窗口材质（Mica），窗口保持不透明"));
  }
  std::expected<void, std::string> evaluate_script(std::string_view script) override {
    if (view_ == nullptr) return std::unexpected(std::string("窗口的网页视图已关闭"));
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  }
  void detach() { view_ = nullptr; }

 private:
  WebKitWebView* view_;
};

struct ShellWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // this view's own
  GtkThemedWindow themed{nullptr};
  FileDrag drag;
};

// The shell that answers the window's command channel: only the main window's view has one,
// and only until the window is forgotten.
Shell::Impl* impl_of(const ShellWindow& w);

// Makes impl.web_context: its website data persists (the interface's local storage survives
// a restart); with automation, a WebDriver session drives the main window.
void create_web_context(Shell::Impl& impl);

// Creates the window `ws` describes, its view loading the page on the application's origin,
// the main window's with the command channel, and adds it to impl.windows.
void create_window(Shell::Impl& impl, const app::WindowSettings& ws);

}  // namespace kovrin::shell::internal
