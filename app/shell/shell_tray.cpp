/*
 * Puts a GTK status icon and its menu on the screen and passes left clicks and menu choices to the
 * handlers in the spec. build() stores the shell and the spec before it connects any signal,
 * because the static callbacks receive only the Tray and read both from it. destroy() clears both
 * pointers, so it may be called twice, and build() may follow it.
 */
#include "app/shell/shell_tray.hpp"

#include <utility>

#include "app/shell/shell_common.hpp"

namespace kovrin::shell::internal {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
gboolean Tray::on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  if (event->type == GDK_BUTTON_RELEASE && event->button == 1 && tray->spec_.on_left_click)
    tray->spec_.on_left_click(*tray->shell_);
  return FALSE;
}
void Tray::on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  if (tray->menu_ != nullptr)
    gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_), gtk_get_current_event());
}
G_GNUC_END_IGNORE_DEPRECATIONS

void Tray::on_item(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kovrin-menu-id"));
  if (id != nullptr && tray->spec_.on_menu) tray->spec_.on_menu(*tray->shell_, id);
}

std::expected<void, std::string> Tray::build(Shell& shell, const RgbaImage& image_of_icon,
                                             TraySpec spec) {
  if (icon_ != nullptr) return std::unexpected(std::string("托盘图标已经存在"));
  shell_ = &shell;
  // Moved into the member first: the loop below and the callbacks read spec_, and `spec` is spent
  // after this line.
  spec_ = std::move(spec);
  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuItem& item : spec_.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    // The item owns this copy of its id and frees it with g_free when it goes; on_item reads it
    // back under the same key.
    g_object_set_data_full(G_OBJECT(entry), "kovrin-menu-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  // Takes over the new menu's floating reference, so menu_ stays valid until destroy().
  menu_ = GTK_WIDGET(g_object_ref_sink(menu));
  GdkPixbuf* image = pixbuf_of(image_of_icon);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(image);
  gtk_status_icon_set_tooltip_text(icon, spec_.tooltip.c_str());
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup), this);
  gtk_status_icon_set_visible(icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(image);
  icon_ = G_OBJECT(icon);
  return {};
}

bool Tray::shown() const {
  // Asks whether a tray has embedded the icon, since build() marks it visible even where no tray
  // runs.
  if (icon_ == nullptr) return false;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon_)) != FALSE;
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void Tray::destroy() {
  if (icon_) {
    // The handlers carry `this`, so they go before the reference does: an icon held elsewhere can
    // then no longer call into this Tray.
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
    icon_ = nullptr;
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    menu_ = nullptr;
  }
}

}  // namespace kovrin::shell::internal
