/*
 * Checks the three telemetry stores through their statement helpers and the wake-up signal through
 * real waits. Each store test builds its own fixture, takes a store's lock and passes the locked
 * connection to the helpers, so no rows carry over between tests. Schemas and the journal mode are
 * read from outside by the `sqlite3` command-line tool, which must be installed, after the state
 * that holds the files open has been destroyed. Expected counts build on the earlier steps of the
 * same test, so inserting or reordering a step changes the numbers after it.
 */
#include "app/telemetry/state.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "app/telemetry/testing/telemetry_fixture.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::TelemetryFixture;

// Collects standard output only and ignores the exit status. A pipe that cannot be opened gives a
// marker text, so the caller's comparison fails with a readable reason.
std::string run_command(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  return out;
}

// Standard error is merged in, so a missing tool or an unreadable file shows up in the failed
// comparison instead of as an empty schema. The single quotes keep spaces in the path intact, but
// a path containing a single quote would break the command.
std::string schema_of(const fs::path& db) {
  return run_command("sqlite3 '" + db.string() + "' .schema 2>&1");
}

TEST(TelemetryStores, SchemasOnDiskAreTheDocumentedOnes) {
  TelemetryFixture fx;
  fx.state.reset();  // close the connections
  EXPECT_EQ(schema_of(fx.dir.path() / "telemetry-queue.db"),
            "CREATE TABLE telemetry_events (\n"
            "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "  created_at INTEGER NOT NULL,\n"
            "  event_json TEXT NOT NULL,\n"
            "  attempts INTEGER NOT NULL DEFAULT 0\n"
            ");\n"
            "CREATE TABLE sqlite_sequence(name,seq);\n");
  // SQLite creates `sqlite_sequence` itself along with the first AUTOINCREMENT table, which is why
  // it is listed between the table and the index that is created afterwards.
  EXPECT_EQ(schema_of(fx.dir.path() / "telemetry-history.db"),
            "CREATE TABLE telemetry_history (\n"
            "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "  created_at INTEGER NOT NULL,\n"
            "  event TEXT NOT NULL,\n"
            "  properties_json TEXT NOT NULL\n"
            ");\n"
            "CREATE TABLE sqlite_sequence(name,seq);\n"
            "CREATE INDEX idx_telemetry_history_created_at ON telemetry_history(created_at);\n");
  // No `sqlite_sequence` here: the key is the pair (day, metric), without AUTOINCREMENT.
  EXPECT_EQ(schema_of(fx.dir.path() / "telemetry-perf-daily.db"),
            "CREATE TABLE perf_daily (\n"
            "  day TEXT NOT NULL,\n"
            "  metric TEXT NOT NULL,\n"
            "  samples_json TEXT NOT NULL,\n"
            "  PRIMARY KEY (day, metric)\n"
            ");\n");
  // Journal mode DELETE leaves no -wal file behind.
  EXPECT_EQ(run_command("sqlite3 '" + (fx.dir.path() / "telemetry-queue.db").string() +
                        "' 'PRAGMA journal_mode'"),
            "delete\n");
}

TEST(TelemetryStores, FileThatIsNotADatabaseFallsBackToMemoryForThatStoreOnly) {
  TelemetryFixture fx;
  {
    // The block releases the lock before the reset below destroys the mutex it belongs to.
    auto q = fx.state->queue.lock();
    ASSERT_TRUE(
        insert_telemetry_event(**q, 1, R"({"event":"a","distinct_id":"d","properties":{}})"));
  }
  fx.state.reset();
  const fs::path history = fx.dir.path() / "telemetry-history.db";
  // 4096 bytes of 'x' lack the SQLite header, so the file exists and can be read but is rejected
  // as a database.
  kovrin::testing::write_file(history, std::string(4096, 'x'));

  auto again = open_telemetry_state(fx.dir.path(), std::nullopt, fx.services());
  ASSERT_TRUE(again) << again.error();
  auto& state = **again;
  ASSERT_EQ(fx.printed().size(), 1u);
  EXPECT_EQ(fx.printed()[0],
            "[telemetry] 打开历史 DB 失败（" + history.string() + "）：file is not a database");
  // The queue kept its row (file-backed); the history works in memory.
  EXPECT_EQ(count_telemetry_events(**state.queue.lock()).value(), 1);
  auto h = state.history.lock();
  ASSERT_TRUE(insert_telemetry_history(**h, 5, "e", "{}"));
  EXPECT_EQ(recent_telemetry_history(**h, 10).value().size(), 1u);
  // Falling back must leave the unusable file as it was, byte for byte.
  EXPECT_EQ(kovrin::testing::read_file(history), std::string(4096, 'x'));
  EXPECT_EQ(state.consent.load(), kConsentUnknown);
  ASSERT_TRUE(state.config_dir);
}

TEST(TelemetryStores, WithoutAFolderAllStoresAreInMemoryAndConsentStartsOff) {
  TelemetryFixture fx(/*with_dir=*/false);
  EXPECT_EQ(fx.printed(), std::vector<std::string>{
                              "[telemetry] 获取 app config 目录失败，用内存队列：no folder here"});
  EXPECT_FALSE(fx.state->config_dir);
  EXPECT_EQ(fx.state->consent.load(), kConsentOff);
  {
    auto q = fx.state->queue.lock();
    ASSERT_TRUE(insert_telemetry_event(**q, 1, "{}"));
    EXPECT_EQ(count_telemetry_events(**q).value(), 1);
  }
  {
    auto p = fx.state->perf_daily.lock();
    EXPECT_TRUE((*p)->execute_batch("INSERT INTO perf_daily VALUES ('2025-01-01','m','[1]')"));
  }
  // The fixture's folder exists although the state was not given it; finding it empty after the
  // writes shows that no store created a file there.
  EXPECT_TRUE(fs::is_empty(fx.dir.path()));
  // The worker's channel is ready.
  EXPECT_NE(**fx.state->flush_listener.lock(), nullptr);
}

TEST(TelemetryStores, MarkFailedRaisesAttemptsAndDropsEveryRowAtThree) {
  TelemetryFixture fx;
  auto q = fx.state->queue.lock();
  Connection& db = **q;
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(insert_telemetry_event(db, i, "{}"));
  // Row 7 already failed twice, row 9 once.
  ASSERT_TRUE(
      db.execute_batch("UPDATE telemetry_events SET attempts = 2 WHERE id = 7;"
                       "UPDATE telemetry_events SET attempts = 1 WHERE id = 9;"));
  // Over the two calls row 5 goes 0, 1, 2 and stays, while row 9 goes 1, 2, 3 and is deleted by
  // the second call.
  const std::int64_t ids[] = {5, 9};
  ASSERT_TRUE(mark_telemetry_events_failed(db, ids));
  ASSERT_TRUE(mark_telemetry_events_failed(db, ids));
  // Stepping to the end also finishes the read; a SELECT still in progress on this connection
  // would make the DROP TABLE below fail.
  auto st = db.prepare("SELECT id, attempts FROM telemetry_events ORDER BY id");
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  while (*st->step()) rows.emplace_back(st->read_int(0).value(), st->read_int(1).value());
  // 9 reached 3 and 7 (not in the list, but at 2 + 0) stays; a row at 3 from elsewhere would go.
  EXPECT_EQ(rows, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                      {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 2}, {6, 0}, {7, 2}, {8, 0}, {10, 0}}));
  ASSERT_TRUE(db.execute_batch("UPDATE telemetry_events SET attempts = 3 WHERE id = 1;"));
  const std::int64_t one[] = {2};
  ASSERT_TRUE(mark_telemetry_events_failed(db, one));
  // Nine rows were left; row 1 goes and row 2, now at 1 attempt, stays.
  EXPECT_EQ(count_telemetry_events(db).value(), 8);  // row 1 dropped although not in the list

  const std::int64_t two[] = {2, 3};
  ASSERT_TRUE(delete_telemetry_events(db, two));
  EXPECT_EQ(count_telemetry_events(db).value(), 6);
  // Empty lists run nothing, not even against a missing table.
  ASSERT_TRUE(db.execute_batch("DROP TABLE telemetry_events"));
  EXPECT_TRUE(mark_telemetry_events_failed(db, {}));
  EXPECT_TRUE(delete_telemetry_events(db, {}));
  // The counterpart of the two calls above: a list with ids does reach the dropped table and
  // fails.
  EXPECT_FALSE(delete_telemetry_events(db, two));
}

TEST(TelemetryStores, HistoryRowsNewestFirstWithUnparsablePropertiesAsNull) {
  TelemetryFixture fx;
  auto h = fx.state->history.lock();
  // Times are inserted out of order (300, 100, 200 for ids 1, 2, 3), so a limit of 2 gives b and c
  // by time, where sorting by id would give c and a.
  ASSERT_TRUE(insert_telemetry_history(**h, 300, "b", R"({"k":1})"));
  ASSERT_TRUE(insert_telemetry_history(**h, 100, "a", "{"));
  ASSERT_TRUE(insert_telemetry_history(**h, 200, "c", "{}"));
  auto rows = recent_telemetry_history(**h, 2).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event, "b");
  EXPECT_EQ(rows[1].event, "c");
  auto all = recent_telemetry_history(**h, 10).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[2].properties.is_null());
  EXPECT_EQ(serialize_telemetry_history_row(all[0]),
            R"({"id":1,"created_at":300,"event":"b","properties":{"k":1}})");
  EXPECT_EQ(serialize_telemetry_history_row({3, 1700000000000, "app.start", json::Object{}}),
            R"({"id":3,"created_at":1700000000000,"event":"app.start","properties":{}})");
  // The cutoff is exclusive: the row at 100 goes, the one at exactly 200 stays, leaving two.
  ASSERT_TRUE(prune_telemetry_history(**h, 200));
  EXPECT_EQ(recent_telemetry_history(**h, 10).value().size(), 2u);
  ASSERT_TRUE(clear_telemetry_history(**h));
  EXPECT_TRUE(recent_telemetry_history(**h, 10).value().empty());
}

TEST(FlushSignal, CountsWakeUpsSentWhileNobodyWaits) {
  FlushSignal s;
  EXPECT_FALSE(s.wait_for(std::chrono::milliseconds(1)));
  s.notify();
  s.notify();
  EXPECT_TRUE(s.wait_for(std::chrono::milliseconds(1)));
  // Two wake-ups less the one consumed by the wait leave 1; a plain flag would have merged them.
  EXPECT_EQ(s.pending(), 1u);
  s.drain();
  EXPECT_FALSE(s.wait_for(std::chrono::milliseconds(1)));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.notify();
  });
  // Five seconds is only an upper bound, since the wake-up ends the wait early. The result does
  // not depend on which thread runs first, because a wake-up sent before the wait begins is still
  // counted.
  EXPECT_TRUE(s.wait_for(std::chrono::seconds(5)));
  // The thread uses `s` by reference, so it must end before `s` goes out of scope.
  later.join();
}

}  // namespace
}  // namespace kovrin::app
