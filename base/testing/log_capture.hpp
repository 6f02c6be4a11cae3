// Test helper: collects every log record while it lives, instead of the installed sink.
//
//   kovrin::testing::LogCapture logs;
//   run();
//   EXPECT_EQ(logs.records().size(), 1u);
#pragma once

#include <mutex>
#include <vector>

#include "base/log.hpp"

namespace kovrin::testing {

class LogCapture {
 public:
  LogCapture() {
    previous_ = set_log_sink([this](const LogRecord& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { set_log_sink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  LogSink previous_;
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace kovrin::testing
