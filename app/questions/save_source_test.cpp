#include "app/questions/save_source.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "app/index/lib_db.hpp"
#include "app/library/library_commands.hpp"
#include "app/library/testing/library_fixtures.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/clock.hpp"
#include "base/testing/rerun.hpp"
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

  // The very last name leaves none above it: the backup is named from the clock again, past the
  // names in use below the run that reaches the top, and nothing is written over.
  const struct {
    const char* what;
    std::vector<std::uint64_t> backups;
    std::vector<std::string> top;  // names at the top of the range
    std::uint64_t named;
  } at_the_top[] = {
      {"the last name alone", {}, {"99999999999999999999"}, kNow},
      {"the last two names", {kNow - 1}, {"99999999999999999998", "99999999999999999999"}, kNow},
      {"the clock's second taken", {kNow, kNow + 1}, {"99999999999999999999"}, kNow + 2},
      {"a day ahead too", {kNow + kDay}, {"99999999999999999999"}, kNow + kDay + 1},
  };
  for (const auto& c : at_the_top) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fs::path(lib) / ".index");
    for (std::uint64_t n : c.backups) write_file(backups("q-1") / (stamp(n) + ".kvq"), "旧");
    for (const std::string& name : c.top) write_file(backups("q-1") / (name + ".kvq"), "最后");
    auto made = backup_question_source(lib, "q-1", "新");
    ASSERT_TRUE(made.has_value()) << made.error().message;
    ASSERT_TRUE(made->has_value());
    EXPECT_EQ(**made, backups("q-1") / (stamp(c.named) + ".kvq"));
    EXPECT_EQ(read_file(**made), "新");
    for (const std::string& name : c.top)
      EXPECT_EQ(read_file(backups("q-1") / (name + ".kvq")), "最后");
    EXPECT_EQ(std::distance(fs::directory_iterator(backups("q-1")), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(c.backups.size() + c.top.size() + 1));
  }
}

class QuestionSaves : public testing::QuestionLibrary {
 protected:
  // What a save answers when it could keep no backup: it went through all the same (the file
  // holds the new text, indexed), its reply names no backup and says why, beginning with `why`,
  // and it left no temporary file behind.
  void expect_saved_without_backup(const std::expected<SaveQuestionResult, AppError>& saved,
                                   const std::string& text, const std::string& why) {
    ASSERT_TRUE(saved.has_value()) << fmt_app_error(saved.error());
    EXPECT_EQ(read_file(root / testing::item_path("q-1")), text);
    EXPECT_TRUE(saved->reindexed);
    EXPECT_FALSE(saved->backup_path.has_value());
    ASSERT_TRUE(saved->backup_failure.has_value()) << "a save that kept no backup says nothing";
    EXPECT_TRUE(saved->backup_failure->starts_with(why)) << *saved->backup_failure;
    EXPECT_GT(saved->backup_failure->size(), why.size());
    EXPECT_EQ(names_in("items/q-1.q"), std::vector<std::string>{"source.kvq"});
  }
};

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

// A backup named at the very top of the range, in the backup folder or in quarantine, or five
// below it, leaves no name above it: the saves after it are named from the clock again, past the
// names in use, and every one keeps the text it replaced in a file of its own.
TEST_F(QuestionSaves, ANameAtTheTopOfTheRangeBlocksNoBackup) {
  constexpr std::uint64_t kNow = 1700000000;
  const struct {
    const char* what;
    const char* folder;
    const char* stamp;
  } shapes[] = {
      {"the top in the backup folder", "backup", "99999999999999999999"},
      {"the top in quarantine", "corrupt", "99999999999999999999"},
      {"five below the top", "backup", "99999999999999999995"},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    fs::remove_all(root / ".index/backup");
    fs::remove_all(root / ".index/corrupt");
    const fs::path planted =
        root / ".index" / shape.folder / "q-1" / (std::string(shape.stamp) + ".kvq");
    write_file(planted, "很久以前");
    std::string replaced = question_source("q-1", "第 0 版");
    put("q-1", replaced);
    scan();
    kovrin::ScopedFakeClock clock(kNow * 1000);
    std::set<std::string> names;
    for (int k = 1; k <= 6; ++k) {
      SCOPED_TRACE(k);
      const std::string text = question_source("q-1", fmt::format("第 {} 版", k));
      auto saved = save_question_source(root, "q-1", text, index());
      ASSERT_TRUE(saved.has_value()) << fmt_app_error(saved.error());
      ASSERT_TRUE(saved->backup_path.has_value()) << "the replaced text is in no file";
      EXPECT_EQ(read_file(*saved->backup_path), replaced);
      EXPECT_TRUE(names.insert(*saved->backup_path).second) << "a name taken twice";
      EXPECT_NE(fs::path(*saved->backup_path).filename(), planted.filename());
      replaced = text;
    }
    EXPECT_EQ(read_file(planted), "很久以前");
  }
}

// Beside names a day ahead of the clock and a name at the top of the range, which no later name
// can follow, the 20 backups kept are those of the 20 latest saves, each kept when its save
// answers: the name at the top counts as older than every other.
TEST_F(QuestionSaves, TheLatestSavesAreKeptBesideNamesAboveTheClock) {
  constexpr std::uint64_t kNow = 1700000000;
  put("q-1", question_source("q-1", "第 0 版"));
  scan();
  for (std::uint64_t i = 0; i < 20; ++i)
    write_file(question_backup_file(root, "q-1", stamp(kNow + 86400 + i)), "明天的备份");
  const fs::path top = question_backup_file(root, "q-1", "99999999999999999999");
  write_file(top, "最后的名字");
  kovrin::ScopedFakeClock clock(kNow * 1000);
  std::vector<std::string> replaced_texts;
  std::string replaced = question_source("q-1", "第 0 版");
  for (int k = 1; k <= 25; ++k) {
    SCOPED_TRACE(k);
    const std::string text = question_source("q-1", fmt::format("第 {} 版", k));
    auto saved = save_question_source(root, "q-1", text, index());
    ASSERT_TRUE(saved.has_value()) << fmt_app_error(saved.error());
    ASSERT_TRUE(saved->backup_path.has_value());
    ASSERT_TRUE(fs::exists(*saved->backup_path)) << "the save's backup is gone when it answers";
    EXPECT_EQ(read_file(*saved->backup_path), replaced);
    replaced_texts.push_back(replaced);
    replaced = text;
  }
  std::vector<std::string> kept = backups("q-1");
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> newest(replaced_texts.end() - 20, replaced_texts.end());
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(kept, newest);
  EXPECT_FALSE(fs::exists(top));
}

// A backup that cannot be made (a file where the question's backup folder goes, or where the
// backups' folder goes) does not stop the save, which says why the replaced text was not kept.
TEST_F(QuestionSaves, ABackupThatCannotBeMadeLetsTheSaveThroughAndSaysWhy) {
  const fs::path folder = question_backup_dir(root, "q-1");
  const struct {
    const char* what;
    fs::path blocked;
  } cases[] = {
      {"a file where the question's backup folder goes", folder},
      {"a file where the backups' folder goes", folder.parent_path()},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / ".index/backup");
    put("q-1", question_source("q-1", "旧的"));
    scan();
    write_file(c.blocked, "不是文件夹");
    const std::string text = question_source("q-1", fmt::format("第 {} 版", ++k));
    expect_saved_without_backup(save_question_source(root, "q-1", text, index()), text,
                                "建备份文件夹 " + folder.string() + " 失败：");
    EXPECT_EQ(read_file(c.blocked), "不是文件夹");
  }
}

// A disk with no room left where the backups go: the save goes through and says so, and the
// backup folder holds nothing, not even a temporary file. The save runs in a process of its own
// with the disk shim preloaded (testing/disk_shim.c), which fails every write below that folder
// with "no space left".
TEST_F(QuestionSaves, ABackupTheDiskHasNoRoomForLetsTheSaveThroughAndSaysWhy) {
  constexpr const char* kLibraryVariable = "KOVRIN_FULL_DISK_LIBRARY";
  const std::string text = question_source("q-1", "新的");
  if (kovrin::testing::in_rerun()) {
    const fs::path library = std::getenv(kLibraryVariable);
    auto own = open_library_index(library);
    ASSERT_TRUE(own.has_value()) << own.error().message;
    const std::string why = "写备份到 " + question_backup_dir(library, "q-1").string() + " 失败：" +
                            std::make_error_code(std::errc::no_space_on_device).message();
    auto saved = save_question_source(library, "q-1", text, *own);
    ASSERT_TRUE(saved.has_value()) << fmt_app_error(saved.error());
    EXPECT_EQ(saved->backup_failure.value_or(""), why);
    EXPECT_FALSE(saved->backup_path.has_value());
    return;
  }
  put("q-1", question_source("q-1", "旧的"));
  scan();
  **state.lock() = std::nullopt;
  fs::create_directories(question_backup_dir(root, "q-1"));
  std::vector<std::pair<std::string, std::string>> env = {
      {"LD_PRELOAD", KOVRIN_DISK_SHIM},
      {"KOVRIN_SHIM_FULL_UNDER", (root / ".index/backup").string()},
      {kLibraryVariable, root.string()}};
#if defined(__SANITIZE_ADDRESS__)
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                       "verify_asan_link_order=0");
#endif
  const auto run = kovrin::testing::rerun_current_test({}, env);
  EXPECT_TRUE(run.passed()) << run.output;
  EXPECT_EQ(read_file(root / testing::item_path("q-1")), text);
  EXPECT_TRUE(names_in(".index/backup/q-1").empty());
  EXPECT_EQ(names_in("items/q-1.q"), std::vector<std::string>{"source.kvq"});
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
