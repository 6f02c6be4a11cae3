#include "app/questions/save_source.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/library/library_commands.hpp"
#include "app/library/testing/library_fixtures.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/clock.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using testing::question_source;

std::string stamp(std::uint64_t seconds) { return fmt::format("{:020}", seconds); }

class QuestionBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = create_library_at(dir.path().string(), "库", "数学", "高中", false);
    ASSERT_TRUE(made.has_value()) << fmt_app_error(made.error());
    lib = made->path;
  }

  fs::path backups(std::string_view id) const { return question_backup_dir(lib, id); }

  kovrin::testing::TempDir dir;
  std::string lib;
};

TEST_F(QuestionBackups, PruningKeepsTwentyAndQuarantinesCorruptBackups) {
  fs::create_directories(backups("q-1"));
  for (std::uint64_t i = 0; i < 22; ++i) {
    const bool corrupt = i == 3 || i == 10;
    write_file(backups("q-1") / (stamp(1000 + i) + ".kvq"), corrupt ? "bad \xff" : "ok");
  }
  write_file(backups("q-1") / "notes.txt", "not a backup");
  kovrin::ScopedFakeClock clock(2000000000000);
  auto made = backup_question_source(lib, "q-1", "newest");
  ASSERT_TRUE(made.has_value()) << made.error().message;

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(backups("q-1"))) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 21u);  // 20 backups and notes.txt
  EXPECT_EQ(left.back(), "notes.txt");
  // Of the 21 sound ones the oldest (1000) went.
  EXPECT_EQ(left.front(), stamp(1001) + ".kvq");
  const fs::path corrupt = fs::path(lib) / ".index" / "corrupt" / "q-1";
  EXPECT_TRUE(fs::exists(corrupt / (stamp(1003) + ".kvq")));
  EXPECT_TRUE(fs::exists(corrupt / (stamp(1010) + ".kvq")));
  EXPECT_EQ(read_file(*made.value()), "newest");

  EXPECT_FALSE(backup_question_source(lib, "q-1", "").value().has_value());
  EXPECT_FALSE(backup_question_source(lib, "Q-1", "x").has_value());
}

TEST_F(QuestionBackups, TwentyOneBackupsLoseTheOldest) {
  for (std::uint64_t i = 0; i < 20; ++i)
    write_file(backups("q-1") / (stamp(100 + i) + ".kvq"), "x");
  kovrin::ScopedFakeClock clock(1000000);
  ASSERT_TRUE(backup_question_source(lib, "q-1", "y").has_value());
  EXPECT_FALSE(fs::exists(backups("q-1") / (stamp(100) + ".kvq")));
  EXPECT_EQ(std::distance(fs::directory_iterator(backups("q-1")), fs::directory_iterator()), 20);
}

// A new backup is named above every name the question's backups have, so that it is the newest
// by name too: the clock's second when that is ahead of them, else the next after the greatest,
// quarantined names included.
TEST_F(QuestionBackups, ANewBackupIsNamedAboveEveryNameInUse) {
  constexpr std::uint64_t kNow = 1700000000;
  constexpr std::uint64_t kDay = 86400;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> backups;      // names in the backup folder
    std::vector<std::uint64_t> quarantined;  // names in the corrupt folder
    std::uint64_t named;
  };
  std::vector<std::uint64_t> a_day_ahead;
  for (std::uint64_t i = 0; i < 20; ++i) a_day_ahead.push_back(kNow + kDay + i);
  const Case cases[] = {
      {"the first", {}, {}, kNow},
      {"after older ones", {kNow - 9, kNow - 1}, {}, kNow},
      {"a second save in the second", {kNow}, {}, kNow + 1},
      {"after a clock set back a day", a_day_ahead, {}, kNow + kDay + 20},
      {"above a quarantined one", {kNow - 1}, {kNow + 5}, kNow + 6},
  };
  kovrin::ScopedFakeClock clock(kNow * 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fs::path(lib) / ".index");
    for (std::uint64_t n : c.backups) write_file(backups("q-1") / (stamp(n) + ".kvq"), "旧");
    for (std::uint64_t n : c.quarantined)
      write_file(fs::path(lib) / ".index/corrupt/q-1" / (stamp(n) + ".kvq"), "坏 \xff");
    auto made = backup_question_source(lib, "q-1", "新");
    ASSERT_TRUE(made.has_value()) << made.error().message;
    ASSERT_TRUE(made->has_value());
    EXPECT_EQ(**made, backups("q-1") / (stamp(c.named) + ".kvq"));
    EXPECT_EQ(read_file(**made), "新");
    // Pruning kept it: it is the greatest name, and 20 at most are left.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(backups("q-1"))) left.push_back(e.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left.back(), **made);
    EXPECT_EQ(left.size(), std::min<std::size_t>(c.backups.size() + 1, 20));
  }

  // The very last name leaves none above it: no backup, and nothing written over.
  fs::remove_all(fs::path(lib) / ".index");
  write_file(backups("q-1") / "99999999999999999999.kvq", "最后");
  auto none = backup_question_source(lib, "q-1", "新");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(read_file(backups("q-1") / "99999999999999999999.kvq"), "最后");
  EXPECT_EQ(std::distance(fs::directory_iterator(backups("q-1")), fs::directory_iterator()), 1);
}

class QuestionSaves : public testing::QuestionLibrary {};

// Many saves of one question in one second, and saves after the clock was set back behind the
// names of its backups: every save's backup exists when the save answers and holds the text it
// replaced, the names rise with each save, and the 20 backups kept are the newest.
TEST_F(QuestionSaves, EverySavesBackupExistsWhenItAnswersAndTheNewestAreKept) {
  constexpr std::uint64_t kNow = 1700000000;
  for (const bool clock_set_back : {false, true}) {
    SCOPED_TRACE(clock_set_back ? "clock set back a day" : "a burst in one second");
    fs::remove_all(root / ".index/backup");
    std::string replaced = question_source("q-1", "第 0 版");
    put("q-1", replaced);
    scan();
    if (clock_set_back) {
      for (std::uint64_t i = 0; i < 20; ++i)
        write_file(question_backup_file(root, "q-1", stamp(kNow + 86400 + i)), "明天的备份");
    }
    kovrin::ScopedFakeClock clock(kNow * 1000);
    std::vector<std::string> replaced_texts;
    std::string last_name;
    for (int k = 1; k <= 30; ++k) {
      SCOPED_TRACE(k);
      const std::string text = question_source("q-1", fmt::format("第 {} 版", k));
      auto saved = save_question_source(root, "q-1", text, index());
      ASSERT_TRUE(saved.has_value()) << fmt_app_error(saved.error());
      ASSERT_TRUE(saved->backup_path.has_value());
      const fs::path backup(*saved->backup_path);
      ASSERT_TRUE(fs::exists(backup)) << "the save's backup is gone when it answers";
      EXPECT_EQ(read_file(backup), replaced);
      EXPECT_GT(backup.filename().string(), last_name);
      last_name = backup.filename().string();
      replaced_texts.push_back(replaced);
      replaced = text;
    }
    const std::vector<std::string> newest(replaced_texts.end() - 20, replaced_texts.end());
    EXPECT_EQ(backups("q-1"), newest);
  }
}

TEST(QuestionIdChecks, IdsAndStamps) {
  EXPECT_TRUE(validate_question_id("a").has_value());
  EXPECT_TRUE(validate_question_id(std::string(64, 'z')).has_value());
  EXPECT_FALSE(validate_question_id(std::string(65, 'z')).has_value());
  for (std::string_view bad : {"", "A", "a_b", "a/b", "..", "题"}) {
    auto r = validate_question_id(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, std::errc::invalid_argument);
  }
  EXPECT_EQ(validate_question_id("a\"b\n").error().message,
            "非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）：\"a\\\"b\\n\"");
  EXPECT_TRUE(validate_backup_timestamp("00000000001700000000").has_value());
  EXPECT_EQ(validate_backup_timestamp("0000000001700000000").error().message,
            "非法备份时间戳（应为 20 位数字）：\"0000000001700000000\"");
  EXPECT_FALSE(validate_backup_timestamp("0000000000170000000x").has_value());
}

}  // namespace
}  // namespace kovrin::app
