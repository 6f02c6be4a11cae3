/*
 * Tests the decision whether a backup stays in the pruning list, using real files in a temporary
 * library and a captured log. A return of true means the entry stays, false that its file was
 * moved to the corrupt folder. The tests check the return value together with the files and, where
 * it matters, the log, because a failed move shows only as a warning.
 */
#include "app/questions/backup_quarantine.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

// Creates missing parent folders first. The stream is a temporary, so the file is closed and
// complete when the function returns.
void touch(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class BackupQuarantineTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // root and backups are built from dir, so they must be declared after it.
  fs::path root = dir.path();
  fs::path backups = root / ".index" / "backup" / "q-1";
  testing::LogCapture logs;
};

TEST_F(BackupQuarantineTest, SoundEntryStaysAndNothingMoves) {
  touch(backups / "20240101000000000001.kvq");
  EXPECT_TRUE(log_backup_quarantine_failure(
      root, "q-1", {.sound = true, .path = backups / "20240101000000000001.kvq"}));
  EXPECT_TRUE(fs::exists(backups / "20240101000000000001.kvq"));
  EXPECT_FALSE(fs::exists(root / ".index" / "corrupt"));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(BackupQuarantineTest, UnsoundTimestampedBackupMovesAndLeavesTheList) {
  // These bytes are not valid UTF-8, but the sound flag passed below is what decides.
  touch(backups / "20240101000000000001.kvq", "\xff\xfe");
  EXPECT_FALSE(log_backup_quarantine_failure(
      root, "q-1", {.sound = false, .path = backups / "20240101000000000001.kvq"}));
  EXPECT_FALSE(fs::exists(backups / "20240101000000000001.kvq"));
  EXPECT_TRUE(fs::exists(root / ".index" / "corrupt" / "q-1" / "20240101000000000001.kvq"));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(BackupQuarantineTest, UnsoundBackupThatCannotMoveIsLoggedAndStays) {
  touch(backups / "note.kvq", "\xff");
  EXPECT_TRUE(
      log_backup_quarantine_failure(root, "q-1", {.sound = false, .path = backups / "note.kvq"}));
  EXPECT_TRUE(fs::exists(backups / "note.kvq"));
  auto records = logs.records();
  // Has to be an ASSERT, since the lines below index the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].target, "kovrin_local_lib::save");
  EXPECT_EQ(records[0].message,
            "[prune_question_backups] quarantine 失败：非法备份时间戳（应为 20 位数字）：note");
  EXPECT_EQ(records[0].fields, (LogFields{{"question_id", "q-1"}, {"timestamp", "note"}}));
}

TEST_F(BackupQuarantineTest, StemOfTheEntryNamesTheFileThatMoves) {
  // The moved file is formed from the id and the stem, not taken from the entry's folder.
  touch(backups / "20240101000000000002.kvq");
  EXPECT_FALSE(log_backup_quarantine_failure(
      root, "q-1", {.sound = false, .path = "/elsewhere/20240101000000000002.kvq"}));
  EXPECT_TRUE(fs::exists(root / ".index" / "corrupt" / "q-1" / "20240101000000000002.kvq"));

  // A missing backup fails in the rename and is logged with the system's text.
  EXPECT_TRUE(log_backup_quarantine_failure(
      root, "q-1", {.sound = false, .path = backups / "20240101000000000003.kvq"}));
  // One record in all, so the successful move above logged nothing.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].fields[1].second, "20240101000000000003");
}

}  // namespace
}  // namespace kovrin::app
