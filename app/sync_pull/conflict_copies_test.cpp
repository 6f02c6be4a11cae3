/*
 * Checks how conflict copies are written, recognised as repeats, counted in a pull report and
 * listed, using real files and a sync database under the fixture's root. Tests either write
 * through the two write functions or lay out folders by hand, then compare the files and the
 * listing. A fake clock fixes the names of merged copies, so tests move it before they expect
 * another one. Files build up within a test, so the order of writes matters: whether a conflict
 * counts as new depends on what the writes before it left.
 */
#include "app/sync_pull/conflict_copies.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/sync_pull/testing/sync_library.hpp"
#include "base/clock.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;

class ConflictCopiesTest : public testing::SyncLibrary {
 protected:
  // Only builds the path, so a test can name a folder that does not exist yet.
  fs::path folder(std::string_view id) {
    return root / ".index" / "sync-conflicts" / std::string(id);
  }
  // A failed listing is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. The caller then goes on with an empty list.
  std::vector<SyncConflictEntry> listed() {
    auto l = list_sync_conflicts(root, *db);
    EXPECT_TRUE(l) << (l ? "" : fmt_app_error(l.error()));
    return l ? *l : std::vector<SyncConflictEntry>{};
  }
};

TEST_F(ConflictCopiesTest, TheMergedCopyIsNamedByTheMillisecondAndEachConflictAddsOne) {
  ScopedFakeClock clock(1700000000123);
  auto first = write_conflict_copies(root, "c1", "mine 1", "theirs 1", "merged 1");
  ASSERT_TRUE(first) << fmt_app_error(first.error());
  // The 13-digit time 1700000000123 is padded with seven zeros to 20 digits, so sorting by name is
  // sorting by time.
  EXPECT_EQ(*first, folder("c1") / "00000001700000000123-source (云端冲突副本).kvq");
  clock.set(1700000000124);
  ASSERT_TRUE(write_conflict_copies(root, "c1", "mine 2", "theirs 2", "merged 2"));
  EXPECT_EQ(read_file(folder("c1") / "mine.kvq"), "mine 2");
  EXPECT_EQ(read_file(folder("c1") / "theirs.kvq"), "theirs 2");
  // The second conflict replaced the mine and theirs files, but the first merged copy keeps its
  // own text.
  EXPECT_EQ(read_file(*first), "merged 1");
  EXPECT_EQ(read_file(folder("c1") / "00000001700000000124-source (云端冲突副本).kvq"), "merged 2");
}

// The same change applied twice (a replayed pull, or a feed that carries a question twice)
// is one conflict: it is listed once. A conflict that differs in any of its three texts adds
// its copy.
TEST_F(ConflictCopiesTest, TheSameConflictAgainAddsNoSecondCopy) {
  ScopedFakeClock clock(1700000000123);
  // Starts as true so that the check below proves a new conflict clears the flag.
  bool waiting = true;
  auto first = write_conflict_copies(root, "c1", "mine", "theirs", "merged", &waiting);
  ASSERT_TRUE(first) << fmt_app_error(first.error());
  EXPECT_FALSE(waiting);
  clock.set(1700000000124);
  auto again = write_conflict_copies(root, "c1", "mine", "theirs", "merged", &waiting);
  ASSERT_TRUE(again) << fmt_app_error(again.error());
  EXPECT_TRUE(waiting);
  // The clock already stands at …124, so getting the …123 path back shows that the waiting copy
  // was found and not written anew.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(listed().size(), 1u);
  // Each row changes just one text from what the folder holds by then: first mine, then theirs,
  // then merged. A comparison that left out one of the three would fail on its row.
  const struct {
    const char* mine;
    const char* theirs;
    const char* merged;
  } differing[] = {{"mine 2", "theirs", "merged"},
                   {"mine 2", "theirs 2", "merged"},
                   {"mine 2", "theirs 2", "merged 2"}};
  std::size_t copies = 1;
  for (const auto& d : differing) {
    SCOPED_TRACE(std::string(d.mine) + "/" + d.theirs + "/" + d.merged);
    // Gives 201, 202 and 203 as the last three digits, a fresh name for each copy; the listing
    // grows from one to four.
    clock.set(1700000000200 + static_cast<std::int64_t>(copies));
    ASSERT_TRUE(write_conflict_copies(root, "c1", d.mine, d.theirs, d.merged, &waiting));
    EXPECT_FALSE(waiting);
    EXPECT_EQ(listed().size(), ++copies);
  }
  // Through the pull's own path the replay counts nothing.
  PullReport report;
  // This path takes mine from the question file, so the file must hold the last row's text for the
  // three texts to match.
  write_file(root / testing::item_path("q1"), "mine 2");
  ChangeEntry change = testing::cloud_change("c1", "q1", "theirs 2");
  write_concurrent_conflict_copies(root, root / testing::item_path("q1"), change, "theirs 2",
                                   "merged 2", report);
  EXPECT_EQ(report.conflicts_written, 0u);
  EXPECT_TRUE(report.unreadable.empty());
  EXPECT_EQ(listed().size(), copies);
}

TEST_F(ConflictCopiesTest, AnIdThatIsNoPlainFolderNameWritesNothing) {
  // The length 3 keeps the NUL inside the last id; without it the string would end at "a", a valid
  // folder name.
  for (std::string id : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                         std::string("a\\b"), std::string("c:x"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    auto r = write_conflict_copies(root, id, "m", "t", "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(fmt_app_error(r.error()).starts_with("E-CMD-IO: 建冲突副本目录失败："))
        << fmt_app_error(r.error());
    // The refusal comes before any folder is made, even the shared parent.
    EXPECT_FALSE(exists(".index/sync-conflicts"));
  }
}

TEST_F(ConflictCopiesTest, AnUnreadableQuestionFileListsTheQuestionAndCountsNothing) {
  PullReport report;
  ChangeEntry change = testing::cloud_change("c1", "q1", "theirs");
  // No file for q1 exists yet, so reading mine fails and the question is reported before anything
  // is written.
  write_concurrent_conflict_copies(root, root / testing::item_path("q1"), change, "theirs", "m",
                                   report);
  EXPECT_EQ(report.conflicts_written, 0u);
  ASSERT_EQ(report.unreadable.size(), 1u);
  EXPECT_TRUE(report.unreadable[0].reason.starts_with("读取并发冲突副本最新内容失败："));
  EXPECT_FALSE(exists(".index/sync-conflicts"));

  // With the file in place the same call succeeds. The report is reused, so its count goes from 0
  // to 1.
  put("q1", "now");
  write_concurrent_conflict_copies(root, root / testing::item_path("q1"), change, "theirs", "m",
                                   report);
  EXPECT_EQ(report.conflicts_written, 1u);
  EXPECT_EQ(read_file(folder("c1") / "mine.kvq"), "now");
}

TEST_F(ConflictCopiesTest, ListsEveryMergedCopyWithItsFolderTexts) {
  EXPECT_EQ(listed(), std::vector<SyncConflictEntry>{});  // no conflicts folder at all

  // Ties c1 to q1, which is where the local id in the expected entries comes from.
  record_synced("q1", "c1", "base");
  write_file(folder("c1") / "mine.kvq", "M");
  write_file(folder("c1") / "theirs.kvq", "T");
  write_file(folder("c1") / "00000000000000000001-source (云端冲突副本).kvq", "X1");
  write_file(folder("c1") / "x (云端冲突副本) y.kvq", "X2");  // the marker anywhere
  write_file(folder("only-pair") / "mine.kvq", "M");          // no merged copy: no entry
  write_file(folder("only-pair") / "theirs.kvq", "T");
  write_file(folder("no-row") / "mine.kvq", "M");  // no row, no theirs.kvq
  write_file(folder("no-row") / "1-source (云端冲突副本).kvq", "X3");
  // Lies directly in the conflicts folder and not in a question's folder, so it is not listed
  // despite the marker in its name.
  write_file(root / ".index" / "sync-conflicts" / "plain (云端冲突副本).kvq", "stray");

  auto entries = listed();
  // Sorted here so that the comparison does not depend on the order in which folders are read.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.copy_rel < b.copy_rel; });
  // Both c1 entries carry the same M and T, because that pair is kept once per folder while X1 and
  // X2 belong to their copies.
  const std::vector<SyncConflictEntry> want = {
      {"c1", "q1", ".index/sync-conflicts/c1/00000000000000000001-source (云端冲突副本).kvq", "M",
       "T", "X1"},
      {"c1", "q1", ".index/sync-conflicts/c1/x (云端冲突副本) y.kvq", "M", "T", "X2"},
      {"no-row", std::nullopt, ".index/sync-conflicts/no-row/1-source (云端冲突副本).kvq", "M",
       std::nullopt, "X3"},
  };
  EXPECT_EQ(entries, want);
}

TEST_F(ConflictCopiesTest, AnEntryIsWrittenWithItsKeysInOrderAndNulls) {
  std::string out;
  json::Writer w(out);
  serialize_sync_conflict_entry(w, {"c1", std::nullopt, "r", std::nullopt, "T", "X"});
  EXPECT_EQ(
      out,
      R"({"cloudUuid":"c1","localQid":null,"copyRel":"r","mine":null,"theirs":"T","merged":"X"})");
}

// Without a scan the state holds no library and the command fails. After it, c9 is listed though
// no sync row was recorded for it.
TEST_F(ConflictCopiesTest, TheCommandNeedsALoadedLibrary) {
  auto none = cloud_sync_list_conflicts(state, host());
  ASSERT_FALSE(none);
  EXPECT_EQ(fmt_app_error(none.error()), "E-CMD-IO: 题库尚未加载");
  scan();
  write_file(folder("c9") / "1-source (云端冲突副本).kvq", "X");
  auto some = cloud_sync_list_conflicts(state, host());
  ASSERT_TRUE(some) << fmt_app_error(some.error());
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].cloud_uuid, "c9");
}

}  // namespace
}  // namespace kovrin::app
