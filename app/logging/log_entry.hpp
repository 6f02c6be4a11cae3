// One structured log record (`LogEntry`) and its line in the log files: compact JSON with the
// members ts, level, target, msg and fields, in that order. Also the UTC time texts that
// diagnostics writes.
//
//   std::string line = format_log_line(entry);           // {"ts":"2024-05-01T08:30:12.345Z",...}
//   auto back = parse_log_line(line);                    // the same entry, or nothing
//
// Formatting cannot fail: invalid UTF-8 in a text is written as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace kovrin::app::logging {

struct LogEntry {
  std::string ts;      // UTC, RFC 3339 with milliseconds and "Z"
  std::string level;   // "trace", "debug", "info", "warn" or "error"
  std::string target;  // the emitting module's path
  std::string msg;
  std::string fields = "{}";  // the fields object as compact JSON, keys in ascending byte order
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// The record as an entry at `now_ms`: the field "message" gives msg; every other field goes
// into fields under its name (a later one replaces an earlier one), integers and booleans as
// JSON, finite floats as numbers and the others as "NaN", "inf" or "-inf", texts after
// redact_log_text under the field's name.
LogEntry entry_from_record(const LogRecord& record, std::int64_t now_ms);

// The compact JSON line of `entry`, without the line feed.
std::string format_log_line(const LogEntry& entry);

// Reads one line back: a JSON object with each of the five members exactly once (other
// members ignored; fields must be an object), blanks around it allowed.
std::optional<LogEntry> parse_log_line(std::string_view line);

// "trace" … "error".
std::string_view level_text(LogLevel level) noexcept;

// Milliseconds since the epoch as "2024-05-01T08:30:12.345Z".
std::string format_utc_ms(std::int64_t unix_ms);
// The UTC day of `unix_ms` as "%Y-%m-%d".
std::string utc_day_key(std::int64_t unix_ms);
// Nanoseconds since the epoch as RFC 3339 with "+00:00" and as many fraction digits as the
// time needs (none, 3, 6 or 9).
std::string format_utc_offset(std::int64_t unix_ns);
// Days since the epoch of a "%Y-%m-%d" text that is a real calendar date, else nothing.
std::optional<std::int64_t> parse_day_key(std::string_view text);

}  // namespace kovrin::app::logging
