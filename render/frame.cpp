/*
 * Writes a header and its blobs as one byte string, and cuts a growing buffer back into such
 * frames. The decoder moves `start_`, the first unread byte, past a frame only once its JSON and
 * blobs have arrived in full. Until then each call reads the same frame from its beginning, and
 * after an error it meets the same bytes again.
 */
#include "render/frame.hpp"

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::render {

std::string encode_frame(json::Value header, const std::vector<std::string_view>& blobs) {
  json::Array lengths;
  for (auto b : blobs) lengths.emplace_back(static_cast<std::uint64_t>(b.size()));
  header.set("blobs", std::move(lengths));
  auto text = json::to_text(header);
  std::string json_text = text ? std::move(*text) : std::string("{}");
  std::string out;
  std::uint32_t n = static_cast<std::uint32_t>(json_text.size());
  // Low byte first: a length of 300 (0x12c) is written as 2c 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out += json_text;
  for (auto b : blobs) out.append(b);
  return out;
}

std::optional<std::expected<Frame, std::string>> FrameDecoder::next() {
  std::string_view rest = std::string_view(buffer_).substr(start_);
  if (rest.size() < 4) return std::nullopt;
  std::size_t json_len = 0;
  for (int i = 0; i < 4; ++i)
    json_len |= std::size_t{static_cast<unsigned char>(rest[static_cast<std::size_t>(i)])}
                << (8 * i);
  // Checked before waiting for the JSON, so an oversized length is reported at once instead of
  // buffering towards it.
  if (json_len > kMaxFrameBytes)
    return std::unexpected(fmt::format("帧头过长（{} 字节）", json_len));
  if (rest.size() < 4 + json_len) return std::nullopt;
  auto header = json::parse(rest.substr(4, json_len));
  if (!header || !header->is_object()) return std::unexpected(std::string("帧头不是 JSON 对象"));
  std::vector<std::size_t> lengths;
  std::size_t total = 0;
  if (const json::Value* b = header->find("blobs")) {
    if (!b->is_array()) return std::unexpected(std::string("帧的 blobs 不是数组"));
    for (const auto& v : b->as_array()) {
      if (v.kind() != json::ValueKind::unsigned_integer)
        return std::unexpected(std::string("帧的 blob 长度无效"));
      lengths.push_back(static_cast<std::size_t>(v.as_uint()));
      total += lengths.back();
      if (total > kMaxFrameBytes) return std::unexpected(std::string("帧的 blob 过长"));
    }
  }
  if (rest.size() < 4 + json_len + total) return std::nullopt;
  Frame f{std::move(*header), {}};
  std::size_t at = 4 + json_len;
  for (std::size_t n : lengths) {
    // Blobs are copied out, since `rest` is a view into `buffer_`, which may be cleared or shifted
    // below.
    f.blobs.emplace_back(rest.substr(at, n));
    at += n;
  }
  start_ += at;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    // Otherwise the read part is cut off only when it exceeds 1 MiB and half the buffer. Each cut
    // then moves fewer bytes than it drops, so many small frames do not cause repeated large
    // moves.
    start_ = 0;
  } else if (start_ > (1u << 20) && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return f;
}

}  // namespace kovrin::render
