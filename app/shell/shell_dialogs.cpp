/*
 * Builds GTK dialogs, shows them without blocking, and answers later from the "response" signal.
 * Each opener makes its widget, hands connect_response a closure holding what the answer needs,
 * and returns at once; on_response runs that closure and then destroys the dialog. In message
 * boxes a button's response is its index in the label list, so the same list that made the buttons
 * turns a response back into an answer. Script dialogs of a page go through the same boxes, but
 * answer WebKit instead of a responder.
 */
#include "app/shell/shell_dialogs.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace kovrin::shell::internal {
namespace {

// One handler per dialog answer, kept on the dialog until it goes.
void on_response(GtkDialog* dialog, int response, gpointer data) {
  (*static_cast<std::function<void(GtkDialog*, int)>*>(data))(dialog, response);
  // Destroying comes last because the closure may still read the widget: the file chooser's answer
  // takes its file names from it.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The heap copy of `fn` belongs to the signal connection, and GLib calls the deleter when that
// goes. What the closure captured is therefore released even when the dialog is destroyed without
// a response.
void connect_response(GtkWidget* dialog, std::function<void(GtkDialog*, int)> fn) {
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), new std::function<void(GtkDialog*, int)>(fn),
      [](gpointer d, GClosure*) { delete static_cast<std::function<void(GtkDialog*, int)>*>(d); },
      GConnectFlags(0));
}

// The answer of a dialog opened by the back end itself: a path or none.
class PathResponder final : public app::Responder {
 public:
  explicit PathResponder(std::function<void(std::optional<std::string>)> done)
      : done_(std::move(done)) {}
  void resolve(json::Value result) override {
    // Cancelling a file dialog resolves with null, which ends here as no path, like any other
    // value that is not a string.
    finish(result.is_string() ? std::optional<std::string>(result.as_string()) : std::nullopt);
  }
  void resolve_bytes(std::string) override { finish(std::nullopt); }
  void reject(json::Value) override { finish(std::nullopt); }

 private:
  void finish(std::optional<std::string> path) {
    if (!done_) return;
    // The callback is taken out and the member cleared before the call, so a second answer, even
    // one made from inside `done`, stops at the check above. The explicit nullptr is needed
    // because a moved-from std::function has no specified content.
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(path));
  }
  std::function<void(std::optional<std::string>)> done_;
};

}  // namespace

void open_file_dialog(GtkWidget* parent, bool save, const json::Value& args,
                      const std::shared_ptr<app::Responder>& responder) {
  const json::Value* o = args.find("options");
  // Stands in for missing or malformed options, so the lookups below simply find nothing and the
  // defaults apply. It has to live as long as `o`, which may point to it.
  json::Value empty = json::Object{};
  if (o == nullptr || !o->is_object()) o = &empty;
  auto flag = [o](std::string_view k) {
    const json::Value* v = o->find(k);
    return v && v->is_bool() && v->as_bool();
  };
  auto text = [o](std::string_view k) {
    const json::Value* v = o->find(k);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  // Saving names a single file, so both flags are ignored then. When opening, `directory` and
  // `multiple` may be combined to choose several folders.
  bool directory = !save && flag("directory");
  bool multiple = !save && flag("multiple");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text("title");
  if (title.empty()) title = save ? "保存" : directory ? "选择文件夹" : "选择文件";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(parent), action, "取消",
                                                  GTK_RESPONSE_CANCEL, save ? "保存" : "打开",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (const json::Value* filters = o->find("filters"); filters && filters->is_array()) {
    for (const auto& f : filters->as_array()) {
      const json::Value* name = f.find("name");
      const json::Value* exts = f.find("extensions");
      // An entry without an extension list is skipped before its filter is created, so nothing has
      // to be released.
      if (!exts || !exts->is_array()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter,
                               name && name->is_string() ? name->as_string().c_str() : "文件");
      for (const auto& e : exts->as_array()) {
        if (!e.is_string()) continue;
        std::string pattern = "*." + e.as_string();
        // Patterns match case-sensitively, so each extension is added twice: "Png" gives "*.png"
        // and "*.PNG".
        g_autofree char* lower = g_ascii_strdown(pattern.c_str(), -1);
        g_autofree char* upper = g_ascii_strup(pattern.c_str(), -1);
        gtk_file_filter_add_pattern(filter, lower);
        gtk_file_filter_add_pattern(filter, upper);
      }
      // The chooser takes over the filter's floating reference, so there is no unref here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  std::string default_path = text("defaultPath");
  if (!default_path.empty()) {
    // An existing folder is opened as it is. Otherwise, when saving, "/home/u/a.txt" opens /home/u
    // and suggests "a.txt", while a bare "a.txt" has the directory part "." and only sets the
    // name, leaving the folder to GTK. When opening, the path is the file to preselect.
    if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
    } else if (save) {
      g_autofree char* dir = g_path_get_dirname(default_path.c_str());
      g_autofree char* base = g_path_get_basename(default_path.c_str());
      if (g_path_is_absolute(default_path.c_str()))
        gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
    } else {
      gtk_file_chooser_set_filename(chooser, default_path.c_str());
    }
  }
  connect_response(dialog, [responder, multiple](GtkDialog* d, int response) {
    // Closing the window gives a different response from the cancel button, but everything except
    // accept answers null.
    if (response != GTK_RESPONSE_ACCEPT) {
      responder->resolve(json::Value(nullptr));
      return;
    }
    GtkFileChooser* c = GTK_FILE_CHOOSER(d);
    // With `multiple` the answer is a list even when one file was chosen, so the caller can rely
    // on its shape.
    if (multiple) {
      json::Array paths;
      GSList* names = gtk_file_chooser_get_filenames(c);
      for (GSList* n = names; n != nullptr; n = n->next) {
        paths.emplace_back(std::string(static_cast<char*>(n->data)));
      }
      // Both the list and its strings belong to the caller; the paths were copied into the array
      // above.
      g_slist_free_full(names, g_free);
      responder->resolve(json::Value(std::move(paths)));
      return;
    }
    g_autofree char* name = gtk_file_chooser_get_filename(c);
    // GTK gives no name when the choice has no local path, and that answers null as a cancel does.
    responder->resolve(name ? json::Value(std::string(name)) : json::Value(nullptr));
  });
  gtk_widget_show(dialog);
}

// Works in three stages, each used only while `labels` is still empty: the `buttons` value, the
// two label options, then "Ok" alone. An unknown value falls through, so "Maybe" with
// okButtonLabel "导入" gives "导入" and "Cancel". The result is never empty, which message_box_answer
// depends on.
std::vector<std::string> message_box_buttons(const json::Value& args) {
  auto text = [&args](std::string_view k) {
    const json::Value* v = args.find(k);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  std::vector<std::string> labels;
  const json::Value* buttons = args.find("buttons");
  if (buttons && buttons->is_string()) {
    const std::string& b = buttons->as_string();
    if (b == "OkCancel")
      labels = {"Ok", "Cancel"};
    else if (b == "YesNo")
      labels = {"Yes", "No"};
    else if (b == "YesNoCancel")
      labels = {"Yes", "No", "Cancel"};
  } else if (buttons && buttons->is_object()) {
    if (const json::Value* ok = buttons->find("OkCustom"); ok && ok->is_string()) {
      labels = {ok->as_string()};
    } else if (const json::Value* pair = buttons->find("OkCancelCustom");
               pair && pair->is_array() && pair->as_array().size() == 2 &&
               pair->as_array()[0].is_string() && pair->as_array()[1].is_string()) {
      labels = {pair->as_array()[0].as_string(), pair->as_array()[1].as_string()};
    }
  }
  std::string ok_label = text("okButtonLabel");
  std::string cancel_label = text("cancelButtonLabel");
  if (labels.empty() && (!ok_label.empty() || !cancel_label.empty())) {
    labels = {ok_label.empty() ? "Ok" : ok_label, cancel_label.empty() ? "Cancel" : cancel_label};
  }
  if (labels.empty()) labels = {"Ok"};
  return labels;
}

// Only the text on the button is translated; answers keep the label the caller knows. The match is
// exact, so "ok" is shown unchanged.
std::string button_text(const std::string& label) {
  if (label == "Ok") return "确定";
  if (label == "Cancel") return "取消";
  if (label == "Yes") return "是";
  if (label == "No") return "否";
  return label;
}

// With {"Yes", "No", "Cancel"}, response 1 gives "No", while -4 (closed) and 3 both give index 2,
// "Cancel". `buttons` must not be empty, since size() - 1 would wrap around. The result refers
// into `buttons`, so that list must outlive its use.
const std::string& message_box_answer(const std::vector<std::string>& buttons, int response) {
  std::size_t i = response >= 0 && static_cast<std::size_t>(response) < buttons.size()
                      ? static_cast<std::size_t>(response)
                      : buttons.size() - 1;
  return buttons[i];
}

namespace {

// A modal message box over `parent` with `labels` as its buttons (response i for labels[i]),
// titled args.title when given.
GtkWidget* message_box(GtkWidget* parent, const json::Value& args,
                       const std::vector<std::string>& labels) {
  auto text = [&args](std::string_view k) {
    const json::Value* v = args.find(k);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  std::string kind = text("kind");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  // The message goes through "%s" so that percent signs in it are shown and not read as format
  // directives. GTK adds no buttons of its own, since its responses would not be indexes into
  // `labels`.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(parent), GTK_DIALOG_MODAL, type,
                                             GTK_BUTTONS_NONE, "%s", text("message").c_str());
  std::string title = text("title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Indexes start at 0 and GTK's predefined responses are negative, so a closed box cannot be
    // mistaken for a button.
    gtk_dialog_add_button(GTK_DIALOG(dialog), button_text(labels[i]).c_str(), static_cast<int>(i));
  }
  return dialog;
}

// A confirmation (or a page's alert) as a browser asks it: Return takes the first button, an
// untitled box carries the window's title, and the box goes with its window.
GtkWidget* confirmation_box(GtkWidget* parent, const json::Value& args,
                            const std::vector<std::string>& labels) {
  GtkWidget* box = message_box(parent, args, labels);
  gtk_dialog_set_default_response(GTK_DIALOG(box), 0);
  const char* title = gtk_window_get_title(GTK_WINDOW(box));
  const char* own = gtk_window_get_title(GTK_WINDOW(parent));
  // message_box sets a title only when the arguments hold a non-empty one, so an empty title here
  // means that none was given.
  if ((title == nullptr || *title == '\0') && own != nullptr)
    gtk_window_set_title(GTK_WINDOW(box), own);
  // A box that goes this way may give no response; its closure is then released by the deleter in
  // connect_response.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(box), TRUE);
  return box;
}

// A page's alert or confirm, answered from the shell's message box: WebKit holds the page's
// script until the dialog is closed, and closes it itself when its last reference goes (the
// box went with its window), so the page never waits for ever.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  // Returning FALSE leaves the dialog to WebKit's own handling, here for the other types and below
  // for a view that sits in no window.
  if (!confirm && type != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(top)) return FALSE;
  const char* message = webkit_script_dialog_get_message(dialog);
  json::Value args = json::Object{{"message", std::string(message ? message : "")}};
  const std::vector<std::string> labels =
      confirm ? std::vector<std::string>{"Ok", "Cancel"} : std::vector<std::string>{"Ok"};
  GtkWidget* box = confirmation_box(top, args, labels);
  // The reference keeps the script dialog open after this handler returns. It is shared because
  // std::function needs a copyable closure; the last copy to go drops the reference.
  std::shared_ptr<WebKitScriptDialog> held(webkit_script_dialog_ref(dialog),
                                           webkit_script_dialog_unref);
  connect_response(box, [held, confirm](GtkDialog*, int response) {
    // The choice has to be set before the close, which lets the page's script go on with the
    // result. An alert has no choice to set.
    if (confirm) webkit_script_dialog_confirm_set_confirmed(held.get(), confirm_answer(response));
    webkit_script_dialog_close(held.get());
  });
  gtk_widget_show(box);
  // TRUE tells WebKit that the dialog is handled, so it shows none of its own.
  return TRUE;
}

}  // namespace

void open_message_dialog(GtkWidget* parent, const json::Value& args,
                         const std::shared_ptr<app::Responder>& responder) {
  std::vector<std::string> labels = message_box_buttons(args);
  GtkWidget* dialog = message_box(parent, args, labels);
  // The closure keeps its own copy of `labels`, because the box is still open after this function
  // has returned.
  connect_response(dialog, [responder, labels](GtkDialog*, int response) {
    responder->resolve(json::Value(message_box_answer(labels, response)));
  });
  gtk_widget_show(dialog);
}

std::vector<std::string> confirm_box_buttons(const json::Value& args) {
  auto text = [&args](std::string_view k) {
    const json::Value* v = args.find(k);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  std::string ok = text("okButtonLabel");
  std::string cancel = text("cancelButtonLabel");
  // There are exactly two labels, with the confirming one first: confirm_answer looks for index 0.
  return {ok.empty() ? "Ok" : ok, cancel.empty() ? "Cancel" : cancel};
}

bool confirm_answer(int response) { return response == 0; }

void open_confirm_dialog(GtkWidget* parent, const json::Value& args,
                         const std::shared_ptr<app::Responder>& responder) {
  // The temporary label list need only last for this call, since the answer depends on the index
  // alone.
  GtkWidget* dialog = confirmation_box(parent, args, confirm_box_buttons(args));
  connect_response(dialog, [responder](GtkDialog*, int response) {
    responder->resolve(json::Value(confirm_answer(response)));
  });
  gtk_widget_show(dialog);
}

void use_shell_script_dialogs(GtkWidget* view) {
  // No data is passed: the handler finds the window from the view each time, so nothing here has
  // to outlive the connection.
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

std::shared_ptr<app::Responder> make_path_responder(
    std::function<void(std::optional<std::string>)> done) {
  return std::make_shared<PathResponder>(std::move(done));
}

}  // namespace kovrin::shell::internal
