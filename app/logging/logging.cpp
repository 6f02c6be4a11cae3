/*
 * Assembles the logging pipeline and installs it once per process. The installed sink turns a
 * record into a LogEntry, stores it in the ring and hands its formatted line to the background
 * writer, whose target is the rotating file or, without a usable folder, one that discards. One
 * lock guards the ring against threads that push and threads that take snapshots. Folder problems
 * and a repeated installation are noted in the bootstrap file and on standard error.
 */
#include "app/logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/clock.hpp"
#include "base/file_door.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/paths.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app::logging {
namespace fs = std::filesystem;
namespace {

// Set by the init_logging call that wins and not cleared afterwards. A failed build leaves it
// false, so a later call may try again.
std::atomic<bool> g_installed{false};

fs::path system_temp_dir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

}  // namespace

void LogRing::push(LogEntry entry) {
  auto held = slots_.lock();
  // A lock left poisoned by a failing thread is taken over: the ring stays usable.
  auto& guard = held ? *held : held.error().guard;
  Slots& s = *guard;
  if (s.items.size() < capacity_) {
    s.items.push_back(std::move(entry));
    return;
  }
  // head stays 0 while the ring fills and names the oldest slot once it is full: with capacity 3,
  // m3 replaces m0 in slot 0 and head becomes 1.
  std::swap(s.items[s.head], entry);
  s.head = (s.head + 1) % capacity_;
  // The entry pushed out is freed here, after the lock (guard) is released at scope end.
}

std::vector<LogEntry> LogRing::snapshot() const {
  auto held = slots_.lock();
  auto& guard = held ? *held : held.error().guard;
  const Slots& s = *guard;
  std::vector<LogEntry> out;
  out.reserve(s.items.size());
  // After m0 to m4 in a ring of 3 the slots hold m3, m4, m2 with head 2, read out as m2, m3, m4.
  // An empty ring skips the loop, so the modulo never sees zero.
  for (std::size_t i = 0; i < s.items.size(); ++i)
    out.push_back(s.items[(s.head + i) % s.items.size()]);
  return out;
}

void LogSink::push(LogEntry entry) {
  // The line must be formatted first, because the entry is moved into the ring below.
  std::string line = format_log_line(entry);
  line.push_back('\n');
  recent_->push(std::move(entry));
  if (writer_) writer_->push(std::move(line));
}

void write_bootstrap_error(std::string_view message, const fs::path& temp_dir) {
  std::string err = "[logging::init] " + std::string(message) + "\n";
  std::fputs(err.c_str(), stderr);
  const fs::path p = temp_dir / "kovrin-bootstrap.err";
  struct stat st {};
  // 262143 bytes still append, 262144 truncate. A failed stat counts as not full, and O_CREAT then
  // makes a missing file.
  const bool full = ::stat(p.c_str(), &st) == 0 && st.st_size > 262143;
  const UniqueFd fd(open_fd(p, O_WRONLY | O_CREAT | (full ? O_TRUNC : O_APPEND), {}, 0644));
  if (!fd) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line =
      format_utc_offset(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
      " logging::init 失败：" + std::string(message) + "\n";
  (void)write_all(fd.get(), line);
}

void write_bootstrap_error(std::string_view message) {
  write_bootstrap_error(message, system_temp_dir());
}

LoggingSetup default_logging_setup() {
  return {.log_dir = app_log_dir(), .temp_dir = system_temp_dir(), .start_cleanup = {}};
}

std::expected<LoggingState, std::string> build_logging(const LoggingSetup& setup) {
  fs::path dir;
  if (setup.log_dir) {
    dir = *setup.log_dir;
  } else {
    write_bootstrap_error("解析日志目录失败：" + setup.log_dir.error() + "，回退到系统临时目录",
                          setup.temp_dir);
    dir = setup.temp_dir / "kovrin-logs-fallback";
  }
  LoggingState state;
  state.log_dir = dir;
  std::unique_ptr<LineTarget> target;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    // The path exists but is no folder and no error was reported; ec gets a value so that the note
    // below can state a reason.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    write_bootstrap_error("建日志目录 " + path_text(dir) + " 失败：" + ec.message() +
                              "，本次运行日志不落盘，仅保留内存环形缓冲",
                          setup.temp_dir);
    target = std::make_unique<DiscardLines>();
    state.file_logging = false;
  } else {
    // dir is copied into the lambda because a detached thread may run it after this function has
    // returned.
    auto cleanup = [dir] { cleanup_old_logs(dir); };
    if (setup.start_cleanup)
      setup.start_cleanup(cleanup);
    else
      start_logged_detached_thread("kovrin_local_lib::logging", "清理旧日志", cleanup);
    target = std::make_unique<RotatingLogWriter>(dir, "app", kLogFileMaxBytes);
    state.file_logging = true;
  }
  auto writer = LineWriter::start(std::move(target));
  if (!writer) return std::unexpected(std::string(kWorkerThreadFailure) + writer.error());
  std::shared_ptr<LineWriter> shared(std::move(*writer));
  // The sink also holds the writer, so dropping references alone would not stop the worker; the
  // guard's destructor shuts it down explicitly.
  state.worker_guard = std::make_shared<WorkerGuard>(shared);
  state.recent = std::make_shared<LogRing>(kRecentCapacity);
  state.sink = std::make_shared<LogSink>(state.recent, shared);
  return state;
}

void install_log_sink(std::shared_ptr<LogSink> sink) {
  // The installed sink keeps the ring and the writer alive for the rest of the process:
  // records may arrive from any thread until exit.
  set_log_sink(
      [sink = std::move(sink)](const LogRecord& r) {
        if (r.level < LogLevel::Info) return;
        sink->push(entry_from_record(r, clock_now_unix_ms()));
      },
      LogLevel::Info);
}

std::expected<LoggingState, std::string> init_logging(const LoggingSetup& setup) {
  if (g_installed.load()) {
    std::string note = "初始化日志框架失败（可能已被其他路径初始化）：本进程已安装全局日志订阅者";
    write_bootstrap_error(note, setup.temp_dir);
    return std::unexpected(note);
  }
  auto state = build_logging(setup);
  if (!state) return state;
  bool expected = false;
  // Two threads can both pass the check above. The exchange lets one of them install; the other's
  // pipeline is destroyed on return, and its guard stops the worker.
  if (!g_installed.compare_exchange_strong(expected, true)) {
    std::string note = "初始化日志框架失败（可能已被其他路径初始化）：本进程已安装全局日志订阅者";
    write_bootstrap_error(note, setup.temp_dir);
    return std::unexpected(note);
  }
  install_log_sink(state->sink);
  return state;
}

std::expected<LoggingState, std::string> init_logging() {
  return init_logging(default_logging_setup());
}

}  // namespace kovrin::app::logging
