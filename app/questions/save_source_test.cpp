#include "app/questions/save_source.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/library/library_commands.hpp"
#include "app/library/testing/library_fixtures.hpp"
#include "base/clock.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

std::string stamp(std::uint64_t seconds) { return fmt::format("{:020}", seconds); }

class QuestionBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = create_library_at(dir.path().string(), "库", "数学", "高中", false);
    ASSERT_TRUE(made.has_value()) << fmt_app_error(made.error());
    lib = made->path;
  }

  fs::path backups(std::string_view id) const { return question_backup_dir(lib, id); }

  testing::TempDir dir;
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
