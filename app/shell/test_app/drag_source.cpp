// For the GUI tests: a window at the top left of the screen whose label can be dragged as a
// list of files.  kovrin_shell_drag_source <file>...
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> uris;
  for (auto& u : g_uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    g_autofree char* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri != nullptr) g_uris.emplace_back(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("files"));
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(box);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
}
