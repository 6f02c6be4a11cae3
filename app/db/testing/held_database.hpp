// A database this process holds open as the desktop holds its index: in write-ahead mode, with
// a connection that has read from it and so keeps, until it closes, the shared lock on the file
// and the lock on its shared memory that tell every other program it is not alone. Tests of the
// readers of library files put a link or a hard link to it where a picture or a question file
// should be and check that both locks are still there afterwards, as another process sees them.
//
//   HeldDatabase db(lib / ".index" / "lib.db");
//   std::filesystem::create_symlink("../../../.index/lib.db", assets / "db.png");
//   serve(...);
//   EXPECT_TRUE(db.locks_seen_by_another_process());
//   EXPECT_FALSE(looks_like_database(bytes));
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/db/sqlite.hpp"

namespace kovrin::app::test_support {

// Whether `bytes` begin as a SQLite database does.
inline bool looks_like_database(std::string_view bytes) {
  return bytes.starts_with(std::string_view("SQLite format 3\0", 16));
}

class HeldDatabase {
 public:
  // Makes the database (its folder too) with a table of `rows` rows of 100 bytes, so that it
  // spans many pages, and reads one row through the connection it keeps.
  explicit HeldDatabase(std::filesystem::path path, int rows = 1500) : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    auto c = Connection::open(path_);
    if (!c) {
      ADD_FAILURE() << c.error().message;
      return;
    }
    const std::string fill =
        "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t(v TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
        std::to_string(rows) +
        ") INSERT INTO t SELECT hex(randomblob(50)) FROM n;"
        // The rows into the database file itself, as a long-used index holds them.
        "PRAGMA wal_checkpoint(TRUNCATE);";
    if (auto r = c->execute_batch(fill.c_str()); !r) ADD_FAILURE() << r.error().message;
    if (auto r = c->execute_batch("SELECT v FROM t LIMIT 1;"); !r)
      ADD_FAILURE() << r.error().message;
    connection_.emplace(std::move(*c));
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path wal() const { return path_.string() + "-wal"; }
  std::filesystem::path shm() const { return path_.string() + "-shm"; }

  // Whether another process sees this one's read lock on SQLite's shared range of the
  // database file and on the "dead man's switch" byte of its shared memory: a forked child
  // asks F_GETLK whether it could take a write lock there.
  bool locks_seen_by_another_process() const {
    return seen(path_, kSharedFirst, kSharedSize) && seen(shm(), kShmDms, 1);
  }

 private:
  // SQLite's lock bytes: the shared range above the pending byte of the database, and the
  // byte of the shared memory every connection holds a read lock on while it has the file.
  static constexpr off_t kSharedFirst = 0x40000000 + 2;
  static constexpr off_t kSharedSize = 510;
  static constexpr off_t kShmDms = 128;

  static bool seen(const std::filesystem::path& file, off_t start, off_t length) {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) ::_exit(2);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = start;
      fl.l_len = length;
      if (::fcntl(fd, F_GETLK, &fl) != 0) ::_exit(3);
      ::_exit(fl.l_type != F_UNLCK && fl.l_pid == parent ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::filesystem::path path_;
  std::optional<Connection> connection_;
};

}  // namespace kovrin::app::test_support
