#include "app/logging/rotating_writer.hpp"

#include <gtest/gtest.h>

#include <set>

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
