/*
 * Builds the reply for a media file: status, headers, and a body held in memory, left in the open
 * file, or split between the two. media_file_response resolves and opens the file, then hands the
 * descriptor and its size to media_response_from_file. That function moves the file into the
 * response only when bytes remain to be sent from it, described by rest_offset and rest_length. A
 * Range that does not parse or does not fit the file is ignored, and the whole file goes out with
 * 200.
 */
#include "app/media_http/media_response.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/media_store/media_resolve.hpp"
#include "base/file_door.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/mediaref.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// An optional "+", then one or more ASCII digits fitting in 64 unsigned bits.
std::optional<std::uint64_t> parse_position(std::string_view s) {
  // "+5" reads as 5, while a lone "+" is left empty and fails on the next line.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes; a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

MediaResponse plain(unsigned status, std::string body = {}) {
  MediaResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

// Appends to `out` and returns 0, an errno value, or EIO when the file ends early. On failure
// `out` is cut back to its old content plus the bytes really read. pread takes explicit offsets,
// so the descriptor's own position does not move.
int read_exactly_at(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(length));
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + at + done, static_cast<std::size_t>(length - done),
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since the resize that follows could change errno.
      int err = errno;
      out.resize(at + static_cast<std::size_t>(done));
      return err;
    }
    if (n == 0) {
      out.resize(at + static_cast<std::size_t>(done));
      return EIO;
    }
    done += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Accepts a single "start-end" or "start-" range. For a file of 100 bytes, "bytes=90-" gives 90 to
// 99. The suffix form "bytes=-10" gives nothing, because its start is empty.
std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> range,
                                          std::uint64_t file_size) {
  if (!range) return std::nullopt;
  std::string_view text = trim(*range);
  if (text.size() < 6 || !starts_with(text, "bytes=")) return std::nullopt;
  std::string_view set = text.substr(6);
  if (set.find(',') != std::string_view::npos) return std::nullopt;
  std::size_t dash = set.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parse_position(set.substr(0, dash));
  if (!start) return std::nullopt;
  std::string_view second = set.substr(dash + 1);
  std::uint64_t end = 0;
  if (second.empty()) {
    // Without this check, file_size - 1 would wrap to the largest value for an empty file.
    if (file_size == 0) return std::nullopt;
    end = file_size - 1;
  } else {
    auto e = parse_position(second);
    if (!e) return std::nullopt;
    end = *e;
  }
  // An end past the file is not clamped: with 100 bytes, "bytes=90-100" is ignored as a whole.
  if (*start > end || end >= file_size) return std::nullopt;
  return ByteRange{*start, end};
}

std::string_view guess_content_type(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == "..") return mime_for_extension("");
  std::size_t dot = name.rfind('.');
  // A name without a dot, or with only a leading one such as ".png", counts as having no
  // extension; "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0) return mime_for_extension("");
  std::string_view ext = std::string_view(name).substr(dot + 1);
  return mime_for_extension(is_valid_utf8(ext) ? ext : std::string_view());
}

MediaResponse media_response_from_file(MediaFile file, std::uint64_t size,
                                       std::string_view content_type,
                                       std::optional<std::string_view> range,
                                       std::uint64_t in_memory_limit) {
  const std::string type(content_type);
  MediaResponse r;
  if (auto br = parse_byte_range(range, size)) {
    // Both ends are inclusive, so 0-9 is 10 bytes. parse_byte_range guarantees start <= end <
    // size, so this cannot wrap.
    const std::uint64_t length = br->end - br->start + 1;
    if (length <= in_memory_limit) {
      // The whole range, or an error: a file that shrank since its size was read has fewer
      // bytes than the Content-Range names.
      r.body.reserve(static_cast<std::size_t>(length));
      if (read_exactly_at(file.fd(), br->start, length, r.body) != 0) return plain(500);
    } else {
      r.file = std::move(file);
      r.rest_offset = br->start;
      r.rest_length = length;
    }
    r.status = 206;
    r.headers = {{"Content-Type", type},
                 {"Accept-Ranges", "bytes"},
                 {"Content-Range", fmt::format("bytes {}-{}/{}", br->start, br->end, size)}};
    return r;
  }
  r.status = 200;
  r.headers = {{"Content-Type", type}, {"Accept-Ranges", "bytes"}};
  if (size > in_memory_limit) {
    r.file = std::move(file);
    r.rest_length = size;
    return r;
  }
  // A small file is read to its end: one that grew or shrank since its size was read is sent
  // as it is now, with the length of what was read.
  auto read = read_descriptor(file.fd(), static_cast<std::size_t>(in_memory_limit));
  if (!read) return plain(500);
  r.body = std::move(*read);
  // A shorter body means the end was reached; only a full one can leave more behind. With a limit
  // of 8 and a file grown to 12, the body holds 8 bytes, rest_offset is 8 and rest_length 4.
  if (r.body.size() == in_memory_limit) {
    // It may hold more now than may be read ahead: the rest goes from the file, up to its
    // size as it stands.
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return plain(500);
    const auto now = static_cast<std::uint64_t>(st.st_size);
    if (now > r.body.size()) {
      r.rest_offset = r.body.size();
      r.rest_length = now - r.body.size();
      r.file = std::move(file);
    }
  }
  return r;
}

MediaResponse media_file_response(const fs::path& library, std::string_view question_id,
                                  std::string_view file_name, std::optional<std::string_view> range,
                                  QuestionFolderIndex* folders, std::uint64_t in_memory_limit) {
  // `folders` may be null; when given, it supplies the lookup from question id to folder.
  auto resolved =
      folders ? resolve_media_path(library, question_id, file_name,
                                   [folders](std::string_view id) { return folders->folder(id); })
              : resolve_media_path(library, question_id, file_name);
  if (!resolved) {
    switch (resolved.error()) {
      case MediaResolveError::InvalidName:
        return plain(400, "E-MEDIA-INVALID-NAME");
      case MediaResolveError::NotFound:
        return plain(404, "E-MEDIA-NOT-FOUND");
      case MediaResolveError::BrokenMediaref:
        return plain(502, "E-MEDIA-BROKEN-MEDIAREF");
    }
  }
  // A picture of a question may be a link to anything, the library's index among them.
  const fs::path libraries[] = {library};
  auto opened = open_file(*resolved, O_RDONLY, {.links = Links::follow, .libraries = libraries});
  if (!opened) {
    // Only the database refusal gets a 403 with a text; other open failures become a bare 500.
    if (opened.error().kind != FileOpenError::Kind::database) return plain(500);
    MediaResponse refused = plain(403, std::string(kMediaDatabaseRefusal));
    refused.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    return refused;
  }
  MediaFile file(opened->release());
  struct stat st {};
  // Asks the open descriptor, not the path, so the size belongs to the file being read even if the
  // path is replaced meanwhile.
  if (::fstat(file.fd(), &st) != 0) return plain(500);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The type follows the resolved path, whose extension may differ from that of the requested
  // name.
  return media_response_from_file(std::move(file), size, guess_content_type(*resolved), range,
                                  in_memory_limit);
}

}  // namespace kovrin::app
