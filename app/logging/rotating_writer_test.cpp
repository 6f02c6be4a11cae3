#include "app/logging/rotating_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include "app/logging/line_writer.hpp"
#include "app/logging/log_entry.hpp"
#include "base/clock.hpp"
#include "base/testing/faketime.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::logging {
namespace {
namespace fs = std::filesystem;

constexpr std::int64_t kMay1Noon = 1714564800000;  // 2024-05-01T12:00:00Z

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LogFileName, Parts) {
  EXPECT_EQ(log_file_name("app", "2024-05-01", 0), "app-2024-05-01.log");
  EXPECT_EQ(log_file_name("app", "2024-05-01", 2), "app-2024-05-01.2.log");
}

TEST(RotatingLogWriter, The77thLineOf400KiBOpensPartOne) {
  testing::TempDir dir;
  ScopedFakeClock clock(kMay1Noon);
  RotatingLogWriter w(dir.path(), "app", 31457280);
  std::string line(409599, 'x');
  line.push_back('\n');
  for (int i = 0; i < 76; ++i) {
    ASSERT_TRUE(w.write(line));
    ASSERT_EQ(w.current_path().filename(), "app-2024-05-01.log") << i;
  }
  ASSERT_TRUE(w.write(line));
  EXPECT_EQ(w.current_path().filename(), "app-2024-05-01.1.log");
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(fs::file_size(dir.path() / "app-2024-05-01.log"), 31129600u);
  EXPECT_EQ(fs::file_size(dir.path() / "app-2024-05-01.1.log"), 409600u);
}

TEST(RotatingLogWriter, OversizedLineGoesWholeIntoAnEmptyPart) {
  testing::TempDir dir;
  ScopedFakeClock clock(kMay1Noon);
  RotatingLogWriter w(dir.path(), "app", 10);
  ASSERT_TRUE(w.write("0123456789abcdef\n"));
  ASSERT_TRUE(w.write("x\n"));
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(testing::read_file(dir.path() / "app-2024-05-01.log"), "0123456789abcdef\n");
  EXPECT_EQ(testing::read_file(dir.path() / "app-2024-05-01.1.log"), "x\n");
}

TEST(RotatingLogWriter, MidnightStartsTheNewDayAtPartZero) {
  testing::TempDir dir;
  ScopedFakeClock clock(1714607999999);  // 2024-05-01T23:59:59.999Z
  RotatingLogWriter w(dir.path(), "app", 100);
  ASSERT_TRUE(w.write("a\n"));
  clock.set(1714608000000);
  ASSERT_TRUE(w.write("b\n"));
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(testing::read_file(dir.path() / "app-2024-05-01.log"), "a\n");
  EXPECT_EQ(testing::read_file(dir.path() / "app-2024-05-02.log"), "b\n");
}

TEST(RotatingLogWriter, RestartAppendsToTheFirstPartNotFull) {
  testing::TempDir dir;
  ScopedFakeClock clock(kMay1Noon);
  testing::write_file(dir.path() / "app-2024-05-01.log", std::string(10, 'f'));
  testing::write_file(dir.path() / "app-2024-05-01.1.log", "old\n");
  RotatingLogWriter w(dir.path(), "app", 10);
  ASSERT_TRUE(w.write("new\n"));
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(testing::read_file(dir.path() / "app-2024-05-01.1.log"), "old\nnew\n");
  // 8 bytes in part 1; the next 4 would pass 10, so part 2 opens.
  ASSERT_TRUE(w.write("abc\n"));
  EXPECT_EQ(w.current_path().filename(), "app-2024-05-01.2.log");
}

TEST(RotatingLogWriter, UnopenableFileLosesTheLineAndTriesAgain) {
  testing::TempDir dir;
  ScopedFakeClock clock(kMay1Noon);
  RotatingLogWriter w(dir.path() / "missing", "app", 100);
  EXPECT_FALSE(w.write("a\n"));
  fs::create_directories(dir.path() / "missing");
  ASSERT_TRUE(w.write("b\n"));
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(testing::read_file(dir.path() / "missing" / "app-2024-05-01.log"), "b\n");
}

// A write call that takes at most `budget` bytes in all and then refuses with ENOSPC, like a
// disk that fills up; `budget` can be raised again from any thread.
struct FillingDisk {
  std::shared_ptr<std::atomic<std::size_t>> budget = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  FileWriteCall call() const {
    return [budget = budget, calls = calls](int fd, std::string_view bytes) -> long {
      ++*calls;
      const std::size_t n = std::min(budget->load(), bytes.size());
      if (n == 0) {
        errno = ENOSPC;
        return -1;
      }
      *budget -= n;
      return static_cast<long>(::write(fd, bytes.data(), n));
    };
  }
};

TEST(RotatingLogWriter, AFailedWriteKeepsWhatWasNotWrittenForTheNextFlush) {
  testing::TempDir dir;
  ScopedFakeClock clock(kMay1Noon);
  FillingDisk disk;
  *disk.budget = 3;  // half of the first line, then the disk is full
  RotatingLogWriter w(dir.path(), "app", 1000, disk.call());
  ASSERT_TRUE(w.write("aaaa\n"));
  ASSERT_TRUE(w.write("bbbb\n"));
  EXPECT_FALSE(w.flush());
  EXPECT_EQ(w.pending_bytes(), 7u);
  EXPECT_EQ(w.tally()->delivered, 0u);
  EXPECT_TRUE(w.holding());
  // The disk has room again: the line begun goes on where it stopped, nothing is lost.
  *disk.budget = 1000;
  ASSERT_TRUE(w.flush());
  EXPECT_FALSE(w.holding());
  EXPECT_EQ(testing::read_file(dir.path() / "app-2024-05-01.log"), "aaaa\nbbbb\n");
  EXPECT_EQ(w.tally()->delivered, 2u);
  EXPECT_EQ(w.tally()->lost, 0u);
}

TEST(RotatingLogWriter, WhatARefusingDiskLeavesIsBoundedAndTheLossIsNotedOnce) {
  testing::TempDir dir;
  ScopedFakeClock clock(kMay1Noon);
  FillingDisk disk;
  RotatingLogWriter w(dir.path(), "app", 64 * 1024 * 1024, disk.call());
  const std::string line = std::string(1023, 'r') + "\n";
  const int lines = static_cast<int>(kLogRetainLimit / line.size()) + 500;
  int refused = 0;
  for (int i = 0; i < lines; ++i) {
    if (!w.write(line)) ++refused;
    if (i % 100 == 99) {
      EXPECT_FALSE(w.flush());
    }
  }
  EXPECT_LE(w.pending_bytes(), kLogRetainLimit);
  const std::uint64_t kept = w.pending_bytes() / line.size();
  EXPECT_GE(kept, kLogRetainLimit / line.size() - 1);
  EXPECT_EQ(w.tally()->delivered, 0u);
  EXPECT_EQ(w.tally()->lost, static_cast<std::uint64_t>(refused));
  EXPECT_EQ(kept + static_cast<std::uint64_t>(refused), static_cast<std::uint64_t>(lines));
  // While the disk refuses, lines are not each tried against it: only flush() tries.
  EXPECT_LE(disk.calls->load(), lines / 100 + 2);

  *disk.budget = std::size_t(64) * 1024 * 1024;
  ASSERT_TRUE(w.flush());
  ASSERT_TRUE(w.write("after\n"));
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(w.tally()->delivered, kept + 1);
  const std::string file = testing::read_file(dir.path() / "app-2024-05-01.log");
  // The kept lines, then one warn line that says how many were lost, then the next line.
  ASSERT_GT(file.size(), kept * line.size());
  std::string kept_lines;
  for (std::uint64_t i = 0; i < kept; ++i) kept_lines += line;
  EXPECT_TRUE(file.starts_with(kept_lines));
  const std::string tail = file.substr(kept * line.size());
  ASSERT_TRUE(tail.ends_with("\nafter\n")) << tail;
  auto note = parse_log_line(tail.substr(0, tail.size() - 7));
  ASSERT_TRUE(note) << tail;
  EXPECT_EQ(note->level, "warn");
  EXPECT_EQ(note->target, "kovrin_local_lib::logging::rotating_writer");
  EXPECT_EQ(note->msg, "日志写入失败，已丢弃 " + std::to_string(refused) + " 条记录：" +
                           std::make_error_code(std::errc::no_space_on_device).message());
  EXPECT_EQ(note->fields, "{\"dropped\":" + std::to_string(refused) + "}");
  // Said once only.
  ASSERT_TRUE(w.write("later\n"));
  ASSERT_TRUE(w.flush());
  EXPECT_TRUE(testing::read_file(dir.path() / "app-2024-05-01.log").ends_with("\nafter\nlater\n"));
}

TEST(RotatingLogWriter, APartLeftWhileTheDiskRefusesPassesItsWholeLinesOn) {
  testing::TempDir dir;
  ScopedFakeClock clock(1714607999999);  // 2024-05-01T23:59:59.999Z
  FillingDisk disk;
  *disk.budget = 2;
  RotatingLogWriter w(dir.path(), "app", 1000, disk.call());
  ASSERT_TRUE(w.write("aaaa\n"));
  ASSERT_TRUE(w.write("bbbb\n"));
  EXPECT_FALSE(w.flush());
  clock.set(1714608000000);
  *disk.budget = 1000;
  ASSERT_TRUE(w.write("cccc\n"));
  ASSERT_TRUE(w.flush());
  // The part being left took the rest of the begun line on the switch: nothing is lost.
  EXPECT_EQ(testing::read_file(dir.path() / "app-2024-05-01.log"), "aaaa\nbbbb\n");
  EXPECT_EQ(testing::read_file(dir.path() / "app-2024-05-02.log"), "cccc\n");
  EXPECT_EQ(w.tally()->delivered, 3u);

  // When it still refuses, the begun line's rest is lost; whole lines go into the new part.
  *disk.budget = 2;
  ASSERT_TRUE(w.write("dddd\n"));
  ASSERT_TRUE(w.write("eeee\n"));
  EXPECT_FALSE(w.flush());
  clock.set(1714608000000 + 86400000);
  ASSERT_TRUE(w.write("ffff\n"));
  *disk.budget = 1000;
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(testing::read_file(dir.path() / "app-2024-05-02.log"), "cccc\ndd");
  EXPECT_EQ(testing::read_file(dir.path() / "app-2024-05-03.log"), "eeee\nffff\n");
  EXPECT_EQ(w.tally()->delivered, 5u);
  EXPECT_EQ(w.tally()->lost, 1u);
  // The next line comes after the note of the one lost.
  ASSERT_TRUE(w.write("gggg\n"));
  ASSERT_TRUE(w.flush());
  const std::string next = testing::read_file(dir.path() / "app-2024-05-03.log");
  ASSERT_TRUE(next.starts_with("eeee\nffff\n{")) << next;
  ASSERT_TRUE(next.ends_with("}\ngggg\n")) << next;
  auto note = parse_log_line(next.substr(10, next.size() - 16));
  ASSERT_TRUE(note) << next;
  EXPECT_EQ(note->fields, R"({"dropped":1})");
}

// The pipeline on a real full device: nothing counts as written, and the worker keeps only
// what its limit allows.
TEST(LineWriterOnAFullDisk, NothingCountsAsWrittenAndTheLossIsCounted) {
  testing::TempDir dir;
  ScopedFakeClock clock(kMay1Noon);
  fs::create_symlink("/dev/full", dir.path() / "app-2024-05-01.log");
  auto w = LineWriter::start(std::make_unique<RotatingLogWriter>(dir.path(), "app", 31457280));
  ASSERT_TRUE(w);
  const std::string line = std::string(4095, 'f') + "\n";
  const std::uint64_t pushed = 2 * kLogRetainLimit / line.size();
  for (std::uint64_t i = 0; i < pushed; ++i) {
    ASSERT_TRUE((*w)->push(line));
    if (i % 256 == 0) (*w)->drain();
  }
  (*w)->drain();
  EXPECT_EQ((*w)->written(), 0u);
  EXPECT_EQ((*w)->dropped(), 0u);
  EXPECT_GE((*w)->lost(), pushed - kLogRetainLimit / line.size());
  EXPECT_LE((*w)->lost(), pushed);
}

// A disk that refuses for a while: once it takes bytes again, the idle worker writes what it
// kept without waiting for another line.
TEST(LineWriterOnAFullDisk, TheIdleWorkerTriesAgain) {
  testing::TempDir dir;
  ScopedFakeClock clock(kMay1Noon);
  FillingDisk disk;
  auto w = LineWriter::start(
      std::make_unique<RotatingLogWriter>(dir.path(), "app", 31457280, disk.call()));
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->push("one\n"));
  ASSERT_TRUE((*w)->push("two\n"));
  (*w)->drain();
  EXPECT_EQ((*w)->written(), 0u);
  *disk.budget = 1000;  // read by the worker on its next try only
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((*w)->written() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ((*w)->written(), 2u);
  EXPECT_EQ((*w)->lost(), 0u);
  EXPECT_EQ(testing::read_file(dir.path() / "app-2024-05-01.log"), "one\ntwo\n");
}

TEST(CleanupOldLogs, AnUnreadableEntryIsPassedOver) {
  testing::TempDir dir;
  ScopedFakeClock clock(kMay1Noon);
  for (const char* n : {"app-2024-04-01.log", "app-2024-04-02.log", "app-2024-04-03.log"})
    testing::write_file(dir.path() / n, "x\n");
  const std::vector<FolderStep> steps = {
      {FolderStep::Kind::entry, "app-2024-04-01.log"},
      {FolderStep::Kind::unreadable, ""},
      {FolderStep::Kind::entry, "app-2024-04-02.log"},
      {FolderStep::Kind::unreadable, ""},
      {FolderStep::Kind::unreadable, ""},
      {FolderStep::Kind::entry, "app-2024-04-03.log"},
  };
  std::size_t at = 0;
  cleanup_old_logs(dir.path(),
                   [&]() -> FolderStep { return at < steps.size() ? steps[at++] : FolderStep{}; });
  EXPECT_EQ(at, steps.size());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// The week's cleanup against the real clock of a process started under faketime.
TEST(CleanupOldLogs, KeepsTodayAndTheSevenDaysBeforeUnderFaketime) {
  if (!testing::in_rerun()) {
    ASSERT_FALSE(testing::libfaketime_path().empty()) << "libfaketime is not installed";
    auto r = testing::rerun_current_test({}, testing::faketime_env("2024-05-10 12:00:00"));
    EXPECT_TRUE(r.passed()) << r.output;
    return;
  }
  ASSERT_EQ(clock_now_unix_ms() / 86400000, 19853) << "faketime is not in effect";
  testing::TempDir dir;
  for (const char* n :
       {"app-2024-05-03.log", "app-2024-05-03.2.log", "app-2024-05-02.log", "app-2024-05-02.1.log",
        "app-2024-04-30.log", "app-2024-05-10.log", "app-2024-06-01.log", "app-2024-13-01.log",
        "app-2024-5-2.log", "app-2024-05-02.txt", "other-2024-05-02.log", "App-2024-05-02.log",
        "app-2023-02-29.log"})
    testing::write_file(dir.path() / n, "x\n");
  cleanup_old_logs(dir.path());
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"app-2024-05-03.log", "app-2024-05-03.2.log",
                                   "app-2024-05-10.log", "app-2024-06-01.log", "app-2024-13-01.log",
                                   "app-2024-5-2.log", "app-2024-05-02.txt", "other-2024-05-02.log",
                                   "App-2024-05-02.log", "app-2023-02-29.log"}));
}

TEST(CleanupOldLogs, FailedRemovalIsAWarning) {
  testing::TempDir dir;
  ScopedFakeClock clock(kMay1Noon);
  // A folder of an old day's name cannot be removed as a file while it holds something.
  testing::write_file(dir.path() / "app-2024-04-01.log" / "inner", "x");
  testing::LogCapture logs;
  cleanup_old_logs(dir.path());
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "kovrin_local_lib::logging::rotating_writer");
  EXPECT_TRUE(records[0].message.starts_with("清理旧日志文件失败：")) << records[0].message;
  EXPECT_EQ(records[0].fields.at(0).first, "log_path");
  cleanup_old_logs(dir.path() / "no-such-folder");
}

}  // namespace
}  // namespace kovrin::app::logging
