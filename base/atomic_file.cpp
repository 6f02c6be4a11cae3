#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <string>

#include "base/text.hpp"

namespace kovrin {
namespace fs = std::filesystem;
namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::string temp_stem(const fs::path& target) {
  if (!target.has_filename()) return "kv";
  std::string name = target.filename().string();
  // "." and ".." name folders, not files.
  if (name == "." || name == ".." || !is_valid_utf8(name)) return "kv";
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {  // no progress and no error: report it rather than spin
      errno = EIO;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void fsync_parent(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

int create_new(const fs::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// Keeps the error of the failing step, removes the temporary file, and returns that error.
std::error_code fail_and_unlink(int fd, const fs::path& tmp) {
  std::error_code ec = last_error();
  if (fd >= 0) ::close(fd);
  ::unlink(tmp.c_str());
  return ec;
}

}  // namespace

fs::path temp_path_beside(const fs::path& target) {
  std::uint64_t n = g_temp_counter.fetch_add(1);
  std::string name =
      "." + temp_stem(target) + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(name) : dir / name;
}

std::expected<fs::path, std::error_code> write_temp_beside(const fs::path& target,
                                                           std::string_view bytes) {
  fs::path tmp = temp_path_beside(target);
  int fd = create_new(tmp);
  // A failed create-new made nothing; the path, if it exists, is not ours to delete.
  if (fd < 0) return std::unexpected(last_error());
  if (!write_all(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0)
    return std::unexpected(fail_and_unlink(fd, tmp));
  if (::close(fd) != 0) return std::unexpected(fail_and_unlink(-1, tmp));
  return tmp;
}

std::expected<void, std::error_code> replace_file(const fs::path& temp, const fs::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
  fsync_parent(target);
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& target,
                                                       std::string_view bytes) {
  auto tmp = write_temp_beside(target, bytes);
  if (!tmp) return std::unexpected(tmp.error());
  if (auto r = replace_file(*tmp, target); !r) {
    ::unlink(tmp->c_str());
    return r;
  }
  return {};
}

std::expected<void, std::error_code> copy_file_atomic(const fs::path& source,
                                                      const fs::path& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(last_error());
  fs::path tmp = temp_path_beside(target);
  int out = create_new(tmp);
  if (out < 0) {
    std::error_code ec = last_error();
    ::close(in);
    return std::unexpected(ec);
  }
  char buf[8192];
  while (true) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::error_code ec = fail_and_unlink(out, tmp);
      ::close(in);
      return std::unexpected(ec);
    }
    if (r == 0) break;
    if (!write_all(out, buf, static_cast<std::size_t>(r))) {
      std::error_code ec = fail_and_unlink(out, tmp);
      ::close(in);
      return std::unexpected(ec);
    }
  }
  if (::fsync(out) != 0) {
    std::error_code ec = fail_and_unlink(out, tmp);
    ::close(in);
    return std::unexpected(ec);
  }
  if (::close(out) != 0) {
    std::error_code ec = fail_and_unlink(-1, tmp);
    ::close(in);
    return std::unexpected(ec);
  }
  ::close(in);
  if (auto r = replace_file(tmp, target); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  return {};
}

namespace {

// Reads from `path` until end of file or until `max_bytes` bytes are in.
std::expected<std::string, std::error_code> read_up_to(const fs::path& path,
                                                       std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::error_code(EISDIR, std::generic_category()));
  }
  if (st.st_size > 0) out.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes));
  char buf[65536];
  while (out.size() < max_bytes) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (r < 0) {
      if (errno == EINTR) continue;
      std::error_code ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<std::string, std::error_code> read_file_bytes(const fs::path& path) {
  return read_up_to(path, std::numeric_limits<std::size_t>::max());
}

std::expected<std::string, std::error_code> read_file_prefix(const fs::path& path,
                                                             std::size_t max_bytes) {
  return read_up_to(path, max_bytes);
}

}  // namespace kovrin
