// Daily performance records and the two telemetry threads. Timings arrive as events named
// "perf.<metric>.record" through the telemetry sink and are stored per UTC day and metric (at
// most 1000 samples a row); once per UTC day change the telemetry worker turns the finished
// day into one "perf.<metric>.daily" event per metric ({p50, p99, count}) and deletes it. The
// worker also drives the upload; the memory sampler records "perf.memoryHigh" when the
// process's resident memory rises to 1 GiB or more.
//
//   kovrin::app::install_telemetry_sink(lookup);       // events now reach the state
//   kovrin::app::start_detached_thread([=] { kovrin::app::run_telemetry_worker(lookup); });
//
// Failures go to standard error as "[telemetry] ..." lines or are ignored; nothing here fails
// toward a caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/telemetry/state.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// Gives the registered telemetry state, or null while there is none.
using TelemetryStateLookup = std::function<TelemetryState*()>;

// "%Y-%m-%d" of a time in milliseconds since the epoch, in UTC.
std::string utc_day_string(std::int64_t unix_ms);
// The same for the current time (base/clock.hpp).
std::string utc_today_string();
// The day after a day text; the text unchanged when it is not a date.
std::string next_utc_day(std::string_view day);

// Sends each event to the state: "perf.<metric>.record" (at least 12 characters) becomes a
// sample of <metric> with its durationMs (0 unless a non-negative integer); every other event
// is recorded. Without a state the event is dropped.
void dispatch_telemetry_event(TelemetryState* state, std::string_view name,
                              const json::Value& properties);

// Points the process-wide telemetry sink at dispatch_telemetry_event through `lookup`.
void install_telemetry_sink(TelemetryStateLookup lookup);

// Appends one sample to today's row of `metric`, keeping the newest 1000. Stored while consent
// is off too. A stored row that is not an array of unsigned integers is left as it is and the
// sample is lost, with "[telemetry] perf_daily record(<metric>) 失败：<error>".
void append_perf_sample(TelemetryState& state, std::string_view metric, std::uint64_t value);

struct PerfSummary {
  std::string metric;
  std::uint64_t p50 = 0;
  std::uint64_t p99 = 0;
  std::uint64_t count = 0;
  bool operator==(const PerfSummary&) const = default;
};

// The summary of one metric's samples; none for an empty list.
std::optional<PerfSummary> summarize_perf_samples(std::string metric,
                                                  std::vector<std::uint64_t> samples);

// Summarises and deletes day `day`, then records each summary event (through the consent
// gate). Nothing is reported or deleted when any row of the day does not read or the delete
// fails. Gives the summaries recorded.
std::vector<PerfSummary> report_perf_day(TelemetryState& state, const std::string& day);

// One worker cycle after its wait: the upload pass, then every day from the cursor up to
// (not including) today is reported; the cursor ends at today.
void telemetry_worker_cycle(TelemetryState& state, bool triggered, std::string& day_cursor);

struct TelemetryThreadOptions {
  std::chrono::milliseconds interval{std::chrono::seconds(60)};
  // Asked once per cycle; the threads of a real run never stop.
  std::function<bool()> stop;
};

// The telemetry worker: waits for an early-upload request (at most `interval`), keeps the
// early upload at least 5 s after the last one, and runs telemetry_worker_cycle. The day
// cursor starts at yesterday.
void run_telemetry_worker(const TelemetryStateLookup& lookup, TelemetryThreadOptions options = {});

// The resident memory of this process: resident pages of /proc/self/statm times the page size,
// or the errno of the failed reading.
std::expected<std::uint64_t, int> read_resident_bytes();

inline constexpr std::uint64_t kMemoryHighBytes = 1073741824;  // 1 GiB

// One sampler reading. `high` is the sampler's memory of the last reading: an event is
// recorded only when a reading reaches 1 GiB after one below it (or at the first reading). A
// failed reading prints "[telemetry] 读取 /proc/self/statm 失败，error=<errno>" and changes
// nothing.
void memory_sampler_step(TelemetryState* state, const std::expected<std::uint64_t, int>& reading,
                         bool& high);

// The memory sampler: every `interval`, one step with a fresh reading.
void run_memory_sampler(
    const TelemetryStateLookup& lookup, TelemetryThreadOptions options = {},
    std::function<std::expected<std::uint64_t, int>()> read = read_resident_bytes);

}  // namespace kovrin::app
