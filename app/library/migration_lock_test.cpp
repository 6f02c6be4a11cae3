/*
 * Exercises the library migration helpers on real folders made under a temporary directory, with
 * one forked process for contention between processes. A migration run is known by a suffix of the
 * form number-uuid, which ties its staging folder to its backup folder beside the library. The
 * first tests pin down how suffixes and names are formed and listed, the next ones who may hold
 * the lock, and the last ones use both to restore a library whose swap was cut short. Taking the
 * lock has three outcomes: an error, an empty optional when someone else holds it, or a lock
 * object.
 */
#include "app/library/migration_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/library/testing/library_fixtures.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeLibraryFiles;
using testing::TempDir;

constexpr std::string_view kUuid = "3f2b8c1e-4d5a-4e6f-8a9b-0c1d2e3f4a5b";

TEST(MigrationSuffixTest, RecognisesOnlyNumberDashUuid) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The first hyphen splits number from uuid. The number may carry a plus sign but needs at least
  // one digit and must fit 64 unsigned bits: 18446744073709551615 passes, one more does not. The
  // uuid may be hyphenated, 32 bare digits, braced or a urn, in either case.
  const Case cases[] = {
      {"1700000000-" + std::string(kUuid), true},
      {"+17-" + std::string(kUuid), true},
      {"0-3F2B8C1E4D5A4E6F8A9B0C1D2E3F4A5B", true},
      {"5-{" + std::string(kUuid) + "}", true},
      {"5-urn:uuid:" + std::string(kUuid), true},
      {"18446744073709551615-" + std::string(kUuid), true},
      {"18446744073709551616-" + std::string(kUuid), false},  // overflow
      {"-" + std::string(kUuid), false},
      {"+-" + std::string(kUuid), false},
      {"12a-" + std::string(kUuid), false},
      {"1700000000", false},
      {"1700000000-not-a-uuid", false},
      {"1700000000-" + std::string(kUuid) + "x", false},
      {"1700000000-3f2b8c1e_4d5a_4e6f_8a9b_0c1d2e3f4a5b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_migration_suffix(c.text), c.valid) << c.text;
  EXPECT_EQ(migration_suffix_number("+17-" + std::string(kUuid)), 17u);
}

TEST(MigrationSuffixTest, NewSuffixIsValidAndUnique) {
  std::string a = new_migration_suffix();
  std::string b = new_migration_suffix();
  EXPECT_TRUE(is_migration_suffix(a)) << a;
  EXPECT_NE(a, b);
  // Counts from the first hyphen, because the uuid holds four more; 36 is the length of its
  // hyphenated form.
  EXPECT_EQ(a.size() - a.find('-') - 1, 36u);
}

TEST(MigrationNamesTest, NamesBesideTheLibrary) {
  struct Case {
    fs::path library;
    fs::path staging, backup, target;
  };
  // The suffix "S" shows that the naming functions insert the text as given, without validating
  // it. A trailing slash is dropped and a bare name gets "./" as its parent. The target stays the
  // same path only for an exact lower-case ".library" ending, so "m.Library" becomes
  // "m.Library.library".
  const Case cases[] = {
      {"/data/数学", "/data/数学.migrating-S", "/data/数学.v0.1-backup-S", "/data/数学.library"},
      {"/data/m.library", "/data/m.library.migrating-S", "/data/m.library.v0.1-backup-S",
       "/data/m.library"},
      {"/data/m.Library/", "/data/m.Library.migrating-S", "/data/m.Library.v0.1-backup-S",
       "/data/m.Library.library"},
      {"m", "./m.migrating-S", "./m.v0.1-backup-S", "./m.library"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(migration_staging_dir(c.library, "S").value(), c.staging) << c.library;
    EXPECT_EQ(migration_backup_dir(c.library, "S").value(), c.backup) << c.library;
    EXPECT_EQ(migrated_library_path(c.library).value(), c.target) << c.library;
  }
  EXPECT_EQ(split_library_path("/").error(), "库路径没有父目录");
  EXPECT_EQ(split_library_path("").error(), "库路径没有父目录");
  EXPECT_EQ(split_library_path("/data/..").error(), "库路径文件名非法 UTF-8");
  EXPECT_EQ(split_library_path("/data/\xff").error(), "库路径文件名非法 UTF-8");
  // Taking the lock splits the path first, so the same message comes back here, with the error
  // code in front.
  EXPECT_EQ(coded_error_text(acquire_migration_lock("/").error()),
            "E-LIB-MIGRATE-FAILED: 库路径没有父目录");
}

TEST(MigrationSiblingsTest, ListsOnlyValidSuffixesOfThisLibrary) {
  TempDir tmp;
  const fs::path lib = tmp.path() / "L";
  const std::string s1 = "10-" + std::string(kUuid);
  fs::create_directories(tmp.path() / ("L.v0.1-backup-" + s1));
  testing::write_file(tmp.path() / ("L.migrating-" + s1), "a file counts too");
  // These four must be ignored: no hyphen, a number that is not numeric, a tail that is no uuid,
  // and a valid suffix that belongs to library M.
  fs::create_directories(tmp.path() / "L.migrating-nohyphen");
  fs::create_directories(tmp.path() / ("L.migrating-x1-" + std::string(kUuid)));
  fs::create_directories(tmp.path() / "L.v0.1-backup-10-zzzz");
  fs::create_directories(tmp.path() / ("M.migrating-" + s1));

  auto s = list_migration_siblings(lib);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->backups.size(), 1u);
  EXPECT_EQ(s->backups[0].suffix, s1);
  EXPECT_EQ(s->backups[0].path, tmp.path() / ("L.v0.1-backup-" + s1));
  ASSERT_EQ(s->stagings.size(), 1u);
  EXPECT_EQ(s->stagings[0].suffix, s1);

  // Only staging entries with a valid suffix are removed. The backup must survive, since it holds
  // the old library, and so must lookalike names and those of other libraries.
  remove_migration_leftovers(lib);
  EXPECT_FALSE(fs::exists(tmp.path() / ("L.migrating-" + s1)));
  EXPECT_TRUE(fs::exists(tmp.path() / ("L.v0.1-backup-" + s1)));
  EXPECT_TRUE(fs::exists(tmp.path() / "L.migrating-nohyphen"));
  EXPECT_TRUE(fs::exists(tmp.path() / ("M.migrating-" + s1)));

  // A parent folder that cannot be read is an error, not an empty listing.
  EXPECT_FALSE(list_migration_siblings(tmp.path() / "missing" / "L").has_value());
}

TEST(MigrationLockTest, SecondLockInProcessIsHeldUntilRelease) {
  TempDir tmp;
  const fs::path lib = tmp.path() / "L";
  auto first = acquire_migration_lock(lib);
  ASSERT_TRUE(first.has_value()) << coded_error_text(first.error());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->lock_path(), tmp.path() / ".L.migrate.lock");
  EXPECT_TRUE((*first)->holds_file());

  // Being held is not a failure: the outer expected has a value and the inner optional is empty.
  auto second = acquire_migration_lock(lib);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());

  // A different library beside it has its own lock.
  auto other = acquire_migration_lock(tmp.path() / "M");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->has_value());

  release_migration_lock(**first);
  release_migration_lock(**first);  // idempotent
  // The first lock object is still alive here, so the explicit release alone must have freed the
  // path.
  auto third = acquire_migration_lock(lib);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
  third->reset();  // the destructor releases too
  auto fourth = acquire_migration_lock(lib);
  ASSERT_TRUE(fourth.has_value());
  EXPECT_TRUE(fourth->has_value());

  EXPECT_TRUE(fs::is_regular_file(tmp.path() / ".L.migrate.lock"));
  EXPECT_EQ(fs::file_size(tmp.path() / ".L.migrate.lock"), 0u);
}

TEST(MigrationLockTest, LockHeldByAnotherProcessIsHeld) {
  TempDir tmp;
  const fs::path lib = tmp.path() / "L";
  // The child reports through "ready" whether it got the lock, then blocks on "done", so it still
  // holds the lock while the parent tries.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // ::_exit runs no destructors, so the child's lock ends with its process and not through a
  // release.
  if (child == 0) {
    auto lock = acquire_migration_lock(lib);
    char c = (lock && lock->has_value()) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // The child registered the lock in its own copy of memory, so this refusal can only come from
  // the lock on the file.
  auto held = acquire_migration_lock(lib);
  ASSERT_TRUE(held.has_value()) << coded_error_text(held.error());
  EXPECT_FALSE(held->has_value());
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A refusal by the file lock leaves no registry entry behind.
  auto now = acquire_migration_lock(lib);
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(now->has_value());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(MigrationLockTest, UnopenableLockFileFails) {
  TempDir tmp;
  const fs::path lib = tmp.path() / "no-such-folder" / "L";
  auto r = acquire_migration_lock(lib);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(coded_error_text(r.error()).starts_with(
      "E-LIB-MIGRATE-FAILED: 获取迁移锁 " +
      (tmp.path() / "no-such-folder" / ".L.migrate.lock").string() + " 失败："))
      << coded_error_text(r.error());
  // The failed attempt does not keep the path registered.
  fs::create_directories(tmp.path() / "no-such-folder");
  auto again = acquire_migration_lock(lib);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
}

class InterruptedMigrationTest : public ::testing::Test {
 protected:
  // A backup (with an old descriptor) and a staging directory of one run.
  void make_pair(const std::string& suffix, const std::string& marker) {
    fs::path backup = tmp.path() / ("L.v0.1-backup-" + suffix);
    testing::write_fake_descriptor(backup, testing::sample_meta("0.1"));
    // The marker tells the tests which backup ended up at the library path.
    testing::write_file(backup / "q.kvq", marker);
    testing::write_file(tmp.path() / ("L.migrating-" + suffix) / "items" / "x", "staged");
  }
  // The fixture never creates this path; its absence is part of what makes a swap count as
  // interrupted.
  fs::path lib() const { return tmp.path() / "L"; }

  TempDir tmp;
  FakeLibraryFiles files;
  // Must stay declared after files, because members are initialised in declaration order.
  LibraryFileOps ops = files.ops();
};

TEST_F(InterruptedMigrationTest, GreatestSuffixNumberIsRestored) {
  // As text "9-" sorts after "10-", so picking the newer run needs a numeric comparison.
  const std::string older = "9-" + std::string(kUuid);
  const std::string newer = "10-" + std::string(kUuid);
  make_pair(older, "older");
  make_pair(newer, "newer");
  EXPECT_EQ(find_interrupted_migration(lib(), ops), tmp.path() / ("L.v0.1-backup-" + newer));

  auto r = recover_interrupted_migration(lib(), ops);
  ASSERT_TRUE(r.has_value()) << coded_error_text(r.error());
  EXPECT_TRUE(*r);
  EXPECT_EQ(testing::read_file(lib() / "q.kvq"), "newer");
  // Recovery clears the staging folders of both runs but leaves the older backup in place.
  EXPECT_FALSE(fs::exists(tmp.path() / ("L.migrating-" + newer)));
  EXPECT_FALSE(fs::exists(tmp.path() / ("L.migrating-" + older)));
  EXPECT_TRUE(fs::exists(tmp.path() / ("L.v0.1-backup-" + older)));
  // Once the library is back, nothing is interrupted any more.
  EXPECT_FALSE(find_interrupted_migration(lib(), ops).has_value());
  EXPECT_FALSE(recover_interrupted_migration(lib(), ops).value());
}

TEST_F(InterruptedMigrationTest, WhatIsNoInterruptedSwap) {
  const std::string s = "5-" + std::string(kUuid);
  // A backup without its staging partner.
  testing::write_fake_descriptor(tmp.path() / ("L.v0.1-backup-" + s), testing::sample_meta("0.1"));
  EXPECT_FALSE(find_interrupted_migration(lib(), ops).has_value());

  // With the partner, but the backup's descriptor says "0.2".
  testing::write_fake_descriptor(tmp.path() / ("L.v0.1-backup-" + s), testing::sample_meta("0.2"));
  fs::create_directories(tmp.path() / ("L.migrating-" + s));
  EXPECT_FALSE(find_interrupted_migration(lib(), ops).has_value());

  // With every condition met the swap is found, so the refusals below come only from what each
  // step adds.
  testing::write_fake_descriptor(tmp.path() / ("L.v0.1-backup-" + s), testing::sample_meta("0.1"));
  EXPECT_TRUE(find_interrupted_migration(lib(), ops).has_value());

  // The migrated target exists: the swap finished.
  fs::create_directories(tmp.path() / "L.library");
  EXPECT_FALSE(find_interrupted_migration(lib(), ops).has_value());
  fs::remove(tmp.path() / "L.library");

  // Something is at the library path, even a dangling link.
  fs::create_symlink(tmp.path() / "nowhere", lib());
  // A check that follows links would see nothing at a dangling one and let the restore go ahead.
  EXPECT_FALSE(find_interrupted_migration(lib(), ops).has_value());
}

TEST_F(InterruptedMigrationTest, ResumeRecoversUnlessAnotherMigrationHoldsTheLock) {
  const std::string s = "7-" + std::string(kUuid);
  make_pair(s, "old library");
  {
    auto held = acquire_migration_lock(lib());
    ASSERT_TRUE(held.has_value() && held->has_value());
    // Finding the lock held counts as success with nothing done.
    EXPECT_TRUE(resume_interrupted_migration(lib(), ops).has_value());
    EXPECT_FALSE(fs::exists(lib()));  // left to the migration that holds the lock
  }
  ASSERT_TRUE(resume_interrupted_migration(lib(), ops).has_value());
  EXPECT_EQ(testing::read_file(lib() / "q.kvq"), "old library");
  EXPECT_FALSE(fs::exists(tmp.path() / ("L.migrating-" + s)));
  // The lock was released again.
  auto after = acquire_migration_lock(lib());
  EXPECT_TRUE(after.has_value() && after->has_value());
}

}  // namespace
}  // namespace kovrin::app
