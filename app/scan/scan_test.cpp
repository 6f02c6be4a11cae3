/*
 * Runs scan_library and rebuild_index on real libraries in a temporary folder and checks the
 * events sent, the index installed in the search state, the in-flight entries and the log. The
 * fixture replaces thread starting with queues: scan_library registers and queues a scan, and
 * threads.run_next() later runs it on the test's own thread. What a test does between these two
 * steps stages a race without any timing. Snapshot work lands in a second queue, which the tests
 * count but do not run.
 */
#include "app/scan/scan.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/event_auth/testing/recording_app.hpp"
#include "app/index/queries.hpp"
#include "app/index/testing/index_test_util.hpp"
#include "app/library/descriptor.hpp"
#include "app/library/library_file_ops_default.hpp"
#include "app/library/library_migrate.hpp"
#include "app/library/migration_lock.hpp"
#include "base/json/writer.hpp"
#include "base/telemetry.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testutil::question;
using testutil::write_file;

using test_support::RecordingApp;
using test_support::Sent;

// Threads that run only when the test says so, on the test's own thread.
struct Threads {
  // Oldest first: run_next takes from the front, so scans finish in the order they were started.
  std::vector<std::function<void()>> queued;
  // Reports success without running anything. The returned function keeps a pointer to this
  // object, which must therefore still exist whenever the starter is called.
  ThreadStarter starter() {
    return [this](std::function<void()> body) -> std::expected<void, std::string> {
      queued.push_back(std::move(body));
      return {};
    };
  }
  void run_next() {
    // On an empty queue this assertion leaves only run_next; the failure is recorded and the
    // calling test goes on.
    ASSERT_FALSE(queued.empty());
    // The body is moved out and its slot erased before it runs, so a body that queues more work
    // cannot disturb the one being executed.
    auto body = std::move(queued.front());
    queued.erase(queued.begin());
    body();
  }
};

std::string text(const json::Value& v) { return json::to_text(v).value(); }

std::string q(std::string_view id) {
  return question({"id: " + std::string(id), "type: 解答题", "subject: 数学"},
                  "\\begin{question}\n题 " + std::string(id) + "\n\\end{question}\n");
}

// Only the schema varies between the libraries made here; it decides whether a scan migrates the
// library first.
LibraryMeta meta_of(std::string schema) {
  return LibraryMeta{.schema = std::move(schema),
                     .id = "lib_t",
                     .name = "测试",
                     .subject = "数学",
                     .stage = "高中",
                     .created_at = "2025-03-01T08:05:09Z",
                     .uuid = "0f4e5a1c-7b2d-4c3e-9a8b-112233445566",
                     .legacy_id = std::nullopt};
}

// A current-layout library with the given question ids.
fs::path make_library(const fs::path& root, std::initializer_list<const char*> ids) {
  fs::create_directories(root);
  EXPECT_TRUE(write_library_meta(root, meta_of("0.2")).has_value());
  for (const char* id : ids)
    write_file(root / "items" / (std::string(id) + ".q") / "source.kvq", q(id));
  return root;
}

// An old flat library: the descriptor says "0.1", questions lie anywhere.
fs::path make_old_library(const fs::path& root) {
  fs::create_directories(root);
  write_file(root / ".kovrinlib", serialize_library_meta_pretty(meta_of("0.1")).value() + "\n");
  // One question lies in a subfolder and one at the root, neither under items/, so the migration
  // has files at both depths to move.
  write_file(root / "函数" / "001.kvq", q("old-1"));
  write_file(root / "002.kvq", q("old-2"));
  return root;
}

// Each test gets a fresh context with its own request counter, which is why the expected request
// numbers start at 1 again in each test.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_shared<RecordingApp>();
    ctx = make_scan_context(app);
    ctx.start_thread = threads.starter();
    ctx.allow_asset_directory = [this](const fs::path& p) -> std::expected<void, std::string> {
      asset_dirs.push_back(p);
      return {};
    };
    // Snapshots have their own queue, so threads.run_next() cannot pick one up in place of a scan.
    ctx.snapshot_hooks.start_thread = snapshot_threads.starter();
    // Copies nothing: it notes the path it was asked for and returns it as the snapshot.
    ctx.snapshot_hooks.snapshot =
        [this](const fs::path& p) -> std::expected<fs::path, std::string> {
      snapshots.push_back(p);
      return p;
    };
  }
  void TearDown() override {
    // Snapshot bodies still waiting are dropped without being run. The fault hook is not part of
    // ctx, so if it stayed set it would outlast this fixture and fire in a later test.
    snapshot_threads.queued.clear();
    set_migration_fault_hook(nullptr);
  }

  std::uint64_t start(const fs::path& lib) { return start(lib.string()); }
  // A refusal records a failure and gives 0, which is no valid request number because counting
  // starts at 1, so the caller's own comparison fails as well.
  std::uint64_t start(const std::string& path) {
    auto r = scan_library(ctx, path);
    if (!r) {
      ADD_FAILURE() << fmt_app_error(r.error());
      return 0;
    }
    EXPECT_TRUE(r->is_number());
    return r->as_uint();
  }
  std::vector<Sent> results() { return app->events("library://scan-result"); }
  // Gives nullopt when no index is installed, and also when the lock is poisoned, but the latter
  // records a failure so that the two cannot be confused.
  std::optional<fs::path> installed_root() {
    auto held = lock_state(*ctx.search);
    EXPECT_TRUE(held.has_value());
    if (!held || !**held) return std::nullopt;
    return (**held)->root;
  }
  // The temporary guard lives until the end of the full expression, so the size is read under the
  // lock.
  std::size_t in_flight_count() { return lock_ignoring_poison(ctx.in_flight->scans)->size(); }

  kovrin::testing::TempDir dir;
  std::shared_ptr<RecordingApp> app;
  ScanContext ctx;
  Threads threads;
  Threads snapshot_threads;
  std::vector<fs::path> asset_dirs;
  std::vector<fs::path> snapshots;
};

// Before run_next there is only the registration and no event. Afterwards the event is out, the
// index is installed, the asset folder is allowed, one snapshot is queued and the in-flight entry
// is gone.
TEST_F(ScanTest, FirstRequestIsOneAndItsScanInstallsTheIndex) {
  const fs::path lib = make_library(dir.path() / "lib", {"a", "b"});
  EXPECT_EQ(start(lib), 1u);
  EXPECT_EQ(in_flight_count(), 1u);
  EXPECT_TRUE(results().empty());
  threads.run_next();

  auto r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(text(r[0].payload),
            "{\"status\":\"success\",\"requestId\":1,\"report\":{\"count\":2,\"skipped\":0,"
            "\"duplicateId\":0,\"invalidUtf8Files\":[]},\"__nonce\":\"" +
                EVENT_NONCE() + "\"}");
  EXPECT_EQ(installed_root(), lib);
  EXPECT_EQ(asset_dirs, std::vector<fs::path>{lib});
  EXPECT_EQ(snapshot_threads.queued.size(), 1u);
  EXPECT_EQ(in_flight_count(), 0u);
  EXPECT_TRUE(app->events("library://migrate-progress").empty());
}

// Three calls for one library share a single scan: each is answered with the owner's number 1, one
// body is queued and one event is sent.
TEST_F(ScanTest, QuickSecondCallJoinsTheRunningScan) {
  const fs::path lib = make_library(dir.path() / "lib", {"a"});
  const std::uint64_t first = start(lib);
  // The same library with a trailing separator and a "." component is the same key.
  const std::uint64_t second = start(lib.string() + "/");
  // Joining paths with operator/ does not normalise them, so this string really contains "/./".
  const std::uint64_t third = start((lib.parent_path() / "." / "lib").string());
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, first);
  EXPECT_EQ(third, first);
  EXPECT_EQ(threads.queued.size(), 1u);
  threads.run_next();
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0].payload.find("requestId")->as_uint(), 1u);
  // The newest call was for this library, so the index is installed.
  EXPECT_EQ(installed_root(), lib);
}

// The only test whose scan runs on a real thread. Its wait has no time limit, so a scan that never
// releases its entry would hang the test rather than fail it.
TEST_F(ScanTest, RealThreadReportsAndReleasesTheLibrary) {
  const fs::path lib = make_library(dir.path() / "lib", {"a", "b", "c"});
  ctx.start_thread = nullptr;  // a detached operating-system thread
  EXPECT_EQ(start(lib), 1u);
  // The scan's last step releases its entry, after the result event.
  while (in_flight_count() != 0 || results().empty()) std::this_thread::yield();
  auto r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].payload.find("report")->find("count")->as_uint(), 3u);
  EXPECT_EQ(installed_root(), lib);
}

// Library a holds request 1 and b request 2, so a is already outdated when its body runs. Its
// success event is still sent, because that answers the request; installing the index, allowing
// the asset folder and queuing a snapshot are reserved for the newest request.
TEST_F(ScanTest, OnlyTheNewestRequestedLibraryIsInstalled) {
  const fs::path a = make_library(dir.path() / "a", {"a1"});
  const fs::path b = make_library(dir.path() / "b", {"b1", "b2"});
  EXPECT_EQ(start(a), 1u);
  EXPECT_EQ(start(b), 2u);
  ASSERT_EQ(threads.queued.size(), 2u);
  threads.run_next();  // a: succeeds, but a newer request exists
  EXPECT_EQ(installed_root(), std::nullopt);
  EXPECT_TRUE(asset_dirs.empty());
  EXPECT_TRUE(snapshot_threads.queued.empty());
  threads.run_next();
  EXPECT_EQ(installed_root(), b);
  EXPECT_EQ(asset_dirs, std::vector<fs::path>{b});
  auto r = results();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].payload.find("status")->as_string(), "success");
  EXPECT_EQ(r[0].payload.find("requestId")->as_uint(), 1u);
  EXPECT_EQ(r[0].payload.find("report")->find("count")->as_uint(), 1u);
  EXPECT_EQ(r[1].payload.find("requestId")->as_uint(), 2u);
}

// Both refusals come before a number is taken and before a thread is queued, so the first accepted
// scan at the end still gets 1.
TEST_F(ScanTest, RefusalsTakeNoNumber) {
  fs::create_directories(dir.path() / "plain");
  auto r = scan_library(ctx, (dir.path() / "plain").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text(serialize_app_error(r.error())),
            "{\"kind\":\"command\",\"code\":\"E-CMD-NOT-LIBRARY-ROOT\",\"messageKey\":\"errors."
            "cmd.notLibraryRoot\",\"context\":null,\"detail\":\"路径不是已登记的题库根目录（缺 "
            ".kovrinlib 标记），拒绝扫描：" +
                (dir.path() / "plain").string() + "\"}");

  const fs::path lib = make_library(dir.path() / "lib", {"a"});
  // An entry put in by hand plays a rebuild in progress; it has to be cleared below, or the final
  // start would be refused too.
  lock_ignoring_poison(ctx.rebuilds->keys)->insert(lib);
  auto busy = scan_library(ctx, lib.string());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(fmt_app_error(busy.error()),
            "E-CMD-IO: 该题库正在重建索引，请等待重建完成后再扫描：" + lib.string());
  lock_ignoring_poison(ctx.rebuilds->keys)->clear();

  EXPECT_TRUE(threads.queued.empty());
  EXPECT_EQ(start(lib), 1u);
}

// The failed start has already used number 1. Its in-flight entry is taken back but the number is
// not, so the next scan gets 2.
TEST_F(ScanTest, ThreadThatCannotStartUndoesTheRegistration) {
  const fs::path lib = make_library(dir.path() / "lib", {"a"});
  ctx.start_thread = [](std::function<void()>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  auto r = scan_library(ctx, lib.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_app_error(r.error()),
            "E-CMD-IO: 启动扫描线程失败：Resource temporarily unavailable");
  EXPECT_EQ(in_flight_count(), 0u);

  // Nothing blocks the next scan or a rebuild of the library.
  ctx.start_thread = threads.starter();
  EXPECT_EQ(start(lib), 2u);
  EXPECT_EQ(threads.queued.size(), 1u);
  threads.run_next();
  // A rebuild is refused while a scan of the library is registered, so its success also shows that
  // the entry is gone.
  EXPECT_TRUE(rebuild_index(ctx, lib.string()).has_value());
}

// The exception leaves the middle of the scan body, after the build. It must still become an error
// event carrying the owner's number, or the interface would wait for an answer to request 1 that
// never comes.
TEST_F(ScanTest, UnexpectedFailureStillAnswersTheOwnerRequest) {
  const fs::path lib = make_library(dir.path() / "lib", {"a"});
  ctx.allow_asset_directory = [](const fs::path&) -> std::expected<void, std::string> {
    throw std::runtime_error("asset scope exploded");
  };
  kovrin::testing::LogCapture logs;
  EXPECT_EQ(start(lib), 1u);
  EXPECT_EQ(start(lib), 1u);
  threads.run_next();
  auto r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].payload.find("status")->as_string(), "error");
  EXPECT_EQ(r[0].payload.find("requestId")->as_uint(), 1u);
  EXPECT_EQ(r[0].payload.find("error")->find("kind")->as_string(), "panic");
  EXPECT_EQ(r[0].payload.find("error")->find("message")->as_string(), "asset scope exploded");
  EXPECT_EQ(in_flight_count(), 0u);
  auto records = logs.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& rec) {
    return rec.level == LogLevel::Error && rec.message == "扫描线程异常结束：asset scope exploded";
  }));

  // The library is free again.
  ctx.allow_asset_directory = nullptr;
  // The second call above was answered with 1 but used up number 2 as the newest call, hence 3
  // here.
  EXPECT_EQ(start(lib), 3u);
  threads.run_next();
  EXPECT_EQ(results().back().payload.find("status")->as_string(), "success");
}

// An old-layout library is needed because only a migration sends progress events. The recording
// app throws for that one event name, so the error result can still get through.
TEST_F(ScanTest, FailureWhileSendingAProgressEventAnswersToo) {
  const fs::path lib = make_old_library(dir.path() / "old");
  app->throw_on = "library://migrate-progress";
  EXPECT_EQ(start(lib), 1u);
  threads.run_next();
  auto r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].payload.find("status")->as_string(), "error");
  EXPECT_EQ(r[0].payload.find("error")->find("message")->as_string(), "window exploded");
  EXPECT_EQ(in_flight_count(), 0u);
}

TEST_F(ScanTest, BuildFailureIsAnErrorEvent) {
  const fs::path lib = make_library(dir.path() / "lib", {"a"});
  // A plain file of this name makes creating the folder fail whatever rights the user has, which a
  // test based on permissions could not promise when run as root.
  write_file(lib / ".index", "a file where the index folder belongs");
  EXPECT_EQ(start(lib), 1u);
  threads.run_next();
  auto r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].payload.find("status")->as_string(), "error");
  EXPECT_EQ(r[0].payload.find("error")->find("code")->as_string(), "E-CMD-IO");
  EXPECT_TRUE(
      r[0].payload.find("error")->find("detail")->as_string().starts_with("建 .index 目录失败："));
  EXPECT_EQ(installed_root(), std::nullopt);
  EXPECT_EQ(in_flight_count(), 0u);
}

TEST_F(ScanTest, LibraryReplacedDuringTheBuildIsNotInstalled) {
  const fs::path lib = make_library(dir.path() / "lib", {"a"});
  // The build's last act is its timing event: take the marker away right then.
  TelemetrySink previous = set_telemetry_sink([&](std::string_view name, const json::Value&) {
    // The sink runs inside the scan body, between the end of the build and the check of the
    // library's marker that follows it, so that check finds the marker gone.
    if (name == "perf.scan.record") fs::remove(lib / ".kovrinlib");
  });
  kovrin::testing::LogCapture logs;
  EXPECT_EQ(start(lib), 1u);
  threads.run_next();
  // The test's sink refers to the local lib, so the earlier sink must be back before the test
  // returns.
  set_telemetry_sink(std::move(previous));
  auto r = results();
  ASSERT_EQ(r.size(), 1u);
  const std::string detail =
      "扫描完成后复核库根标记失败（已重试 3 次），可能目录在扫描期间被替换或遇到持久读取故障：" +
      lib.string();
  EXPECT_EQ(text(*r[0].payload.find("error")),
            "{\"kind\":\"command\",\"code\":\"E-CMD-LIBRARY-ROOT-LOST\",\"messageKey\":\"errors."
            "cmd.libraryRootLost\",\"context\":null,\"detail\":\"" +
                detail + "\"}");
  EXPECT_EQ(installed_root(), std::nullopt);
  auto records = logs.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const LogRecord& rec) {
    // The log line repeats the error sent to the interface, written as the code, a colon and the
    // detail.
    return rec.message ==
           "E-SCAN-TOCTOU: post-build_index "
           "复核失败（重试耗尽），丢弃索引：E-CMD-LIBRARY-ROOT-LOST: " +
               detail;
  }));
}

TEST_F(ScanTest, PoisonedSearchStateIsALockError) {
  const fs::path lib = make_library(dir.path() / "lib", {"a"});
  // Unwinding out of the scope that holds the guard is what poisons the mutex. The catch keeps the
  // exception from ending the process, and join makes sure the state is poisoned before the scan
  // starts.
  std::thread([&] {
    try {
      auto held = lock_state(*ctx.search);
      throw std::runtime_error("a search command failed inside");
    } catch (...) {
    }
  }).join();
  EXPECT_EQ(start(lib), 1u);
  threads.run_next();
  auto r = results();
  ASSERT_EQ(r.size(), 1u);
  // Unlike the in-flight sets, which are used even when poisoned, a poisoned search state ends the
  // scan with an error.
  EXPECT_EQ(r[0].payload.find("error")->find("code")->as_string(), "E-CMD-LOCK");
  EXPECT_TRUE(asset_dirs.empty());
}

TEST_F(ScanTest, RebuildIsRefusedWhileTheSameLibraryIsScanned) {
  const fs::path lib = make_library(dir.path() / "lib", {"a", "b"});
  EXPECT_EQ(start(lib), 1u);
  // The trailing separator checks that both commands use the same key for a library, while the
  // message shows the path as the caller wrote it.
  auto refused = rebuild_index(ctx, lib.string() + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(fmt_app_error(refused.error()),
            "E-CMD-IO: 该题库正在后台扫描中，请等待扫描完成后再重建索引：" + lib.string() + "/");
  // Running the queued scan releases its entry; only then is the rebuild accepted.
  threads.run_next();

  auto rebuilt = rebuild_index(ctx, lib.string());
  ASSERT_TRUE(rebuilt.has_value()) << fmt_app_error(rebuilt.error());
  EXPECT_EQ(text(*rebuilt),
            "{\"count\":2,\"skipped\":0,\"duplicateId\":0,\"invalidUtf8Files\":[]}");
  EXPECT_EQ(installed_root(), lib);
  EXPECT_TRUE(lock_ignoring_poison(ctx.rebuilds->keys)->empty());
}

// The scan of a was requested before the rebuild of b but finishes after it. It reports success to
// its own request and leaves b installed, so a late result does not replace what was asked for
// last.
TEST_F(ScanTest, RebuildOfAnotherLibraryWinsOverARunningScan) {
  const fs::path a = make_library(dir.path() / "a", {"a1"});
  const fs::path b = make_library(dir.path() / "b", {"b1"});
  EXPECT_EQ(start(a), 1u);
  ASSERT_TRUE(rebuild_index(ctx, b.string()).has_value());
  EXPECT_EQ(installed_root(), b);
  threads.run_next();
  EXPECT_EQ(results().back().payload.find("status")->as_string(), "success");
  EXPECT_EQ(installed_root(), b);
}

TEST_F(ScanTest, RebuildRefusals) {
  auto missing = rebuild_index(ctx, (dir.path() / "none").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(fmt_app_error(missing.error()),
            "E-CMD-IO: 题库路径不存在：" + (dir.path() / "none").string());

  const fs::path lib = make_library(dir.path() / "lib", {"a"});
  // Entered by hand to play a rebuild that is still running, so the call below is the second one
  // for the same library.
  lock_ignoring_poison(ctx.rebuilds->keys)->insert(lib);
  auto twice = rebuild_index(ctx, lib.string());
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(fmt_app_error(twice.error()), "E-CMD-IO: 该题库已经在重建索引中：" + lib.string());
  // The refused call leaves the other rebuild's entry alone.
  EXPECT_EQ(lock_ignoring_poison(ctx.rebuilds->keys)->size(), 1u);
}

TEST_F(ScanTest, RebuildStartsFromAnEmptyDatabase) {
  const fs::path lib = make_library(dir.path() / "lib", {"a", "b", "c"});
  ASSERT_TRUE(rebuild_index(ctx, lib.string()).has_value());
  // A damaged database is thrown away, and a deleted file's tombstone goes with it.
  {
    // Dropping the installed index lets go of the database before its file is overwritten. The
    // block ends the lock here, because rebuild_index needs the same lock to install its result.
    auto held = lock_state(*ctx.search);
    (*held)->reset();
  }
  write_file(lib / ".index" / "lib.db", "not a database at all");
  fs::remove_all(lib / "items" / "c.q");
  auto rebuilt = rebuild_index(ctx, lib.string());
  ASSERT_TRUE(rebuilt.has_value()) << fmt_app_error(rebuilt.error());
  EXPECT_EQ(rebuilt->find("count")->as_uint(), 2u);
  auto held = lock_state(*ctx.search);
  // Asks the database itself and not just the report: two rows for a and b, where one left over
  // for c would make three.
  EXPECT_EQ(testutil::value(testing_conn(*(**held)), "SELECT count(*) FROM files"), "2");
}

// Another program's connection open across a rebuild (the MCP server's, the REST API's) goes
// on with the rebuilt index: what it writes afterwards is in the library's index, not in a file
// that left the folder.
TEST_F(ScanTest, ARebuildLeavesTheIndexToTheConnectionsOthersHaveOpen) {
  const fs::path lib = make_library(dir.path() / "lib", {"a", "b"});
  ASSERT_TRUE(rebuild_index(ctx, lib.string()).has_value());
  // Opened before the second rebuild and kept open across it; the write below goes through this
  // older connection.
  auto other = Connection::open(lib / ".index" / "lib.db");
  ASSERT_TRUE(other.has_value()) << other.error().message;
  EXPECT_EQ(testutil::value(*other, "SELECT count(*) FROM files"), "2");

  auto rebuilt = rebuild_index(ctx, lib.string());
  ASSERT_TRUE(rebuilt.has_value()) << fmt_app_error(rebuilt.error());
  EXPECT_EQ(rebuilt->find("count")->as_uint(), 2u);
  auto wrote = other->execute_batch("INSERT INTO schema_meta(k, v) VALUES ('probe', 'kept')");
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message;
  auto held = lock_state(*ctx.search);
  // Reads through the newly installed connection. Had the rebuild put a new file in place of the
  // old one, the row would sit in the unlinked file and this query would not find it.
  EXPECT_EQ(testutil::value(testing_conn(*(**held)), "SELECT v FROM schema_meta WHERE k='probe'"),
            "kept");
  EXPECT_EQ(testutil::value(testing_conn(*(**held)), "SELECT count(*) FROM files"), "2");
}

// Another program in the middle of a write to the index (a server's insert): the rebuild is
// refused and asked for again later, and that program's write lands in the library's index
// instead of in a file the rebuild took out of the folder. (A forked copy of this process would
// not do as the writer: it inherits SQLite's state of the connections open here.)
TEST_F(ScanTest, RebuildIsRefusedWhileAnotherProgramWritesTheIndex) {
  const fs::path lib = make_library(dir.path() / "lib", {"a", "b"});
  // Creates the database the writer will open, and installs an index that the refused rebuild
  // below has to let go.
  ASSERT_TRUE(rebuild_index(ctx, lib.string()).has_value());
  const fs::path db = lib / ".index" / "lib.db";
  struct stat before {};
  ASSERT_EQ(::stat(db.c_str(), &before), 0);

  // The writer, Debian's sqlite3 program, holds its write transaction until told to commit.
  auto to_writer = open_pipe(O_CLOEXEC);
  // Close-on-exec matters for both pipes: dup2 clears the flag on the two ends the writer needs,
  // and the other copies vanish at exec. Otherwise the writer would hold the write end of its own
  // input open and never see it end.
  auto from_writer = open_pipe(O_CLOEXEC);
  ASSERT_TRUE(to_writer && from_writer);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child only redirects its input and output and becomes sqlite3. If that fails it exits with
  // 127, and the read loop below meets the end of the pipe.
  if (writer == 0) {
    ::dup2(to_writer->read.get(), STDIN_FILENO);
    ::dup2(from_writer->write.get(), STDOUT_FILENO);
    ::execl("/usr/bin/sqlite3", "sqlite3", "-bail", db.c_str(), nullptr);
    ::_exit(127);
  }
  // The parent gives up the ends the writer uses. While it kept the write end of from_writer open,
  // a writer that died early would leave the read loop blocked instead of at end of file.
  to_writer->read.reset();
  from_writer->write.reset();
  // A partial write counts as failure, since half a command would leave the writer waiting for the
  // rest.
  auto tell = [&](std::string_view text) {
    return ::write(to_writer->write.get(), text.data(), text.size()) ==
           static_cast<ssize_t>(text.size());
  };
  // BEGIN IMMEDIATE takes SQLite's write lock at once. The word is printed only after the insert
  // has run, so reading it proves that the transaction is open and holds the lock.
  ASSERT_TRUE(
      tell("BEGIN IMMEDIATE;\nINSERT INTO schema_meta(k, v) VALUES ('writer', "
           "'committed');\n.print held\n"));
  std::string said;
  // Reads block until a byte arrives, so no sleeping is needed; at end of file read returns 0 and
  // the assertion fails with what was received so far.
  for (char c = 0; said.find("held\n") == std::string::npos;) {
    ASSERT_EQ(::read(from_writer->read.get(), &c, 1), 1) << "the writer never held: " << said;
    said.push_back(c);
  }

  // Called while the transaction is open, but judged only after the writer has committed and been
  // waited for, so a wrong result here does not leave a child process behind.
  auto refused = rebuild_index(ctx, lib.string());
  ASSERT_TRUE(tell("COMMIT;\n"));
  // End of input is what makes sqlite3 exit; without this waitpid would block.
  to_writer->write.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  // With -bail an SQL error ends the program with a non-zero status, so 0 also says that the
  // insert and the commit succeeded.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_FALSE(refused.has_value()) << text(*refused);
  const std::string shown = fmt_app_error(refused.error());
  EXPECT_TRUE(shown.starts_with("E-CMD-IO: 另一程序正在写入索引，请稍后再重建：")) << shown;
  EXPECT_TRUE(lock_ignoring_poison(ctx.rebuilds->keys)->empty());
  // The index installed by the first rebuild is gone: search is emptied before the database is
  // found to be busy, and a refusal does not put it back.
  EXPECT_EQ(installed_root(), std::nullopt);

  // Nothing lost: the same file, its rows, and the writer's row committed after the refusal.
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The same inode number means the file was kept, not replaced by another of the same name.
  EXPECT_EQ(st.st_ino, before.st_ino);
  {
    // Without creation, a missing database is reported as an error rather than opened as a new
    // empty one.
    auto after = Connection::open(db, {.create = false});
    ASSERT_TRUE(after.has_value()) << after.error().message;
    EXPECT_EQ(testutil::value(*after, "SELECT count(*) FROM files"), "2");
    EXPECT_EQ(testutil::value(*after, "SELECT v FROM schema_meta WHERE k='writer'"), "committed");
  }
  EXPECT_EQ(testutil::read_file(lib / "items" / "a.q" / "source.kvq"), q("a"));

  // Asked for again once the writer is done, the rebuild goes through.
  auto again = rebuild_index(ctx, lib.string());
  ASSERT_TRUE(again.has_value()) << fmt_app_error(again.error());
  EXPECT_EQ(again->find("count")->as_uint(), 2u);
  EXPECT_EQ(installed_root(), lib);
}

TEST_F(ScanTest, FailedRebuildLeavesSearchEmpty) {
  const fs::path lib = make_library(dir.path() / "lib", {"a"});
  ASSERT_TRUE(rebuild_index(ctx, lib.string()).has_value());
  {
    auto held = lock_state(*ctx.search);
    (*held)->reset();
  }
  fs::remove_all(lib / ".index");
  // Takes the folder's name after the first rebuild's index has been removed, so the second build
  // fails at its first step on disk.
  write_file(lib / ".index", "in the way");
  auto r = rebuild_index(ctx, lib.string());
  ASSERT_FALSE(r.has_value());
  // The build's message is the detail of the one plain error, whatever it begins with.
  const auto* c = std::get_if<AppError::Command>(&r.error().value);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, "E-CMD-IO");
  EXPECT_EQ(c->message_key, "errors.cmd.io");
  EXPECT_TRUE(c->detail.starts_with("建 .index 目录失败：")) << c->detail;
  // Search was already emptied above, so this shows that a failed build installs nothing.
  EXPECT_EQ(installed_root(), std::nullopt);
  EXPECT_TRUE(lock_ignoring_poison(ctx.rebuilds->keys)->empty());
}

TEST_F(ScanTest, OldLayoutLibraryIsMigratedThenScanned) {
  const fs::path lib = make_old_library(dir.path() / "old");
  EXPECT_EQ(start(lib), 1u);
  threads.run_next();
  auto progress = app->events("library://migrate-progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(text(progress[0].payload), "{\"status\":\"started\",\"path\":\"" + lib.string() +
                                           "\",\"__nonce\":\"" + EVENT_NONCE() + "\"}");
  // The migrated library gets a new folder name beside the old one, and from here the scan works
  // on that path: the index root and the allowed asset folder below are both the new one.
  const fs::path migrated = dir.path() / "old.library";
  EXPECT_EQ(progress[1].payload.find("status")->as_string(), "completed");
  EXPECT_EQ(progress[1].payload.find("oldPath")->as_string(), lib.string());
  EXPECT_EQ(progress[1].payload.find("newPath")->as_string(), migrated.string());
  EXPECT_EQ(progress[1].payload.find("questionsMigrated")->as_uint(), 2u);
  EXPECT_EQ(progress[1].payload.find("warningsTruncated")->as_uint(), 0u);
  auto r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].payload.find("report")->find("count")->as_uint(), 2u);
  EXPECT_EQ(installed_root(), migrated);
  EXPECT_EQ(asset_dirs, std::vector<fs::path>{migrated});
  EXPECT_EQ(library::read_library(migrated)->schema, "0.2");
}

// Twelve unusable ids are added to the two ordinary questions. The event carries the warnings up
// to its own limit of 100, while the log line names the full number and quotes ten.
TEST_F(ScanTest, MigrationWarningsLogTheFirstTen) {
  const fs::path lib = make_old_library(dir.path() / "old");
  // Ids with a blank cannot name an assets folder: one warning each, never blocking.
  for (int i = 0; i < 12; ++i)
    write_file(lib / fmt::format("w{:02}.kvq", i), q(fmt::format("bad id {}", i)));
  kovrin::testing::LogCapture logs;
  EXPECT_EQ(start(lib), 1u);
  threads.run_next();
  auto progress = app->events("library://migrate-progress");
  ASSERT_EQ(progress.size(), 2u);
  ASSERT_EQ(progress[1].payload.find("status")->as_string(), "completed");
  const auto& warnings = progress[1].payload.find("warnings")->as_array();
  // A lower bound, since the migration may add warnings of its own; the expected log line below is
  // built from the actual number.
  ASSERT_GE(warnings.size(), 12u);
  std::string shown;
  // The separator goes before each item except the first, so the text neither starts nor ends with
  // one.
  for (std::size_t i = 0; i < 10; ++i) shown += (i ? "；" : "") + warnings[i].as_string();
  const std::string want =
      fmt::format("库结构迁移警告（共 {} 条，日志仅示前 10 条）：{}", warnings.size(), shown);
  auto records = logs.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const LogRecord& rec) {
    return rec.level == LogLevel::Warn && rec.message == want;
  }));
  // 14 is the 2 questions of the old library plus the 12 added here: a warning does not keep a
  // question from being migrated.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const LogRecord& rec) {
    return rec.level == LogLevel::Info &&
           rec.message.starts_with("库结构迁移成功：14 道题，原库已备份到 ");
  }));
}

TEST_F(ScanTest, FailedSwapIsRolledBackAndTheOldLibraryScanned) {
  const fs::path lib = make_old_library(dir.path() / "old");
  // A directory cannot be renamed onto one that is not empty, so the single file inside
  // old.library is enough to block the new library from taking its place.
  set_migration_fault_hook([](MigrationFaultPoint point, const fs::path& library) {
    // Something occupies the target, so the second rename fails.
    if (point == MigrationFaultPoint::BetweenRenames)
      write_file(library.parent_path() / "old.library" / "keep.txt", "occupied");
  });
  kovrin::testing::LogCapture logs;
  EXPECT_EQ(start(lib), 1u);
  threads.run_next();
  auto progress = app->events("library://migrate-progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1].payload.find("status")->as_string(), "failed");
  const std::string error = progress[1].payload.find("error")->as_string();
  EXPECT_TRUE(error.starts_with("E-LIB-MIGRATE-FAILED: 新库换入失败，已回滚：")) << error;
  auto r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].payload.find("status")->as_string(), "success");
  // After the rollback the library is back under its old name, and it is scanned there in its old
  // layout, so the user can still search it.
  EXPECT_EQ(installed_root(), lib);
  auto records = logs.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const LogRecord& rec) {
    return rec.message == "E-LIB-MIGRATE: 库结构迁移失败，仍按 0.1 库继续扫描：" + error;
  }));
}

TEST_F(ScanTest, FailedRollbackAbortsTheScan) {
  const fs::path lib = make_old_library(dir.path() / "old");
  set_migration_fault_hook([](MigrationFaultPoint point, const fs::path& library) {
    // Two faults are needed: the first blocks the new library as in the test above, and the second
    // puts a plain file where the old one must return, so the rename back fails as well.
    if (point == MigrationFaultPoint::BetweenRenames)
      write_file(library.parent_path() / "old.library" / "keep.txt", "occupied");
    if (point == MigrationFaultPoint::BeforeRollback) write_file(library, "in the way");
  });
  EXPECT_EQ(start(lib), 1u);
  threads.run_next();
  auto progress = app->events("library://migrate-progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1].payload.find("status")->as_string(), "failed");
  auto r = results();
  ASSERT_EQ(r.size(), 1u);
  // Neither name holds a usable library now, so scanning on would have nothing to read. The
  // request ends with the rollback error, after the "failed" progress event.
  EXPECT_EQ(r[0].payload.find("status")->as_string(), "error");
  EXPECT_EQ(r[0].payload.find("requestId")->as_uint(), 1u);
  EXPECT_EQ(r[0].payload.find("error")->find("code")->as_string(), "E-LIB-MIGRATE-ROLLBACK-FAILED");
  EXPECT_EQ(installed_root(), std::nullopt);
  EXPECT_EQ(in_flight_count(), 0u);
}

TEST_F(ScanTest, SchemaChangedBetweenReadsSendsOnlyStarted) {
  const fs::path lib = make_old_library(dir.path() / "old");
  // A copy of the real operations, because the replacement below calls the original read; going
  // through ctx.file_ops there would call itself without end.
  LibraryFileOps real = ctx.file_ops;
  int reads = 0;
  // The second read (under the migration's own check) finds a current library.
  ctx.file_ops.read_library =
      [&](const fs::path& root) -> std::expected<LibraryMeta, LibraryError> {
    auto m = real.read_library(root);
    // Only successful reads are counted, as the increment is skipped when m holds an error. The
    // first returns "0.1" and starts the migration, and from the second on the schema reads "0.2".
    if (m && ++reads >= 2) m->schema = "0.2";
    return m;
  };
  EXPECT_EQ(start(lib), 1u);
  threads.run_next();
  auto progress = app->events("library://migrate-progress");
  // With nothing left to migrate there is neither a "completed" nor a "failed" event, and the scan
  // goes on under the original path.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].payload.find("status")->as_string(), "started");
  EXPECT_EQ(installed_root(), lib);
}

TEST_F(ScanTest, InterruptedSwapIsRestoredBeforeTheScan) {
  const fs::path lib = make_old_library(dir.path() / "old");
  // A migration dies right after moving the library to its backup.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has its own copy of the memory, so the hook set here does not reach the parent. It
  // leaves through _exit in either case, which skips destructors; a normal exit from the test
  // could delete the temporary folder the parent still needs.
  if (child == 0) {
    set_migration_fault_hook([](MigrationFaultPoint point, const fs::path&) {
      if (point == MigrationFaultPoint::BetweenRenames) ::_exit(42);
    });
    migrate_library_structure(lib, default_library_file_ops());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // 42 shows that the child stopped between the two renames; 0 would mean that the migration had
  // returned.
  ASSERT_EQ(WEXITSTATUS(status), 42);
  ASSERT_FALSE(fs::exists(lib));

  EXPECT_EQ(start(lib), 1u);
  // Checked before run_next, so it is the scan_library call itself that brings the library back
  // from its backup, not the queued body.
  EXPECT_TRUE(fs::exists(lib / ".kovrinlib"));
  threads.run_next();
  EXPECT_EQ(results().back().payload.find("status")->as_string(), "success");
  // The restored library still has the old layout, so the scan migrates it again and this time
  // completes the swap.
  EXPECT_EQ(installed_root(), dir.path() / "old.library");
}

}  // namespace
}  // namespace kovrin::app
