#include "app/scan/background_snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "app/index/testing/index_test_util.hpp"
#include "base/clock.hpp"
#include "base/json/writer.hpp"
#include "base/telemetry.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

TEST(SnapshotDue, Table) {
  constexpr std::uint64_t now = 1'700'000'000;
  struct Case {
    std::optional<std::string> marker;
    bool due;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {std::to_string(now - 604800), false},
      {std::to_string(now - 604801), true},
      {" " + std::to_string(now - 10) + "\n", false},
      {"\t+" + std::to_string(now - 10) + " ", false},
      {std::to_string(now + 5000), false},
      {"", true},
      {"  \n", true},
      {"abc", true},
      {"-5", true},
      {"12a", true},
      {"++12", true},
      {"18446744073709551616", true},
      {"0", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(snapshot_due(c.marker, now), c.due) << (c.marker ? *c.marker : "<none>");
}

// Snapshot threads that run only when the test says so.
struct Threads {
  std::vector<std::function<void()>> queued;
  ThreadStarter starter() {
    return [this](std::function<void()> body) -> std::expected<void, std::string> {
      queued.push_back(std::move(body));
      return {};
    };
  }
  void run_all() {
    auto bodies = std::move(queued);
    queued.clear();
    for (auto& b : bodies) b();
  }
};

class BackgroundSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks.start_thread = threads.starter();
    hooks.snapshot = [this](const fs::path& folder) -> std::expected<fs::path, std::string> {
      snapshots.push_back(folder);
      if (fail) return std::unexpected(std::string("磁盘已满"));
      return folder / ".index" / "x.tar.gz";
    };
    previous_sink = set_telemetry_sink([this](std::string_view name, const json::Value& p) {
      events.emplace_back(std::string(name), p);
    });
  }
  void TearDown() override { set_telemetry_sink(std::move(previous_sink)); }
  void write_marker(std::string_view text) {
    testutil::write_file(dir.path() / ".index" / ".last-snapshot", text);
  }

  kovrin::testing::TempDir dir;
  Threads threads;
  BackgroundSnapshotHooks hooks;
  std::vector<fs::path> snapshots;
  bool fail = false;
  std::vector<std::pair<std::string, json::Value>> events;
  TelemetrySink previous_sink;
};

TEST_F(BackgroundSnapshotTest, NoMarkerStartsOneAndASecondWaitsForTheFirst) {
  EXPECT_EQ(maybe_spawn_background_snapshot(dir.path(), hooks), SnapshotStart::Started);
  // The same library, also spelled with a trailing separator, while the first still runs.
  EXPECT_EQ(maybe_spawn_background_snapshot(dir.path(), hooks), SnapshotStart::AlreadyRunning);
  EXPECT_EQ(maybe_spawn_background_snapshot(dir.path().string() + "/", hooks),
            SnapshotStart::AlreadyRunning);
  EXPECT_EQ(threads.queued.size(), 1u);
  EXPECT_TRUE(snapshots.empty());
  threads.run_all();
  EXPECT_EQ(snapshots, std::vector<fs::path>{dir.path()});
  // Finished: the next due snapshot may start.
  EXPECT_EQ(maybe_spawn_background_snapshot(dir.path(), hooks), SnapshotStart::Started);
  threads.run_all();
  EXPECT_TRUE(events.empty());
}

TEST_F(BackgroundSnapshotTest, MarkerAgeDecides) {
  kovrin::ScopedFakeClock clock(1'700'000'000'000);
  write_marker(std::to_string(1'700'000'000 - 604800));
  EXPECT_EQ(maybe_spawn_background_snapshot(dir.path(), hooks), SnapshotStart::NotDue);
  write_marker(std::to_string(1'700'000'000 - 604801));
  EXPECT_EQ(maybe_spawn_background_snapshot(dir.path(), hooks), SnapshotStart::Started);
  threads.run_all();
  write_marker("not a number");
  EXPECT_EQ(maybe_spawn_background_snapshot(dir.path(), hooks), SnapshotStart::Started);
  threads.run_all();
}

TEST_F(BackgroundSnapshotTest, FailureIsLoggedAndCounted) {
  fail = true;
  kovrin::testing::LogCapture logs;
  ASSERT_EQ(maybe_spawn_background_snapshot(dir.path(), hooks), SnapshotStart::Started);
  threads.run_all();
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Error);
  EXPECT_EQ(records[0].message, "E-BG-SNAPSHOT: 后台快照失败：磁盘已满");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "task.failed");
  EXPECT_EQ(json::to_text(events[0].second).value(),
            "{\"taskName\":\"background_snapshot\",\"attempt\":1,\"retryable\":false}");
}

TEST_F(BackgroundSnapshotTest, ThreadThatCannotStartCountsAsFailedAndFreesTheLibrary) {
  hooks.start_thread = [](std::function<void()>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  kovrin::testing::LogCapture logs;
  EXPECT_EQ(maybe_spawn_background_snapshot(dir.path(), hooks), SnapshotStart::StartFailed);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "E-BG-SNAPSHOT: 后台快照失败：Resource temporarily unavailable");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "task.failed");
  hooks.start_thread = threads.starter();
  EXPECT_EQ(maybe_spawn_background_snapshot(dir.path(), hooks), SnapshotStart::Started);
  threads.run_all();
}

TEST_F(BackgroundSnapshotTest, RealSnapshotWritesArchiveAndMarker) {
  testutil::write_file(dir.path() / "items" / "a.q" / "source.kvq", "x");
  BackgroundSnapshotHooks real;
  real.start_thread = threads.starter();
  kovrin::ScopedFakeClock clock(1'700'000'000'000);
  ASSERT_EQ(maybe_spawn_background_snapshot(dir.path(), real), SnapshotStart::Started);
  threads.run_all();
  EXPECT_EQ(testutil::read_file(dir.path() / ".index" / ".last-snapshot"), "1700000000");
  EXPECT_EQ(maybe_spawn_background_snapshot(dir.path(), real), SnapshotStart::NotDue);
}

}  // namespace
}  // namespace kovrin::app
