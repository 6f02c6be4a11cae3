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
//
// The index a real scan made is held as it is (HeldDatabase::index_of(lib)), and a table of
// plants (kEveryPlant: a link and a hard link to the database, its log and its shared memory)
// is put where the road reads (db.plant(p, assets / "db.png")).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/db/sqlite.hpp"
#include "base/file_door.hpp"

namespace kovrin::app::test_support {

// Whether `bytes` begin as a SQLite database does.
inline bool looks_like_database(std::string_view bytes) {
  return bytes.starts_with(std::string_view("SQLite format 3\0", 16));
}

// Whether a database's header stands anywhere in `bytes`: a database copied into a text, a
// picture, an archive or a PDF, or into a JSON text (where its closing NUL is escaped).
inline bool holds_database_bytes(std::string_view bytes) {
  return bytes.find("SQLite format 3") != std::string_view::npos;
}

// The files below `folder` that hold a database's header or are refused as a database: the
// index copied or linked into what a road produced. Links are not followed, the databases of
// ".index" folders (the index itself) and the paths in `planted` are left out, and every file
// is read through the program's own door, which never drops a lock.
inline std::vector<std::filesystem::path> files_holding_database(
    const std::filesystem::path& folder,
    std::initializer_list<std::filesystem::path> planted = {}) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (p.parent_path().filename() == ".index" && is_database_file_name(p.filename().native()))
      continue;
    if (std::find(planted.begin(), planted.end(), p) != planted.end()) continue;
    auto bytes = kovrin::read_file(p);
    if ((!bytes && bytes.error().kind == FileOpenError::Kind::database) ||
        (bytes && holds_database_bytes(*bytes)))
      out.push_back(p);
  }
  return out;
}

// How a test puts one of a held database's files where a library file should be: a symbolic
// link (relative, as a sync tool or an archive leaves one) or a second name of the same file.
enum class PlantedAs { link, hard_link };
enum class DatabaseFile { main, wal, shm };
struct Plant {
  PlantedAs as;
  DatabaseFile file;
};
// Every plant: a link and a hard link to the database, its write-ahead log and its shared
// memory.
inline constexpr Plant kEveryPlant[] = {
    {PlantedAs::link, DatabaseFile::main},     {PlantedAs::link, DatabaseFile::wal},
    {PlantedAs::link, DatabaseFile::shm},      {PlantedAs::hard_link, DatabaseFile::main},
    {PlantedAs::hard_link, DatabaseFile::wal}, {PlantedAs::hard_link, DatabaseFile::shm},
};
// The link and the hard link to the database itself.
inline constexpr Plant kDatabasePlants[] = {{PlantedAs::link, DatabaseFile::main},
                                            {PlantedAs::hard_link, DatabaseFile::main}};

inline std::string describe(const Plant& p) {
  const char* file = p.file == DatabaseFile::main  ? "the database"
                     : p.file == DatabaseFile::wal ? "its write-ahead log"
                                                   : "its shared memory";
  return std::string(p.as == PlantedAs::link ? "a link to " : "a hard link to ") + file;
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

  // Holds the database already at `path` (the index a scan made, say) as the desktop holds
  // it, adding nothing to it: a connection that reads its schema and keeps the file open. A
  // database not in write-ahead mode is a test's mistake: it holds no shared memory to probe.
  static HeldDatabase existing(std::filesystem::path path) {
    HeldDatabase held;
    held.path_ = std::move(path);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(held.path_, ec)) {
      ADD_FAILURE() << "no database to hold at " << held.path_;
      return held;
    }
    auto c = Connection::open(held.path_, {.create = false});
    if (!c) {
      ADD_FAILURE() << c.error().message;
      return held;
    }
    {
      auto mode = c->prepare("PRAGMA journal_mode");
      if (!mode || !mode->step().value_or(false) || mode->read_text(0).value_or("") != "wal")
        ADD_FAILURE() << held.path_ << " is not in write-ahead mode";
    }
    if (auto r = c->execute_batch("SELECT count(*) FROM sqlite_master;"); !r)
      ADD_FAILURE() << r.error().message;
    held.connection_.emplace(std::move(*c));
    return held;
  }

  // A library's own index, ".index/lib.db", as a scan made it.
  static HeldDatabase index_of(const std::filesystem::path& library) {
    return existing(library / ".index" / "lib.db");
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path wal() const { return path_.string() + "-wal"; }
  std::filesystem::path shm() const { return path_.string() + "-shm"; }
  std::filesystem::path file(DatabaseFile f) const {
    return f == DatabaseFile::main ? path_ : f == DatabaseFile::wal ? wal() : shm();
  }

  // Puts `p` at `at` (its folder made, whatever stood there removed): a link by the relative
  // path from `at`'s folder, or a hard link.
  void plant(const Plant& p, const std::filesystem::path& at) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    fs::remove(at, ec);
    const fs::path target = file(p.file);
    if (p.as == PlantedAs::link)
      fs::create_symlink(fs::relative(target, at.parent_path()), at, ec);
    else
      fs::create_hard_link(target, at, ec);
    if (ec) ADD_FAILURE() << "cannot plant " << describe(p) << " at " << at << ": " << ec.message();
  }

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

  HeldDatabase() = default;

  std::filesystem::path path_;
  std::optional<Connection> connection_;
};

}  // namespace kovrin::app::test_support
