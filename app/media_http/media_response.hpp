// The response to one media request of the local media server: the file found by media path
// resolution, whole (200) or one byte range of it (206), typed by its extension; resolution
// failures as 400/404/502 with their code as body; a file that is a database (a picture that
// is a link to the library's index) as 403, never opened; file failures as 500 without body.
//
//   MediaResponse r = kovrin::app::media_file_response(library, "q1", "clip.mp4", "bytes=0-99");
//   // r.status == 206, Content-Range "bytes 0-99/52340", r.body holds the 100 bytes
//
// The body is read completely before the answer is made, so that its status and length are
// those of the bytes read even when the file changes meanwhile: a range the file no longer
// holds is a 500, a whole file is what was read to its end. Its first kMediaInMemoryBytes are
// kept in `body`, the rest in a private unnamed copy in the temporary folder that the server
// sends from, so no response holds a large file in memory. Blocking: call it on a worker
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace kovrin::app {

// Bodies up to this size are held in memory; of longer ones only this much, the rest is copied
// to a private file the server sends from.
inline constexpr std::uint64_t kMediaInMemoryBytes = 256 * 1024;

// The body of the 403 that refuses a database.
inline constexpr std::string_view kMediaDatabaseRefusal =
    "拒绝读取：这个媒体文件是数据库文件或数据库的日志文件";

// An open file descriptor, closed when dropped.
class MediaFile {
 public:
  MediaFile() = default;
  explicit MediaFile(int fd) : fd_(fd) {}
  int fd() const noexcept { return fd_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

struct MediaResponse {
  unsigned status = 500;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;  // the whole body, or its first part when `rest_length` is not 0
  // The rest of the body, in a private copy: `rest_length` bytes from `rest_offset`.
  MediaFile file;
  std::uint64_t rest_offset = 0;
  std::uint64_t rest_length = 0;

  std::uint64_t content_length() const noexcept { return body.size() + rest_length; }
};

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The one range "bytes=START-END" or "bytes=START-" (white space around the value allowed)
// lying inside a file of `file_size` bytes; none for every other text (suffix ranges, several
// ranges, ends past the file), so that the whole file is sent.
std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> range,
                                          std::uint64_t file_size);

// The MIME type of the path's extension ("application/octet-stream" when it has none).
std::string_view guess_content_type(const std::filesystem::path& path);

// Reads up to `length` bytes at `offset` into `out` (appended); the errno of a failed read,
// or EIO when the file ends first.
int read_exactly_at(int fd, std::uint64_t offset, std::uint64_t length, std::string& out);

// The response from the open `file`, whose metadata gave `size` bytes (which the range is
// judged against), typed `content_type`: 206 with the range, or 500 when the file no longer
// holds all of it; otherwise 200 with everything read to the end of the file.
MediaResponse media_response_from_file(const MediaFile& file, std::uint64_t size,
                                       std::string_view content_type,
                                       std::optional<std::string_view> range,
                                       std::uint64_t in_memory_limit = kMediaInMemoryBytes);

// The response for (library, question id as in the URL, decoded file name, Range value).
// `in_memory_limit` is kMediaInMemoryBytes except in tests. Never fails.
MediaResponse media_file_response(const std::filesystem::path& library,
                                  std::string_view question_id, std::string_view file_name,
                                  std::optional<std::string_view> range,
                                  std::uint64_t in_memory_limit = kMediaInMemoryBytes);

}  // namespace kovrin::app
