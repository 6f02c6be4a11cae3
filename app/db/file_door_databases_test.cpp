#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/db/testing/held_database.hpp"
#include "base/file_door.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::HeldDatabase;
using test_support::looks_like_database;
using Kind = FileOpenError::Kind;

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
  for (const fs::path& p :
       {db.path(), db.wal(), db.shm(), assets / "db.png", assets / "shm.png", assets / "hard.png",
        assets / "wal.png", assets / "shm-hard.png", dir.path() / "elsewhere.jpg"}) {
    for (int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_RDWR | O_CREAT}) {
      auto fd = open_file(p, flags, {.links = Links::follow});
      ASSERT_FALSE(fd) << p << " " << flags;
      EXPECT_EQ(fd.error().kind, Kind::database) << p;
      EXPECT_NE(fd.error().message.find("数据库"), std::string::npos) << fd.error().message;
    }
    const fs::path libraries[] = {lib};
    auto bytes = read_file(p, {.links = Links::follow, .libraries = libraries});
    EXPECT_FALSE(bytes) << p;
  }
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

// SQLite's own opens: a database named by a link, or a file with a second name, is another
// database's, maybe a library's index, that the connection would write its tables into.
TEST(DatabaseFiles, SqliteRefusesADatabaseThatIsALinkOrAHardLinkAndWritesNothingThrough) {
  kovrin::testing::TempDir dir;
  const fs::path lib = dir.path() / "lib";
  HeldDatabase db(lib / ".index" / "lib.db");
  const fs::path data = dir.path() / "plugins/p1/data";
  fs::create_directories(data);
  const auto size_before = fs::file_size(db.path());
  struct Case {
    std::string name;
    std::string why;
  };
  fs::create_symlink(db.path(), data / "link.sqlite");
  fs::create_hard_link(db.path(), data / "hard.sqlite");
  fs::create_symlink(lib / ".index" / "lib.db-wal", data / "wal.sqlite-wal");
  fs::create_hard_link(db.shm(), data / "shm.sqlite-shm");
  const Case cases[] = {{"link.sqlite", "符号链接"},
                        {"hard.sqlite", "硬链接"},
                        {"wal.sqlite", "链接"},
                        {"shm.sqlite", "链接"}};
  for (const Case& c : cases) {
    auto conn = Connection::open(data / c.name, {.wal = true});
    if (conn) {
      // The refusal may come at the first use of a journal, never as a write through.
      auto wrote = conn->execute_batch("CREATE TABLE kv(k, v); INSERT INTO kv VALUES (1, 2);");
      EXPECT_FALSE(wrote) << c.name << " wrote through the link";
      continue;
    }
    EXPECT_NE(conn.error().message.find("拒绝打开数据库"), std::string::npos)
        << c.name << ": " << conn.error().message;
    EXPECT_NE(conn.error().message.find(c.why), std::string::npos) << conn.error().message;
    EXPECT_NE(conn.error().message.find(c.name), std::string::npos) << conn.error().message;
  }
  auto check = Connection::open(db.path());
  ASSERT_TRUE(check);
  auto tables = check->prepare("SELECT count(*) FROM sqlite_master WHERE name = 'kv'");
  ASSERT_TRUE(tables);
  ASSERT_TRUE(tables->step().value_or(false));
  EXPECT_EQ(tables->read_int(0).value_or(-1), 0) << "a table was written into the index";
  EXPECT_GE(fs::file_size(db.path()), size_before);
  EXPECT_TRUE(db.locks_seen_by_another_process());
  // The same database by its own name, from a second connection, opens as ever.
  auto second = Connection::open(db.path(), {.wal = true});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->execute_batch("SELECT count(*) FROM t"));
}

}  // namespace
}  // namespace kovrin::app
