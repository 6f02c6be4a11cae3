// The shell's dialogs, modal over a window: the file chooser ("plugin:dialog|open", "…|save"
// and the back end's own save dialog) and the message box ("plugin:dialog|message"). Each
// answers its responder once, when the user has chosen.
//
//   open_file_dialog(w.window, /*save=*/true, args, responder);  // a path, or null
//
// What a message box offers and answers is worked out apart from GTK (message_box_buttons,
// message_box_answer), so it is tested without a display.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/command_call.hpp"
#include "base/json/value.hpp"

typedef struct _GtkWidget GtkWidget;

namespace kovrin::shell::internal {

// A file chooser over `parent` (a GtkWindow). `args` is {options: {title, directory,
// multiple, filters: [{name, extensions}], defaultPath}}; the answer is the chosen path, a list
// of paths with `multiple`, or null when the user cancelled.
void open_file_dialog(GtkWidget* parent, bool save, const json::Value& args,
                      const std::shared_ptr<app::Responder>& responder);

// A message box over `parent` with `args.message`, `args.title`, `args.kind` ("info",
// "warning", "error") and the buttons of message_box_buttons; the answer is the label of the
// button chosen, as message_box_answer gives it.
void open_message_dialog(GtkWidget* parent, const json::Value& args,
                         const std::shared_ptr<app::Responder>& responder);

// The labels of a message box's buttons, in order. `args.buttons` is "Ok", "OkCancel",
// "YesNo", "YesNoCancel", {"OkCustom": ok} or {"OkCancelCustom": [ok, cancel]}; without one of
// those, okButtonLabel / cancelButtonLabel give an Ok and a Cancel button their labels ("Ok"
// and "Cancel" for the one not given); else the box has "Ok" alone.
std::vector<std::string> message_box_buttons(const json::Value& args);
// What a button with `label` shows: 确定, 取消, 是, 否 for Ok, Cancel, Yes, No, any other
// label as it is.
std::string button_text(const std::string& label);
// The answer to `response`, a button's index: that button's label. Closing the box (any other
// response) counts as its last button (Cancel or No), or Ok when it has one.
const std::string& message_box_answer(const std::vector<std::string>& buttons, int response);

// A responder that hands `done` the path a file dialog answered, or none for null, bytes and
// errors; once.
std::shared_ptr<app::Responder> make_path_responder(
    std::function<void(std::optional<std::string>)> done);

}  // namespace kovrin::shell::internal
