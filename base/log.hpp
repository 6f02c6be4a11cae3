// The logging facade every module uses from the start. Records go to the installed sink; the
// default sink writes WARN and ERROR to standard error. The diagnostics module installs the
// real rotating-file sink later.
//
//   kovrin::log_warn("kovrin_local_lib::event_auth", "emit failed", {{"event", name}});
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovrin {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

using LogSink = std::function<void(const LogRecord&)>;

// Replaces the process-wide sink; returns the previous one. Thread-safe.
LogSink set_log_sink(LogSink sink);

void log_record(LogLevel level, std::string_view target, std::string_view message,
                std::vector<std::pair<std::string, std::string>> fields = {});

inline void log_info(std::string_view target, std::string_view message,
                     std::vector<std::pair<std::string, std::string>> fields = {}) {
  log_record(LogLevel::Info, target, message, std::move(fields));
}
inline void log_warn(std::string_view target, std::string_view message,
                     std::vector<std::pair<std::string, std::string>> fields = {}) {
  log_record(LogLevel::Warn, target, message, std::move(fields));
}
inline void log_error(std::string_view target, std::string_view message,
                      std::vector<std::pair<std::string, std::string>> fields = {}) {
  log_record(LogLevel::Error, target, message, std::move(fields));
}

std::string_view log_level_name(LogLevel level) noexcept;

}  // namespace kovrin
