// What every GTK piece of the shell shares: the log target, the keys of the data the shell
// hangs on WebKit's objects, the way onto the GTK main thread, and small GLib conversions.
// Internal to the shell's sources (it names GTK types); the public header is shell.hpp.
//
//   post_to_main([core] { if (core->impl != nullptr) deliver(*core->impl, ...); });
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_context.hpp"

namespace kovrin::shell::internal {

inline constexpr std::string_view kTarget = "kovrin_local_lib::shell";
// On every web view: its window's label. On the main window's view, while its channel is
// open: the Shell::Impl that answers it.
inline constexpr const char* kLabelKey = "kovrin-label";
inline constexpr const char* kImplKey = "kovrin-shell";

// Makes the calling thread the one post_to_main treats as the GTK main thread.
void mark_main_thread();

// Runs `fn` on the GTK main thread: at once when called there (a synchronous command answers
// inside its call), else in an idle source of the default main context.
void post_to_main(std::function<void()> fn);

// `s` as a JSON string literal.
std::string quoted(std::string_view s);

// This program's own command line, argument by argument.
std::vector<std::string> own_command_line();

// A new pixbuf (the caller's reference) holding `img`.
GdkPixbuf* pixbuf_of(const RgbaImage& img);

}  // namespace kovrin::shell::internal
