/*
 * Tests the two SQLite call logs kept in a library's .index folder: the interface log, and the MCP
 * call log written through a McpCallLogSlot. A typical test writes through the functions under
 * test, then reads the files back over a separate plain connection, so what is checked is what
 * reached the disk. ScopedFakeClock fixes the timestamps, and triggers, blocked paths and
 * exclusive locks bring about the failures. Loops over cases clear the folder first wherever a
 * case needs a store of its own.
 */
#include "app/sqlite_util/call_logs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/sqlite_util/row_readers.hpp"
#include "base/clock.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// The members initialise in declaration order: root is built from dir, and both database paths
// from root. Reordering them would read a path before it exists.
class CallLogsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path root = dir.path() / "lib";
  fs::path interface_db = root / ".index" / "interface-log.db";
  fs::path mcp_db = root / ".index" / "mcp-call-log.db";

  // Creates the library root but not .index, so the first open in a test has to create that folder
  // itself.
  void SetUp() override { fs::create_directories(root); }

  // Opens a database without the setup done by the functions under test. It throws because gtest's
  // ASSERT macros work only in functions returning void.
  static Connection plain(const fs::path& p) {
    auto c = Connection::open(p);
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }

  static std::string one_text(Connection& c, const char* sql) {
    auto st = c.prepare(sql);
    if (!st || !st->step().value_or(false)) return "<none>";
    if (st->column_type(0) == ColumnType::Integer) return std::to_string(*st->read_int(0));
    return st->read_text(0).value_or("<not text>");
  }

  // Every row of interface_log, oldest first.
  std::vector<InterfaceLogRow> interface_rows() {
    // A store that was never created counts as having no rows, and nothing is opened at its path.
    // Tests that expect no file at all check for it separately.
    if (!fs::exists(interface_db)) return {};
    Connection c = plain(interface_db);
    auto st = c.prepare(
        "SELECT ts, source, identity, tool, input_summary, result_summary, duration_ms, status "
        "FROM interface_log ORDER BY id");
    // A failed prepare also gives an empty list, so an empty result alone does not prove that the
    // table exists.
    if (!st) return {};
    return collect_rows<InterfaceLogRow>(*st,
                                         [](const Statement& r) {
                                           // Columns are read by hand here, not through
                                           // collect_interface_log_rows, so a mistake in that
                                           // reader cannot hide itself. A column of the wrong kind
                                           // makes value() throw and fails the test.
                                           InterfaceLogRow row;
                                           row.ts = r.read_int(0).value();
                                           row.source = r.read_text(1).value();
                                           row.identity = r.read_text(2).value();
                                           row.tool = r.read_text(3).value();
                                           row.input_summary = r.read_text(4).value();
                                           row.result_summary = r.read_text(5).value();
                                           row.duration_ms = r.read_int(6).value();
                                           row.status = r.read_text(7).value();
                                           return std::expected<InterfaceLogRow, DbError>(row);
                                         })
        .value();
  }

  // Every row of mcp_calls as "ts tool_name status".
  std::vector<std::string> mcp_rows() {
    if (!fs::exists(mcp_db)) return {};
    Connection c = plain(mcp_db);
    auto st = c.prepare("SELECT ts, tool_name, status FROM mcp_calls ORDER BY id");
    std::vector<std::string> out;
    // step() gives true while there is a row and false at the end; a failed step throws through
    // value().
    while (st->step().value())
      out.push_back(
          fmt::format("{} {} {}", *st->read_int(0), *st->read_text(1), *st->read_text(2)));
    return out;
  }
};

TEST_F(CallLogsTest, FirstOpenCreatesFolderStoreTableAndIndex) {
  const struct {
    const char* name;
    std::expected<Connection, std::string> (*open)(const fs::path&);
    const char* file;
    const char* table;
    const char* index;
    const char* journal;
  } cases[] = {
      {"interface log", &open_interface_log_db, "interface-log.db", "interface_log",
       "idx_interface_log_ts", "delete"},
      {"mcp call log", &open_mcp_call_log_db, "mcp-call-log.db", "mcp_calls", "idx_mcp_calls_ts",
       "wal"},
  };
  for (const auto& c : cases) {
    // Both stores share the folder, so it is removed to make each case a true first open.
    fs::remove_all(root / ".index");
    auto db = c.open(root);
    ASSERT_TRUE(db.has_value()) << c.name << ": " << db.error();
    EXPECT_TRUE(fs::is_regular_file(root / ".index" / c.file)) << c.name;
    // The two stores differ on purpose here: the interface log must use a rollback journal and the
    // MCP call log a write-ahead log.
    EXPECT_EQ(one_text(*db, "PRAGMA journal_mode"), c.journal) << c.name;
    EXPECT_EQ(one_text(*db, "PRAGMA busy_timeout"), "5000") << c.name;
    EXPECT_EQ(one_text(*db, "PRAGMA synchronous"), "1") << c.name;  // NORMAL
    // Descending type order puts "table" before "index", which matches the expected pair. The name
    // filter leaves out SQLite's own objects, such as sqlite_sequence.
    auto names = db->prepare(
        "SELECT name FROM sqlite_master WHERE type IN ('table','index') "
        "AND name NOT LIKE 'sqlite_%' ORDER BY type DESC, name");
    EXPECT_EQ(collect_first_string_column(*names).value(),
              (std::vector<std::string>{c.table, c.index}))
        << c.name;
  }
}

TEST_F(CallLogsTest, ReopeningKeepsRows) {
  {
    auto db = open_interface_log_db(root);
    ASSERT_TRUE(db);
    // The block closes the first connection before the store is opened again. The inserts give 1
    // and then 2, so the value goes up with each row of a new store.
    EXPECT_EQ(insert_interface_log(*db, "mcp_stdio", "local", "a", "i", "r", 0, "ok").value(), 1);
    EXPECT_EQ(insert_interface_log(*db, "mcp_stdio", "local", "b", "i", "r", 0, "ok").value(), 2);
  }
  auto again = open_interface_log_db(root);
  ASSERT_TRUE(again);
  EXPECT_EQ(one_text(*again, "SELECT group_concat(tool) FROM interface_log"), "a,b");
  // A second open runs against a schema that already exists; it must succeed and leave the one
  // index in place.
  EXPECT_EQ(
      one_text(*again, "SELECT count(*) FROM sqlite_master WHERE name='idx_interface_log_ts'"),
      "1");
}

TEST_F(CallLogsTest, OpenFailuresNameTheStageAndTheFile) {
  const struct {
    const char* name;
    void (*arrange)(const fs::path& root);
    internal::LogStore store;
    const char* prefix;
  } cases[] = {
      {"index is a file", [](const fs::path& r) { std::ofstream(r / ".index") << "x"; },
       internal::LogStore::interface_log, "创建 .index 目录失败："},
      {"not a database",
       [](const fs::path& r) {
         fs::create_directories(r / ".index");
         std::ofstream(r / ".index" / "interface-log.db") << std::string(4096, 'k');
       },
       internal::LogStore::interface_log,
       "设置 PRAGMA 失败（interface-log.db）：file is not a database"},
      {"mcp store not a database",
       [](const fs::path& r) {
         fs::create_directories(r / ".index");
         std::ofstream(r / ".index" / "mcp-call-log.db") << std::string(4096, 'k');
       },
       internal::LogStore::mcp_call_log,
       "设置 PRAGMA 失败（mcp-call-log.db）：file is not a database"},
      {"store path is a folder",
       [](const fs::path& r) { fs::create_directories(r / ".index" / "mcp-call-log.db"); },
       internal::LogStore::mcp_call_log, "打开连接失败（mcp-call-log.db）："},
  };
  for (const auto& c : cases) {
    // The first case leaves .index as a regular file, so the whole root is rebuilt before the next
    // arrangement.
    fs::remove_all(root);
    fs::create_directories(root);
    c.arrange(root);
    int attempts = 0;
    // A long window: failures other than busy or locked must not be retried.
    auto db = internal::open_log_store(root, c.store, {.window = std::chrono::seconds(60)},
                                       [&] { ++attempts; });
    ASSERT_FALSE(db.has_value()) << c.name;
    // rfind with position 0 is a starts-with test. Only the prefix is compared because some cases
    // end in text from the system or SQLite.
    EXPECT_EQ(db.error().rfind(c.prefix, 0), 0u) << c.name << ": " << db.error();
    // One attempt is the most allowed; zero is accepted too, for a failure that comes before the
    // first attempt.
    EXPECT_LE(attempts, 1) << c.name;
  }
}

TEST_F(CallLogsTest, BusyOpenIsRetriedUntilTheLockGoes) {
  // This creates the store, and the temporary connection closes at the end of the statement,
  // leaving the file free for the holder's lock.
  ASSERT_TRUE(open_interface_log_db(root));
  Connection holder = plain(interface_db);
  ASSERT_TRUE(holder.execute_batch("BEGIN EXCLUSIVE;"));
  int attempts = 0;
  auto db = internal::open_log_store(root, internal::LogStore::interface_log, BusyRetry{}, [&] {
    // The hook runs before each attempt. Two attempts meet the lock, the third call commits and
    // frees it, and that same attempt succeeds, so the count stays at 3.
    if (++attempts == 3) {
      EXPECT_TRUE(holder.execute_batch("COMMIT;"));
    }
  });
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_EQ(attempts, 3);
}

TEST_F(CallLogsTest, LockOutlastingTheRetriesFailsWithStageAndFile) {
  ASSERT_TRUE(open_interface_log_db(root));
  Connection holder = plain(interface_db);
  ASSERT_TRUE(holder.execute_batch("BEGIN EXCLUSIVE;"));
  int attempts = 0;
  // With a window of zero the first busy failure is final: one attempt, and SQLite's own text
  // after the stage and file.
  auto db = internal::open_log_store(root, internal::LogStore::interface_log,
                                     {.window = std::chrono::milliseconds(0)}, [&] { ++attempts; });
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(), "设置 PRAGMA 失败（interface-log.db）：database is locked");
  EXPECT_EQ(attempts, 1);
}

TEST_F(CallLogsTest, InsertStampsTheClockAndFailsWithItsText) {
  const struct {
    std::int64_t clock_ms;
    // Milliseconds become whole seconds by dropping the rest, so 1'700'000'000'999 gives
    // 1'700'000'000. A clock before the epoch, here one day before, is stored as 0.
    std::int64_t ts;
  } clocks[] = {{1'700'000'000'999, 1'700'000'000}, {-86'400'000, 0}, {0, 0}};
  for (const auto& c : clocks) {
    ScopedFakeClock fake(c.clock_ms);
    auto db = open_interface_log_db(root);
    ASSERT_TRUE(db);
    ASSERT_TRUE(insert_interface_log(*db, "http_api", "ci", "/p", "in", "out", 7, "200"));
  }
  auto rows = interface_rows();
  ASSERT_EQ(rows.size(), 3u);
  // Rows come back in id order, which is the order of the clocks table, so the same index serves
  // both.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].ts, clocks[i].ts) << i;
  EXPECT_EQ(rows[0],
            (InterfaceLogRow{1'700'000'000, "http_api", "ci", "/p", "in", "out", 7, "200"}));

  auto db = open_interface_log_db(root);
  // The trigger aborts each insert with a chosen message, which stands in for a real write failure
  // and shows that SQLite's text is carried into the error.
  ASSERT_TRUE(
      db->execute_batch("CREATE TRIGGER full BEFORE INSERT ON interface_log "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  auto r = insert_interface_log(*db, "http_api", "ci", "/p", "in", "out", 7, "200");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "插入 interface-log 失败：disk full");
}

// The keys are camelCase, unlike the column names, and a negative ts and a zero duration are
// written as they are.
TEST(InterfaceLogRow, JsonForm) {
  const InterfaceLogRow row{-3,          "mcp_http", "local", "search", "arguments=<redacted>",
                            "status=ok", 0,          "ok"};
  std::string out;
  json::Writer w(out);
  serialize_interface_log_row(w, row);
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(out, R"({"ts":-3,"source":"mcp_http","identity":"local","tool":"search",)"
                 R"("inputSummary":"arguments=<redacted>","resultSummary":"status=ok",)"
                 R"("durationMs":0,"status":"ok"})");
}

// The result tells what happened to the connection: nullopt when it could not be opened, true when
// this call opened it, false when a kept one was used.
TEST_F(CallLogsTest, RecordMcpCallOpensOnceAndRetriesAFailedOpen) {
  ScopedFakeClock fake(5'000);
  McpCallLogSlot slot;
  std::ofstream(root / ".index") << "blocks the folder";
  EXPECT_EQ(record_mcp_call(slot, root, "search", "ok"), std::nullopt);
  // A failed open leaves the slot empty, not marked as failed, and that is why the next call tries
  // again.
  EXPECT_FALSE(slot.connection.lock().value()->has_value());

  fs::remove(root / ".index");
  EXPECT_EQ(record_mcp_call(slot, root, "search", "ok"), std::optional<bool>(true));
  EXPECT_EQ(record_mcp_call(slot, root, "lint", "error"), std::optional<bool>(false));
  EXPECT_EQ(record_mcp_call(slot, root, "nope", "method_not_found"), std::optional<bool>(false));
  EXPECT_EQ(mcp_rows(),
            (std::vector<std::string>{"5 search ok", "5 lint error", "5 nope method_not_found"}));
}

TEST_F(CallLogsTest, RecordMcpCallDropsAFailedInsert) {
  McpCallLogSlot slot;
  ASSERT_EQ(record_mcp_call(slot, root, "a", "ok"), std::optional<bool>(true));
  {
    // The trigger is stored in the database file, so it also acts on the connection the slot
    // already holds.
    Connection c = plain(mcp_db);
    ASSERT_TRUE(
        c.execute_batch("CREATE TRIGGER full BEFORE INSERT ON mcp_calls "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  }
  // The insert fails, yet the result is false just as for a successful reuse: a lost row is not
  // reported to the caller. The fresh slot below likewise gives true for its open although its row
  // is dropped, so only "a" remains.
  EXPECT_EQ(record_mcp_call(slot, root, "b", "ok"), std::optional<bool>(false));
  McpCallLogSlot fresh;
  EXPECT_EQ(record_mcp_call(fresh, root, "c", "ok"), std::optional<bool>(true));
  EXPECT_EQ(mcp_rows().size(), 1u);
}

TEST_F(CallLogsTest, PoisonedSlotIsTakenOverAndUsed) {
  McpCallLogSlot slot;
  ASSERT_EQ(record_mcp_call(slot, root, "a", "ok"), std::optional<bool>(true));
  try {
    // The guard has to be alive when the exception is thrown; releasing it during unwinding is
    // what poisons the slot.
    auto held = slot.connection.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(slot.connection.is_poisoned());
  // False shows that the kept connection was used again after the poisoning, not replaced by a new
  // one.
  EXPECT_EQ(record_mcp_call(slot, root, "b", "ok"), std::optional<bool>(false));
  EXPECT_EQ(mcp_rows().size(), 2u);
}

TEST_F(CallLogsTest, WritersRecordWhatEachCallerDescribes) {
  ScopedFakeClock fake(9'000);
  // Two slots write to the same file, and their rows end up in one table in call order.
  McpCallLogSlot server, transport;
  EXPECT_TRUE(log_mcp_tool_call(server, root, kLogSourceMcpStdio, "search", "ok"));
  EXPECT_TRUE(log_mcp_tool_call(server, root, kLogSourceMcpHttp, "bogus", "method_not_found"));
  // A refused request adds a row to the MCP call log under the tool name "http" with the reason as
  // its status, and adds nothing to the interface log.
  log_mcp_refused_request(transport, root, "unauthorized");
  log_mcp_refused_request(transport, root, "rate_limited");
  // A REST call goes the other way: one interface row, with the status code 201 stored as text,
  // and no MCP row.
  log_rest_api_call(root, "ci-token", "POST", "/api/questions", 201, 12);

  EXPECT_EQ(mcp_rows(), (std::vector<std::string>{"9 search ok", "9 bogus method_not_found",
                                                  "9 http unauthorized", "9 http rate_limited"}));
  EXPECT_EQ(interface_rows(),
            (std::vector<InterfaceLogRow>{
                {9, "mcp_stdio", "local", "search", "arguments=<redacted>", "status=ok", 0, "ok"},
                {9, "mcp_http", "local", "bogus", "arguments=<redacted>", "status=method_not_found",
                 0, "method_not_found"},
                {9, "http_api", "ci-token", "/api/questions", "method=POST path=/api/questions",
                 "status=201", 12, "201"},
            }));
}

// The path is cut at the first '?' or '#', whichever comes first, before it reaches either the
// tool or the input summary. So "/api/a#frag?x" is stored as "/api/a", and a path that starts with
// '?' becomes empty.
TEST_F(CallLogsTest, RestRowsNeverCarryTheQueryString) {
  const struct {
    const char* path;
    const char* stored;
  } cases[] = {
      {"/api/questions?token=s3cret&q=1", "/api/questions"},
      {"/api/questions", "/api/questions"},
      {"/api/q?", "/api/q"},
      {"/api/a?b=1?c=2", "/api/a"},
      {"/api/a#frag?x", "/api/a"},
      {"?token=s3cret", ""},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty store, so rows[0] is the row it has just written.
    fs::remove_all(root / ".index");
    log_rest_api_call(root, "t", "GET", c.path, 200, 1);
    auto rows = interface_rows();
    ASSERT_EQ(rows.size(), 1u) << c.path;
    EXPECT_EQ(rows[0].tool, c.stored) << c.path;
    EXPECT_EQ(rows[0].input_summary, fmt::format("method=GET path={}", c.stored)) << c.path;
  }
}

TEST_F(CallLogsTest, NoCallLogMeansNoInterfaceRowEither) {
  McpCallLogSlot slot;
  fs::create_directories(mcp_db);  // the call log cannot be opened, the interface log could
  // The call log comes first, and when it cannot be opened the function gives false before
  // touching the interface log, whose file is not even created.
  EXPECT_FALSE(log_mcp_tool_call(slot, root, kLogSourceMcpStdio, "search", "ok"));
  EXPECT_TRUE(interface_rows().empty());
  EXPECT_FALSE(fs::exists(interface_db));
}

// The slot keeps its interface log open between calls. On POSIX systems an open handle still works
// after its file is removed or replaced, so writing through it blindly would send rows to a file
// no reader can find.
TEST_F(CallLogsTest, KeptInterfaceLogFollowsTheFileAtItsPath) {
  // What happens to the interface log between two records of one MCP context, and the tools of
  // the rows the file at the log's path holds afterwards.
  const fs::path other = dir.path() / "other";
  const struct {
    const char* name;
    std::function<void()> between;
    std::vector<std::string> tools;
  } cases[] = {
      {"left alone", [] {}, {"first", "second"}},
      {"removed", [&] { fs::remove(interface_db); }, {"second"}},
      {"replaced by another log",
       [&] {
         auto db = open_interface_log_db(other);
         ASSERT_TRUE(db);
         ASSERT_TRUE(insert_interface_log(*db, "http_api", "t", "/other", "in", "out", 1, "200"));
         // The path exists both before and after this rename, so checking for existence alone
         // would miss the change; the file itself has to be recognised as a different one.
         fs::rename(other / ".index" / "interface-log.db", interface_db);
       },
       {"/other", "second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / ".index");
    fs::remove_all(other);
    McpCallLogSlot slot;
    ASSERT_TRUE(log_mcp_tool_call(slot, root, kLogSourceMcpStdio, "first", "ok"));
    // Confirms that the first record left a connection behind; without it the cases below would
    // not test a kept log.
    EXPECT_TRUE(slot.interface_log.lock().value()->has_value());
    c.between();
    EXPECT_TRUE(log_mcp_tool_call(slot, root, kLogSourceMcpStdio, "second", "ok"));
    std::vector<std::string> tools;
    for (const InterfaceLogRow& row : interface_rows()) tools.push_back(row.tool);
    EXPECT_EQ(tools, c.tools);
  }
}

// A failed insert makes the slot drop its interface connection, so the next record begins with a
// new open.
TEST_F(CallLogsTest, KeptInterfaceLogIsOpenedAgainAfterAFailedInsert) {
  McpCallLogSlot slot;
  ASSERT_TRUE(log_mcp_tool_call(slot, root, kLogSourceMcpStdio, "first", "ok"));
  {
    Connection c = plain(interface_db);
    ASSERT_TRUE(
        c.execute_batch("CREATE TRIGGER full BEFORE INSERT ON interface_log "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  }
  // The result is still true because the MCP call log took its row; losing the interface row does
  // not change it.
  EXPECT_TRUE(log_mcp_tool_call(slot, root, kLogSourceMcpStdio, "dropped", "ok"));
  EXPECT_FALSE(slot.interface_log.lock().value()->has_value());
  {
    Connection c = plain(interface_db);
    ASSERT_TRUE(c.execute_batch("DROP TRIGGER full;"));
  }
  EXPECT_TRUE(log_mcp_tool_call(slot, root, kLogSourceMcpStdio, "third", "ok"));
  std::vector<std::string> tools;
  for (const InterfaceLogRow& row : interface_rows()) tools.push_back(row.tool);
  EXPECT_EQ(tools, (std::vector<std::string>{"first", "third"}));
  // All three calls are in the MCP call log, including the one whose interface row was dropped.
  EXPECT_EQ(mcp_rows().size(), 3u);
}

TEST_F(CallLogsTest, ConcurrentWritersAllLand) {
  constexpr int kThreads = 8, kEach = 10;
  auto slot = std::make_shared<McpCallLogSlot>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Odd threads write REST rows without a slot while even threads share one, so separate
        // connections compete for the interface log file. Every call adds an interface row, 8 × 10
        // = 80, and the four even threads add 4 × 10 = 40 MCP rows.
        if (t % 2)
          log_rest_api_call(root, "t", "GET", "/x", 200, i);
        else
          log_mcp_tool_call(*slot, root, kLogSourceMcpHttp, "tool", "ok");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(interface_rows().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(mcp_rows().size(), static_cast<std::size_t>(kThreads / 2 * kEach));
}

TEST(SpawnLogWrite, ReturnsBeforeTheWriteAndSurvivesAFailingOne) {
  using namespace std::chrono_literals;
  // The write waits for the caller to get control back; a write run inside the call would
  // wait in vain and say so.
  std::promise<void> returned;
  std::shared_future<void> caller_back = returned.get_future().share();
  struct Seen {
    bool caller_went_on = false;
    std::thread::id thread;
  };
  std::promise<Seen> seen;
  auto written = seen.get_future();
  spawn_log_write([&] {
    Seen s;
    // The wait is limited to 5 seconds, less than the 10 the test allows, so a write run inside
    // the call would report false instead of hanging.
    s.caller_went_on = caller_back.wait_for(5s) == std::future_status::ready;
    s.thread = std::this_thread::get_id();
    seen.set_value(s);
  });
  // Set only after spawn_log_write has returned; this is the signal the write is waiting for.
  returned.set_value();
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  const Seen s = written.get();
  EXPECT_TRUE(s.caller_went_on);
  EXPECT_NE(s.thread, std::this_thread::get_id());

  // A write that throws is dropped with a warning; the process and later writes go on.
  testing::LogCapture logs;
  spawn_log_write([] { throw std::runtime_error("write failed"); });
  std::promise<void> after;
  // This write comes after the one that threw, so its completion shows that the failure did not
  // stop later writes.
  spawn_log_write([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  auto warned = [&] {
    for (const LogRecord& r : logs.records()) {
      if (r.level == LogLevel::Warn && r.target == "kovrin_local_lib::sqlite_util::call_logs" &&
          r.message == "call log write failed" && !r.fields.empty() && r.fields[0].first == "err" &&
          r.fields[0].second == "write failed")
        return true;
    }
    return false;
  };
  // The second write can finish before the first one's warning is logged, so the check polls
  // instead of looking once.
  kovrin::testing::wait_until(warned);
  EXPECT_TRUE(warned());
}

TEST_F(CallLogsTest, RecentCallsNewestFirstWithinTheLimit) {
  {
    auto db = open_interface_log_db(root);
    ASSERT_TRUE(db);
    // One transaction around the 120 inserts avoids a commit for each row.
    ASSERT_TRUE(db->execute_batch("BEGIN;"));
    for (int i = 1; i <= 120; ++i)
      ASSERT_TRUE(insert_interface_log(*db, "http_api", "t", std::to_string(i), "", "", 0, "200"));
    ASSERT_TRUE(db->execute_batch("COMMIT;"));
  }
  // No limit means 50 rows, and larger limits are capped at 100. The value 4'000'000'000 fits in
  // 32 unsigned bits but not in 32 signed ones, so a narrowing conversion would show here. Zero
  // gives an empty list, not the default.
  const struct {
    std::optional<std::uint32_t> limit;
    std::size_t count;
  } cases[] = {{std::nullopt, 50}, {3, 3}, {100, 100}, {101, 100}, {4'000'000'000u, 100}, {0, 0}};
  for (const auto& c : cases) {
    auto r = interface_log_recent(root, c.limit);
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto& rows = r->as_array();
    ASSERT_EQ(rows.size(), c.count) << c.limit.value_or(0);
    // Tools are numbered 1 to 120, so a limit of 3 must give "120", "119", "118". Many rows can
    // share one second, so ts alone could not give this order.
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(rows[i].find("tool")->as_string(), std::to_string(120 - i));
  }

  testing::TempDir few;
  log_rest_api_call(few.path(), "t", "GET", "/one", 200, 1);
  log_rest_api_call(few.path(), "t", "GET", "/two", 404, 2);
  auto r = interface_log_recent(few.path(), 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->as_array().size(), 2u);
  EXPECT_EQ(r->as_array()[0].find("tool")->as_string(), "/two");
  EXPECT_EQ(r->as_array()[0].find("durationMs")->as_int(), 2);
}

TEST_F(CallLogsTest, RecentCallsFailWithTheirTexts) {
  {
    auto db = open_interface_log_db(root);
    // SQLite keeps 'late' as text even in an integer column, so the insert succeeds and the
    // failure comes only when the row is read.
    ASSERT_TRUE(
        db->execute_batch("INSERT INTO interface_log (ts, source, identity, tool, "
                          "input_summary, result_summary, duration_ms, status) "
                          "VALUES ('late', 's', 'i', 't', '', '', 0, 'ok');"));
  }
  auto r = interface_log_recent(root, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("解析 interface-log 失败：", 0), 0u) << r.error();

  fs::create_directories(dir.path() / "blocked2");
  std::ofstream(dir.path() / "blocked2" / ".index") << "";
  auto blocked = interface_log_recent(dir.path() / "blocked2", std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("创建 .index 目录失败：", 0), 0u) << blocked.error();
}

TEST_F(CallLogsTest, CallCountCountsEveryRow) {
  // Counting in a library that has no store yet gives 0, not an error.
  auto empty = mcp_call_count(root);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->as_int(), 0);
  McpCallLogSlot slot;
  // Refused and failed calls count the same as successful ones.
  for (const char* status : {"ok", "error", "unauthorized"})
    record_mcp_call(slot, root, "t", status);
  auto n = mcp_call_count(root);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->as_int(), 3);

  // The library path is itself a regular file, so .index cannot be created under it. The error
  // here is an application error that formats with a code, whereas interface_log_recent gives
  // plain text.
  std::ofstream(dir.path() / "other") << "";
  auto failed = mcp_call_count(dir.path() / "other");
  ASSERT_FALSE(failed);
  EXPECT_EQ(fmt_app_error(failed.error()).rfind("E-CMD-IO: 创建 .index 目录失败：", 0), 0u);
}

}  // namespace
}  // namespace kovrin::app
