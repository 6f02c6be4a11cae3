// The background line writer: a bounded queue between the threads that log and one worker
// thread that hands each line to its target (the rotating files, or nowhere). Logging never
// waits for the disk: when the queue is full, the new line is dropped.
//
//   auto w = LineWriter::start(std::make_unique<DiscardLines>(), 128000);
//   if (!w) fatal(w.error());
//   (*w)->push("{...}\n");
//
// Destroying the writer writes out what is still queued and stops the worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/logging/rotating_writer.hpp"

namespace kovrin::app::logging {

inline constexpr std::size_t kLineQueueCapacity = 128000;

class LineWriter {
 public:
  // Starts the worker over `target`; fails with the system's text when no thread can be
  // created.
  static std::expected<std::unique_ptr<LineWriter>, std::string> start(
      std::unique_ptr<LineTarget> target, std::size_t capacity = kLineQueueCapacity);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues one whole line; false (and the line dropped) when the queue is full or the writer
  // has stopped. Never blocks on the disk.
  bool push(std::string line);

  // Writes out what is queued and stops the worker; later lines are dropped. Idempotent.
  void shutdown();

  // Blocks until every line queued before the call has been handed to the target and
  // flushed.
  void drain();

  // Lines refused by push(): the queue was full or the writer had stopped.
  std::uint64_t dropped() const;
  // Lines the target has handed to the operating system whole (as of the last batch).
  std::uint64_t written() const;
  // Lines the target took and then lost: a file that could not be opened, a disk that kept
  // refusing them past the target's limit (as of the last batch).
  std::uint64_t lost() const;

 private:
  LineWriter(std::unique_ptr<LineTarget> target, std::size_t capacity);
  void run();

  std::unique_ptr<LineTarget> target_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::string> pending_;
  bool lingering_ = false;  // the worker waits a short while after a batch
  bool idle_ = false;       // the worker waits for the next line
  bool stop_ = false;
  bool finished_ = false;
  std::mutex join_mu_;
  std::uint64_t queued_ = 0;
  std::uint64_t handled_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t lost_ = 0;
  std::thread worker_;
};

}  // namespace kovrin::app::logging
