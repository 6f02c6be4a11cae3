#include "app/db/locking_vfs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/db/sqlite.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

// SQLite's lock bytes on the database file: a reader holds a read lock on the shared range.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

Connection open_or_die(const std::filesystem::path& p) {
  auto c = Connection::open(p);
  if (!c) throw std::runtime_error(c.error().message);
  return std::move(*c);
}

void run(Connection& c, const char* sql) {
  auto r = c.execute_batch(sql);
  if (!r) throw std::runtime_error(r.error().message);
}

// What the reading thread and the process that looks at its locks share.
struct Shared {
  std::atomic<int> reading{0};    // 1 while the reader is inside its read
  std::atomic<long> rounds{0};    // bumped as the reader enters and leaves
  std::atomic<long> looked{0};    // looks at the lock while the reader read
  std::atomic<long> unlocked{0};  // of those, looks that found no lock of this process
  std::atomic<int> stop{0};
};

TEST(LockingVfs, IsTheDefaultFileLayerOnceInstalled) {
  ASSERT_TRUE(install_locking_vfs());
  ASSERT_TRUE(install_locking_vfs());
  sqlite3_vfs* dflt = sqlite3_vfs_find(nullptr);
  ASSERT_NE(dflt, nullptr);
  EXPECT_STREQ(dflt->zName, kLockingVfsName);
}

// The methods SQLite calls on a connection's main file and on its write-ahead log.
struct FileMethods {
  const sqlite3_io_methods* main = nullptr;
  const sqlite3_io_methods* log = nullptr;
};

FileMethods methods_of(const std::filesystem::path& db_path, const char* vfs) {
  sqlite3* db = nullptr;
  FileMethods out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) ==
          SQLITE_OK &&
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t(v);", nullptr,
                   nullptr, nullptr) == SQLITE_OK) {
    sqlite3_file* main = nullptr;
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &main) == SQLITE_OK && main)
      out.main = main->pMethods;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log)
      out.log = log->pMethods;
  }
  sqlite3_close_v2(db);
  return out;
}

// Only a main database takes turns: its write-ahead log, which takes no record lock, is SQLite's
// own file with SQLite's own methods.
TEST(LockingVfs, OnlyTheMainDatabaseIsWrappedAndItsLogIsSQLitesOwnFile) {
  ASSERT_TRUE(install_locking_vfs());
  kovrin::testing::TempDir dir;
  const FileMethods own = methods_of(dir.path() / "own.db", "unix");
  const FileMethods layered = methods_of(dir.path() / "layered.db", nullptr);
  ASSERT_NE(own.main, nullptr);
  ASSERT_NE(own.log, nullptr);
  ASSERT_NE(layered.main, nullptr);
  ASSERT_NE(layered.log, nullptr);
  EXPECT_NE(layered.main, own.main);  // the layer's methods, which take turns
  EXPECT_EQ(layered.log, own.log);
}

// A connection that takes its first lock on a file while another connection of the process
// closes the file keeps that lock: the other process sees it for as long as the reader reads.
// Each connection maps the file into memory, which makes the close slow, as in the index.
TEST(LockingVfs, ALockTakenWhileAnotherConnectionClosesIsHeldForOtherProcesses) {
  kovrin::testing::TempDir dir;
  const std::filesystem::path db_path = dir.path() / "t.db";
  {
    Connection c = open_or_die(db_path);
    run(c, "PRAGMA journal_mode=WAL; CREATE TABLE t(v TEXT);");
    run(c,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
        "INSERT INTO t SELECT hex(randomblob(100)) FROM n;");
    run(c, "PRAGMA wal_checkpoint(TRUNCATE);");
  }

  void* mem =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  Shared* shared = new (mem) Shared;

  // The other process looks with F_GETLK whether this one holds the shared range, each time
  // the reader says it is inside a read, and counts a look only when the reader was inside
  // the read from before the look to after it; the last look of each read counts.
  const pid_t looker = ::fork();
  ASSERT_GE(looker, 0);
  if (looker == 0) {
    const int fd = ::open(db_path.c_str(), O_RDONLY | O_CLOEXEC);
    long counted = -1;
    while (fd >= 0 && shared->stop.load() == 0) {
      const long round = shared->rounds.load();
      if (shared->reading.load() == 0) continue;
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = kSharedFirst;
      fl.l_len = kSharedSize;
      if (::fcntl(fd, F_GETLK, &fl) != 0) break;
      if (shared->reading.load() == 0 || shared->rounds.load() != round) continue;
      if (fl.l_type == F_UNLCK) {
        shared->unlocked.fetch_add(1);
      } else if (round == counted) {
        continue;
      }
      counted = round;
      shared->looked.fetch_add(1);
    }
    ::_exit(0);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  auto done = [&] {
    return std::chrono::steady_clock::now() >= deadline || shared->unlocked.load() > 0 ||
           shared->looked.load() >= 4000;
  };
  // Connections that read the whole table through the memory map and close.
  auto closer = [&] {
    while (!done()) {
      Connection c = open_or_die(db_path);
      run(c, "PRAGMA mmap_size=268435456; SELECT count(*), sum(length(v)) FROM t;");
    }
  };
  std::thread a(closer);
  std::thread b(closer);
  // The reader: a new connection each round, inside its read (which holds the shared lock in
  // write-ahead mode) for a moment after its first statement.
  while (!done()) {
    Connection c = open_or_die(db_path);
    run(c, "PRAGMA mmap_size=268435456; SELECT count(*) FROM t WHERE rowid < 10;");
    shared->rounds.fetch_add(1);
    shared->reading.store(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
    while (std::chrono::steady_clock::now() < until) {
    }
    shared->reading.store(0);
    shared->rounds.fetch_add(1);
  }
  a.join();
  b.join();
  shared->stop.store(1);
  int status = 0;
  ::waitpid(looker, &status, 0);

  EXPECT_GT(shared->looked.load(), 100) << "the other process hardly looked";
  EXPECT_EQ(shared->unlocked.load(), 0)
      << "the reader's lock was gone in " << shared->unlocked.load() << " of "
      << shared->looked.load() << " looks";
  ::munmap(mem, sizeof(Shared));
}

}  // namespace
}  // namespace kovrin::app
