#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace kovrin {
namespace {

void default_sink(const LogRecord& r) {
  if (r.level < LogLevel::Warn) return;  // also when restored as a plain sink
  std::string line = std::string(log_level_name(r.level)) + " " + r.target + ": " + r.message;
  for (const auto& [k, v] : r.fields) {
    line += " " + k + "=";
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>)
            line += x;
          else if constexpr (std::is_same_v<T, bool>)
            line += x ? "true" : "false";
          else
            line += std::to_string(x);
        },
        v);
  }
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

struct Installed {
  LogSink sink;
};

// Records read the sink without a lock: installed sinks are never freed, since a record may be
// on its way to one while it is replaced. Replacements are rare (start-up, tests). Every sink
// stays listed here, so that it is kept, not lost.
std::mutex g_replace_mu;
std::atomic<const Installed*> g_sink{nullptr};

std::vector<std::unique_ptr<const Installed>>& kept_sinks() {
  static auto* kept = new std::vector<std::unique_ptr<const Installed>>();
  return *kept;
}

// A new sink, kept for the life of the process. The caller holds g_replace_mu.
const Installed* keep_sink(LogSink sink) {
  kept_sinks().push_back(std::make_unique<const Installed>(Installed{std::move(sink)}));
  return kept_sinks().back().get();
}
std::atomic<int> g_min_level{static_cast<int>(LogLevel::Warn)};

const Installed* current() {
  const Installed* s = g_sink.load(std::memory_order_acquire);
  if (s) return s;
  std::lock_guard lock(g_replace_mu);
  s = g_sink.load(std::memory_order_acquire);
  if (!s) {
    s = keep_sink(default_sink);
    g_sink.store(s, std::memory_order_release);
  }
  return s;
}

}  // namespace

LogValue LogArg::to_value() const {
  return std::visit(
      [](const auto& x) -> LogValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>)
          return std::string(x);
        else
          return x;
      },
      v_);
}

LogSink set_log_sink(LogSink s, LogLevel min_level) {
  std::lock_guard lock(g_replace_mu);
  const Installed* prev = g_sink.load(std::memory_order_acquire);
  LogSink previous = prev ? prev->sink : LogSink(default_sink);
  if (!s) {
    s = default_sink;
    min_level = LogLevel::Warn;
  }
  g_sink.store(keep_sink(std::move(s)), std::memory_order_release);
  g_min_level.store(static_cast<int>(min_level), std::memory_order_release);
  return previous;
}

bool log_enabled(LogLevel level) noexcept {
  return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

void log_record(LogLevel level, std::string_view target, std::string_view message,
                std::initializer_list<LogField> fields) {
  if (!log_enabled(level)) return;
  LogRecord r{level, std::string(target), std::string(message), {}};
  r.fields.reserve(fields.size());
  for (const LogField& f : fields) r.fields.emplace_back(std::string(f.key), f.value.to_value());
  current()->sink(r);
}

std::string_view log_level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace kovrin
