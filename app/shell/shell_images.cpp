/*
 * Decodes image bytes sent by a page into a GdkPixbuf, keeps it in a map under a numeric id, and
 * copies it to the clipboard or releases it when a later call names that id. Each map entry owns
 * one reference, taken when the image is stored and given back by close or clear. Unusable
 * arguments are answered with a reject before the map is touched.
 */
#include "app/shell/shell_images.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <string>

namespace kovrin::shell::internal {

std::optional<std::string> image_bytes_of(const json::Value& args) {
  // Typed arrays reach the shell as lists of numbers or as objects keyed "0", "1", ….
  const json::Value* bytes = args.find("bytes");
  std::string data;
  // The value must be of the unsigned kind, so 1.0, "1" and -1 fail just as 256 does. The cast
  // keeps the bit pattern: 255 is stored as '\xff'.
  auto byte_of = [&data](const json::Value& v) {
    if (v.kind() != json::ValueKind::unsigned_integer || v.as_uint() > 255) return false;
    data.push_back(static_cast<char>(v.as_uint()));
    return true;
  };
  bool ok = bytes != nullptr;
  if (ok && bytes->is_array()) {
    for (const auto& v : bytes->as_array()) ok = ok && byte_of(v);
  } else if (ok && bytes->is_object()) {
    const auto& members = bytes->as_object();
    // Looks up the indices 0 to size - 1 instead of walking the members, so key order does not
    // matter and a gap fails: {"0":1,"2":2} has two members, and the lookup of "1" finds nothing.
    for (std::size_t i = 0; ok && i < members.size(); ++i) {
      const json::Value* v = bytes->find(std::to_string(i));
      ok = v != nullptr && byte_of(*v);
    }
  } else {
    ok = false;
  }
  // `data` may hold the bytes read before a bad one, so `ok` has to be tested as well as
  // emptiness.
  if (!ok || data.empty()) return std::nullopt;
  return data;
}

void ImageResources::from_bytes(const json::Value& args,
                                const std::shared_ptr<app::Responder>& responder) {
  std::optional<std::string> bytes = image_bytes_of(args);
  if (!bytes) {
    responder->reject(json::Value("from_bytes 需要图像字节 bytes"));
    return;
  }
  const std::string& data = *bytes;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // Closing tells the loader that the data is complete, which is when a truncated image is
  // reported, so both steps must succeed before the pixbuf is asked for.
  bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()),
                                        data.size(), &error) &&
                gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    // `error` stays null when the loader finished without a failure but produced no pixbuf; the
    // fixed text covers that case.
    std::string why = error ? error->message : "不是可识别的图像";
    g_clear_error(&error);
    if (!loaded) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    responder->reject(json::Value("无法读取图像：" + why));
    return;
  }
  // Ids count up and are not reused after a close, so a stale id cannot reach a newer image.
  std::uint64_t rid = next_resource_++;
  // The loader owns the pixbuf it returned, so the map takes its own reference before the loader
  // is released.
  images_.emplace(rid, GDK_PIXBUF(g_object_ref(pixbuf)));
  g_object_unref(loader);
  responder->resolve(json::Value(rid));
}

void ImageResources::close(const json::Value& args,
                           const std::shared_ptr<app::Responder>& responder) {
  const json::Value* rid = args.find("rid");
  if (!rid || rid->kind() != json::ValueKind::unsigned_integer) {
    responder->reject(json::Value(std::string("close 需要 rid")));
    return;
  }
  auto it = images_.find(rid->as_uint());
  if (it != images_.end()) {
    // Erasing the entry drops just the raw pointer, so the reference has to be given back first.
    g_object_unref(it->second);
    images_.erase(it);
  }
  responder->resolve(json::Value(nullptr));
}

void ImageResources::write_to_clipboard(const json::Value& args,
                                        const std::shared_ptr<app::Responder>& responder) {
  auto fail = [&](std::string text) { responder->reject(json::Value(std::move(text))); };
  const json::Value* rid = args.find("image");
  // Both {"image":3} and {"image":{"rid":3}} lead to 3; an object without "rid" gives null and is
  // refused below.
  if (rid && rid->is_object()) rid = rid->find("rid");
  if (!rid || rid->kind() != json::ValueKind::unsigned_integer)
    return fail("write_image 需要图像资源 image");
  auto it = images_.find(rid->as_uint());
  if (it == images_.end()) return fail("图像资源不存在或已关闭");
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), it->second);
  responder->resolve(json::Value(nullptr));
}

void ImageResources::clear() {
  for (auto& [rid, pixbuf] : images_) g_object_unref(pixbuf);
  images_.clear();
}

}  // namespace kovrin::shell::internal
