#include "base/os.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"

namespace kovrin {
namespace {

// Threads nobody waits for (log writes, the fingerprint drift check) may still be
// hashing when the process exits. OpenSSL's own exit handler frees its locks and
// tables under them. Asked before anything else starts OpenSSL, it registers no
// such handler, and its state lasts to the end of the process.
[[maybe_unused]] const bool g_openssl_outlives_exit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

bool open_file_is_named(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

bool path_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A regular file that accepts nothing has run out of room.
    if (n == 0) return ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::expected<void, std::string> start_detached_thread(std::function<void()> body) {
  try {
    // The catch at the top of the thread: a panic ends this thread only.
    std::thread([body = std::move(body)] { run_thread_body(body); }).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

void start_logged_detached_thread(std::string_view target, std::string_view what,
                                  std::function<void()> body) {
  auto started = start_detached_thread([body = std::move(body), target = std::string(target),
                                        what = std::string(what)] {
    try {
      body();
    } catch (const std::exception& e) {
      log_warn(target, what + " failed", {{"err", std::string(e.what())}});
      report_panic(std::current_exception(), std::source_location::current(), current_backtrace());
    } catch (...) {
      log_warn(target, what + " failed", {{"err", std::string("unknown exception")}});
      report_panic(std::current_exception(), std::source_location::current(), current_backtrace());
    }
  });
  if (!started) log_warn(target, std::string(what) + " not started", {{"err", started.error()}});
}

}  // namespace kovrin
