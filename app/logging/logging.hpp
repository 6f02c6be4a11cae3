// The logging pipeline of the desktop program: every record of the base/log facade at info
// level and above becomes a LogEntry, is kept in a ring of the 1000 most recent entries and
// goes as one JSON line through the background line writer into the daily log files.
// init_logging assembles it once per process; whatever fails before it runs is noted in
// kovrin-bootstrap.err in the system's temporary folder and on standard error.
//
//   auto state = kovrin::app::logging::init_logging();
//   if (!state) std::fprintf(stderr, "...%s\n", state.error().c_str());
//
// The log export reads `recent` and the files under `log_dir`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/logging/line_writer.hpp"
#include "app/logging/log_entry.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app::logging {

inline constexpr std::size_t kRecentCapacity = 1000;
inline constexpr std::uint64_t kLogFileMaxBytes = 31457280;  // 30 MiB

// The most recent entries, oldest first, at most `capacity`.
class LogRing {
 public:
  explicit LogRing(std::size_t capacity = kRecentCapacity) : capacity_(capacity) {}
  void push(LogEntry entry);
  std::vector<LogEntry> snapshot() const;

 private:
  struct Slots {
    std::vector<LogEntry> items;
    std::size_t head = 0;  // the oldest once the ring is full
  };
  std::size_t capacity_;
  mutable PoisonMutex<Slots> slots_;
};

// The record sink shared by every thread: the ring and the producer side of the writer.
class LogSink {
 public:
  LogSink(std::shared_ptr<LogRing> recent, std::shared_ptr<LineWriter> writer)
      : recent_(std::move(recent)), writer_(writer) {}
  // Stores `entry` in the ring and queues its line. Never fails.
  void push(LogEntry entry);
  const std::shared_ptr<LogRing>& recent() const { return recent_; }

 private:
  std::shared_ptr<LogRing> recent_;
  std::shared_ptr<LineWriter> writer_;
};

// Keeps the writer's worker running; when the last copy goes, the queued lines are written
// and the worker stops (later lines are dropped).
class WorkerGuard {
 public:
  explicit WorkerGuard(std::shared_ptr<LineWriter> w) : writer_(std::move(w)) {}
  ~WorkerGuard() { writer_->shutdown(); }
  WorkerGuard(const WorkerGuard&) = delete;
  WorkerGuard& operator=(const WorkerGuard&) = delete;
  LineWriter& writer() const { return *writer_; }

 private:
  std::shared_ptr<LineWriter> writer_;
};

struct LoggingState {
  std::shared_ptr<WorkerGuard> worker_guard;
  std::filesystem::path log_dir;
  std::shared_ptr<LogRing> recent;
  bool file_logging = false;
  std::shared_ptr<LogSink> sink;
};

// What init_logging asks of the platform; tests give their own.
struct LoggingSetup {
  // The per-application log folder, or why it cannot be had.
  std::expected<std::filesystem::path, std::string> log_dir;
  // The system's temporary folder (the bootstrap file and the fallback folder live there).
  std::filesystem::path temp_dir;
  // Starts the one-shot cleanup; by default a detached thread.
  std::function<void(std::function<void()>)> start_cleanup;
};

// The start of the failure text when the writer's worker thread cannot be created.
inline constexpr std::string_view kWorkerThreadFailure = "日志写入线程无法创建：";

// The platform's answers: app_log_dir() and the system's temporary folder.
LoggingSetup default_logging_setup();

// Builds the pipeline without installing it: chooses and creates the folder (falling back
// as described above, with one bootstrap note per failure), starts the cleanup, the writer
// and the ring. Fails only when the worker thread cannot be created.
std::expected<LoggingState, std::string> build_logging(const LoggingSetup& setup);

// Makes `sink` the process-wide sink of the base/log facade at level info (no once-only check;
// init_logging is the way in for the program).
void install_log_sink(std::shared_ptr<LogSink> sink);

// Builds the pipeline and installs it as the process-wide sink at level info. A second call
// in one process fails with a note (also written to the bootstrap file) and leaves the first
// pipeline in place.
std::expected<LoggingState, std::string> init_logging(const LoggingSetup& setup);
std::expected<LoggingState, std::string> init_logging();

// Writes "[logging::init] <message>" to standard error and one line
// "<UTC time> logging::init 失败：<message>" to kovrin-bootstrap.err in `temp_dir` (emptied
// first once it has reached 256 KiB). Never fails.
void write_bootstrap_error(std::string_view message, const std::filesystem::path& temp_dir);
void write_bootstrap_error(std::string_view message);

}  // namespace kovrin::app::logging
