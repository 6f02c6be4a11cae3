/*
 * Exercises the pipeline from the ring up to the process-wide installation, with real files in
 * temporary folders. The build cases get their folders and a recording cleanup hook from Folders,
 * push entries straight into the returned sink, and then inspect the ring, the files and the
 * bootstrap notes. Files are read only after the writer has been drained or its process has ended,
 * because a worker thread writes them. The installation case runs its body in a child process and
 * judges the result from the parent.
 */
#include "app/logging/logging.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "base/log.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text.hpp"

namespace kovrin::app::logging {
namespace {
namespace fs = std::filesystem;

LogEntry entry(int i) {
  return {"2024-05-01T08:30:12.345Z", "info", "t", "m" + std::to_string(i), "{}"};
}

std::vector<std::string> lines_of(const fs::path& p) {
  const std::string text = testing::read_file(p);
  std::vector<std::string> out;
  for (auto l : split_lines(text)) out.emplace_back(l);
  return out;
}

// Every line of every log file in `dir` is one JSON value, as jq reads it.
void expect_jq_reads_every_line(const fs::path& dir) {
  // jq must be on the PATH, and the single quotes need a path without one of its own. Counting the
  // files makes an empty folder fail instead of passing unseen.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    const std::string cmd = "jq -e -c . < '" + e.path().string() + "' > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << e.path();
  }
  EXPECT_GT(files, 0);
}

TEST(LogRing, KeepsTheLatestThousandOldestFirst) {
  LogRing ring;
  // 1001 entries into 1000 slots push out exactly m0. The ring of 3 below wraps further: five
  // pushes leave m2, m3 and m4.
  for (int i = 0; i < 1001; ++i) ring.push(entry(i));
  auto snap = ring.snapshot();
  ASSERT_EQ(snap.size(), 1000u);
  EXPECT_EQ(snap.front().msg, "m1");
  EXPECT_EQ(snap.back().msg, "m1000");
  LogRing small(3);
  for (int i = 0; i < 5; ++i) small.push(entry(i));
  auto s = small.snapshot();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].msg, "m2");
  EXPECT_EQ(s[2].msg, "m4");
}

// Collects the cleanup jobs instead of running them, so a test can count them and no thread
// touches the folder. The hook captures this, so the object must outlive the setup and stay where
// it is.
struct Folders {
  testing::TempDir tmp;
  std::vector<std::function<void()>> cleanups;
  LoggingSetup with(std::expected<fs::path, std::string> dir) {
    return {.log_dir = std::move(dir),
            .temp_dir = tmp.path(),
            .start_cleanup = [this](std::function<void()> f) { cleanups.push_back(std::move(f)); }};
  }
  // A missing file means that nothing was noted, and gives an empty list.
  std::vector<std::string> notes() {
    fs::path p = tmp.path() / "kovrin-bootstrap.err";
    return fs::exists(p) ? lines_of(p) : std::vector<std::string>{};
  }
};

// The optional group mirrors format_utc_offset: no fraction, or one of 3, 6 or 9 digits.
const std::regex kNoteTime(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{9}|\.\d{6}|\.\d{3})?\+00:00 logging::init 失败：)");

TEST(BuildLogging, WritesLinesToTheDayFileAndTheRing) {
  Folders s;
  auto state = build_logging(s.with(s.tmp.path() / "logs"));
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(state->file_logging);
  EXPECT_EQ(s.cleanups.size(), 1u);
  EXPECT_TRUE(s.notes().empty());
  // The quotes and the newline in the message must come out escaped, or the record would break its
  // one-line JSON form. api_key checks that redaction reaches the ring as well.
  for (int i = 0; i < 3; ++i)
    state->sink->push(
        entry_from_record({LogLevel::Info, "t", "中文 \"q\"\n", {{"i", i}, {"api_key", "sk"}}}, 0));
  // push only queues the line, so the queue has to empty before the files are read.
  state->worker_guard->writer().drain();
  expect_jq_reads_every_line(state->log_dir);
  auto recent = state->recent->snapshot();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[2].fields, R"({"api_key":"[REDACTED]","i":2})");
}

TEST(BuildLogging, UncreatableFolderKeepsRecordsInTheRingWithOneNote) {
  Folders s;
  // A path below a regular file cannot be created whatever the user's permissions, so the failure
  // is dependable even for root.
  testing::write_file(s.tmp.path() / "file", "x");
  const fs::path dir = s.tmp.path() / "file" / "logs";
  auto state = build_logging(s.with(dir));
  ASSERT_TRUE(state) << state.error();
  EXPECT_FALSE(state->file_logging);
  EXPECT_TRUE(s.cleanups.empty());
  auto notes = s.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(std::regex_search(notes[0], kNoteTime)) << notes[0];
  EXPECT_NE(notes[0].find("建日志目录 " + dir.string() + " 失败："), std::string::npos) << notes[0];
  EXPECT_TRUE(notes[0].ends_with("，本次运行日志不落盘，仅保留内存环形缓冲")) << notes[0];
  state->sink->push(entry(1));
  EXPECT_EQ(state->recent->snapshot().size(), 1u);
}

TEST(BuildLogging, UnresolvedFolderFallsBackToTheTemporaryFolder) {
  Folders s;
  auto state = build_logging(s.with(std::unexpected(std::string("HOME 未设置"))));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->log_dir, s.tmp.path() / "kovrin-logs-fallback");
  EXPECT_TRUE(state->file_logging);
  auto notes = s.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(
      notes[0].ends_with("logging::init 失败：解析日志目录失败：HOME 未设置，回退到系统临时目录"))
      << notes[0];
}

TEST(BuildLogging, TwoFailuresGiveTwoNotesInOrder) {
  Folders s;
  // A file takes the place of the fallback folder, so resolving the folder fails first and
  // creating the fallback fails second.
  testing::write_file(s.tmp.path() / "kovrin-logs-fallback", "a file in the way");
  auto state = build_logging(s.with(std::unexpected(std::string("no home"))));
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->file_logging);
  auto notes = s.notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].find("解析日志目录失败：no home"), std::string::npos);
  EXPECT_NE(notes[1].find("建日志目录 "), std::string::npos);
}

TEST(WriteBootstrapError, EmptiesTheFileOnceItReaches256KiB) {
  // The two sizes straddle the limit: one byte below 256 KiB the old content stays and the note is
  // appended, at 256 KiB it goes.
  for (std::size_t size : {262143u, 262144u}) {
    testing::TempDir tmp;
    testing::write_file(tmp.path() / "kovrin-bootstrap.err", std::string(size, 'x'));
    write_bootstrap_error("note", tmp.path());
    const std::string after = testing::read_file(tmp.path() / "kovrin-bootstrap.err");
    if (size == 262143u) {
      EXPECT_EQ(after.substr(0, size), std::string(size, 'x'));
      EXPECT_TRUE(after.ends_with(" logging::init 失败：note\n"));
    } else {
      // The note itself contains no x, so finding none shows that the old content is gone.
      EXPECT_EQ(after.find('x'), std::string::npos);
      EXPECT_TRUE(std::regex_search(after, kNoteTime)) << after;
    }
  }
  write_bootstrap_error("unwritable", "/proc/no-such-folder");  // only standard error
}

// init_logging installs process-wide, so each case runs in a child of its own.
TEST(InitLogging, InstallsOnceAndFiltersBelowInfo) {
  testing::TempDir tmp;
  // The parent starts this same test again as a child with a changed environment, then checks the
  // files the child left in tmp. The two notes are the unresolved folder and the refused second
  // call, in that order.
  if (!testing::in_rerun()) {
    // No HOME, no XDG or Windows folder: the fallback folder in TMPDIR.
    auto r = testing::rerun_current_test({}, {{"HOME", ""},
                                              {"XDG_STATE_HOME", ""},
                                              {"LOCALAPPDATA", ""},
                                              {"TMPDIR", tmp.path().string()}});
    ASSERT_TRUE(r.passed()) << r.output;
    auto notes = lines_of(tmp.path() / "kovrin-bootstrap.err");
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("解析日志目录失败："), std::string::npos);
    EXPECT_NE(notes[1].find("初始化日志框架失败"), std::string::npos);
    const fs::path dir = tmp.path() / "kovrin-logs-fallback";
    expect_jq_reads_every_line(dir);
    std::string all;
    for (const auto& e : fs::directory_iterator(dir)) all += testing::read_file(e.path());
    EXPECT_NE(all.find("\"msg\":\"first\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"msg\":\"after the second call\""), std::string::npos) << all;
    EXPECT_EQ(all.find("filtered"), std::string::npos) << all;
    return;
  }
  // From here on the code runs in the child, whose TMPDIR is the parent's folder.
  auto state = init_logging();
  ASSERT_TRUE(state) << state.error();
  EXPECT_FALSE(log_enabled(LogLevel::Debug));
  log_info("kovrin_local_lib::test", "first", {{"token", "t"}});
  log_debug("kovrin_local_lib::test", "filtered");
  auto again = init_logging();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("初始化日志框架失败"), std::string::npos);
  log_warn("kovrin_local_lib::test", "after the second call");
  // Two entries: the debug record was filtered, and the failed second call left the first ring
  // receiving records.
  ASSERT_EQ(state->recent->snapshot().size(), 2u);
  EXPECT_EQ(state->recent->snapshot()[0].fields, R"({"token":"[REDACTED]"})");
  // Gets the queued lines into the file before the child ends, since the parent searches it for
  // both messages.
  state->worker_guard->writer().drain();
}

}  // namespace
}  // namespace kovrin::app::logging
