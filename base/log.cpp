#include "base/log.hpp"

#include <cstdio>
#include <mutex>

namespace kovrin {
namespace {
std::mutex g_mu;

void default_sink(const LogRecord& r) {
  if (r.level < LogLevel::Warn) return;
  std::string line = std::string(log_level_name(r.level)) + " " + r.target + ": " + r.message;
  for (const auto& [k, v] : r.fields) line += " " + k + "=" + v;
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

LogSink& sink() {
  static LogSink s = default_sink;
  return s;
}
}  // namespace

LogSink set_log_sink(LogSink s) {
  std::lock_guard lock(g_mu);
  LogSink prev = std::move(sink());
  sink() = s ? std::move(s) : LogSink(default_sink);
  return prev;
}

void log_record(LogLevel level, std::string_view target, std::string_view message,
                std::vector<std::pair<std::string, std::string>> fields) {
  LogRecord r{level, std::string(target), std::string(message), std::move(fields)};
  LogSink s;
  {
    std::lock_guard lock(g_mu);
    s = sink();
  }
  s(r);
}

std::string_view log_level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace kovrin
