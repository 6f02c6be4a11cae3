// Files dragged onto the main window's view: the shell takes such drags over from the page
// and tells the page as the event kovrin://drag-drop ("enter", "over", "leave", "drop" with
// the paths and the pointer's position). Drags of the page's own content stay the page's.
//
//   connect_file_drags(w);  // once, when the main window's channel is installed
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace kovrin::shell::internal {

struct ShellWindow;

// Files being dragged over a view.
struct FileDrag {
  bool asked = false;     // the file list was requested on the first motion
  bool inside = false;    // "enter" was sent
  bool dropping = false;  // the drop waits for its file list
  guint leave_source = 0;
  std::vector<std::string> paths;
  int x = 0, y = 0;
};

// Takes the view's file drags over; the events go through the shell that answers the view's
// channel, and stop when it is gone.
void connect_file_drags(ShellWindow& w);
// Forgets a drag under way (its pending leave included).
void end_file_drag(ShellWindow& w);

}  // namespace kovrin::shell::internal
