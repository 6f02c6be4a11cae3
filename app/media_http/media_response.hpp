// The response to one media request of the local media server: the file found by media path
// resolution, whole (200) or one byte range of it (206), typed by its extension; resolution
// failures as 400/404/502 with their code as body; a file that is a database (a picture that
// is a link to the library's index) as 403, never opened; file failures as 500 without body.
//
//   MediaResponse r = kovrin::app::media_file_response(library, "q1", "clip.mp4", "bytes=0-99");
//   // r.status == 206, Content-Range "bytes 0-99/52340", r.body holds the 100 bytes
//
// A body of up to kMediaInMemoryBytes is read before the answer is made, so that its status
// and length are those of the bytes read even when the file changes meanwhile: a range the file
// no longer holds is a 500, a whole file is what was read to its end. A longer body is sent
// straight from the opened file as it is read, its length the file's size (or the range's):
// no copy of it is made, in memory or on disk, since a lesson video of gigabytes is an ordinary
// media file, and reading it whole before the first byte went out took as much memory or
// temporary space, and as long, as the file was big. A file that no longer holds what was announced
// when its bytes are sent (it shrank) ends the connection short of the announced length, so
// that no client takes for a complete answer bytes the file did not hold; one that grew is
// sent up to the announced length; one renamed over goes on being sent from the file that was
// opened. Blocking: call it on a worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/media_store/question_folder.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {

// Bodies up to this size are read into memory before the answer; longer ones are sent from the
// file.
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
  // The rest of the body, sent straight from the opened media file: `rest_length` bytes from
  // `rest_offset`. Where the file ends before them, the answer ends short.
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
// judged against), typed `content_type`: 206 with the range, otherwise 200 with the whole
// file. A body of up to `in_memory_limit` bytes is read here: a range the file no longer
// holds all of is a 500, a whole file is everything read to its end. A longer body is left in
// `file` for the sender, announced at the range's length or the file's size (its size now
// where it has grown past the limit since `size` was read).
MediaResponse media_response_from_file(MediaFile file, std::uint64_t size,
                                       std::string_view content_type,
                                       std::optional<std::string_view> range,
                                       std::uint64_t in_memory_limit = kMediaInMemoryBytes);

// The response for (library, question id as in the URL, decoded file name, Range value).
// The question's folder comes from `folders` (the index the server keeps open) when given,
// otherwise from the index opened for the call. `in_memory_limit` is kMediaInMemoryBytes
// except in tests. Never fails.
MediaResponse media_file_response(const std::filesystem::path& library,
                                  std::string_view question_id, std::string_view file_name,
                                  std::optional<std::string_view> range,
                                  QuestionFolderIndex* folders = nullptr,
                                  std::uint64_t in_memory_limit = kMediaInMemoryBytes);

}  // namespace kovrin::app
