/*
 * Checks the telemetry helpers as plain functions first, then the recorder against a fixture with
 * real queue and history stores. The helper tests are tables of inputs and expected results,
 * chosen at bucket borders and near misses of the key and name lists. The recorder tests set
 * consent and the cached id, record through the fixture or directly, and read both stores and the
 * count of pending upload requests. A fake clock fixes timestamps wherever age or exact text
 * matters.
 */
#include "app/telemetry/events.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/telemetry/testing/telemetry_fixture.hpp"
#include "base/build_info.hpp"
#include "base/clock.hpp"

namespace kovrin::app {
namespace {

using testing::TelemetryFixture;

TEST(TelemetryBuckets, CountsLibrariesAndSubjects) {
  // Each border is tested from both sides, such as 49 and 50, and the largest 64-bit value must
  // still land in the open top bucket.
  struct Count {
    std::uint64_t n;
    const char* bucket;
  } counts[] = {{0, "<50"},         {49, "<50"},          {50, "50-200"},      {199, "50-200"},
                {200, "200-500"},   {499, "200-500"},     {500, "500-1k"},     {999, "500-1k"},
                {1000, "1k-3k"},    {2999, "1k-3k"},      {3000, "3k-10k"},    {9999, "3k-10k"},
                {10000, "10k-30k"}, {29999, "10k-30k"},   {30000, "30k-100k"}, {99999, "30k-100k"},
                {100000, "100k+"},  {UINT64_MAX, "100k+"}};
  for (const auto& c : counts) EXPECT_EQ(telemetry_count_bucket(c.n), c.bucket) << c.n;

  // Zero shares the bucket of one library, and 20 and 21 show that the upper bounds are inclusive.
  struct Count libs[] = {{0, "1"},      {1, "1"},      {2, "2-3"},  {3, "2-3"},
                         {4, "4-6"},    {6, "4-6"},    {7, "7-10"}, {10, "7-10"},
                         {11, "11-20"}, {20, "11-20"}, {21, "20+"}, {5000, "20+"}};
  for (const auto& c : libs) EXPECT_EQ(telemetry_lib_count_bucket(c.n), c.bucket) << c.n;

  // Surrounding blanks and ASCII case are ignored, but a space inside a name is not removed, so
  // the split Chinese name gives "other", as does any longer word like "mathematics".
  struct Subject {
    const char* text;
    const char* code;
  } subjects[] = {{" 英文 ", "english"},   {"英语", "english"},  {"数学", "math"},
                  {"Math", "math"},        {"MATH", "math"},     {"\t physics\n", "physics"},
                  {"思政", "politics"},    {"政治", "politics"}, {"地理", "geography"},
                  {"Science", "other"},    {"", "other"},        {"数 学", "other"},
                  {"mathematics", "other"}};
  for (const auto& s : subjects) EXPECT_EQ(telemetry_subject_code(s.text), s.code) << s.text;
}

TEST(TelemetryBuckets, SensitiveKeysIgnoreCaseAndUnderscores) {
  // Underscores vanish wherever they stand: "e_mail" becomes "email" and "_content_" becomes
  // "content".
  for (const char* key : {"filePath", "file_path", "FILE_NAME", "Query", "search_query",
                          "AI_Prompt", "questionId", "token", "e_mail", "_content_", "SOLUTION"})
    EXPECT_TRUE(is_sensitive_telemetry_key(key)) << key;
  // Near misses must be kept: the match is on the whole key, so "paths" is not "path", and a
  // hyphen is not removed as an underscore is.
  for (const char* key : {"queryText", "paths", "emailDomain", "tokens", "meta", "file-path", ""})
    EXPECT_FALSE(is_sensitive_telemetry_key(key)) << key;
}

TEST(TelemetryBuckets, SanitisingReplacesCountsAndDropsPersonalKeys) {
  // 49u and 999 cover the unsigned and signed integer kinds. 12.0 is dropped although it is whole,
  // because its kind is not an integer. A given subjectBucket loses to the one derived from
  // subject, and a "path" nested inside "meta" is left alone because only top-level keys are
  // examined.
  struct Case {
    TelemetryProperties in;
    TelemetryProperties out;
  } cases[] = {
      {{{"questionCount", 49u}}, {{"questionCountBucket", "<50"}}},
      {{{"questionCount", 999}}, {{"questionCountBucket", "500-1k"}}},
      {{{"questionCount", -3}}, {}},
      {{{"questionCount", 12.5}}, {}},
      {{{"questionCount", 12.0}}, {}},
      {{{"questionCount", "12"}}, {}},
      {{{"libCount", 3u}, {"resultCount", 100000u}},
       {{"libCountBucket", "2-3"}, {"resultCountBucket", "100k+"}}},
      {{{"subject", " 英文 "}}, {{"subjectBucket", "english"}}},
      {{{"subject", 5}}, {}},
      {{{"subject", "Science"}, {"subjectBucket", "keep?"}}, {{"subjectBucket", "other"}}},
      {{{"filePath", "/home/t/a.kvq"}, {"queryText", "q"}, {"paths", 2}, {"emailDomain", "x"}},
       {{"queryText", "q"}, {"paths", 2}, {"emailDomain", "x"}}},
      {{{"meta", json::Object{{"path", "/secret"}}}},
       {{"meta", json::Object{{"path", "/secret"}}}}},
  };
  for (auto& c : cases) {
    // Sanitising edits its argument, so a copy is used and the input stays available for the
    // failure message.
    TelemetryProperties p = c.in;
    sanitize_telemetry_properties(p);
    json::Object shown;
    for (const auto& [k, v] : c.in) shown.push_back({k, v});
    EXPECT_EQ(p, c.out) << sorted_json_text(json::Value(std::move(shown)));
  }
}

TEST(TelemetryEventJson, CompactFormKeysSortedAndReadBack) {
  // The keys are given out of order at both levels, so sorted output cannot come from the order of
  // insertion.
  TelemetryEvent ev{
      "app.quit", "d1", {{"z", 1}, {"arch", "x86_64"}, {"n", json::Object{{"b", 1}, {"a", 2}}}}};
  const std::string text = serialize_telemetry_event(ev);
  EXPECT_EQ(
      text,
      R"({"event":"app.quit","distinct_id":"d1","properties":{"arch":"x86_64","n":{"a":2,"b":1},"z":1}})");
  auto back = parse_telemetry_event(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->event, "app.quit");
  EXPECT_EQ(back->distinct_id, "d1");
  EXPECT_EQ(back->properties.size(), 3u);
  // The array form lists the values in field order: event, distinct_id, properties.
  EXPECT_TRUE(parse_telemetry_event(R"(["e","d",{}])"));
  // Queue rows need all three; a command argument may leave properties out.
  EXPECT_FALSE(parse_telemetry_event(R"({"event":"e","distinct_id":"d"})"));
  EXPECT_FALSE(parse_telemetry_event(R"({"event":"e","distinct_id":"d","properties":[]})"));
  auto arg = telemetry_event_from_arg(json::Object{{"event", "e"}, {"distinct_id", ""}});
  ASSERT_TRUE(arg);
  EXPECT_TRUE(arg->properties.empty());
  // The array form has no distinct_id here, and only properties has a default.
  EXPECT_FALSE(telemetry_event_from_arg(json::Array{"e"}));
  EXPECT_FALSE(telemetry_event_from_arg(json::Object{{"event", 1}, {"distinct_id", ""}}));
}

TEST(TelemetryEventJson, BasePropertiesAreExactlyThree) {
  auto p = telemetry_base_properties();
  // The size together with the three lookups below rules out any extra property.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p.at("appVersion"), json::Value(build_version()));
  EXPECT_EQ(p.at("os"), json::Value(kBuildPlatform));
  EXPECT_EQ(p.at("arch"), json::Value("x86_64"));
}

TEST(RecordTelemetryEvent, NothingWithoutConsentAndEventUntouched) {
  for (std::uint8_t consent : {kConsentUnknown, kConsentOff}) {
    TelemetryFixture fx;
    // With an id cached, consent is the only thing left that can stop the event.
    set_cached_distinct_id(*fx.state, "d1");
    fx.state->consent.store(consent);
    TelemetryEvent ev = new_telemetry_event("exam.exported", {{"questionCount", 5u}});
    record_telemetry_event(*fx.state, ev);
    // questionCount is still 5 and not yet a bucket, so the event was turned away before
    // sanitising.
    EXPECT_EQ(ev, new_telemetry_event("exam.exported", {{"questionCount", 5u}}));
    EXPECT_EQ(fx.queued(), 0);
    EXPECT_TRUE(fx.history().empty());
    EXPECT_EQ(fx.state->flush_trigger->pending(), 0u);
  }
}

TEST(RecordTelemetryEvent, WritesHistoryAndQueueWithCachedId) {
  TelemetryFixture fx;
  fx.consent_with_id("0123456789abcdef");
  kovrin::ScopedFakeClock clock(1700000000000);
  // 60 falls into "50-200", query is dropped as sensitive, and the Chinese subject name becomes
  // "math".
  TelemetryEvent ev = new_telemetry_event(
      "search.done", {{"resultCount", 60u}, {"query", "秘密"}, {"subject", "数学"}});
  record_telemetry_event(*fx.state, ev);
  EXPECT_EQ(ev.distinct_id, "0123456789abcdef");
  auto rows = fx.history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(
      serialize_telemetry_history_row(rows[0]),
      R"({"id":1,"created_at":1700000000000,"event":"search.done","properties":{"resultCountBucket":"50-200","subjectBucket":"math"}})");
  // This guard lives to the end of the test, so nothing may be recorded after it: the recorder
  // would wait for the same lock.
  auto q = fx.state->queue.lock();
  auto queued = oldest_telemetry_events(**q, 10).value();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(
      queued[0].event_json,
      R"({"event":"search.done","distinct_id":"0123456789abcdef","properties":{"resultCountBucket":"50-200","subjectBucket":"math"}})");
  EXPECT_EQ(fx.state->flush_trigger->pending(), 0u);  // not an important event
}

TEST(RecordTelemetryEvent, DistinctIdRules) {
  TelemetryFixture fx;
  fx.state->consent.store(kConsentOn);
  // No id cached yet: dropped before anything else happens to the event.
  TelemetryEvent ev = new_telemetry_event("a", {{"token", "t"}});
  record_telemetry_event(*fx.state, ev);
  // "token" is a sensitive key, so its presence shows that the sanitiser never ran.
  EXPECT_EQ(ev.properties.size(), 1u);
  EXPECT_EQ(fx.queued(), 0);
  // An empty cached id: still dropped.
  set_cached_distinct_id(*fx.state, "");
  fx.record("b");
  EXPECT_EQ(fx.queued(), 0);
  // While the id is being computed (the cache lock held, nothing cached yet) events are
  // dropped at once instead of waiting; an event's own id is kept.
  set_cached_distinct_id(*fx.state, std::nullopt);
  {
    auto computing = fx.state->distinct_id.lock();
    // Recording runs on another thread while this one holds the id lock. If the recorder waited
    // for that lock, the join would never return, so a regression shows up as a hang.
    std::thread([&] {
      fx.record("c");
      TelemetryEvent own{"d", "mine", {}};
      record_telemetry_event(*fx.state, own);
      // An id the event brings itself needs no cache, so "d" is stored although "c" was dropped.
      EXPECT_EQ(own.distinct_id, "mine");
    }).join();
    // Stores through the guard already held, since locking the id again on this thread could not
    // succeed; afterwards recorders can see the id.
    store_cached_distinct_id(*fx.state, **computing, "cached");
  }
  fx.record("e");
  TelemetryEvent other{"f", "mine-too", {}};
  record_telemetry_event(*fx.state, other);
  auto q = fx.state->queue.lock();
  auto rows = oldest_telemetry_events(**q, 10).value();
  // Of the six events, a, b and c were dropped for want of an id; d, e and f remain, oldest first.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(parse_telemetry_event(rows[0].event_json)->event, "d");
  EXPECT_EQ(parse_telemetry_event(rows[1].event_json)->distinct_id, "cached");
  EXPECT_EQ(parse_telemetry_event(rows[2].event_json)->distinct_id, "mine-too");
}

TEST(RecordTelemetryEvent, ImportantEventsAskForAnEarlyUpload) {
  TelemetryFixture fx;
  fx.consent_with_id();
  // Names must match exactly: a trailing space, a different case or a shortened ending does not
  // count as important.
  for (const char* name : {"app.quit ", "App.quit", "perf.memoryhigh", "exam.export"})
    fx.record(name);
  EXPECT_EQ(fx.state->flush_trigger->pending(), 0u);
  for (const char* name :
       {"app.start", "app.quit", "task.failed", "exam.composed", "exam.exported", "error.occurred",
        "library.opened", "library.scanned", "perf.memoryHigh"})
    fx.record(name);
  // Requests are counted, not merged, so nine important events leave nine pending.
  EXPECT_EQ(fx.state->flush_trigger->pending(), 9u);
}

TEST(RecordTelemetryEvent, QueueKeepsNewestThousandAndHistoryThirtyDays) {
  TelemetryFixture fx;
  fx.consent_with_id();
  const std::int64_t day = 86400000;
  kovrin::ScopedFakeClock clock(1700000000000);
  fx.record("old");
  clock.set(1700000000000 + 29 * day);
  fx.record("recent");
  // Together with "old" and "recent" this makes 1202 events. The queue keeps the newest 1000, so
  // it starts at n200 and ends at n1199.
  for (int i = 0; i < 1200; ++i) fx.record("n" + std::to_string(i));
  EXPECT_EQ(fx.queued(), 1000);
  auto names = fx.queued_names();
  EXPECT_EQ(names.front(), "n200");
  EXPECT_EQ(names.back(), "n1199");
  // The old row is still there: pruning happens only when something is recorded later.
  clock.set(1700000000000 + 30 * day + 1);
  EXPECT_EQ(fx.history().back().event, "old");
  // The clock stands 30 days and 1 ms after "old", so the cutoff is 1 ms past that row and it
  // goes. Of 1203 rows, 1202 remain, with "recent" now the oldest.
  fx.record("later");
  auto rows = fx.history();
  EXPECT_EQ(rows.size(), 1202u);
  EXPECT_EQ(rows.back().event, "recent");
}

TEST(RecordTelemetryEvent, ThreadsRecordingTogetherLoseNothing) {
  TelemetryFixture fx;
  fx.consent_with_id();
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop goes on changing it while the threads
  // run.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&fx, t] {
      for (int i = 0; i < 50; ++i) fx.record("t" + std::to_string(t), {{"questionCount", i}});
    });
  // All threads must end before the stores are counted. 4 × 50 gives 200 events, well under the
  // queue's limit of 1000, so a lower count can only mean a lost write.
  for (auto& th : threads) th.join();
  EXPECT_EQ(fx.queued(), 200);
  EXPECT_EQ(fx.history().size(), 200u);
}

}  // namespace
}  // namespace kovrin::app
