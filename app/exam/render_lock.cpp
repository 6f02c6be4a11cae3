#include "app/exam/render_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "kovrin_local_lib::exam::render";

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n' || s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return s;
}

std::string_view liveness_name(ProcessLiveness l) {
  switch (l) {
    case ProcessLiveness::alive:
      return "alive";
    case ProcessLiveness::dead:
      return "dead";
    case ProcessLiveness::unknown:
      break;
  }
  return "unknown";
}

struct OpenLock {
  int fd = -1;
  std::expected<LockMeta, std::string> first{std::unexpected(std::string())};
};

}  // namespace

RenderLock::~RenderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint32_t> lock_meta_field(std::string_view text, std::string_view key) {
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(key)) {
      std::string_view rest = trim_ascii(line.substr(key.size()));
      if (rest.starts_with('+')) rest.remove_prefix(1);
      bool ok = !rest.empty();
      std::uint64_t value = 0;
      for (char c : rest) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) {
          ok = false;
          break;
        }
      }
      if (ok) return static_cast<std::uint32_t>(value);
    }
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

std::expected<LockMeta, std::string> read_lock_meta(int fd) {
  std::string content;
  char buf[4096];
  off_t at = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  if (!is_valid_utf8(content)) return std::unexpected(std::string("内容不是有效的 UTF-8"));
  return LockMeta{lock_meta_field(content, "version="), lock_meta_field(content, "pid="),
                  content.size()};
}

ProcessLiveness process_liveness(std::uint32_t pid) {
  if (pid == 0) return ProcessLiveness::dead;
  // A value beyond pid_t would address process groups through kill(); no process has it.
  if (pid > static_cast<std::uint32_t>(INT_MAX)) return ProcessLiveness::dead;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return ProcessLiveness::alive;
  if (errno == ESRCH) return ProcessLiveness::dead;
  if (errno == EPERM) return ProcessLiveness::alive;
  return ProcessLiveness::unknown;
}

std::string describe_lock_holder(const std::expected<LockMeta, std::string>& first_reading) {
  if (!first_reading || !first_reading->pid) return "pid=unknown, unknown";
  const std::uint32_t pid = *first_reading->pid;
  const ProcessLiveness l = process_liveness(pid);
  if (l == ProcessLiveness::dead) return fmt::format("pid={}, stale-snapshot", pid);
  return fmt::format("pid={}, {}", pid, liveness_name(l));
}

std::string lock_meta_read_error(const fs::path& lock_path, std::string_view os_error) {
  return fmt::format("[E_CMD_IO] 已占用锁文件但读取旧元数据 {} 失败，已保守停止接管: {}",
                     path_text(lock_path), os_error);
}

std::string lock_write_error(const fs::path& lock_path, std::string_view os_error) {
  return fmt::format("[E_CMD_IO] 写锁文件 {} 失败: {}", path_text(lock_path), os_error);
}

namespace {

// Steps up to and including the OS lock. On success the descriptor holds the lock.
std::expected<int, std::string> open_and_lock(const fs::path& build_dir, const fs::path& lock_path) {
  const std::string shown = path_text(lock_path);
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(fmt::format("[E_CMD_IO] 锁文件 {} 不能是 reparse point", shown));
    return std::unexpected(fmt::format("[E_CMD_IO] 打开锁文件 {} 失败: {}", shown, errno_text(err)));
  }
  const auto fail = [&](std::string message) -> std::expected<int, std::string> {
    ::close(fd);
    return std::unexpected(std::move(message));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail(fmt::format("[E_CMD_IO] 检查锁文件 {} 失败: {}", shown, errno_text(errno)));
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format("[E_CMD_IO] 锁文件 {} 不能是 reparse point", shown));
  if (st.st_nlink > 1)
    return fail(fmt::format("[E_CMD_IO] 锁文件 {} 不能是硬链接（link count={}）", shown,
                            static_cast<std::uint64_t>(st.st_nlink)));
  auto first = read_lock_meta(fd);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, however long it grows
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int err = errno;
    if (err == EAGAIN || err == EACCES) {
      return fail(fmt::format("[E_CMD_CONFLICT] build dir {} 已被另一渲染占用(锁文件 {}, {})",
                              path_text(build_dir), shown, describe_lock_holder(first)));
    }
    return fail(fmt::format("[E_CMD_IO] 占用锁文件 {} 失败: {}", shown, errno_text(err)));
  }
  return fd;
}

// Whether the path still names the locked file (it was not unlinked or replaced meanwhile).
bool still_named(int fd, const fs::path& lock_path) {
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::lstat(lock_path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::expected<RenderLock, std::string> acquire_render_lock(const fs::path& build_dir) {
  const fs::path lock_path = build_dir / std::string(kRenderLockFileName);
  const std::string shown = path_text(lock_path);
  auto locked = open_and_lock(build_dir, lock_path);
  if (!locked) return std::unexpected(std::move(locked.error()));
  int fd = *locked;
  // A holder that unlinked the file while it held it would leave us a lock on a file nobody
  // else opens: lock whatever the path names now, once more.
  if (!still_named(fd, lock_path)) {
    ::close(fd);
    locked = open_and_lock(build_dir, lock_path);
    if (!locked) return std::unexpected(std::move(locked.error()));
    fd = *locked;
    if (!still_named(fd, lock_path)) {
      ::close(fd);
      return std::unexpected(
          fmt::format("[E_CMD_IO] 占用锁文件 {} 失败: 锁文件在加锁期间被替换", shown));
    }
  }
  RenderLock lock(fd);
  auto meta = read_lock_meta(fd);
  if (!meta) return std::unexpected(lock_meta_read_error(lock_path, meta.error()));
  const auto self = static_cast<std::uint32_t>(::getpid());
  if (meta->version != kLockFormatVersion) {
    if (meta->pid) {
      const std::uint32_t pid = *meta->pid;
      const ProcessLiveness l = pid == self ? ProcessLiveness::dead : process_liveness(pid);
      if (l != ProcessLiveness::dead) {
        return std::unexpected(fmt::format(
            "[E_CMD_CONFLICT] build dir {} 可能被旧版渲染占用(锁文件 {}, legacy pid={}, "
            "{})。请退出所有 Kovrin 渲染进程后重试；仅在确认没有渲染运行时，才检查该路径的遗留锁元数据",
            path_text(build_dir), shown, pid, liveness_name(l)));
      }
      log_info(kLogTarget, "接管未持有 OS 锁的遗留渲染锁",
               {{"lock_path", shown}, {"previous_pid", std::to_string(pid)}});
    } else if (meta->content_len > 0) {
      return std::unexpected(fmt::format(
          "[E_CMD_CONFLICT] build dir {} 存在无法判定持有者的旧版锁文件(锁文件 {}, legacy "
          "pid=unknown)。请退出所有 Kovrin 渲染进程后重试",
          path_text(build_dir), shown));
    }
  }
  if (::ftruncate(fd, 0) != 0) return std::unexpected(lock_write_error(lock_path, errno_text(errno)));
  if (::lseek(fd, 0, SEEK_SET) < 0)
    return std::unexpected(lock_write_error(lock_path, errno_text(errno)));
  const std::string content = fmt::format("version={}\npid={}\n", kLockFormatVersion, self);
  if (int err = write_all(fd, content); err != 0)
    return std::unexpected(lock_write_error(lock_path, errno_text(err)));
  return lock;
}

}  // namespace kovrin::app
