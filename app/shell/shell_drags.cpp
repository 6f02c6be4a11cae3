/*
 * Turns GTK's drag signals on a view into drag-drop events for the page, with the progress of one
 * drag kept in `w.drag`. The first motion requests the file list, and its arrival sends "enter";
 * later motions send "over". A drop requests the list again, and that arrival sends "drop" and
 * resets the state. A leave waits for an idle callback, because a drop may follow it at once.
 */
#include "app/shell/shell_drags.hpp"

#include <gtk/gtk.h>

#include <string_view>
#include <utility>

#include "app/shell/bridge.hpp"
#include "app/shell/shell_page_events.hpp"
#include "app/shell/shell_windows.hpp"
#include "base/json/writer.hpp"

namespace kovrin::shell::internal {
namespace {

bool carries_files(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  // Atoms are interned, so comparing pointers compares names.
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

void drag_event(Shell::Impl& impl, ShellWindow& w, std::string_view type) {
  auto text = json::to_text(drag_drop_payload(type, w.drag.paths, w.drag.x, w.drag.y));
  if (text) deliver_event(impl, w.label, kDragDropEvent, *text);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  Shell::Impl* impl = impl_of(*w);
  if (impl == nullptr || !carries_files(context)) return FALSE;  // the page's own drags
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  w->drag.x = x;
  w->drag.y = y;
  // The pointer is still over the view, so a pending leave is void.
  if (w->drag.leave_source != 0) {
    g_source_remove(w->drag.leave_source);
    w->drag.leave_source = 0;
  }
  // The list is requested once per drag. Until it arrives `inside` is false and motions send
  // nothing, so "over" cannot come before "enter".
  if (!w->drag.asked) {
    w->drag.asked = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (w->drag.inside) {
    drag_event(*impl, *w, "over");
  }
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (!w->drag.asked || w->drag.leave_source != 0) return;
  // Keeps the handlers that follow from seeing the leave of a drag the shell has taken over.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave before every drop too: the drop, which comes at once, cancels it.
  w->drag.leave_source = g_idle_add(
      [](gpointer d) -> gboolean {
        auto* win = static_cast<ShellWindow*>(d);
        win->drag.leave_source = 0;
        // The drop still needs this state; on_drag_data_received resets it.
        if (win->drag.dropping) return G_SOURCE_REMOVE;
        Shell::Impl* impl = impl_of(*win);
        if (impl != nullptr && win->drag.inside) drag_event(*impl, *win, "leave");
        win->drag = FileDrag{};
        return G_SOURCE_REMOVE;
      },
      w);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (impl_of(*w) == nullptr || !carries_files(context)) return FALSE;
  if (w->drag.leave_source != 0) {
    g_source_remove(w->drag.leave_source);
    w->drag.leave_source = 0;
  }
  w->drag.asked = true;
  // Set before the request, so that the arriving data is taken as the drop and not as the answer
  // to the first motion.
  w->drag.dropping = true;
  w->drag.x = x;
  w->drag.y = y;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  Shell::Impl* impl = impl_of(*w);
  if (impl == nullptr || !w->drag.asked) return;  // data of the page's own drags
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u != nullptr; ++u) {
      // URIs that name no local file, such as an http address, give null and are left out.
      if (g_autofree char* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
      }
    }
    g_strfreev(uris);
  }
  w->drag.paths = std::move(paths);
  if (w->drag.dropping) {
    drag_event(*impl, *w, "drop");
    // Reports failure to the source when no path came through. The FALSE after it means the source
    // is not asked to delete its files.
    gtk_drag_finish(context, !w->drag.paths.empty(), FALSE, time);
    w->drag = FileDrag{};
    return;
  }
  if (!w->drag.inside) {
    w->drag.inside = true;
    drag_event(*impl, *w, "enter");
  }
}

}  // namespace

void connect_file_drags(ShellWindow& w) {
  g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(w.view, "drag-leave", G_CALLBACK(on_drag_leave), &w);
  g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
  g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &w);
}

void end_file_drag(ShellWindow& w) {
  // The idle callback holds a bare pointer to the window, so it has to be removed before the
  // window is freed.
  if (w.drag.leave_source != 0) g_source_remove(w.drag.leave_source);
  w.drag = FileDrag{};
}

}  // namespace kovrin::shell::internal
