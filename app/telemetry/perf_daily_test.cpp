/*
 * Drives the per-day sample store, the day report, the worker cycle and the memory sampler against
 * a fixture state, then checks the outcome in the perf_daily rows, the queued event names and the
 * history rows. Small SQL helpers plant and read perf_daily rows directly, so a test can set up
 * finished days and malformed samples without going through the recording path. Where today's date
 * matters, a scoped fake clock fixes it. The tests that start a real worker hand it a raw pointer
 * to the fixture's state, so they stop and join the thread before the fixture goes.
 */
#include "app/telemetry/perf_daily.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "app/telemetry/events.hpp"
#include "app/telemetry/testing/telemetry_fixture.hpp"
#include "base/clock.hpp"
#include "base/json/reader.hpp"
#include "base/telemetry.hpp"
#include "base/testing/faketime.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

using testing::TelemetryFixture;

constexpr std::int64_t kMar7Noon = 1741348800000;  // 2025-03-07T12:00:00Z
constexpr std::int64_t kDayMs = 86400000;

// Gives the row's JSON text unparsed, or none when there is no row, so a missing row and a stored
// "[]" stay distinct. The statement is declared after the lock guard and is therefore destroyed
// before the lock is released.
std::optional<std::string> stored_samples(TelemetryFixture& fx, const std::string& day,
                                          const std::string& metric) {
  auto p = fx.state->perf_daily.lock();
  auto st = (*p)->prepare("SELECT samples_json FROM perf_daily WHERE day = ?1 AND metric = ?2");
  (void)st->bind_text(1, day);
  (void)st->bind_text(2, metric);
  if (!*st->step()) return std::nullopt;
  return st->read_text(0).value();
}

// Writes the text unchecked, which lets tests plant rows the recording path would not produce.
// (day, metric) is the primary key, so a second call for the same pair replaces the row.
void put_samples(TelemetryFixture& fx, const std::string& day, const std::string& metric,
                 const std::string& json) {
  auto p = fx.state->perf_daily.lock();
  auto st = (*p)->prepare("INSERT OR REPLACE INTO perf_daily VALUES (?1, ?2, ?3)");
  (void)st->bind_text(1, day);
  (void)st->bind_text(2, metric);
  (void)st->bind_text(3, json);
  // ASSERT_TRUE needs a function returning void, and a failure here ends only this helper, not the
  // calling test.
  ASSERT_TRUE(st->execute());
}

// Counts over all days and metrics, so a row left behind or deleted by mistake shows up whatever
// its day.
std::int64_t perf_rows(TelemetryFixture& fx) {
  auto p = fx.state->perf_daily.lock();
  auto st = (*p)->prepare("SELECT COUNT(*) FROM perf_daily");
  (void)st->step();
  return st->read_int(0).value();
}

TEST(PerfDays, UtcDayTextsAndTheirSuccessors) {
  EXPECT_EQ(utc_day_string(kMar7Noon), "2025-03-07");
  // The last millisecond of 7 March; one millisecond more, on the next line, is already 8 March.
  EXPECT_EQ(utc_day_string(1741391999999), "2025-03-07");
  EXPECT_EQ(utc_day_string(1741392000000), "2025-03-08");
  EXPECT_EQ(utc_day_string(0), "1970-01-01");
  EXPECT_EQ(next_utc_day("2025-02-28"), "2025-03-01");
  // 2024 is a leap year, so 28 February is followed by the 29th, while in 2025 above it is
  // followed by 1 March.
  EXPECT_EQ(next_utc_day("2024-02-28"), "2024-02-29");
  EXPECT_EQ(next_utc_day("2024-12-31"), "2025-01-01");
  EXPECT_EQ(next_utc_day("junk"), "junk");
  kovrin::ScopedFakeClock clock(kMar7Noon);
  EXPECT_EQ(utc_today_string(), "2025-03-07");
}

TEST(PerfSamples, RecordEventsBecomeSamplesOthersAreRecorded) {
  TelemetryFixture fx;
  fx.consent_with_id();
  kovrin::ScopedFakeClock clock(kMar7Noon);
  // The first four events give the four samples 35, 0, 0, 0 checked below: a missing, a negative
  // and a fractional duration each still count as a sample, with the value 0.
  dispatch_telemetry_event(fx.state.get(), "perf.search.record", json::Object{{"durationMs", 35}});
  dispatch_telemetry_event(fx.state.get(), "perf.search.record", json::Object{});
  dispatch_telemetry_event(fx.state.get(), "perf.search.record", json::Object{{"durationMs", -4}});
  dispatch_telemetry_event(fx.state.get(), "perf.search.record", json::Object{{"durationMs", 2.5}});
  // Exactly 12 characters, "perf." (5) plus ".record" (7), so it is a sample of the metric with
  // the empty name.
  dispatch_telemetry_event(fx.state.get(), "perf..record", json::Object{{"durationMs", 9u}});
  // Only 11 characters: prefix and suffix would have to share the dot, so this is an ordinary
  // event and not a sample.
  dispatch_telemetry_event(fx.state.get(), "perf.record", json::Object{});
  // Without the ".record" ending the durationMs member has no special meaning and the event is
  // queued as it is.
  dispatch_telemetry_event(fx.state.get(), "perf.startup", json::Object{{"durationMs", 5u}});
  // Must neither crash nor add a fifth sample to the list checked below.
  dispatch_telemetry_event(nullptr, "perf.search.record", json::Object{{"durationMs", 1u}});

  EXPECT_EQ(stored_samples(fx, "2025-03-07", "search"), "[35,0,0,0]");
  EXPECT_EQ(stored_samples(fx, "2025-03-07", ""), "[9]");
  EXPECT_EQ(fx.queued_names(), (std::vector<std::string>{"perf.record", "perf.startup"}));
}

TEST(PerfSamples, StoredWithoutConsentAndCappedAtTheNewestThousand) {
  TelemetryFixture fx;  // consent not loaded
  kovrin::ScopedFakeClock clock(kMar7Noon);
  // The 1001st sample pushes out the oldest, the value 1, leaving 2 to 1001 in order of arrival.
  for (std::uint64_t i = 1; i <= 1001; ++i) append_perf_sample(*fx.state, "scan", i);
  auto text = stored_samples(fx, "2025-03-07", "scan");
  ASSERT_TRUE(text);
  auto v = json::parse(*text);
  ASSERT_EQ(v->as_array().size(), 1000u);
  EXPECT_EQ(v->as_array().front().as_uint(), 2u);
  EXPECT_EQ(v->as_array().back().as_uint(), 1001u);
  // Samples go straight to perf_daily; recording them queues no event.
  EXPECT_EQ(fx.queued(), 0);
}

TEST(PerfSamples, UnreadableStoredRowStaysAndTheSampleIsLost) {
  TelemetryFixture fx;
  kovrin::ScopedFakeClock clock(kMar7Noon);
  // Valid JSON, but -2 is not an unsigned integer, so the whole row counts as unreadable.
  put_samples(fx, "2025-03-07", "scan", "[1,-2]");
  append_perf_sample(*fx.state, "scan", 5);
  EXPECT_EQ(stored_samples(fx, "2025-03-07", "scan"), "[1,-2]");
  ASSERT_EQ(fx.printed().size(), 1u);
  // rfind with position 0 can match only at the very start, so this is a prefix test that leaves
  // the end of the parser's message open.
  EXPECT_EQ(
      fx.printed()[0].rfind("[telemetry] perf_daily record(scan) 失败：invalid value: integer "
                            "`-2`, expected u64",
                            0),
      0u)
      << fx.printed()[0];
}

// The expected values fit the index (n - 1) * p / 100, rounded down, into the sorted samples. For
// {30, 10, 20} both 2 * 50 / 100 and 2 * 99 / 100 give index 1, hence 20 for p50 and p99; for two
// samples both indexes are 0, hence the smaller one.
TEST(PerfReport, PercentilesByIndexOfTheSortedSamples) {
  struct Case {
    std::vector<std::uint64_t> samples;
    std::uint64_t p50, p99, count;
  } cases[] = {
      {{30, 10, 20}, 20, 20, 3},
      {{7}, 7, 7, 1},
      {{4, 1}, 1, 1, 2},
  };
  for (const auto& c : cases) {
    auto s = summarize_perf_samples("m", c.samples);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (PerfSummary{"m", c.p50, c.p99, c.count}));
  }
  // The values run from 100 down to 0, so after sorting each value equals its index: p50 is 50 and
  // p99 is 99. Without the sort p99 would be 1.
  std::vector<std::uint64_t> hundred_one;
  for (std::uint64_t i = 0; i < 101; ++i) hundred_one.push_back(100 - i);
  EXPECT_EQ(*summarize_perf_samples("m", hundred_one), (PerfSummary{"m", 50, 99, 101}));
  EXPECT_FALSE(summarize_perf_samples("m", {}));
}

TEST(PerfReport, DaySummariesAreRecordedAndTheDayDeleted) {
  TelemetryFixture fx;
  fx.consent_with_id();
  put_samples(fx, "2025-03-06", "scan", "[30,10,20]");
  // A row with no samples yields no summary and no event, yet it is deleted with the rest of its
  // day.
  put_samples(fx, "2025-03-06", "empty", "[]");
  // Belongs to another day and must be the one row left after the report.
  put_samples(fx, "2025-03-07", "scan", "[99]");
  auto summaries = report_perf_day(*fx.state, "2025-03-06");
  EXPECT_EQ(summaries, (std::vector<PerfSummary>{{"scan", 20, 20, 3}}));
  EXPECT_EQ(perf_rows(fx), 1);
  auto rows = fx.history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event, "perf.scan.daily");
  EXPECT_EQ(rows[0].properties, (json::Object{{"count", 3u}, {"p50", 20u}, {"p99", 20u}}));
}

TEST(PerfReport, UnreadableRowKeepsTheWholeDay) {
  TelemetryFixture fx;
  fx.consent_with_id();
  put_samples(fx, "2025-03-06", "a", "[1,2]");
  // Row "a" could be summarised by itself, but one unreadable row holds back the whole day: both
  // rows stay and neither is reported.
  put_samples(fx, "2025-03-06", "b", "[1,\"x\"]");
  EXPECT_TRUE(report_perf_day(*fx.state, "2025-03-06").empty());
  EXPECT_EQ(perf_rows(fx), 2);
  EXPECT_TRUE(fx.history().empty());
}

TEST(PerfReport, WithoutConsentRowsAreDeletedButNothingIsRecorded) {
  TelemetryFixture fx;
  fx.state->consent.store(kConsentOff);
  // With an id present, a missing id cannot be the reason why nothing is recorded; that leaves
  // consent.
  set_cached_distinct_id(*fx.state, "d1");
  put_samples(fx, "2025-03-06", "scan", "[3]");
  // The result still holds the summary although no event was stored, so its size does not tell
  // whether the events passed the consent gate.
  EXPECT_EQ(report_perf_day(*fx.state, "2025-03-06").size(), 1u);
  EXPECT_EQ(perf_rows(fx), 0);
  EXPECT_TRUE(fx.history().empty());
  EXPECT_EQ(fx.queued(), 0);
}

TEST(TelemetryWorker, CycleWalksEveryDayUpToTodayOnce) {
  TelemetryFixture fx;
  fx.consent_with_id();
  kovrin::ScopedFakeClock clock(kMar7Noon);
  put_samples(fx, "2025-03-04", "old", "[1]");  // before the cursor: never summarised
  put_samples(fx, "2025-03-05", "a", "[5]");
  put_samples(fx, "2025-03-06", "b", "[6]");
  put_samples(fx, "2025-03-07", "c", "[7]");
  // From this cursor the cycle reports 5 and 6 March and stops at 7 March, which is today and
  // still collecting samples.
  std::string cursor = "2025-03-05";
  telemetry_worker_cycle(*fx.state, false, cursor);
  EXPECT_EQ(cursor, "2025-03-07");
  EXPECT_EQ(fx.queued_names(), (std::vector<std::string>{"perf.a.daily", "perf.b.daily"}));
  // The cursor already equals today, so a second cycle on the same day finds nothing to report.
  telemetry_worker_cycle(*fx.state, false, cursor);
  EXPECT_EQ(fx.queued(), 2);
  // Past midnight the day that ended is summarised once.
  append_perf_sample(*fx.state, "c", 8);
  // Noon plus twelve hours is exactly 00:00 UTC on 8 March, the first moment at which 7 March
  // counts as finished.
  clock.set(kMar7Noon + kDayMs / 2);
  telemetry_worker_cycle(*fx.state, false, cursor);
  telemetry_worker_cycle(*fx.state, false, cursor);
  EXPECT_EQ(cursor, "2025-03-08");
  auto names = fx.queued_names();
  EXPECT_EQ(names, (std::vector<std::string>{"perf.a.daily", "perf.b.daily", "perf.c.daily"}));
  // History comes newest first, so the front row is the summary of "c". Its samples are the
  // planted 7 and the appended 8; with two samples both percentile indexes round down to 0, which
  // gives 7 twice.
  EXPECT_EQ(fx.history().front().properties,
            (json::Object{{"count", 2u}, {"p50", 7u}, {"p99", 7u}}));
  // A clock that went back pulls the cursor back without reporting.
  clock.set(kMar7Noon - 3 * kDayMs);
  // Three days before noon of 7 March is 4 March. The planted "old" row of that day stays
  // unreported, because 4 March is now today.
  telemetry_worker_cycle(*fx.state, false, cursor);
  EXPECT_EQ(cursor, "2025-03-04");
  EXPECT_EQ(fx.queued(), 3);
}

TEST(TelemetryWorker, EarlyUploadRequestWakesTheWorker) {
  TelemetryFixture fx;
  fx.consent_with_id();
  testing::FakePeer peer;
  fx.state->analytics = AnalyticsClient{"k", "https://capture.test"};
  // The last flush is then dated 10 s back, beyond the 5 s the worker keeps between early uploads,
  // so the request is not held up.
  fx.state->services.http = peer.sender("https://capture.test");
  **fx.state->last_flush.lock() = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  std::atomic<bool> stop{false};
  TelemetryState* raw = fx.state.get();
  std::thread worker([&] {
    // The interval of 30 s is longer than the roughly 10 s the loop below polls for, so an upload
    // seen there comes from the request and not from the timed wait running out.
    run_telemetry_worker([raw] { return raw; }, {.interval = std::chrono::seconds(30),
                                                 .stop = [&] { return stop.load(); }});
  });
  // Nothing in this test calls notify before the upload is awaited: recording this event has to
  // raise the request.
  fx.record("app.quit", telemetry_base_properties());
  for (int i = 0; i < 1000 && peer.seen().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The flag is set before the notify. The other way round, the worker could wake, find the flag
  // still false and wait another 30 s, holding up the join.
  stop = true;
  fx.state->flush_trigger->notify();  // ends the worker's wait
  worker.join();
  ASSERT_EQ(peer.seen().size(), 1u);
  EXPECT_EQ(fx.queued(), 0);
  EXPECT_EQ(**fx.state->flush_listener.lock(), nullptr);  // the worker took the receiving end
}

TEST(MemorySampler, OneEventPerRiseToOneGibibyte) {
  TelemetryFixture fx;
  fx.consent_with_id();
  const std::uint64_t gib = 1073741824;
  bool high = false;
  // The first reading is high and gives an event; the next four stay high and give none. gib - 1
  // falls below the limit and rearms the sampler, so the last reading, exactly 1 GiB, gives the
  // second event.
  const std::uint64_t readings[] = {gib * 3 / 2, gib * 3 / 2, gib * 2, gib * 3 / 2,
                                    gib * 3 / 2, gib - 1,     gib};
  for (auto r : readings) memory_sampler_step(fx.state.get(), r, high);
  EXPECT_EQ(fx.queued_names(), (std::vector<std::string>{"perf.memoryHigh", "perf.memoryHigh"}));
  auto rows = fx.history();
  // Newest first: the back row is the first rise, 1.5 GiB or 1536 MB, and the front row the
  // second, 1024 MB.
  EXPECT_EQ(rows.back().properties, (json::Object{{"peakMB", 1536u}}));
  EXPECT_EQ(rows.front().properties, (json::Object{{"peakMB", 1024u}}));
  // Each event also asks for an early upload, and with no worker running both requests are still
  // pending.
  EXPECT_EQ(fx.state->flush_trigger->pending(), 2u);

  // ENOENT is errno 2 on Linux, the number printed in the expected line below.
  memory_sampler_step(fx.state.get(), std::unexpected(ENOENT), high);
  EXPECT_TRUE(high);  // a failed reading changes nothing
  EXPECT_EQ(fx.printed(),
            std::vector<std::string>{"[telemetry] 读取 /proc/self/statm 失败，error=2"});
  // Without a state the flag still follows the readings.
  bool flag = false;
  memory_sampler_step(nullptr, gib * 2, flag);
  EXPECT_TRUE(flag);
}

TEST(MemorySampler, ResidentBytesAreStatmPagesTimesPageSize) {
  std::ifstream in("/proc/self/statm");
  // The first two fields of statm are the total program size and the resident set, both counted in
  // pages.
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  auto bytes = read_resident_bytes();
  ASSERT_TRUE(bytes) << bytes.error();
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(*bytes % page, 0u);
  // The process grows a little between the two readings at most.
  EXPECT_GE(*bytes, resident * page / 2);
  EXPECT_LE(*bytes, resident * page * 2);
}

// End to end under faketime: the process clock starts two seconds before UTC midnight; the
// sample recorded before midnight is summarised by the worker exactly once after it. The
// monotonic clock stays real, so the worker's timed waits keep their length.
TEST(TelemetryWorkerFaketime, MidnightRolloverWritesTheDaySummaryOnce) {
  // The outer run only starts this test again under libfaketime and reports its result; everything
  // after this block runs in the rerun.
  if (!kovrin::testing::in_rerun()) {
    ASSERT_FALSE(kovrin::testing::libfaketime_path().empty()) << "libfaketime is not installed";
    auto r = kovrin::testing::rerun_current_test(
        {}, kovrin::testing::faketime_env("2025-03-07 23:59:58",
                                          {{"FAKETIME_DONT_FAKE_MONOTONIC", "1"}}));
    EXPECT_TRUE(r.passed()) << "the test failed under faketime:\n" << r.output;
    return;
  }
  // Stops at once if the faked time did not take effect, since the wait for midnight below would
  // then mean nothing.
  ASSERT_EQ(utc_today_string(), "2025-03-07");
  TelemetryFixture fx;
  fx.consent_with_id();
  TelemetryState* raw = fx.state.get();
  install_telemetry_sink([raw] { return raw; });
  // Goes through the process-wide sink, so the installed lookup and the dispatch are covered along
  // with the worker.
  emit_telemetry_event("perf.scan.record", json::Object{{"durationMs", 812u}});
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    // At 100 ms the worker has time for several cycles before midnight, and none of them may
    // report the unfinished day.
    run_telemetry_worker([raw] { return raw; }, {.interval = std::chrono::milliseconds(100),
                                                 .stop = [&] { return stop.load(); }});
  });
  EXPECT_TRUE(kovrin::testing::wait_until([] { return utc_today_string() == "2025-03-08"; }));
  // The worker's first cycle after midnight writes the summary, however late it comes; a few
  // cycles more would write it again, were it written more than once.
  EXPECT_TRUE(kovrin::testing::wait_until([&] { return !fx.queued_names().empty(); }))
      << "no summary after midnight";
  // Time for about four more cycles of 100 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  stop = true;
  // No notify is needed here, because the worker's wait lasts at most 100 ms before it asks for
  // the stop flag again.
  worker.join();
  // The sink's lookup holds a raw pointer to the fixture's state, so it is removed before the
  // fixture is destroyed.
  set_telemetry_sink({});
  EXPECT_EQ(utc_today_string(), "2025-03-08");
  EXPECT_EQ(fx.queued_names(), std::vector<std::string>{"perf.scan.daily"});
  ASSERT_EQ(fx.history().size(), 1u);
  EXPECT_EQ(fx.history()[0].properties,
            (json::Object{{"count", 1u}, {"p50", 812u}, {"p99", 812u}}));
  EXPECT_EQ(perf_rows(fx), 0);
}

}  // namespace
}  // namespace kovrin::app
