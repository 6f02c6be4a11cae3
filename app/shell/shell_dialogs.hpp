// The shell's dialogs, modal over a window: the file chooser ("plugin:dialog|open", "…|save"
// and the back end's own save dialog) and the message box ("plugin:dialog|message"). Each
// answers its responder once, when the user has chosen.
//
//   open_file_dialog(w.window, /*save=*/true, args, responder);  // a path, or null
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/dispatch/command_call.hpp"
#include "base/json/value.hpp"

namespace kovrin::shell::internal {

// A file chooser over `parent` (a GtkWindow). `args` is {options: {title, directory,
// multiple, filters: [{name, extensions}], defaultPath}}; the answer is the chosen path, a list
// of paths with `multiple`, or null when the user cancelled.
void open_file_dialog(GtkWidget* parent, bool save, const json::Value& args,
                      const std::shared_ptr<app::Responder>& responder);

// A message box over `parent`. `buttons` is "Ok", "OkCancel", "YesNo", "YesNoCancel",
// {"OkCustom": ok} or {"OkCancelCustom": [ok, cancel]} (okButtonLabel / cancelButtonLabel do
// the same); the answer is the label of the button chosen ("Ok", "Cancel", "Yes", "No" or a
// custom one).
void open_message_dialog(GtkWidget* parent, const json::Value& args,
                         const std::shared_ptr<app::Responder>& responder);

// A responder that hands `done` the path a file dialog answered, or none for null, bytes and
// errors; once.
std::shared_ptr<app::Responder> make_path_responder(
    std::function<void(std::optional<std::string>)> done);

}  // namespace kovrin::shell::internal
