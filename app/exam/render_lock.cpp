#include "app/exam/render_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "app/exam/exam_error.hpp"
#include "base/file_door.hpp"
#include "base/file_lock.hpp"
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

std::atomic<RenderLockHook> g_hook{nullptr};

void at_point(RenderLockPoint point, const fs::path& build_dir) {
  if (RenderLockHook hook = g_hook.load()) hook(point, build_dir);
}

}  // namespace

void set_render_lock_hook(RenderLockHook hook) noexcept { g_hook.store(hook); }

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
  // Only a taker that has not put its record in place yet holds the lock of an empty file.
  if (first_reading && first_reading->content_len == 0) return "pid=unknown, starting";
  if (!first_reading || !first_reading->pid) return "pid=unknown, unknown";
  const std::uint32_t pid = *first_reading->pid;
  const ProcessLiveness l = process_liveness(pid);
  if (l == ProcessLiveness::dead) return fmt::format("pid={}, stale-snapshot", pid);
  return fmt::format("pid={}, {}", pid, liveness_name(l));
}

AppError lock_meta_read_error(const fs::path& lock_path, std::string_view os_error) {
  return exam_error("E-CMD-IO",
                    fmt::format("已占用锁文件但读取旧元数据 {} 失败，已保守停止接管: {}",
                                path_text(lock_path), os_error));
}

AppError lock_write_error(const fs::path& lock_path, std::string_view os_error) {
  return exam_error("E-CMD-IO",
                    fmt::format("写锁文件 {} 失败: {}", path_text(lock_path), os_error));
}

namespace {

// This process's record in a new file beside the lock file, already holding its lock. Renamed
// over the lock file, it is never seen locked without its holder's pid.
struct Record {
  UniqueFd fd;
  fs::path path;
};

std::optional<Record> prepare_record(const fs::path& build_dir) {
  static std::atomic<std::uint64_t> next{0};
  const std::string content = fmt::format("version={}\npid={}\n", kLockFormatVersion, ::getpid());
  for (int tries = 0; tries < 16; ++tries) {
    fs::path path =
        build_dir / fmt::format("{}.{}-{}.tmp", kRenderLockFileName, ::getpid(), next.fetch_add(1));
    UniqueFd fd(open_fd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, {}, 0644));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    if (write_all(fd.get(), content) != 0 || try_lock_whole_file(fd.get()) != 0) {
      ::unlink(path.c_str());
      return std::nullopt;
    }
    return Record{std::move(fd), std::move(path)};
  }
  return std::nullopt;
}

void discard(Record& record) {
  ::unlink(record.path.c_str());
  record.fd.reset();
}

// How one try at the lock file as the path names it ended.
struct Try {
  std::optional<RenderLock> lock;
  std::optional<AppError> error;
  // Neither: the path came to name another file meanwhile; try that one, or, with
  // `create_empty`, create the lock file empty and take it as found.
  bool create_empty = false;
};

Try lock_error(AppError error) { return Try{std::nullopt, std::move(error)}; }

// With no lock file, this process's record becomes the lock file, unless another taker's
// record got there first. Where the folder cannot take a record that way, the lock file is to
// be created empty instead.
Try create_lock_file(const fs::path& build_dir, const fs::path& lock_path) {
  if (auto record = prepare_record(build_dir)) {
    if (::renameat2(AT_FDCWD, record->path.c_str(), AT_FDCWD, lock_path.c_str(),
                    RENAME_NOREPLACE) == 0) {
      at_point(RenderLockPoint::record_in_place, build_dir);
      return Try{RenderLock(std::move(record->fd)), std::nullopt};
    }
    const int err = errno;
    discard(*record);
    if (err == EEXIST) return Try{};
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
      return lock_error(exam_error("E-CMD-IO", fmt::format("打开锁文件 {} 失败: {}",
                                                           path_text(lock_path), errno_text(err))));
  }
  return Try{std::nullopt, std::nullopt, true};
}

// The lock file as found: checked, locked, its old record judged, then replaced by ours.
Try take_found_file(const fs::path& build_dir, const fs::path& lock_path, UniqueFd found,
                    bool last_try) {
  const std::string shown = path_text(lock_path);
  const int fd = found.get();
  RenderLock held(std::move(found));
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return lock_error(
        exam_error("E-CMD-IO", fmt::format("检查锁文件 {} 失败: {}", shown, errno_text(errno))));
  if (!S_ISREG(st.st_mode))
    return lock_error(exam_error("E-CMD-IO", fmt::format("锁文件 {} 不能是 reparse point", shown)));
  if (st.st_nlink > 1)
    return lock_error(
        exam_error("E-CMD-IO", fmt::format("锁文件 {} 不能是硬链接（link count={}）", shown,
                                           static_cast<std::uint64_t>(st.st_nlink))));
  auto first = read_lock_meta(fd);
  if (int err = try_lock_whole_file(fd); err != 0) {
    if (!lock_held_elsewhere(err))
      return lock_error(
          exam_error("E-CMD-IO", fmt::format("占用锁文件 {} 失败: {}", shown, errno_text(err))));
    // A holder that has just put its record in place of this file is named by the new file.
    if (!last_try && !open_file_is_named(fd, lock_path)) return Try{};
    return lock_error(exam_error(
        "E-CMD-CONFLICT", fmt::format("build dir {} 已被另一渲染占用(锁文件 {}, {})",
                                      path_text(build_dir), shown, describe_lock_holder(first))));
  }
  // A file unlinked or replaced while it was being locked is a lock nobody else sees.
  if (!open_file_is_named(fd, lock_path)) {
    if (last_try)
      return lock_error(
          exam_error("E-CMD-IO", fmt::format("占用锁文件 {} 失败: 锁文件在加锁期间被替换", shown)));
    return Try{};
  }
  at_point(RenderLockPoint::found_file_locked, build_dir);
  auto meta = read_lock_meta(fd);
  if (!meta) return lock_error(lock_meta_read_error(lock_path, meta.error()));
  const auto self = static_cast<std::uint32_t>(::getpid());
  if (meta->version != kLockFormatVersion) {
    if (meta->pid) {
      const std::uint32_t pid = *meta->pid;
      const ProcessLiveness l = pid == self ? ProcessLiveness::dead : process_liveness(pid);
      if (l != ProcessLiveness::dead) {
        return lock_error(exam_error(
            "E-CMD-CONFLICT",
            fmt::format("build dir {} 可能被旧版渲染占用(锁文件 {}, legacy pid={}, "
                        "{})。请退出所有 Kovrin "
                        "渲染进程后重试；仅在确认没有渲染运行时，才检查该路径的遗留锁元数据",
                        path_text(build_dir), shown, pid, liveness_name(l))));
      }
      log_info(kLogTarget, "接管未持有 OS 锁的遗留渲染锁",
               {{"lock_path", shown}, {"previous_pid", std::to_string(pid)}});
    } else if (meta->content_len > 0) {
      return lock_error(
          exam_error("E-CMD-CONFLICT",
                     fmt::format("build dir {} 存在无法判定持有者的旧版锁文件(锁文件 {}, legacy "
                                 "pid=unknown)。请退出所有 Kovrin 渲染进程后重试",
                                 path_text(build_dir), shown)));
    }
  }
  // Our record goes in place of the file while the file's lock is held, so no other taker can
  // lock either meanwhile; the old file's lock ends when `held` goes.
  if (auto record = prepare_record(build_dir)) {
    if (::rename(record->path.c_str(), lock_path.c_str()) == 0) {
      at_point(RenderLockPoint::record_in_place, build_dir);
      return Try{RenderLock(std::move(record->fd)), std::nullopt};
    }
    discard(*record);
  }
  // The folder takes no new file: the record is written over the old one.
  if (::ftruncate(fd, 0) != 0) return lock_error(lock_write_error(lock_path, errno_text(errno)));
  if (::lseek(fd, 0, SEEK_SET) < 0)
    return lock_error(lock_write_error(lock_path, errno_text(errno)));
  const std::string content = fmt::format("version={}\npid={}\n", kLockFormatVersion, self);
  if (int err = write_all(fd, content); err != 0)
    return lock_error(lock_write_error(lock_path, errno_text(err)));
  at_point(RenderLockPoint::record_in_place, build_dir);
  return Try{std::move(held), std::nullopt};
}

}  // namespace

std::expected<RenderLock, AppError> acquire_render_lock(const fs::path& build_dir) {
  const fs::path lock_path = build_dir / std::string(kRenderLockFileName);
  const std::string shown = path_text(lock_path);
  constexpr int kTries = 8;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const bool last_try = attempt + 1 == kTries;
    UniqueFd fd(open_fd(lock_path, O_RDWR | O_NOFOLLOW));
    if (!fd && errno == ENOENT) {
      if (!last_try) {
        Try made = create_lock_file(build_dir, lock_path);
        if (made.lock) return std::move(*made.lock);
        if (made.error) return std::unexpected(std::move(*made.error));
        if (!made.create_empty) continue;
      }
      fd = open_fd(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, {}, 0644);
    }
    if (!fd) {
      const int err = errno;
      struct stat st {};
      if (err == ELOOP && ::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(
            exam_error("E-CMD-IO", fmt::format("锁文件 {} 不能是 reparse point", shown)));
      return std::unexpected(
          exam_error("E-CMD-IO", fmt::format("打开锁文件 {} 失败: {}", shown, errno_text(err))));
    }
    Try taken = take_found_file(build_dir, lock_path, std::move(fd), last_try);
    if (taken.lock) return std::move(*taken.lock);
    if (taken.error) return std::unexpected(std::move(*taken.error));
  }
  return std::unexpected(
      exam_error("E-CMD-IO", fmt::format("占用锁文件 {} 失败: 锁文件在加锁期间被替换", shown)));
}

}  // namespace kovrin::app
