/*
 * Drives the update branch of a pull against question files on disk and the rows of a sync
 * database. CasWriteTest calls the compare-and-swap directly, while CloudUpdateTest goes through
 * apply_cloud_update, so the early read, the fast-forward, the merge and the conflict copies run
 * in the order a pull uses. The update tests store a synchronised question first, then may change
 * or remove the local file, and then apply one cloud change. They judge the result by the report's
 * counters, the file's text, the row's revision or hash and the stored base text, since a question
 * that cannot be updated still returns success.
 */
#include "app/sync_pull/cloud_update.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/sync_pull/testing/sync_library.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::cloud_change;
using testing::item_path;
using testing::lined_question;

class CasWriteTest : public testing::SyncLibrary {};

// The compare-and-swap never puts a text over a file whose hash is not the expected one, and
// never leaves its temporary file behind.
TEST_F(CasWriteTest, WritesOnlyOverTheExpectedText) {
  const fs::path file = root / item_path("q1");
  put("q1", "old\n");
  // The expected hash belongs to a text the file does not hold, as if somebody had saved it after
  // the pull read it. The swap reports the hash it found, which finish_cloud_update compares with
  // the cloud text's hash to recognise a change that is already in the file.
  CasWrite changed = write_if_unchanged(root, file, "new\n", sync_text_hash("what was read\n"));
  EXPECT_EQ(changed.kind, CasWrite::Kind::changed);
  EXPECT_EQ(changed.found_hash, sync_text_hash("old\n"));
  EXPECT_EQ(file_text("q1"), "old\n");
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"source.kvq"});

  // CR LF and LF hash alike, so a file saved with other line ends still matches.
  put("q1", "old\r\n");
  CasWrite written = write_if_unchanged(root, file, "new\n", sync_text_hash("old\n"));
  EXPECT_EQ(written.kind, CasWrite::Kind::written);
  EXPECT_EQ(file_text("q1"), "new\n");
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"source.kvq"});
}

TEST_F(CasWriteTest, AMissingTargetOrALinkOnThePathFails) {
  // Without a file there is no text to hash, so the outcome is failed and not changed: changed
  // would send the pull on to a merge with a text that does not exist.
  CasWrite missing = write_if_unchanged(root, root / item_path("gone"), "x", sync_text_hash(""));
  ASSERT_EQ(missing.kind, CasWrite::Kind::failed);
  EXPECT_TRUE(fmt_app_error(*missing.error).starts_with("E-CMD-IO: "))
      << fmt_app_error(*missing.error);
  // The failed swap leaves neither a new question file nor a temporary one in the folder.
  EXPECT_EQ(names_in(root / "items" / "gone.q"), std::vector<std::string>{});

  fs::create_directories(dir.path() / "elsewhere");
  kovrin::testing::write_file(dir.path() / "elsewhere" / "source.kvq", "x");
  fs::create_directories(root / "items");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "items" / "l.q");
  // The expected hash is right for the text behind the link, so a hash mismatch cannot be what
  // stops this write; the message checked below shows that the link on the path did.
  CasWrite linked = write_if_unchanged(root, root / item_path("l"), "y", sync_text_hash("x"));
  ASSERT_EQ(linked.kind, CasWrite::Kind::failed);
  EXPECT_NE(fmt_app_error(*linked.error).find("路径包含符号链接"), std::string::npos);
  EXPECT_EQ(kovrin::testing::read_file(dir.path() / "elsewhere" / "source.kvq"), "x");
}

class CloudUpdateTest : public testing::SyncLibrary {
 protected:
  // Applies one change with the row as it is stored at this moment, so the put_synced call must
  // come first. Success is expected even for conflicts and missing files: an error here would mean
  // that the sync database failed, and problems of the question are read from the report.
  PullReport update(const ChangeEntry& change) {
    PullReport report;
    auto r = row(change.question_id);
    EXPECT_TRUE(r);
    // EXPECT_TRUE does not end the function, and ASSERT_TRUE cannot be used where a value is
    // returned, so this return keeps the empty row from being dereferenced below.
    if (!r) return report;
    auto done = apply_cloud_update(root, *db, change, *r, report);
    EXPECT_TRUE(done) << (done ? "" : fmt_app_error(done.error()));
    return report;
  }
  // The text both sides start from. Its three middle lines keep an edit of the first line apart
  // from an edit of the fifth, so the two can be merged.
  const std::string t0 = lined_question("q1", {"第一行", "第二行", "第三行", "第四行", "第五行"});
};

// After a fast-forward both sides hold the cloud text: it is the base of the next merge.
TEST_F(CloudUpdateTest, AFastForwardKeepsTheCloudTextAsTheBase) {
  put_synced("q1", "c1", t0);
  const std::string t1 = lined_question("q1", {"第一行", "第二行", "第三行", "第四行", "改五"});
  // Revision 7 is not the one in the row, so begin_cloud_update does not take the change for one
  // applied earlier. The file still has the hash of t0, and the swap writes t1.
  const PullReport report = update(cloud_change("c1", "q1", t1, 7));
  EXPECT_EQ(report.pulled_updated, 1u);
  EXPECT_EQ(file_text("q1"), t1);
  EXPECT_EQ(row("c1")->base_hash, sync_text_hash(t1));
  EXPECT_EQ(row("c1")->base_rev, 7);
  EXPECT_EQ(base_text("c1"), t1);
}

TEST_F(CloudUpdateTest, AFileAlreadyHoldingTheCloudTextIsNotRewritten) {
  const std::string t1 = lined_question("q1", {"云端改过"});
  std::string crlf;
  // Turns each LF into CR LF, which changes the bytes but not the sync_text_hash.
  for (char c : t1) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  put_synced("q1", "c1", t0);
  put("q1", crlf);  // the teacher's copy already took the same change, saved with CR LF
  // The swap expects the hash of t0 and finds that of t1, so it answers changed. Because the found
  // hash equals the cloud text's, the rows are recorded without a merge and the question counts as
  // updated.
  const PullReport report = update(cloud_change("c1", "q1", t1, 3));
  EXPECT_EQ(report.pulled_updated, 1u);
  // The CR LF line ends are still there, which shows that the file was not written again with the
  // cloud's bytes.
  EXPECT_EQ(file_text("q1"), crlf);
  EXPECT_EQ(base_text("c1"), t1);
  EXPECT_EQ(row("c1")->base_rev, 3);
}

TEST_F(CloudUpdateTest, BothChangedWithoutABaseIsSkipped) {
  put_synced("q1", "c1", t0);
  // Removes the base text but keeps the sync row, so the update gets as far as read_sync_base and
  // finds nothing to merge against.
  ASSERT_TRUE(db->execute_batch("DELETE FROM sync_base"));
  const std::string mine = lined_question("q1", {"本地改"});
  put("q1", mine);
  const PullReport report = update(cloud_change("c1", "q1", lined_question("q1", {"云端改"})));
  EXPECT_EQ(report.skipped_conflict, 1u);
  EXPECT_EQ(file_text("q1"), mine);
  // The row keeps its old revision, so the skipped change is not recorded as applied.
  EXPECT_EQ(row("c1")->base_rev, 1);
  EXPECT_FALSE(exists(".index/sync-conflicts"));
}

TEST_F(CloudUpdateTest, EditsOnDifferentLinesAreMergedAfterABackup) {
  put_synced("q1", "c1", t0);
  const std::string mine = lined_question("q1", {"本地一", "第二行", "第三行", "第四行", "第五行"});
  const std::string theirs =
      lined_question("q1", {"第一行", "第二行", "第三行", "第四行", "云端五"});
  put("q1", mine);
  const PullReport report = update(cloud_change("c1", "q1", theirs, 5));
  EXPECT_EQ(report.merged_written, 1u);
  EXPECT_EQ(report.unreadable, std::vector<QidReason>{});
  EXPECT_EQ(file_text("q1"),
            lined_question("q1", {"本地一", "第二行", "第三行", "第四行", "云端五"}));
  const auto backups = names_in(root / ".index" / "backup" / "q1");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(kovrin::testing::read_file(root / ".index" / "backup" / "q1" / backups[0]), mine);
  // The row takes the hash of the cloud text, not of the merged file. The file therefore still
  // differs from its row, and the next cloud change goes to a merge instead of overwriting the
  // local first line.
  EXPECT_EQ(row("c1")->base_hash, sync_text_hash(theirs));
  EXPECT_EQ(row("c1")->base_rev, 5);
  EXPECT_EQ(base_text("c1"), theirs);  // what the next merge starts from
  EXPECT_FALSE(exists(".index/sync-conflicts"));
}

// A conflict, and a clean merge that lint refuses, both go aside; the file and rows stay.
TEST_F(CloudUpdateTest, WhatCannotBeWrittenBecomesConflictCopies) {
  // The two cases reach the conflict copies by different routes: a merge that reports a conflict,
  // and a clean merge refused at the lint step. `markers` tells whether the merged copy must
  // contain conflict markers.
  struct Case {
    const char* name;
    std::string mine, theirs;
    bool markers;
  } cases[] = {
      {"same line", lined_question("q1", {"第一行", "第二行", "本地三", "第四行", "第五行"}),
       lined_question("q1", {"第一行", "第二行", "云端三", "第四行", "第五行"}), true},
      // The cloud drops the closing of the question: merged cleanly, but lint has an error.
      {"lint error", lined_question("q1", {"本地一", "第二行", "第三行", "第四行", "第五行"}),
       "%%KOVRIN-META v=0.1\n%% id: q1\n%% type: 解答题\n%% subject: 数学\n%%END-META\n"
       "\\begin{question}\n第一行\n第二行\n第三行\n第四行\n第五行\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the cloud id c1, so a merged copy left by the first would break the count of
    // three files in the second.
    fs::remove_all(root / ".index" / "sync-conflicts");
    put_synced("q1", "c1", t0);
    put("q1", c.mine);
    const PullReport report = update(cloud_change("c1", "q1", c.theirs));
    EXPECT_EQ(report.conflicts_written, 1u);
    EXPECT_EQ(report.merged_written, 0u);
    EXPECT_EQ(file_text("q1"), c.mine);
    EXPECT_EQ(row("c1")->base_hash, sync_text_hash(t0));
    EXPECT_EQ(base_text("c1"), t0);
    const fs::path folder = root / ".index" / "sync-conflicts" / "c1";
    EXPECT_EQ(kovrin::testing::read_file(folder / "mine.kvq"), c.mine);
    EXPECT_EQ(kovrin::testing::read_file(folder / "theirs.kvq"), c.theirs);
    const auto names = names_in(folder);
    ASSERT_EQ(names.size(), 3u);
    // The merged copy's name starts with digits, which sort before mine.kvq and theirs.kvq, so it
    // is expected first.
    const std::string merged = kovrin::testing::read_file(folder / names[0]);
    EXPECT_TRUE(names[0].ends_with("-source (云端冲突副本).kvq")) << names[0];
    EXPECT_EQ(merged.find("<<<<<<< ours\n") != std::string::npos, c.markers) << merged;
    // A backup belongs to a write of the question file, and neither case gets that far.
    EXPECT_FALSE(exists(".index/backup/q1"));
  }
}

TEST_F(CloudUpdateTest, ALocallyDeletedFileIsListedAndNothingIsRecorded) {
  put_synced("q1", "c1", t0);
  fs::remove(root / item_path("q1"));
  // A missing file is no read error to begin_cloud_update: it leaves the local text empty and lets
  // the swap run, and the swap's failure is what lands in the report.
  const PullReport report = update(cloud_change("c1", "q1", lined_question("q1", {"云端改"})));
  ASSERT_EQ(report.unreadable.size(), 1u);
  EXPECT_EQ(report.unreadable[0].local_qid, "q1");
  // The reason is the debug form of the swap's error, which starts with the kind of error; the
  // early read would have reported a Chinese sentence instead.
  EXPECT_TRUE(report.unreadable[0].reason.starts_with("Command")) << report.unreadable[0].reason;
  EXPECT_NE(report.unreadable[0].reason.find("E-CMD-IO"), std::string::npos);
  EXPECT_FALSE(exists(item_path("q1")));
  EXPECT_EQ(row("c1")->base_rev, 1);
}

}  // namespace
}  // namespace kovrin::app
