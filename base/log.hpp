// The logging facade every module uses from the start. A record has a level, a target (the
// emitting module's path), a message and named fields of a few types (text, signed and
// unsigned integers, booleans, floating-point numbers). Records go to the installed sink;
// the default sink writes WARN and ERROR to standard error. The diagnostics module installs
// the real pipeline (redaction, JSON lines, rotating files) at start-up.
//
//   kovrin::log_warn("kovrin_local_lib::event_auth", "emit failed", {{"event", name}, {"n", 3}});
//
// Secrets and personal data go into named fields, never into the message: the pipeline
// redacts text fields by their name. A record below the sink's level costs the caller one
// atomic load: the fields are views until the record passes the level check.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kovrin {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

// An owned field value, as sinks see it.
struct LogValue : std::variant<std::string, std::int64_t, std::uint64_t, bool, double> {
  using variant::variant;
  // True when the value is exactly the text `s` (tests compare text fields this way).
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  friend bool operator==(const LogValue& v, const S& s) {
    const auto* t = std::get_if<std::string>(&v);
    return t && *t == std::string_view(s);
  }
  friend bool operator==(const LogValue& a, const LogValue& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// A field value as the caller hands it in: a view, copied only when the record is kept.
class LogArg {
 public:
  LogArg(const char* s) : v_(std::string_view(s)) {}
  LogArg(std::string_view s) : v_(s) {}
  LogArg(const std::string& s) : v_(std::string_view(s)) {}
  LogArg(bool b) : v_(b) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) LogArg(T i)
      : v_(static_cast<std::int64_t>(i)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) LogArg(T u)
      : v_(static_cast<std::uint64_t>(u)) {}
  LogArg(double d) : v_(d) {}
  LogArg(float f) : v_(static_cast<double>(f)) {}

  LogValue to_value() const;

 private:
  std::variant<std::string_view, std::int64_t, std::uint64_t, bool, double> v_;
};

struct LogField {
  std::string_view key;
  LogArg value;
};

using LogFields = std::vector<std::pair<std::string, LogValue>>;

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
  LogFields fields;  // in the order the caller gave them
};

using LogSink = std::function<void(const LogRecord&)>;

// Replaces the process-wide sink; returns the previous one. Records below `min_level` are
// dropped before the sink is called (and before any field is copied). An empty sink
// restores the default one (standard error, WARN and up). Thread-safe; a record already
// being handed to the old sink may still reach it, so a sink must stay callable while it is
// installed and for the duration of calls that began before its replacement returned.
LogSink set_log_sink(LogSink sink, LogLevel min_level = LogLevel::Trace);

// True when a record of `level` would reach the sink.
bool log_enabled(LogLevel level) noexcept;

void log_record(LogLevel level, std::string_view target, std::string_view message,
                std::initializer_list<LogField> fields = {});

inline void log_debug(std::string_view target, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  log_record(LogLevel::Debug, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message,
                     std::initializer_list<LogField> fields = {}) {
  log_record(LogLevel::Info, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message,
                     std::initializer_list<LogField> fields = {}) {
  log_record(LogLevel::Warn, target, message, fields);
}
inline void log_error(std::string_view target, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  log_record(LogLevel::Error, target, message, fields);
}

std::string_view log_level_name(LogLevel level) noexcept;

}  // namespace kovrin
