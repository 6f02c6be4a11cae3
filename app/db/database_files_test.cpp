/*
 * Exercises the guarded open against real files, links and a database held open with its locks.
 * The first test establishes the locking behaviour that the guard relies on; the next ones check
 * refusals, first through the process's own open connections and then through a library's
 * ".index". The rest cover ordinary opens, files that are not regular, and the name rule. Several
 * tests end by asking whether another process still sees the locks, because a refusal that dropped
 * them would do the harm it is meant to prevent.
 */
#include "app/db/database_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/db/testing/held_database.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::HeldDatabase;
using test_support::looks_like_database;
using Kind = GuardedOpenError::Kind;

// Reads from the descriptor's current position; a read error ends the loop just as the end of the
// file does.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// What the guarded open rests on: the close of a descriptor that only names the file leaves
// the process's locks on it in place, where the close of one opened for reading drops them.
TEST(DatabaseFiles, ClosingAPathDescriptorKeepsTheLocksThatClosingAReadDescriptorDrops) {
  kovrin::testing::TempDir dir;
  HeldDatabase db(dir.path() / "lib.db");
  ASSERT_TRUE(db.locks_seen_by_another_process());
  for (const fs::path& file : {db.path(), db.shm()}) {
    UniqueFd named(::open(file.c_str(), O_PATH | O_CLOEXEC));
    ASSERT_TRUE(named);
    named.reset();
  }
  EXPECT_TRUE(db.locks_seen_by_another_process());
  // The counterpart that gives the check above its meaning: a probe that reported locks in every
  // case would pass there but fail here.
  UniqueFd read(::open(db.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read);
  read.reset();
  EXPECT_FALSE(db.locks_seen_by_another_process()) << "the probe cannot tell a dropped lock";
}

TEST(DatabaseFiles, RefusesEveryPathToAnOpenDatabaseAndItsFilesAndKeepsItsLocks) {
  kovrin::testing::TempDir dir;
  const fs::path lib = dir.path() / "lib";
  HeldDatabase db(lib / ".index" / "lib.db");
  const fs::path assets = lib / "items/q1.q/assets";
  fs::create_directories(assets);
  fs::create_symlink("../../../.index/lib.db", assets / "db.png");
  fs::create_symlink("../../../.index/lib.db-shm", assets / "shm.png");
  fs::create_hard_link(db.path(), assets / "hard.png");
  fs::create_hard_link(db.wal(), assets / "wal.png");
  fs::create_hard_link(db.shm(), assets / "shm-hard.png");
  // Out of any library folder: only the process's own connections tell it is a database.
  fs::create_hard_link(db.path(), dir.path() / "elsewhere.jpg");
  // The relative links climb from assets through q1.q and items to the library root, so they reach
  // the same inodes as the direct paths.
  for (const fs::path& p :
       {db.path(), db.wal(), db.shm(), assets / "db.png", assets / "shm.png", assets / "hard.png",
        assets / "wal.png", assets / "shm-hard.png", dir.path() / "elsewhere.jpg"}) {
    for (int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_RDWR | O_CREAT}) {
      // No library is passed, so only the process's open connections can identify the file.
      // O_CREAT changes nothing, because the file exists and the creating branch is not reached.
      auto fd = open_unless_database(p, flags);
      ASSERT_FALSE(fd) << p << " " << flags;
      EXPECT_EQ(fd.error().kind, Kind::Database) << p;
      EXPECT_NE(fd.error().message.find("数据库"), std::string::npos) << fd.error().message;
    }
    auto bytes = read_file_unless_database(p, {{lib}});
    EXPECT_FALSE(bytes) << p;
  }
  // Each refusal above closed a descriptor of a database file; the locks survive because those
  // were opened with O_PATH.
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

TEST(DatabaseFiles, RefusesTheLibrarysDatabasesEvenWhenNoConnectionHasThemOpen) {
  kovrin::testing::TempDir dir;
  const fs::path lib = dir.path() / "lib";
  fs::create_directories(lib / ".index");
  {
    // The inner scope closes this connection before the checks, so the table of open databases
    // cannot be what refuses jobs.sqlite3.
    auto c = Connection::open(lib / ".index" / "jobs.sqlite3");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute_batch("CREATE TABLE t(v)"));
  }
  // The contents play no part in the decision: a file counts by its name in ".index" and is then
  // matched by device and inode.
  testing::write_file(lib / ".index" / "media.db", "SQLite format 3");
  testing::write_file(lib / ".index" / "old.db-journal", "journal");
  testing::write_file(lib / ".index" / ".last-snapshot", "1");
  fs::create_directories(lib / "items/q1.q/assets");
  fs::create_hard_link(lib / ".index" / "media.db", lib / "items/q1.q/assets/a.png");
  fs::create_hard_link(lib / ".index" / "old.db-journal", lib / "items/q1.q/assets/b.png");
  fs::create_symlink("../../../.index/jobs.sqlite3", lib / "items/q1.q/assets/j.png");
  fs::create_symlink("../../../.index/.last-snapshot", lib / "items/q1.q/assets/c.png");
  const fs::path libraries[] = {lib};
  for (const char* name : {"a.png", "b.png", "j.png"}) {
    // None of these names looks like a database. The hard links share an inode with a file in
    // ".index", and the symbolic link is followed before the file is judged.
    auto fd = open_unless_database(lib / "items/q1.q/assets" / name, O_RDONLY, libraries);
    ASSERT_FALSE(fd) << name;
    EXPECT_EQ(fd.error().kind, Kind::Database);
    // Without the library, nothing says these files are databases: none is open here.
    EXPECT_TRUE(open_unless_database(lib / "items/q1.q/assets" / name, O_RDONLY)) << name;
  }
  // Being in ".index" is not enough: ".last-snapshot" has no database name, so a link to it can be
  // read.
  auto other = read_file_unless_database(lib / "items/q1.q/assets/c.png", libraries);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(*other, "1");
}

TEST(DatabaseFiles, OpensOrdinaryFilesAsAsked) {
  kovrin::testing::TempDir dir;
  HeldDatabase db(dir.path() / "held.db");
  const fs::path file = dir.path() / "a.png";
  testing::write_file(file, "picture");
  fs::create_symlink("a.png", dir.path() / "link.png");

  auto whole = read_file_unless_database(dir.path() / "link.png");
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*whole, "picture");
  // The limit bounds the read itself: with 3 allowed, min(65536, 3 - 0) asks for 3 bytes and the
  // loop stops.
  auto prefix = read_file_unless_database(file, {}, 3);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(*prefix, "pic");

  // O_APPEND must survive into the second open; without it the "!" would overwrite the "p" of
  // "picture".
  auto appended = open_unless_database(file, O_WRONLY | O_APPEND);
  ASSERT_TRUE(appended) << appended.error().message;
  ASSERT_EQ(::write(appended->get(), "!", 1), 1);
  appended->reset();
  EXPECT_EQ(testing::read_file(file), "picture!");

  // Nothing has this name, so the path-only open fails with ENOENT and the file is made with the
  // given mode.
  auto made = open_unless_database(dir.path() / "new.log", O_WRONLY | O_APPEND | O_CREAT, {}, 0600);
  ASSERT_TRUE(made) << made.error().message;
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0600u & ~[] {
        // The umask can only be read by setting it, so it is set to 0 and put back at once. With a
        // umask of 022, 0600 & ~022 stays 0600.
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  // O_TRUNC takes effect only at the second open, after the file has been judged, so a refused
  // database is not emptied.
  auto truncated = open_unless_database(file, O_RDWR | O_TRUNC);
  ASSERT_TRUE(truncated);
  EXPECT_EQ(read_all(truncated->get()), "");
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

TEST(DatabaseFiles, NeverOpensWhatIsNoRegularFile) {
  kovrin::testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.png").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "folder.png");
  testing::write_file(dir.path() / "a.png", "a");
  fs::create_symlink("a.png", dir.path() / "link.png");
  // A pipe opened for reading would wait for a writer for ever.
  auto pipe = open_unless_database(dir.path() / "pipe.png", O_RDONLY);
  // The path-only open does not wait for a writer, and the type check returns before any open for
  // reading.
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().kind, Kind::NotRegular);
  auto folder = open_unless_database(dir.path() / "folder.png", O_RDONLY);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, Kind::NotRegular);
  // O_PATH with O_NOFOLLOW succeeds and yields the link itself; ELOOP comes from the check on the
  // file type that follows.
  auto link = open_unless_database(dir.path() / "link.png", O_RDONLY | O_NOFOLLOW);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, Kind::System);
  EXPECT_EQ(link.error().err, ELOOP);
  auto missing = open_unless_database(dir.path() / "none.png", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().err, ENOENT);
  // A creating open makes no file through a link that leads nowhere yet.
  fs::create_symlink("target.log", dir.path() / "dangling.log");
  // Following the link gives ENOENT, but the exclusive create finds the link's own name and gives
  // EEXIST. The turns run out on this, and the target is not made.
  auto dangling = open_unless_database(dir.path() / "dangling.log", O_WRONLY | O_CREAT);
  EXPECT_FALSE(dangling);
  EXPECT_FALSE(fs::exists(dir.path() / "target.log"));
}

TEST(DatabaseFiles, DatabaseNamesAreThoseOfSqliteFilesAndTheirJournals) {
  struct Case {
    std::string_view name;
    bool database;
  };
  // Only one journal suffix is removed: "lib.db-wal-shm" becomes "lib.db-wal", which has no
  // database ending. "x-wal" becomes "x", and "db" lacks the dot.
  const Case cases[] = {
      {"lib.db", true},           {"lib.db-wal", true},      {"lib.db-shm", true},
      {"lib.db-journal", true},   {"a.sqlite", true},        {"a.sqlite3-wal", true},
      {"a.sqlite-journal", true}, {"lib.dbx", false},        {"db", false},
      {"lib.db.png", false},      {"x-wal", false},          {"Thumbs.db.bak", false},
      {".last-snapshot", false},  {"lib.db-wal-shm", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_database_file_name(c.name), c.database) << c.name;
  // The explicit length of 20 (15 characters, the NUL, then "rest") keeps the NUL in the string;
  // without it the string would end after 15.
  EXPECT_TRUE(looks_like_database(std::string("SQLite format 3\0rest", 20)));
}

}  // namespace
}  // namespace kovrin::app
