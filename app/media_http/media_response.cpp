#include "app/media_http/media_response.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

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
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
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

// A private copy of the part of a body that is not kept in memory: a file with no name in the
// temporary folder, gone with its last descriptor. What it holds cannot change under the send.
MediaFile open_spool() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  MediaFile unnamed(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (unnamed) return unnamed;
  // A file system without unnamed files: a named one, removed at once.
  std::string name = (dir / "kovrin-media-XXXXXX").string();
  MediaFile named(::mkostemp(name.data(), O_CLOEXEC));
  if (named) ::unlink(name.c_str());
  return named;
}

// Reads the body from `fd` at `offset`: `length` bytes, or everything to the end of the file
// when there is no length. The first `limit` bytes go into memory, the rest into a spool the
// server sends from. The bytes read, or false when reading fails.
std::optional<std::uint64_t> take_body(MediaResponse& r, int fd, std::uint64_t offset,
                                       std::optional<std::uint64_t> length, std::uint64_t limit) {
  const std::uint64_t in_memory = length ? std::min(*length, limit) : limit;
  r.body.reserve(static_cast<std::size_t>(in_memory));
  char buf[65536];
  std::uint64_t at = 0;
  auto read_some = [&](std::uint64_t most) -> ssize_t {
    while (true) {
      const ssize_t n =
          ::pread(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, most)),
                  static_cast<off_t>(offset + at));
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  while (at < in_memory) {
    const ssize_t n = read_some(in_memory - at);
    if (n < 0) return std::nullopt;
    if (n == 0) return at;
    r.body.append(buf, static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  if (length && at == *length) return at;
  MediaFile spool;
  std::uint64_t spooled = 0;
  while (!length || at < *length) {
    const ssize_t n = read_some(length ? *length - at : sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (!spool) {
      spool = open_spool();
      if (!spool) return std::nullopt;
    }
    if (write_all(spool.fd(), std::string_view(buf, static_cast<std::size_t>(n))) != 0)
      return std::nullopt;
    at += static_cast<std::uint64_t>(n);
    spooled += static_cast<std::uint64_t>(n);
  }
  if (spooled > 0) {
    r.file = std::move(spool);
    r.rest_offset = 0;
    r.rest_length = spooled;
  }
  return at;
}

}  // namespace

int read_exactly_at(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(length));
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + at + done, static_cast<std::size_t>(length - done),
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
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
    if (file_size == 0) return std::nullopt;
    end = file_size - 1;
  } else {
    auto e = parse_position(second);
    if (!e) return std::nullopt;
    end = *e;
  }
  if (*start > end || end >= file_size) return std::nullopt;
  return ByteRange{*start, end};
}

std::string_view guess_content_type(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == "..") return mime_for_extension("");
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return mime_for_extension("");
  std::string_view ext = std::string_view(name).substr(dot + 1);
  return mime_for_extension(is_valid_utf8(ext) ? ext : std::string_view());
}

MediaResponse media_response_from_file(const MediaFile& file, std::uint64_t size,
                                       std::string_view content_type,
                                       std::optional<std::string_view> range,
                                       std::uint64_t in_memory_limit) {
  const std::string type(content_type);
  MediaResponse r;
  if (auto br = parse_byte_range(range, size)) {
    // The whole range, or an error: a file that shrank since its size was read has fewer
    // bytes than the Content-Range names.
    const std::uint64_t length = br->end - br->start + 1;
    auto got = take_body(r, file.fd(), br->start, length, in_memory_limit);
    if (!got || *got != length) return plain(500);
    r.status = 206;
    r.headers = {{"Content-Type", type},
                 {"Accept-Ranges", "bytes"},
                 {"Content-Range", fmt::format("bytes {}-{}/{}", br->start, br->end, size)}};
    return r;
  }
  // Read to the end: a file that grew or shrank since its size was read is sent as it is now,
  // with the length of what was read.
  if (!take_body(r, file.fd(), 0, std::nullopt, in_memory_limit)) return plain(500);
  r.status = 200;
  r.headers = {{"Content-Type", type}, {"Accept-Ranges", "bytes"}};
  return r;
}

MediaResponse media_file_response(const fs::path& library, std::string_view question_id,
                                  std::string_view file_name, std::optional<std::string_view> range,
                                  std::uint64_t in_memory_limit) {
  auto resolved = resolve_media_path(library, question_id, file_name);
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
    if (opened.error().kind != FileOpenError::Kind::database) return plain(500);
    MediaResponse refused = plain(403, std::string(kMediaDatabaseRefusal));
    refused.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    return refused;
  }
  const MediaFile file(opened->release());
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return plain(500);
  return media_response_from_file(file, static_cast<std::uint64_t>(st.st_size),
                                  guess_content_type(*resolved), range, in_memory_limit);
}

}  // namespace kovrin::app
