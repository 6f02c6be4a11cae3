// The tray icon: a GtkStatusIcon (an XEmbed tray icon) with the default window icon, its
// tooltip and right-click menu. AppIndicator has no left click, which must show the window.
//
//   auto built = tray.build(shell, *context.default_window_icon, std::move(spec));
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <string>

#include "app/shell/app_context.hpp"
#include "app/shell/shell.hpp"

namespace kovrin::shell::internal {

class Tray {
 public:
  Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray() { destroy(); }

  // Builds the icon (it lives until destroy()); the handlers the description names get `shell`.
  // Fails when one exists already, with "托盘图标已经存在".
  std::expected<void, std::string> build(Shell& shell, const RgbaImage& image, TraySpec spec);
  // True while a system tray shows the icon.
  bool shown() const;
  // Removes the icon and its menu.
  void destroy();

 private:
  static gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data);
  static void on_popup(GtkStatusIcon*, guint, guint, gpointer data);
  static void on_item(GtkMenuItem* item, gpointer data);

  Shell* shell_ = nullptr;
  GObject* icon_ = nullptr;  // a GtkStatusIcon
  GtkWidget* menu_ = nullptr;
  TraySpec spec_;
};

}  // namespace kovrin::shell::internal
