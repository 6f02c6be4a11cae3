#include "app/logging/rotating_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/logging/log_entry.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"

namespace kovrin::app::logging {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kBufferLimit = 256 * 1024;

std::error_code sys_error(int err) { return {err, std::generic_category()}; }

}  // namespace

std::string log_file_name(std::string_view prefix, std::string_view day_key, unsigned index) {
  std::string name = std::string(prefix) + "-" + std::string(day_key);
  if (index > 0) name += "." + std::to_string(index);
  return name + ".log";
}

RotatingLogWriter::RotatingLogWriter(fs::path dir, std::string prefix, std::uint64_t max_bytes)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), max_bytes_(max_bytes) {}

RotatingLogWriter::~RotatingLogWriter() {
  (void)flush();
  if (fd_ >= 0) ::close(fd_);
}

fs::path RotatingLogWriter::current_path() const {
  if (fd_ < 0) return {};
  return dir_ / log_file_name(prefix_, current_date_, current_index_);
}

std::expected<void, std::error_code> RotatingLogWriter::open_part(const std::string& day,
                                                                  unsigned index) {
  const fs::path p = dir_ / log_file_name(prefix_, day, index);
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(sys_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(sys_error(err));
  }
  // What is buffered belongs to the part being left; if it cannot be written it is lost,
  // like any line whose write fails.
  (void)flush();
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  current_date_ = day;
  bytes_written_ = static_cast<std::uint64_t>(st.st_size);
  current_index_ = index;
  return {};
}

std::expected<void, std::error_code> RotatingLogWriter::write(std::string_view line) {
  const std::string today = utc_day_key(clock_now_unix_ms());
  if (fd_ < 0 || today != current_date_) {
    unsigned n = 0;
    for (;; ++n) {
      struct stat st {};
      const fs::path p = dir_ / log_file_name(prefix_, today, n);
      if (::stat(p.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < max_bytes_) break;
    }
    if (auto r = open_part(today, n); !r) return r;
  }
  if (bytes_written_ != 0 && bytes_written_ + line.size() > max_bytes_) {
    if (auto r = open_part(current_date_, current_index_ + 1); !r) return r;
  }
  buffer_.append(line);
  bytes_written_ += line.size();
  if (buffer_.size() >= kBufferLimit) return flush();
  return {};
}

std::expected<void, std::error_code> RotatingLogWriter::flush() {
  if (buffer_.empty()) return {};
  std::string pending;
  pending.swap(buffer_);
  if (fd_ < 0) return std::unexpected(sys_error(EBADF));
  if (int err = write_all(fd_, pending); err != 0) return std::unexpected(sys_error(err));
  return {};
}

void cleanup_old_logs(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto today = parse_day_key(utc_day_key(clock_now_unix_ms()));
  if (!today) return;
  const std::int64_t cutoff = *today - 7;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !name.starts_with("app-") || !name.ends_with(".log") ||
        name.size() < 8)
      continue;
    const std::string_view rest = std::string_view(name).substr(4, name.size() - 8);
    if (rest.size() < 10) continue;
    const auto day = parse_day_key(rest.substr(0, 10));
    if (!day || *day >= cutoff) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
    if (rm) {
      log_warn("kovrin_local_lib::logging::rotating_writer", "清理旧日志文件失败：" + rm.message(),
               {{"log_path", path_text(it->path())}});
    }
  }
}

}  // namespace kovrin::app::logging
