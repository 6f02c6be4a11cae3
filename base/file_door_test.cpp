#include "base/file_door.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/atomic_file.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin {
namespace {

namespace fs = std::filesystem;
using Kind = FileOpenError::Kind;

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(FileDoor, ALinkIsFollowedOnlyWhenTheCallerAsksForLinks) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a.png", "picture");
  fs::create_symlink("a.png", dir.path() / "link.png");

  auto refused = open_file(dir.path() / "link.png", O_RDONLY);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::system);
  EXPECT_EQ(refused.error().err, ELOOP);
  // O_NOFOLLOW is the same refusal, whatever the rules say.
  auto nofollow =
      open_file(dir.path() / "link.png", O_RDONLY | O_NOFOLLOW, {.links = Links::follow});
  ASSERT_FALSE(nofollow);
  EXPECT_EQ(nofollow.error().err, ELOOP);

  auto followed = open_file(dir.path() / "link.png", O_RDONLY, {.links = Links::follow});
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(read_all(followed->get()), "picture");

  // The whole-file readers take the same rule.
  auto bytes = read_file_bytes(dir.path() / "link.png");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_file_bytes(dir.path() / "link.png", Links::follow).value_or(""), "picture");
}

TEST(FileDoor, NeverOpensWhatIsNoRegularFile) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.png").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "folder.png");
  // A pipe opened for reading would wait for a writer for ever; this returns at once.
  for (int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_RDWR | O_CREAT}) {
    auto pipe = open_file(dir.path() / "pipe.png", flags);
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().kind, Kind::not_regular);
    EXPECT_EQ(pipe.error().code(), std::error_code(kRefusedNotRegular, file_refusal_category()));
    auto folder = open_file(dir.path() / "folder.png", flags);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, Kind::not_regular);
    EXPECT_EQ(folder.error().code(), std::errc::is_a_directory);
  }
  EXPECT_EQ(read_file_bytes(dir.path() / "folder.png").error(), std::errc::is_a_directory);
  auto missing = open_file(dir.path() / "none.png", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  // A creating open makes no file through a link that leads nowhere yet, even with links.
  fs::create_symlink("target.log", dir.path() / "dangling.log");
  for (Links links : {Links::refuse, Links::follow}) {
    EXPECT_FALSE(open_file(dir.path() / "dangling.log", O_WRONLY | O_CREAT, {.links = links}));
    EXPECT_FALSE(open_file(dir.path() / "dangling.log", O_WRONLY | O_CREAT | O_EXCL));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "target.log"));
}

TEST(FileDoor, OpensOrdinaryFilesAsAsked) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "a.txt";
  testing::write_file(file, "picture");

  auto prefix = read_file(file, {}, 3);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(*prefix, "pic");

  auto appended = open_file(file, O_WRONLY | O_APPEND);
  ASSERT_TRUE(appended) << appended.error().message;
  ASSERT_EQ(::write(appended->get(), "!", 1), 1);
  appended->reset();
  EXPECT_EQ(testing::read_file(file), "picture!");

  auto made = open_file(dir.path() / "new.log", O_WRONLY | O_APPEND | O_CREAT, {}, 0600);
  ASSERT_TRUE(made) << made.error().message;
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~current_umask());
  // Exclusive: a second creation of the same name fails, the first file untouched.
  auto again = open_file(dir.path() / "new.log", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().err, EEXIST);

  auto truncated = open_file(file, O_RDWR | O_TRUNC);
  ASSERT_TRUE(truncated);
  EXPECT_EQ(read_all(truncated->get()), "");

  auto folder = open_folder(dir.path());
  ASSERT_TRUE(folder);
  auto inside = open_file_at(folder->get(), "new.log", O_RDONLY);
  ASSERT_TRUE(inside) << inside.error().message;
}

TEST(FileDoor, TheFileJudgedIsTheFileReadWhenThePathIsSwappedAfterTheOpen) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "source.kvq";
  testing::write_file(file, "first");
  auto fd = open_file(file, O_RDONLY);
  ASSERT_TRUE(fd);
  testing::write_file(dir.path() / "other", "second");
  fs::rename(dir.path() / "other", file);
  EXPECT_EQ(read_all(fd->get()), "first");
}

TEST(FileDoor, DatabaseNamesAreThoseOfSqliteFilesAndTheirJournals) {
  struct Case {
    std::string_view name;
    bool database;
  };
  const Case cases[] = {
      {"lib.db", true},           {"lib.db-wal", true},      {"lib.db-shm", true},
      {"lib.db-journal", true},   {"a.sqlite", true},        {"a.sqlite3-wal", true},
      {"a.sqlite-journal", true}, {"lib.dbx", false},        {"db", false},
      {"lib.db.png", false},      {"x-wal", false},          {"Thumbs.db.bak", false},
      {".last-snapshot", false},  {"lib.db-wal-shm", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_database_file_name(c.name), c.database) << c.name;
}

// A library's databases need no connection of this process to be refused: their names in
// ".index" tell, through a link as well; by any other name only the library given does.
TEST(FileDoor, RefusesADatabaseOfALibrarysIndexByItsNameThere) {
  testing::TempDir dir;
  const fs::path lib = dir.path() / "lib";
  const fs::path assets = lib / "items/q1.q/assets";
  testing::write_file(lib / ".index/media.db", "SQLite format 3");
  testing::write_file(lib / ".index/jobs.sqlite3-wal", "wal");
  testing::write_file(lib / ".index/.last-snapshot", "1");
  fs::create_directories(assets);
  fs::create_symlink("../../../.index/media.db", assets / "m.png");
  fs::create_symlink("../../../.index/jobs.sqlite3-wal", assets / "w.png");
  fs::create_symlink("../../../.index/.last-snapshot", assets / "s.png");
  fs::create_hard_link(lib / ".index/media.db", assets / "hard.png");
  const fs::path libraries[] = {lib};
  for (const fs::path& p : {lib / ".index/media.db", assets / "m.png", assets / "w.png"}) {
    for (int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_RDWR | O_TRUNC}) {
      auto fd = open_file(p, flags, {.links = Links::follow});
      ASSERT_FALSE(fd) << p;
      EXPECT_EQ(fd.error().kind, Kind::database) << p;
      EXPECT_TRUE(is_database_refusal(fd.error().code()));
      EXPECT_NE(fd.error().message.find("数据库"), std::string::npos) << fd.error().message;
    }
  }
  EXPECT_EQ(testing::read_file(lib / ".index/media.db"), "SQLite format 3") << "truncated";
  // A hard link has a name of its own: the library given finds it by identity.
  EXPECT_TRUE(open_file(assets / "hard.png", O_RDONLY));
  auto hard = open_file(assets / "hard.png", O_RDONLY, {.libraries = libraries});
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error().kind, Kind::database);
  EXPECT_EQ(read_file_bytes(assets / "s.png", Links::follow).value_or(""), "1");
}

// The database layer installs its test of open databases; here a stand-in that names one file.
std::uint64_t g_dev = 0;
std::uint64_t g_ino = 0;
bool stand_in_test(std::uint64_t dev, std::uint64_t ino) { return dev == g_dev && ino == g_ino; }

TEST(FileDoor, RefusesWhatTheDatabaseLayerSaysItHasOpenWhateverItsName) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "held", "data");
  fs::create_hard_link(dir.path() / "held", dir.path() / "picture.png");
  fs::create_symlink("held", dir.path() / "link.png");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "held").c_str(), &st), 0);
  g_dev = st.st_dev;
  g_ino = st.st_ino;
  set_open_database_test(&stand_in_test);
  for (const char* name : {"held", "picture.png", "link.png"}) {
    auto fd = open_file(dir.path() / name, O_RDONLY, {.links = Links::follow});
    EXPECT_FALSE(fd) << name;
    if (!fd) {
      EXPECT_EQ(fd.error().kind, Kind::database);
    }
    auto bytes = read_file_bytes(dir.path() / name, Links::follow);
    ASSERT_FALSE(bytes) << name;
    EXPECT_TRUE(is_database_refusal(bytes.error()));
    EXPECT_FALSE(copy_file_atomic(dir.path() / name, dir.path() / "copy", Links::follow));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "copy"));
  set_open_database_test(nullptr);
  EXPECT_TRUE(open_file(dir.path() / "picture.png", O_RDONLY));
}

TEST(FileDoor, SystemFilesAreOnlyThoseOfTheSystem) {
  auto statm = read_system_file("/proc/self/statm");
  ASSERT_TRUE(statm) << statm.error().message();
  EXPECT_FALSE(statm->empty());
  EXPECT_TRUE(open_system_file("/dev/null", O_WRONLY));
  testing::TempDir dir;
  testing::write_file(dir.path() / "a", "x");
  auto other = open_system_file((dir.path() / "a").string(), O_RDONLY);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().err, EINVAL);
}

}  // namespace
}  // namespace kovrin
