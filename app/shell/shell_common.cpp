/*
 * Queues closures onto the GTK main loop unless the caller is already on the marked thread, and
 * turns strings, process arguments and pixels into the forms the shell needs.
 */
#include "app/shell/shell_common.hpp"

#include <iterator>
#include <thread>

#include "base/file_door.hpp"
#include "base/json/writer.hpp"

namespace kovrin::shell::internal {
namespace {

// Until it is set this matches no running thread, so post_to_main queues every call.
std::thread::id g_main_thread;

}  // namespace

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
  if (std::this_thread::get_id() == g_main_thread) {
    fn();
    return;
  }
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  // The context takes its own reference, so the source lives on after the unref below; removal
  // then deletes `heap`.
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

std::string quoted(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

std::vector<std::string> own_command_line() {
  const std::string all = read_system_file("/proc/self/cmdline").value_or(std::string());
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < all.size();) {
    // "a\0\0b\0" gives "a", "" and "b": empty arguments keep their place.
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    parts.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

GdkPixbuf* pixbuf_of(const RgbaImage& img) {
  // g_bytes_new copies the pixels, so the pixbuf may outlive `img`.
  GBytes* bytes = g_bytes_new(img.pixels.data(), img.pixels.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width,
                                            img.height, img.width * 4);
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace kovrin::shell::internal
