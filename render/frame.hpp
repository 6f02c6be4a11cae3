// The frames spoken with a Typst worker process, both ways: a 4-byte little-endian length,
// that many bytes of JSON (an object), then the binary blobs whose byte lengths the object
// lists under "blobs", back to back.
//
//   std::string bytes = encode_frame(header, {pdf});
//   FrameDecoder d;  d.feed(chunk);
//   while (auto f = d.next()) { if (!*f) fail((*f).error()); else use(**f); }
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace kovrin::render {

struct Frame {
  json::Value header;
  std::vector<std::string> blobs;
};

// The largest JSON part and the largest blob total a frame may carry.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{1} << 30;

// Encodes `header` (an object; its "blobs" member is set to the blobs' lengths).
std::string encode_frame(json::Value header, const std::vector<std::string_view>& blobs);

// Collects bytes and cuts them into frames.
class FrameDecoder {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole frame; none while it is incomplete; an error text for a frame that cannot
  // be read (after which the stream is unusable).
  std::optional<std::expected<Frame, std::string>> next();

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace kovrin::render
