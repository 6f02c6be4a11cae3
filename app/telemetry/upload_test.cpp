/*
 * Tests the upload pass end to end against a local HTTP peer, and the settings that produce an
 * analytics client. Most tests fill the queue, move the last attempt time into the past, run a
 * pass, and then compare what the peer received with what is left in the queue. Passes run on the
 * test's own thread, so their effects can be checked as soon as the call returns. The peer answers
 * on its own thread.
 */
#include "app/telemetry/upload.hpp"

#include <gtest/gtest.h>

#include "app/telemetry/settings.hpp"
#include "app/telemetry/testing/telemetry_fixture.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

using std::chrono::seconds;
using testing::FakePeer;
using testing::TelemetryFixture;

constexpr const char* kKey = "phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
constexpr const char* kHost = "https://capture.test";

// A telemetry state with consent, an id and a client, wired to a peer that answers 200 by default.
// The base part is built first, so the constructor can already use the state.
struct UploadFixture : TelemetryFixture {
  FakePeer peer;
  UploadFixture() {
    consent_with_id("d1");
    state->analytics = AnalyticsClient{kKey, kHost};
    state->services.http = peer.sender(kHost);
  }
  // Pretends the last upload attempt was `ago` in the past.
  void last_attempt(std::chrono::steady_clock::duration ago) {
    **state->last_flush.lock() = std::chrono::steady_clock::now() - ago;
  }
  // Names carry the insertion order, e0, e1 and so on, which lets the tests see which rows a batch
  // took.
  void fill(int n, const std::string& prefix = "e") {
    for (int i = 0; i < n; ++i) record(prefix + std::to_string(i), {{"i", i}});
  }
  // Event names of one received request, in body order; an index past the last request throws from
  // at().
  std::vector<std::string> sent_names(std::size_t request) {
    std::vector<std::string> out;
    auto body = json::parse(peer.seen().at(request).body);
    for (const auto& ev : body->find("batch")->as_array())
      out.push_back(ev.find("event")->as_string());
    return out;
  }
  // Failure counts in id order, read straight from the table while the queue lock is held, so no
  // pass may be started inside it.
  std::vector<std::int64_t> attempts() {
    auto q = state->queue.lock();
    auto st = (*q)->prepare("SELECT attempts FROM telemetry_events ORDER BY id");
    std::vector<std::int64_t> out;
    while (*st->step()) out.push_back(st->read_int(0).value());
    return out;
  }
};

TEST(TelemetryUpload, BodyOfOneEventIsTheDocumentedText) {
  TelemetryEvent ev{"app.quit", "d1", {{"arch", "x86_64"}}};
  EXPECT_EQ(
      telemetry_batch_body({kKey, kHost}, {ev}),
      std::string(R"({"api_key":")") + kKey +
          R"(","batch":[{"distinct_id":"d1","event":"app.quit","properties":{"arch":"x86_64"}}]})");
}

TEST(TelemetryUpload, RegularPassWaitsForFiftyRowsOrFiveMinutes) {
  UploadFixture fx;
  fx.fill(49);
  // 49 rows are one short of a batch and 200 s is below 300 s, so neither condition for a regular
  // pass holds.
  fx.last_attempt(seconds(200));
  flush_telemetry_queue(*fx.state, false);
  EXPECT_TRUE(fx.peer.seen().empty());
  // The 50th row alone makes the pass due; the elapsed time is still about 200 s.
  fx.record("e49");
  flush_telemetry_queue(*fx.state, false);
  ASSERT_EQ(fx.peer.seen().size(), 1u);
  const auto req = fx.peer.seen()[0];
  EXPECT_EQ(req.path, "/batch/");
  EXPECT_EQ(req.content_type, "application/json");
  auto names = fx.sent_names(0);
  ASSERT_EQ(names.size(), 50u);
  EXPECT_EQ(names.front(), "e0");
  EXPECT_EQ(names.back(), "e49");
  auto body = json::parse(req.body);
  EXPECT_EQ(body->as_object()[0].key, "api_key");
  EXPECT_EQ(body->find("api_key")->as_string(), kKey);
  EXPECT_EQ(fx.queued(), 0);

  // Fewer than 50 rows go once 300 s have passed since the last attempt.
  fx.fill(3, "late");
  // One second below the limit leaves room for the time the test itself takes between this line
  // and the check.
  fx.last_attempt(seconds(299));
  flush_telemetry_queue(*fx.state, false);
  EXPECT_EQ(fx.peer.seen().size(), 1u);
  fx.last_attempt(seconds(301));
  flush_telemetry_queue(*fx.state, false);
  ASSERT_EQ(fx.peer.seen().size(), 2u);
  EXPECT_EQ(fx.sent_names(1), (std::vector<std::string>{"late0", "late1", "late2"}));
}

// A full queue makes a regular pass due whatever the elapsed time, so two passes can follow each
// other directly: 120 rows become 70, then 20.
TEST(TelemetryUpload, OneBatchOfTheFiftyOldestPerPass) {
  UploadFixture fx;
  fx.fill(120);
  flush_telemetry_queue(*fx.state, false);
  ASSERT_EQ(fx.peer.seen().size(), 1u);
  EXPECT_EQ(fx.sent_names(0).front(), "e0");
  EXPECT_EQ(fx.sent_names(0).back(), "e49");
  EXPECT_EQ(fx.queued(), 70);
  flush_telemetry_queue(*fx.state, false);
  EXPECT_EQ(fx.sent_names(1).front(), "e50");
  EXPECT_EQ(fx.queued(), 20);
}

TEST(TelemetryUpload, EmptyQueueSendsNothingAndKeepsTheLastAttempt) {
  UploadFixture fx;
  // 1000 s satisfies both the 5 s and the 300 s limit, so only the lack of rows can stop the two
  // passes.
  fx.last_attempt(seconds(1000));
  const auto before = **fx.state->last_flush.lock();
  flush_telemetry_queue(*fx.state, false);
  flush_telemetry_queue(*fx.state, true);
  EXPECT_TRUE(fx.peer.seen().empty());
  EXPECT_EQ(**fx.state->last_flush.lock(), before);
}

TEST(TelemetryUpload, NoConsentOrNoClientSendsNothing) {
  UploadFixture fx;
  // 60 rows would make a pass due, so the missing consent and then the missing client are what
  // stop it.
  fx.fill(60);
  fx.state->consent.store(kConsentOff);
  flush_telemetry_queue(*fx.state, false);
  fx.state->consent.store(kConsentOn);
  fx.state->analytics.reset();
  flush_telemetry_queue(*fx.state, false);
  EXPECT_TRUE(fx.peer.seen().empty());
  EXPECT_EQ(fx.queued(), 60);
}

TEST(TelemetryUpload, ThreeFailedRegularPassesDropTheRowsTriggeredFailuresNeverCount) {
  UploadFixture fx;
  fx.peer.reply = [](const testing::SeenRequest&) { return FakePeer::Reply{503, "busy"}; };
  fx.fill(50);
  // 10 s is past the 5 s wait of a triggered pass, so this one reaches the peer and gets the 503.
  fx.last_attempt(seconds(10));
  flush_telemetry_queue(*fx.state, true);
  EXPECT_EQ(fx.peer.seen().size(), 1u);
  EXPECT_EQ(fx.attempts(), std::vector<std::int64_t>(50, 0));
  // A triggered pass within 5 s of the last attempt waits.
  flush_telemetry_queue(*fx.state, true);
  EXPECT_EQ(fx.peer.seen().size(), 1u);

  // The 5 s wait applies to triggered passes only; with 50 rows queued a regular pass goes out at
  // once.
  flush_telemetry_queue(*fx.state, false);
  EXPECT_EQ(fx.attempts(), std::vector<std::int64_t>(50, 1));
  flush_telemetry_queue(*fx.state, false);
  EXPECT_EQ(fx.attempts(), std::vector<std::int64_t>(50, 2));
  // Becomes the 51st row, behind 50 rows that already have two failures. The next failure is their
  // third and removes them, while this row was not in the batch and keeps 0 attempts.
  fx.record("fresh");
  flush_telemetry_queue(*fx.state, false);  // carries the 50 oldest, not "fresh"
  // One triggered request and three regular ones; the triggered pass that had to wait sent none.
  EXPECT_EQ(fx.peer.seen().size(), 4u);
  EXPECT_EQ(fx.queued_names(), std::vector<std::string>{"fresh"});
  EXPECT_EQ(fx.attempts(), std::vector<std::int64_t>{0});
}

TEST(TelemetryUpload, UnreachableServiceCountsAsAFailure) {
  TelemetryFixture fx;
  fx.consent_with_id();
  fx.state->analytics = AnalyticsClient{kKey, kHost};
  {
    FakePeer gone;  // stopped again: its port refuses connections
    // The sender holds copies of the base address and the port, so it stays callable after the
    // peer is destroyed.
    fx.state->services.http = gone.sender(kHost);
  }
  for (int i = 0; i < 50; ++i) fx.record("e");
  flush_telemetry_queue(*fx.state, false);
  auto q = fx.state->queue.lock();
  // Minimum and maximum both being 1 shows that every row was counted exactly once.
  auto st = (*q)->prepare("SELECT MIN(attempts), MAX(attempts) FROM telemetry_events");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->read_int(0).value(), 1);
  EXPECT_EQ(st->read_int(1).value(), 1);
}

TEST(TelemetryUpload, UnreadableRowIsDeletedAndDoesNotBlockTheQueue) {
  UploadFixture fx;
  {
    auto q = fx.state->queue.lock();
    ASSERT_TRUE(insert_telemetry_event(**q, 1, "not json"));
    // Valid JSON, but without properties it does not read back as an event either.
    ASSERT_TRUE(insert_telemetry_event(**q, 2, R"({"event":"x","distinct_id":"d"})"));
  }
  // The queue now holds 51 rows. The pass reads the oldest 50, which are the two unreadable ones
  // and e0 to e47, so 48 events are sent and e48 stays for a later pass.
  fx.fill(49);
  flush_telemetry_queue(*fx.state, false);
  ASSERT_EQ(fx.peer.seen().size(), 1u);
  auto names = fx.sent_names(0);
  EXPECT_EQ(names.size(), 48u);
  EXPECT_EQ(names.front(), "e0");
  EXPECT_EQ(fx.queued_names(), (std::vector<std::string>{"e48"}));
}

TEST(TelemetryUpload, RowRecordedDuringTheRequestSurvivesASuccessfulPass) {
  UploadFixture fx;
  fx.fill(50);
  // Runs on the peer's thread while the pass is waiting for its answer. The new row gets an id
  // outside the batch, so deleting the sent ids leaves it alone.
  fx.peer.reply = [&](const testing::SeenRequest&) {
    fx.record("during");
    return FakePeer::Reply{};
  };
  flush_telemetry_queue(*fx.state, false);
  EXPECT_EQ(fx.queued_names(), std::vector<std::string>{"during"});
  EXPECT_LT(std::chrono::steady_clock::now() - **fx.state->last_flush.lock(), seconds(5));
}

// Accepted hosts lose surrounding blanks and trailing slashes but keep their path, and the key is
// trimmed. Plain http, user info in the address, a missing scheme or host, and a blank key give no
// client.
TEST(AnalyticsClientSettings, OnlyHttpsWithHostAndKey) {
  struct Case {
    const char* host;
    const char* key;
    std::optional<AnalyticsClient> client;
  } cases[] = {
      {" https://eu.capture.test// ", " k ", AnalyticsClient{"k", "https://eu.capture.test"}},
      {"https://capture.test/ingest/", "k", AnalyticsClient{"k", "https://capture.test/ingest"}},
      {"http://capture.test", "k", std::nullopt},
      {"https://user@capture.test", "k", std::nullopt},
      {"https://user:pw@capture.test", "k", std::nullopt},
      {"https://capture.test", "  ", std::nullopt},
      {"", "", std::nullopt},
      {"capture.test", "k", std::nullopt},
      {"https://", "k", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(init_analytics_client(c.host, c.key), c.client) << c.host;
}

}  // namespace
}  // namespace kovrin::app
