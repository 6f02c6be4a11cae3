// The shell's dialogs, modal over a window: the file chooser ("plugin:dialog|open", "…|save"
// and the back end's own save dialog), the message box ("plugin:dialog|message"), the
// confirmation box ("plugin:dialog|confirm") and the same boxes for a page's own alert and
// confirm. Each answers once, when the user has chosen.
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

// A confirmation box over `parent` with `args.message`, `args.title` (else the window's title),
// `args.kind` and the buttons of confirm_box_buttons, Return choosing the first; the answer is
// true for that first (Ok) button, false for the other and for a box closed without a choice.
void open_confirm_dialog(GtkWidget* parent, const json::Value& args,
                         const std::shared_ptr<app::Responder>& responder);

// A page's own alert and confirm in the web view `view` (a WebKitWebView) show the shell's
// message box over the view's window instead of WebKit's: an alert with 确定, a confirm with
// 确定 and 取消 whose choice the page's confirm() returns (false when the box is closed).
// Return chooses 确定. Other script dialogs (prompt, leaving the page) stay WebKit's.
void use_shell_script_dialogs(GtkWidget* view);

// The labels of a confirmation box's two buttons: okButtonLabel and cancelButtonLabel when
// given, else Ok and Cancel.
std::vector<std::string> confirm_box_buttons(const json::Value& args);
// The answer of a confirmation box to `response`: true for the first button only.
bool confirm_answer(int response);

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
