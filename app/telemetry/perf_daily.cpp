/*
 * Collects performance samples by UTC day and metric in SQLite and turns finished days into
 * summary events. Events arrive through the installed sink: names of the form "perf.X.record" add
 * a sample, and others are recorded as ordinary telemetry events. The worker loop flushes the
 * event queue, then reports and deletes each day its cursor passes. A second loop watches resident
 * memory and records an event when it crosses a limit. Both loops look the state up again on each
 * round and sleep in short steps, so they can start before it exists and stop promptly.
 */
#include "app/telemetry/perf_daily.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/sqlite_util/row_readers.hpp"
#include "app/telemetry/events.hpp"
#include "app/telemetry/upload.hpp"
#include "base/clock.hpp"
#include "base/file_door.hpp"
#include "base/json/codec.hpp"
#include "base/json/writer.hpp"
#include "base/telemetry.hpp"

namespace kovrin::app {
namespace {

// Upper bound for one day and metric. Beyond it the oldest samples go, so the summary describes
// the latest 1000.
constexpr std::size_t kMaxSamples = 1000;
constexpr auto kSamples = json::list_of(json::kU64);

std::string samples_text(const std::vector<std::uint64_t>& samples) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (auto v : samples) w.unsigned_integer(v);
  w.end_array();
  return out;
}

std::optional<std::chrono::sys_days> parse_day(std::string_view day) {
  unsigned y = 0, m = 0, d = 0;
  char tail = 0;
  std::string text(day);
  // The extra %c must find nothing: a result of 4 would mean text after the day. Impossible dates
  // such as 2023-02-30 get past this and are rejected by ok() below.
  if (day.size() != 10 || std::sscanf(text.c_str(), "%4u-%2u-%2u%c", &y, &m, &d, &tail) != 3)
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)), std::chrono::month(m),
                                  std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// Zero padding matters beyond looks: telemetry_worker_cycle compares days as strings, which
// matches date order only at fixed width.
std::string format_day(std::chrono::sys_days days) {
  std::chrono::year_month_day ymd(days);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

void print(TelemetryState* state, const std::string& line) {
  if (state) {
    state->print_error(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Without a stop function the thread is never asked to stop.
bool stopped(const TelemetryThreadOptions& o) { return o.stop && o.stop(); }

// Sleeps `d`, waking early when the thread is asked to stop.
void pause(std::chrono::milliseconds d, const TelemetryThreadOptions& o) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!stopped(o)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    // Sleeps at most 50 ms at a time, which bounds how long a stop request goes unnoticed.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
  }
}

}  // namespace

std::string utc_day_string(std::int64_t unix_ms) {
  using namespace std::chrono;
  // floor rounds towards the past, so -1 ms falls on 1969-12-31; plain truncation would give
  // 1970-01-01.
  return format_day(floor<days>(sys_time<milliseconds>(milliseconds(unix_ms))));
}

std::string utc_today_string() { return utc_day_string(clock_now_unix_ms()); }

std::string next_utc_day(std::string_view day) {
  auto d = parse_day(day);
  // Text that is not a date comes back unchanged, which callers can use as the sign to stop
  // stepping.
  if (!d) return std::string(day);
  return format_day(*d + std::chrono::days(1));
}

void dispatch_telemetry_event(TelemetryState* state, std::string_view name,
                              const json::Value& properties) {
  if (!state) return;
  constexpr std::string_view kHead = "perf.", kTail = ".record";
  // The length check keeps head and tail from overlapping: "perf.record" has 11 characters and
  // matches both, but 5 + 7 = 12 are needed, and the metric's length would wrap around below zero.
  if (name.size() >= kHead.size() + kTail.size() && name.starts_with(kHead) &&
      name.ends_with(kTail)) {
    const std::string_view metric =
        name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
    std::uint64_t value = 0;
    // A missing, negative or non-integer duration leaves the value at 0, and the sample is still
    // added.
    if (const json::Value* d = properties.find("durationMs")) {
      if (d->kind() == json::ValueKind::unsigned_integer) value = d->as_uint();
      if (d->kind() == json::ValueKind::integer && d->as_int() >= 0)
        value = static_cast<std::uint64_t>(d->as_int());
    }
    append_perf_sample(*state, metric, value);
    return;
  }
  TelemetryEvent ev = new_telemetry_event(name, telemetry_properties_of(properties));
  record_telemetry_event(*state, ev);
}

void install_telemetry_sink(TelemetryStateLookup lookup) {
  // The lookup runs for each event, so the sink can be installed before a state is registered;
  // until then events are dropped.
  set_telemetry_sink([lookup = std::move(lookup)](std::string_view name, const json::Value& p) {
    dispatch_telemetry_event(lookup ? lookup() : nullptr, name, p);
  });
}

void append_perf_sample(TelemetryState& state, std::string_view metric, std::uint64_t value) {
  // The lock is held from the read to the write, so two threads adding to the same metric cannot
  // overwrite each other's sample. Without a database the sample is dropped silently.
  auto held = state.perf_daily.lock();
  if (!held) return;
  Connection& db = **held;
  const std::string day = utc_today_string();
  auto fail = [&](const std::string& why) {
    state.print_error(fmt::format("[telemetry] perf_daily record({}) 失败：{}", metric, why));
  };

  std::vector<std::uint64_t> samples;
  if (auto st =
          db.prepare_cached("SELECT samples_json FROM perf_daily WHERE day = ?1 AND metric = ?2")) {
    (void)st->bind_text(1, day);
    (void)st->bind_text(2, metric);
    if (auto row = st->step(); row && *row) {
      auto text = st->read_text(0);
      st->reset();
      if (!text) return fail(text.error().message);
      auto parsed = json::from_text(*text, kSamples);
      // Leaving here keeps a row that cannot be parsed as it is, instead of replacing it with a
      // list of one.
      if (!parsed) return fail(parsed.error().text());
      samples = std::move(*parsed);
    }
  }
  samples.push_back(value);
  if (samples.size() > kMaxSamples)
    samples.erase(samples.begin(),
                  samples.begin() + static_cast<std::ptrdiff_t>(samples.size() - kMaxSamples));

  // The upsert depends on a unique key over (day, metric) in the table.
  auto up = db.prepare_cached(
      "INSERT INTO perf_daily(day, metric, samples_json) VALUES (?1, ?2, ?3) ON CONFLICT(day, "
      "metric) DO UPDATE SET samples_json = excluded.samples_json");
  if (!up) return fail(up.error().message);
  (void)up->bind_text(1, day);
  (void)up->bind_text(2, metric);
  (void)up->bind_text(3, samples_text(samples));
  if (auto r = up->execute(); !r) fail(r.error().message);
}

std::optional<PerfSummary> summarize_perf_samples(std::string metric,
                                                  std::vector<std::uint64_t> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  // Takes actual samples by rank, without interpolation. Multiplying before the division keeps the
  // precision: for n = 100 the indexes are 49 and 98, for n = 1 both are 0.
  return PerfSummary{std::move(metric), samples[(n - 1) * 50 / 100], samples[(n - 1) * 99 / 100],
                     n};
}

std::vector<PerfSummary> report_perf_day(TelemetryState& state, const std::string& day) {
  std::vector<PerfSummary> summaries;
  {
    // The lock covers only the database work and is released before the events are recorded.
    auto held = state.perf_daily.lock();
    if (!held) return {};
    Connection& db = **held;
    auto st = db.prepare_cached("SELECT metric, samples_json FROM perf_daily WHERE day = ?1");
    if (!st || !st->bind_text(1, day)) return {};
    auto rows = collect_string_pair_rows(*st);
    if (!rows) return {};
    for (auto& [metric, text] : *rows) {
      auto samples = json::from_text(text, kSamples);
      // One unreadable row ends the report before the delete, so the whole day stays stored and
      // nothing is sent for it.
      if (!samples) return {};
      if (auto s = summarize_perf_samples(metric, std::move(*samples))) summaries.push_back(*s);
    }
    // Deleting comes before recording: if it fails, no events go out, so a later call for the same
    // day cannot report it twice.
    auto del = db.prepare_cached("DELETE FROM perf_daily WHERE day = ?1");
    if (!del || !del->bind_text(1, day) || !del->execute()) return {};
  }
  for (const auto& s : summaries) {
    TelemetryEvent ev = new_telemetry_event(fmt::format("perf.{}.daily", s.metric),
                                            {{"count", json::Value(s.count)},
                                             {"p50", json::Value(s.p50)},
                                             {"p99", json::Value(s.p99)}});
    record_telemetry_event(state, ev);
  }
  return summaries;
}

void telemetry_worker_cycle(TelemetryState& state, bool triggered, std::string& day_cursor) {
  flush_telemetry_queue(state, triggered);
  const std::string today = utc_today_string();
  // With the cursor at 2024-05-01 and today 2024-05-03, the 1st and 2nd are reported. Today is
  // left alone because samples are still being added to it.
  while (day_cursor < today) {
    report_perf_day(state, day_cursor);
    const std::string next = next_utc_day(day_cursor);
    if (next == day_cursor) break;  // not a date: give up walking
    day_cursor = next;
  }
  // Also recovers from a cursor that is not a date, or one lying ahead because the clock was set
  // back.
  day_cursor = today;
}

void run_telemetry_worker(const TelemetryStateLookup& lookup, TelemetryThreadOptions options) {
  std::shared_ptr<FlushSignal> listener;
  if (TelemetryState* state = lookup ? lookup() : nullptr) {
    auto held = state->flush_listener.lock();
    // The listener is moved out of the state, so only the first worker gets it; one that finds
    // none falls back to plain timed waits.
    listener = std::move(held ? **held : *held.error().guard);
  }
  // Starts one day back (86400000 ms), so the first cycle reports what yesterday's runs left
  // behind.
  std::string cursor = utc_day_string(clock_now_unix_ms() - 86400000);
  while (!stopped(options)) {
    bool triggered = false;
    if (listener) {
      // True means a flush was requested, false that the interval ran out; only requested flushes
      // are spaced out below.
      triggered = listener->wait_for(options.interval);
      if (triggered) {
        listener->drain();
        if (TelemetryState* state = lookup ? lookup() : nullptr) {
          std::chrono::steady_clock::duration elapsed{};
          {
            auto held = state->last_flush.lock();
            const auto last = held ? **held : *held.error().guard;
            const auto now = std::chrono::steady_clock::now();
            // If the last flush appears to lie in the future, elapsed stays zero and the full five
            // seconds are waited.
            if (now > last) elapsed = now - last;
          }
          // Keeps requested flushes five seconds apart: after 2 s, another 3 s are waited.
          // Rounding up avoids waking a fraction of a millisecond early.
          if (elapsed < std::chrono::seconds(5))
            pause(std::chrono::ceil<std::chrono::milliseconds>(std::chrono::seconds(5) - elapsed),
                  options);
        }
      }
    } else {
      pause(options.interval, options);
    }
    // The wait may have ended because of a stop request, in which case no further cycle is
    // started.
    if (stopped(options)) return;
    TelemetryState* state = lookup ? lookup() : nullptr;
    if (!state) continue;
    telemetry_worker_cycle(*state, triggered, cursor);
  }
}

std::expected<std::uint64_t, int> read_resident_bytes() {
  const auto statm = read_system_file("/proc/self/statm");
  if (!statm) return std::unexpected(statm.error().value());
  unsigned long long size = 0, resident = 0;
  // The second number in statm counts resident pages, not bytes: 25600 pages of 4096 bytes are
  // 104857600 bytes.
  if (std::sscanf(statm->c_str(), "%llu %llu", &size, &resident) != 2)
    return std::unexpected(EINVAL);
  const long page = ::sysconf(_SC_PAGESIZE);
  // An errno of 0 is replaced, so the caller never gets an error with the code for success.
  if (page <= 0) return std::unexpected(errno ? errno : EINVAL);
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

// Records one event per rise above the limit: low, high, high, low, high gives two. The caller
// keeps `high` between calls, and a failed reading leaves it as it was.
void memory_sampler_step(TelemetryState* state, const std::expected<std::uint64_t, int>& reading,
                         bool& high) {
  if (!reading) {
    print(state, fmt::format("[telemetry] 读取 /proc/self/statm 失败，error={}", reading.error()));
    return;
  }
  const bool now_high = *reading >= kMemoryHighBytes;
  if (now_high && !high) {
    // Set even without a state, so a rise seen before one is registered is not reported later.
    high = true;
    if (state) {
      TelemetryEvent ev =
          new_telemetry_event("perf.memoryHigh", {{"peakMB", json::Value(*reading / 1048576)}});
      record_telemetry_event(*state, ev);
    }
    return;
  }
  high = now_high;
}

void run_memory_sampler(const TelemetryStateLookup& lookup, TelemetryThreadOptions options,
                        std::function<std::expected<std::uint64_t, int>()> read) {
  bool high = false;
  while (true) {
    // Waits before reading, so the first sample comes one interval after the start and none is
    // taken once a stop is requested.
    pause(options.interval, options);
    if (stopped(options)) return;
    memory_sampler_step(lookup ? lookup() : nullptr, read(), high);
  }
}

}  // namespace kovrin::app
