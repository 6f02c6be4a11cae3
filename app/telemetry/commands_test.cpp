/*
 * Runs the telemetry commands against a fixture holding a temporary directory, a credential store
 * and the history and queue databases, then checks both the returned value and what was left in
 * those places. Each test builds its own fixture, so nothing carries over between tests. Tests
 * that need recorded events first turn consent on with a cached id through `consent_with_id`,
 * because the recorder drops events without them. Thread starters, environment lookups and the
 * HTTP sender are passed in or replaced, which lets a test decide when background work runs and
 * see what was sent.
 */
#include "app/telemetry/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/telemetry/identity.hpp"
#include "app/telemetry/testing/telemetry_fixture.hpp"
#include "base/clock.hpp"
#include "base/json/reader.hpp"
#include "base/process_start.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::TelemetryFixture;

constexpr std::string_view kService = kTelemetryCredentialService;

// Runs the body at once on the calling thread, so the test sees its effect.
const ThreadStarter kInline = [](std::function<void()> body) -> std::expected<void, std::string> {
  body();
  return {};
};

TEST(TelemetryCommands, ConsentBannerIsShownOnceOnAFreshInstallation) {
  TelemetryFixture fx;
  // The clock counts milliseconds but the marker holds whole seconds and a newline, so
  // 1700000000123 is written as 1700000000.
  kovrin::ScopedFakeClock clock(1700000000123);
  EXPECT_EQ(telemetry_consent_set(*fx.state).value(), json::Value(false));
  const auto marker = fx.dir.path() / "telemetry-onboarding-shown.v1";
  EXPECT_EQ(kovrin::testing::read_file(marker), "1700000000\n");
  // The first call left the marker behind, and that alone turns the answer to true; no consent has
  // been chosen yet.
  EXPECT_EQ(telemetry_consent_set(*fx.state).value(), json::Value(true));
}

TEST(TelemetryCommands, StoredFlagHidesTheBannerWithoutAMarker) {
  // A stored "false" is an answer just as "true" is: the banner asks whether the user has decided,
  // not what was decided.
  for (const char* flag : {"true", "false"}) {
    TelemetryFixture fx;
    fx.store.put(kService, "telemetry_consent", flag);
    EXPECT_EQ(telemetry_consent_set(*fx.state).value(), json::Value(true));
    // The stored flag settles the answer, so the query leaves no marker in the directory.
    EXPECT_FALSE(fs::exists(fx.dir.path() / "telemetry-onboarding-shown.v1"));
  }
  // Without a configured directory the call still answers false but writes nothing, so only a
  // stored flag can later turn the answer to true.
  TelemetryFixture bare(/*with_dir=*/false);
  EXPECT_EQ(telemetry_consent_set(*bare.state).value(), json::Value(false));
  EXPECT_TRUE(fs::is_empty(bare.dir.path()));
  bare.store.put(kService, "telemetry_consent", "false");
  EXPECT_EQ(telemetry_consent_set(*bare.state).value(), json::Value(true));
}

TEST(TelemetryCommands, MarkerThatCannotBeWrittenIsReportedAndTheBannerStays) {
  TelemetryFixture fx;
  // The parent "missing" does not exist either, so creating the marker file fails.
  fx.state->config_dir = fx.dir.path() / "missing" / "deeper";
  EXPECT_EQ(telemetry_consent_set(*fx.state).value(), json::Value(false));
  ASSERT_EQ(fx.printed().size(), 1u);
  // `rfind(prefix, 0) == 0` is a starts-with test; the rest of the message may vary.
  EXPECT_EQ(
      fx.printed()[0].rfind("[telemetry] 写 onboarding-shown 标记失败（不影响横幅逻辑）：", 0), 0u)
      << fx.printed()[0];
  // With no marker on disk, the next call again reports the banner as not yet shown.
  EXPECT_EQ(telemetry_consent_set(*fx.state).value(), json::Value(false));
}

TEST(TelemetryCommands, ConsentOffEmptiesTheQueueAndKeepsHistoryAndId) {
  TelemetryFixture fx;
  fx.consent_with_id("0123456789abcdef");
  fx.record("a");
  fx.record("b");
  // Turning consent off must discard what waits for upload, yet keep the local history: both
  // events leave the queue while their two history rows stay.
  ASSERT_TRUE(telemetry_set_consent(*fx.state, false, kInline));
  EXPECT_EQ(fx.queued(), 0);
  EXPECT_EQ(fx.history().size(), 2u);
  EXPECT_EQ(**fx.state->distinct_id.lock(), "0123456789abcdef");
  EXPECT_EQ(telemetry_get_consent(*fx.state).value(), json::Value(false));
  EXPECT_EQ(fx.store.get(kService, "telemetry_consent"), "false");
}

TEST(TelemetryCommands, ConsentOnFillsTheIdCacheOnItsOwnThread) {
  TelemetryFixture fx;
  std::vector<std::function<void()>> started;
  // Keeps the body instead of running it, so the state can be examined between the command's
  // return and the work of the thread it asked for.
  ThreadStarter later = [&](std::function<void()> body) -> std::expected<void, std::string> {
    started.push_back(std::move(body));
    return {};
  };
  ASSERT_TRUE(telemetry_set_consent(*fx.state, true, later));
  EXPECT_EQ(telemetry_get_consent(*fx.state).value(), json::Value(true));
  EXPECT_EQ(fx.store.get(kService, "telemetry_consent"), "true");
  EXPECT_FALSE(**fx.state->distinct_id.lock());  // the command did not compute it itself
  ASSERT_EQ(started.size(), 1u);
  // Running the stored body by hand takes the place of the thread, and the id appears in the cache
  // only now.
  started[0]();
  EXPECT_TRUE(**fx.state->distinct_id.lock());
}

TEST(TelemetryCommands, RefusedFlagWriteFailsAndChangesNothing) {
  TelemetryFixture fx;
  fx.consent_with_id();
  fx.record("a");
  fx.store.fail_writes = "keyring is read-only";
  // Both values are tried because each has a different effect to hold back: off would empty the
  // queue, on would start filling the id. After a refused write, the consent in memory and the
  // queued event must be as before.
  for (bool value : {false, true}) {
    auto r = telemetry_set_consent(*fx.state, value, kInline);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "keyring is read-only");
  }
  EXPECT_EQ(telemetry_get_consent(*fx.state).value(), json::Value(true));
  EXPECT_EQ(fx.queued(), 1);
}

TEST(TelemetryCommands, GetConsentIsTrueOnlyAtOn) {
  TelemetryFixture fx;
  // Consent has three states, and unknown must read as false just like off, so that no answer is
  // never taken for agreement.
  for (auto [c, on] :
       {std::pair{kConsentUnknown, false}, {kConsentOff, false}, {kConsentOn, true}}) {
    fx.state->consent.store(c);
    EXPECT_EQ(telemetry_get_consent(*fx.state).value(), json::Value(on));
  }
}

TEST(TelemetryCommands, CaptureGoesThroughTheConsentGateAndSanitiser) {
  TelemetryFixture fx;
  // The empty distinct_id asks the recorder to use the cached id.
  auto ev = telemetry_event_from_arg(json::parse(R"({"event":"ui.click","distinct_id":"",
      "properties":{"questionId":"q-1","libCount":2}})")
                                         .value());
  ASSERT_TRUE(ev);
  // The command returns JSON null whether the event was dropped, as here, or recorded, as below,
  // so its result does not tell the two apart.
  EXPECT_EQ(telemetry_capture(*fx.state, *ev).value(), json::Value());
  EXPECT_EQ(fx.queued(), 0);
  fx.consent_with_id("d9");
  EXPECT_EQ(telemetry_capture(*fx.state, *ev).value(), json::Value());
  auto rows = fx.history();
  ASSERT_EQ(rows.size(), 1u);
  // "questionId" normalises to "questionid", a sensitive key, and is dropped; libCount 2 is
  // replaced by the bucket "2-3".
  EXPECT_EQ(rows[0].properties, (json::Object{{"libCountBucket", "2-3"}}));
}

TEST(TelemetryCommands, AppStartRecordsTwoEventsEachCall) {
  TelemetryFixture fx;
  telemetry_record_app_start(*fx.state);
  EXPECT_EQ(fx.queued(), 0);  // consent off
  fx.consent_with_id();
  init_process_start_time();
  // The pause makes the two start times distinguishable: if the second call below replaced the
  // first, durationMs could come out near 0 instead of at least 20.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  init_process_start_time();  // the first call wins
  ASSERT_TRUE(telemetry_record_app_start(*fx.state));
  ASSERT_TRUE(telemetry_record_app_start(*fx.state));
  EXPECT_EQ(fx.queued_names(),
            (std::vector<std::string>{"app.start", "perf.startup", "app.start", "perf.startup"}));
  auto rows = fx.history();
  // History is newest first, so rows[0] is the second call's perf.startup and rows[1] its
  // app.start.
  const json::Value* ms = rows[0].properties.find("durationMs");
  ASSERT_NE(ms, nullptr);
  EXPECT_GE(ms->as_uint(), 20u);
  EXPECT_EQ(rows[1].properties.as_object().size(), 3u);  // the base properties
}

TEST(TelemetryCommands, ViewHistoryLimits) {
  TelemetryFixture fx;
  fx.consent_with_id();
  kovrin::ScopedFakeClock clock(1700000000000);
  for (int i = 0; i < 120; ++i) {
    // Each row gets its own millisecond, so "newest" has one clear answer: e119.
    clock.set(1700000000000 + i);
    fx.record("e" + std::to_string(i));
  }
  // Zero is a real limit that yields no rows; it does not mean "no limit".
  auto none = telemetry_view_history(*fx.state, 0).value();
  EXPECT_TRUE(none.as_array().empty());
  // A limit left out means 100, fewer than the 120 rows stored.
  auto some = telemetry_view_history(*fx.state, std::nullopt).value();
  ASSERT_EQ(some.as_array().size(), 100u);
  EXPECT_EQ(some.as_array()[0].find("event")->as_string(), "e119");
  // The largest unsigned value must not wrap to a negative or small limit on its way to the query;
  // all 120 rows come back.
  EXPECT_EQ(telemetry_view_history(*fx.state, UINT64_MAX).value().as_array().size(), 120u);
  // Indexing the members by position checks their order, with created_at second after id.
  EXPECT_EQ(some.as_array()[0].as_object()[1].key, "created_at");
}

TEST(TelemetryCommands, ExportIsPrettyNewestFirstAndEmptyIsBrackets) {
  TelemetryFixture fx;
  const auto out = fx.dir.path() / "history.json";
  ASSERT_TRUE(telemetry_export_history(*fx.state, out.string()));
  EXPECT_EQ(kovrin::testing::read_file(out), "[]");

  fx.consent_with_id();
  kovrin::ScopedFakeClock clock(1700000000000);
  fx.record("app.start", {{"os", "linux"}});
  clock.set(1700000000500);
  fx.record("exam.exported", {});
  kovrin::testing::write_file(out, std::string(5000, 'x'));  // longer: must be truncated
  ASSERT_TRUE(telemetry_export_history(*fx.state, out.string()));
  // Members keep the order id, created_at, event, properties; an empty object stays on one line as
  // {} and no newline follows the closing bracket.
  EXPECT_EQ(kovrin::testing::read_file(out),
            "[\n"
            "  {\n"
            "    \"id\": 2,\n"
            "    \"created_at\": 1700000000500,\n"
            "    \"event\": \"exam.exported\",\n"
            "    \"properties\": {}\n"
            "  },\n"
            "  {\n"
            "    \"id\": 1,\n"
            "    \"created_at\": 1700000000000,\n"
            "    \"event\": \"app.start\",\n"
            "    \"properties\": {\n"
            "      \"os\": \"linux\"\n"
            "    }\n"
            "  }\n"
            "]");
  const std::string bad = (fx.dir.path() / "no-such-dir" / "h.json").string();
  auto r = telemetry_export_history(*fx.state, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写文件失败（" + bad + "）：No such file or directory");
}

TEST(TelemetryCommands, ClearCloudReadsTheDeletionSettingsNow) {
  TelemetryFixture fx;
  testing::FakePeer peer;
  fx.state->services.http = peer.sender("https://delete.test");
  // Finds no variable at all, so the real environment of the test machine cannot change the
  // outcome.
  auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // A missing deletion address is not a failed call: the command succeeds and carries the message
  // in cloud_error, and no request is sent.
  auto r = telemetry_clear_cloud(*fx.state, no_env).value();
  EXPECT_EQ(r.find("cloud_error")->as_string(),
            "未配置云端清除 API（KOVRIN_TELEMETRY_DELETE_API_BASE 缺失）");
  EXPECT_TRUE(peer.seen().empty());

  // The file is written after the state was built, so the next call succeeds only if it reads the
  // settings afresh. The trailing slash in the base address must not upset the request.
  kovrin::testing::write_file(fx.dir.path() / "telemetry-settings.json",
                              R"({"delete_api_base":"https://delete.test/","delete_token":"t"})");
  auto ok = telemetry_clear_cloud(*fx.state, no_env).value();
  EXPECT_EQ(ok, json::Value(json::Object{{"cloud_deleted", true},
                                         {"cloud_async", true},
                                         {"local_cleared", true},
                                         {"cloud_error", nullptr}}));
  // Both ids (the first run's, still pending, and this run's) were sent.
  EXPECT_EQ(peer.seen().size(), 2u);
  EXPECT_EQ(peer.seen()[0].authorization, "Bearer t");
  // The environment wins over the file.
  auto env = [](std::string_view name) -> std::optional<std::string> {
    // Only the token is answered, so the base address still comes from the file: the environment
    // overrides setting by setting, not all at once.
    if (name == "KOVRIN_TELEMETRY_DELETE_TOKEN") return std::string("from-env");
    return std::nullopt;
  };
  ASSERT_TRUE(telemetry_clear_cloud(*fx.state, env));
  EXPECT_EQ(peer.seen().back().authorization, "Bearer from-env");
}

}  // namespace
}  // namespace kovrin::app
