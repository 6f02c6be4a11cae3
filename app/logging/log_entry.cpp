/*
 * Turns a log record into one line of JSON and back, and does the UTC calendar arithmetic for its
 * timestamps. On the way out, entry_from_record sorts, deduplicates and redacts the fields into
 * ready JSON text, which format_log_line then inserts unchanged. On the way in, parse_log_line
 * reads the line through a wire struct and writes its fields out as text again. The time functions
 * share one path: floor to whole seconds, split into days and seconds of the day, then convert the
 * days to a date.
 */
#include "app/logging/log_entry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/logging/redact.hpp"
#include "base/json/codec.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app::logging {
namespace {

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

// Howard Hinnant's days-from-civil and its inverse.
Civil civil_from_days(std::int64_t z) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years that start in March the leap day comes
  // last, so it never shifts the months before it.
  z += 719468;
  // An era is 400 years or 146097 days; the adjustment for negative z makes the division round
  // down, so doe stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 0 of the epoch gives yoe 369, y 1969, doy 306 and mp 10,
  // thus January 1, and the return line raises the year to 1970 because January and February
  // belong to the next calendar year.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

// Does not check the date; parse_day_key does so before calling. The day before 1970-01-01 gives
// -1.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Rounds toward negative infinity where plain division rounds toward zero, so the remainder the
// callers compute is never negative, even for times before 1970.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Expects v below 100; a larger value would yield a character that is not a digit.
void put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// "YYYY-MM-DDTHH:MM:SS" of `secs`.
void append_civil_time(std::string& out, std::int64_t secs) {
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t rem = secs - days * 86400;
  const Civil c = civil_from_days(days);
  fmt::format_to(std::back_inserter(out), "{:04}-", c.y);
  put2(out, c.m);
  out.push_back('-');
  put2(out, c.d);
  out.push_back('T');
  put2(out, static_cast<unsigned>(rem / 3600));
  out.push_back(':');
  put2(out, static_cast<unsigned>(rem / 60 % 60));
  out.push_back(':');
  put2(out, static_cast<unsigned>(rem % 60));
}

void append_field_value(std::string& out, std::string_view key, const LogValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          json::append_quoted(out, redact_log_text(key, x));
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x)) {
            json::append_float(out, x);
          } else {
            // JSON has no number form for these values, so they are quoted to keep the line
            // parseable.
            out.push_back('"');
            json::append_float(out, x);  // NaN, inf, -inf
            out.push_back('"');
          }
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      static_cast<const LogValue::variant&>(v));
}

// A string comes back without quotes. The empty key has no effect on the other kinds, since only
// strings are redacted by key.
std::string value_text(const LogValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  std::string out;
  append_field_value(out, "", v);
  return out;
}

// The reading side of an entry: fields is a parsed value here, so its kind can be checked before
// it becomes text again.
struct LineWire {
  std::string ts, level, target, msg;
  json::Value fields;
};
constexpr json::FieldDesc kLineFields[] = {
    json::field<&LineWire::ts>("ts"),         json::field<&LineWire::level>("level"),
    json::field<&LineWire::target>("target"), json::field<&LineWire::msg>("msg"),
    json::field<&LineWire::fields>("fields"),
};
constexpr auto kLineWire = json::record<LineWire>("LogEntry", kLineFields);

}  // namespace

std::string_view level_text(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Trace:
      return "trace";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
  }
  // Reached only by a value outside the enumerators.
  return "info";
}

std::string format_utc_ms(std::int64_t unix_ms) {
  std::string out;
  out.reserve(24);
  // For -1 ms this gives second -1 and leaves 999 ms, so the text is 1969-12-31T23:59:59.999Z.
  const std::int64_t secs = floor_div(unix_ms, 1000);
  append_civil_time(out, secs);
  const auto ms = static_cast<unsigned>(unix_ms - secs * 1000);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + ms / 100));
  put2(out, ms % 100);
  out.push_back('Z');
  return out;
}

// The first ten characters are the whole date only while the year has four digits.
std::string utc_day_key(std::int64_t unix_ms) { return format_utc_ms(unix_ms).substr(0, 10); }

std::string format_utc_offset(std::int64_t unix_ns) {
  const std::int64_t secs = floor_div(unix_ns, 1'000'000'000);
  auto frac = static_cast<std::uint64_t>(unix_ns - secs * 1'000'000'000);
  std::string out;
  append_civil_time(out, secs);
  if (frac != 0) {
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 120000000 ns gives ".120", 45000
    // ns gives ".000045" and 1500 ns gives ".000001500".
    int digits = 9;
    if (frac % 1'000'000 == 0) {
      digits = 3;
      frac /= 1'000'000;
    } else if (frac % 1000 == 0) {
      digits = 6;
      frac /= 1000;
    }
    fmt::format_to(std::back_inserter(out), ".{:0{}}", frac, digits);
  }
  out += "+00:00";
  return out;
}

std::optional<std::int64_t> parse_day_key(std::string_view t) {
  // The length is tested first, which keeps the indexes below in range.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(t[i] - '0');
    return v;
  };
  const unsigned y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February gains a day in leap years: 2000-02-29 passes, while 2100-02-29 is refused because
  // 2100 divides by 100 but not by 400.
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  return days_from_civil(y, m, d);
}

LogEntry entry_from_record(const LogRecord& record, std::int64_t now_ms) {
  LogEntry e;
  e.ts = format_utc_ms(now_ms);
  e.level = level_text(record.level);
  e.target = record.target;
  e.msg = record.message;
  // Keys in ascending byte order; of two fields with one name the later wins.
  std::vector<const std::pair<std::string, LogValue>*> order;
  order.reserve(record.fields.size());
  for (const auto& f : record.fields) {
    // Replaces the record's own message and stays out of fields; with several such fields the last
    // one wins.
    if (f.first == "message") {
      e.msg = value_text(f.second);
      continue;
    }
    order.push_back(&f);
  }
  // The sort must be stable: equal names keep their record order, so the loop below can skip all
  // but the last of each run. The fields a=1, b=2, a=3 become {"a":3,"b":2}.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string& out = e.fields;
  out.assign(1, '{');
  bool first = true;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
    // The index cannot decide about the comma, because the entry at index 0 may have been skipped
    // as a duplicate.
    if (!first) out.push_back(',');
    first = false;
    json::append_quoted(out, order[i]->first);
    out.push_back(':');
    append_field_value(out, order[i]->first, order[i]->second);
  }
  out.push_back('}');
  return e;
}

std::string format_log_line(const LogEntry& e) {
  std::string out;
  out.reserve(48 + e.ts.size() + e.target.size() + e.msg.size() + e.fields.size());
  out += "{\"ts\":";
  json::append_quoted(out, e.ts);
  out += ",\"level\":";
  json::append_quoted(out, e.level);
  out += ",\"target\":";
  json::append_quoted(out, e.target);
  out += ",\"msg\":";
  json::append_quoted(out, e.msg);
  out += ",\"fields\":";
  // Goes in without escaping, so e.fields must already be valid JSON; an empty text becomes an
  // empty object.
  out += e.fields.empty() ? std::string_view("{}") : std::string_view(e.fields);
  out.push_back('}');
  return out;
}

std::optional<LogEntry> parse_log_line(std::string_view line) {
  auto wire = json::from_text(line, kLineWire);
  // A line that fails to parse, or whose fields is not an object, yields nothing instead of a
  // partial entry.
  if (!wire || !wire->fields.is_object()) return std::nullopt;
  auto fields = json::to_text(wire->fields);
  if (!fields) return std::nullopt;
  return LogEntry{std::move(wire->ts), std::move(wire->level), std::move(wire->target),
                  std::move(wire->msg), std::move(*fields)};
}

}  // namespace kovrin::app::logging
