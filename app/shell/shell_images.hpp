// The pages' image resources: images made from bytes ("plugin:image|from_bytes"), each known
// by a resource id from 1, put on the clipboard ("plugin:clipboard-manager|write_image") and
// closed ("plugin:resources|close"). Main thread only.
//
//   images.from_bytes({bytes: [137, 80, …]}, responder);  // answers the new id
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/dispatch/command_call.hpp"
#include "base/json/value.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace kovrin::shell::internal {

// The bytes of `args.bytes`: a list of numbers 0–255, or a typed array's object form keyed
// "0", "1", … up to its size. Nothing when it is missing, empty or holds anything else.
std::optional<std::string> image_bytes_of(const json::Value& args);

class ImageResources {
 public:
  ImageResources() = default;
  ImageResources(const ImageResources&) = delete;
  ImageResources& operator=(const ImageResources&) = delete;
  ~ImageResources() { clear(); }

  // Decodes the image_bytes_of `args` and answers the new resource's id; refuses bytes that
  // are missing or no image.
  void from_bytes(const json::Value& args, const std::shared_ptr<app::Responder>& responder);
  // Closes `args.rid` (an unknown id too) and answers null.
  void close(const json::Value& args, const std::shared_ptr<app::Responder>& responder);
  // Puts the image `args.image` (an id, or {rid}) on the clipboard and answers null.
  void write_to_clipboard(const json::Value& args,
                          const std::shared_ptr<app::Responder>& responder);
  // Releases every image.
  void clear();

 private:
  std::map<std::uint64_t, GdkPixbuf*> images_;
  std::uint64_t next_resource_ = 1;
};

}  // namespace kovrin::shell::internal
