#include "app/logging/rotating_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/logging/log_entry.hpp"
#include "base/clock.hpp"
#include "base/file_door.hpp"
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

RotatingLogWriter::RotatingLogWriter(fs::path dir, std::string prefix, std::uint64_t max_bytes,
                                     FileWriteCall write_call)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      max_bytes_(max_bytes),
      write_call_(std::move(write_call)) {
  if (!write_call_) {
    write_call_ = [](int fd, std::string_view bytes) -> long {
      return static_cast<long>(::write(fd, bytes.data(), bytes.size()));
    };
  }
}

RotatingLogWriter::~RotatingLogWriter() { (void)flush(); }

fs::path RotatingLogWriter::current_path() const {
  if (!fd_) return {};
  return dir_ / log_file_name(prefix_, current_date_, current_index_);
}

void RotatingLogWriter::append(std::string_view bytes, bool record) {
  buffer_.append(bytes);
  held_.push_back({bytes.size(), record});
  bytes_written_ += bytes.size();
}

// Counts the first `n` buffered bytes as written: the lines they finish are delivered.
void RotatingLogWriter::mark_written(std::size_t n) {
  while (n > 0 && !held_.empty()) {
    Held& first = held_.front();
    const std::size_t take = std::min(n, first.size - head_done_);
    head_done_ += take;
    n -= take;
    if (head_done_ < first.size) break;
    if (first.record) ++tally_.delivered;
    held_.pop_front();
    head_done_ = 0;
  }
}

std::string RotatingLogWriter::lost_lines_note() const {
  LogEntry note{
      .ts = format_utc_ms(clock_now_unix_ms()),
      .level = "warn",
      .target = "kovrin_local_lib::logging::rotating_writer",
      .msg = "日志写入失败，已丢弃 " + std::to_string(unreported_lost_) + " 条记录：" +
             last_error_.message(),
      .fields = "{\"dropped\":" + std::to_string(unreported_lost_) + "}",
  };
  return format_log_line(note) + "\n";
}

std::expected<void, std::error_code> RotatingLogWriter::open_part(const std::string& day,
                                                                  unsigned index) {
  const fs::path p = dir_ / log_file_name(prefix_, day, index);
  UniqueFd fd(open_fd(p, O_WRONLY | O_APPEND | O_CREAT, {}, 0644));
  if (!fd) return std::unexpected(sys_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys_error(errno));
  // What is buffered belongs to the part being left: one more try to put it there.
  if (!buffer_.empty()) (void)flush();
  if (!buffer_.empty() && head_done_ > 0) {
    // The rest of a line begun in the part being left cannot be finished in another one.
    const Held begun = held_.front();
    buffer_.erase(0, begun.size - head_done_);
    held_.pop_front();
    head_done_ = 0;
    if (begun.record) {
      ++tally_.lost;
      ++unreported_lost_;
    }
  }
  fd_ = std::move(fd);
  current_date_ = day;
  // Whole lines the old part would not take move on with the writer.
  bytes_written_ = static_cast<std::uint64_t>(st.st_size) + buffer_.size();
  current_index_ = index;
  return {};
}

std::expected<void, std::error_code> RotatingLogWriter::write(std::string_view line) {
  auto lose = [this](std::error_code e) -> std::expected<void, std::error_code> {
    ++tally_.lost;
    return std::unexpected(e);
  };
  if (failing_ && !buffer_.empty() && buffer_.size() + line.size() > kLogRetainLimit) {
    ++unreported_lost_;
    return lose(last_error_);
  }
  // Lines were lost while the disk refused them, and now it takes them again: say so once,
  // in line with the records around the gap.
  const std::uint64_t noted = failing_ ? 0 : unreported_lost_;
  const std::string note = noted > 0 ? lost_lines_note() : std::string();
  const std::uint64_t size = note.size() + line.size();

  const std::string today = utc_day_key(clock_now_unix_ms());
  if (!fd_ || today != current_date_) {
    unsigned n = 0;
    for (;; ++n) {
      struct stat st {};
      const fs::path p = dir_ / log_file_name(prefix_, today, n);
      if (::stat(p.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < max_bytes_) break;
    }
    if (auto r = open_part(today, n); !r) return lose(r.error());
  }
  if (bytes_written_ != 0 && bytes_written_ + size > max_bytes_) {
    if (auto r = open_part(current_date_, current_index_ + 1); !r) return lose(r.error());
  }
  if (!note.empty()) {
    append(note, false);
    unreported_lost_ -= noted;  // a loss on the way here is told next time
  }
  append(line, true);
  // While the disk refuses bytes, only flush() tries again, not every line.
  if (!failing_ && buffer_.size() >= kBufferLimit) (void)flush();
  return {};
}

std::expected<void, std::error_code> RotatingLogWriter::flush() {
  if (buffer_.empty()) return {};
  if (!fd_) return std::unexpected(sys_error(EBADF));
  std::size_t done = 0;
  int err = 0;
  while (done < buffer_.size()) {
    const long n = write_call_(fd_.get(), std::string_view(buffer_).substr(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // A regular file that accepts nothing has run out of room.
    if (n == 0) {
      err = ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  mark_written(done);
  buffer_.erase(0, done);
  failing_ = err != 0;
  if (failing_) {
    last_error_ = sys_error(err);
    return std::unexpected(last_error_);
  }
  return {};
}

void cleanup_old_logs(const fs::path& dir, const std::function<FolderStep()>& next) {
  const auto today = parse_day_key(utc_day_key(clock_now_unix_ms()));
  if (!today) return;
  const std::int64_t cutoff = *today - 7;
  for (FolderStep step = next(); step.kind != FolderStep::Kind::end; step = next()) {
    if (step.kind == FolderStep::Kind::unreadable) continue;
    const std::string& name = step.name;
    if (!is_valid_utf8(name) || !name.starts_with("app-") || !name.ends_with(".log") ||
        name.size() < 8)
      continue;
    const std::string_view rest = std::string_view(name).substr(4, name.size() - 8);
    if (rest.size() < 10) continue;
    const auto day = parse_day_key(rest.substr(0, 10));
    if (!day || *day >= cutoff) continue;
    const fs::path path = dir / name;
    std::error_code rm;
    fs::remove(path, rm);
    if (rm) {
      log_warn("kovrin_local_lib::logging::rotating_writer", "清理旧日志文件失败：" + rm.message(),
               {{"log_path", path_text(path)}});
    }
  }
}

void cleanup_old_logs(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // A folder whose reading keeps failing at the same place would never end: after this many
  // failed reads in a row the listing stops.
  constexpr int kFailedReadsInARow = 64;
  int failed_in_a_row = 0;
  cleanup_old_logs(dir, [&]() -> FolderStep {
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) {
        if (errno == 0 || ++failed_in_a_row >= kFailedReadsInARow) return {};
        return {FolderStep::Kind::unreadable, {}};
      }
      failed_in_a_row = 0;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      return {FolderStep::Kind::entry, std::string(name)};
    }
  });
  ::closedir(d);
}

}  // namespace kovrin::app::logging
