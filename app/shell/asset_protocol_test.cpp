/*
 * Builds a temporary tree for each case, allows some of its folders or files in an AssetFolders,
 * and checks what serve_asset answers to hand-made requests. Requests come from encode() and
 * request(), which produce the percent-encoded form that serve_asset decodes back to an absolute
 * path. The fixture tests share one allowed folder, with a secret file placed outside it as the
 * target for escapes. The database tests also check that the POSIX locks held by this process
 * survive a refusal, and one of them forks a child for this because a process does not conflict
 * with its own locks.
 */
#include "app/shell/asset_protocol.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "app/app_manifest/app_manifest.hpp"
#include "app/db/testing/held_database.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::shell {
namespace {
namespace fs = std::filesystem;

// Slashes are escaped too, so "/tmp/a.png" becomes "/%2Ftmp%2Fa.png": serve_asset strips the
// leading slashes before decoding, and the escaped one keeps the decoded path absolute.
std::string encode(const fs::path& p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  // The bytes are taken as unsigned char because a negative char would be invalid for isalnum and
  // would index outside kHex. The UTF-8 byte 0xE6 gives 'E' (0xE6 >> 4 is 14) and '6' (0xE6 & 15
  // is 6), hence "%E6".
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

SchemeRequest request(const fs::path& file, std::string view = "main", std::string method = "GET") {
  return SchemeRequest{"asset://localhost" + encode(file), encode(file), std::move(method),
                       std::move(view)};
}

// The name is matched with its exact case. A missing header reads as an empty string, which the
// refusal checks rely on.
std::string header(const SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

class AssetProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    allowed = dir.path() / "数学.library" / "preview";
    testing::write_file(allowed / "page-1.png", "\x89PNG\r\n\x1a\nbytes");
    testing::write_file(allowed / "notes.html", "<script>alert(1)</script>");
    testing::write_file(dir.path() / "secret.txt", "key");
    // Allowed after the files are written, so that the folder exists and is stored in its
    // canonical form, the form serve_asset compares requests against.
    ASSERT_TRUE(folders.allow_directory(allowed));
  }
  testing::TempDir dir;
  fs::path allowed;
  AssetFolders folders;
};

TEST_F(AssetProtocolTest, ServesFilesInsideAllowedFoldersOnlyToTheMainPage) {
  SchemeResponse page = serve_asset(folders, request(allowed / "page-1.png"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "\x89PNG\r\n\x1a\nbytes");
  EXPECT_EQ(header(page, "Content-Type"), "image/png");
  // Only the application's page may read the pixels, never a wildcard.
  EXPECT_EQ(header(page, "Access-Control-Allow-Origin"), app::app_origin());
  // The literal pins the origin itself; the comparison above would still hold if app_origin()
  // changed.
  EXPECT_EQ(header(page, "Access-Control-Allow-Origin"), "kovrin://localhost");

  struct Case {
    const char* what;
    SchemeRequest req;
    int status;
  };
  // By its text a path through this link lies inside the allowed folder. It is refused because
  // serve_asset resolves links before it asks the folders.
  fs::create_directory_symlink(dir.path(), allowed / "up");
  const Case cases[] = {
      {"outside every folder", request(dir.path() / "secret.txt"), 403},
      {"out through ..", request(allowed / ".." / ".." / "secret.txt"), 403},
      {"out through a link", request(allowed / "up" / "secret.txt"), 403},
      {"a web-import window", request(allowed / "page-1.png", "import-web-1"), 403},
      {"a missing file", request(allowed / "page-9.png"), 404},
      {"a folder", request(allowed), 404},
      {"a relative path", SchemeRequest{"asset://localhost/a.png", "/a.png", "GET", "main"}, 404},
      {"another method", request(allowed / "page-1.png", "main", "POST"), 405},
  };
  for (const Case& c : cases) {
    SchemeResponse r = serve_asset(folders, c.req);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_NE(r.body, "key") << c.what;
    // Refusals are built by plain(), which sets no header but Content-Type.
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "") << c.what;
  }
}

// Whether another process can take the write lock over SQLite's shared-lock bytes of `db`
// (refused while a reader of this process holds them).
bool another_process_can_write_lock(const fs::path& db) {
  // The attempt needs a second process: POSIX locks belong to a process, so a conflicting request
  // from this one would simply replace its own lock.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
    // The child leaves through _exit so that it does not run the test program's exit handlers or
    // flush its copied output buffers. Code 1 means the lock was taken, 0 that it was refused.
    if (fd < 0) ::_exit(2);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The range covers 510 bytes from offset 1073741826, far past the end of these small files;
    // POSIX allows locks there.
    lock.l_start = 0x40000000 + 2;
    lock.l_len = 510;
    if (::fcntl(fd, F_SETLK, &lock) == 0) ::_exit(1);
    ::_exit(errno == EAGAIN || errno == EACCES ? 0 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// A library folder is in scope for its pictures, and its index databases lie in it too. Closing
// any descriptor of a database file drops every POSIX lock this process holds on it, its SQLite
// connections' among them: such a file is refused by its name, never opened.
TEST_F(AssetProtocolTest, TheDatabasesOfALibraryInScopeAreRefusedUnopened) {
  const fs::path library = dir.path() / "物理.library";
  testing::write_file(library / "items" / "a.png", "\x89PNG\r\n\x1a\npicture");
  ASSERT_TRUE(folders.allow_directory(library));
  EXPECT_EQ(serve_asset(folders, request(library / "items" / "a.png")).status, 200);
  // The link dangles until the loop's first row writes its target.
  fs::create_symlink(library / ".index" / "lib.db", library / "items" / "b.png");
  const struct {
    fs::path asked;
    fs::path file;
  } cases[] = {
      {library / ".index" / "lib.db", library / ".index" / "lib.db"},
      {library / ".index" / "lib.db-wal", library / ".index" / "lib.db-wal"},
      {library / ".index" / "lib.db-shm", library / ".index" / "lib.db-shm"},
      {library / ".index" / "ai-log.db-journal", library / ".index" / "ai-log.db-journal"},
      {library / ".index" / "import-batches.sqlite3",
       library / ".index" / "import-batches.sqlite3"},
      {library / "plugins" / "kv.sqlite", library / "plugins" / "kv.sqlite"},
      {library / "items" / "b.png", library / ".index" / "lib.db"},  // a link with a picture's name
  };
  for (const auto& c : cases) {
    // Written before the lock is taken: closing the descriptor used for writing would drop a lock
    // already held.
    testing::write_file(c.file, "SQLite format 3");
    // This process's read lock on the file, as a SQLite reader holds it.
    const UniqueFd reader(::open(c.file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000000 + 2;
    lock.l_len = 510;
    ASSERT_EQ(::fcntl(reader.get(), F_SETLK, &lock), 0);
    const SchemeResponse r = serve_asset(folders, request(c.asked));
    EXPECT_EQ(r.status, 403) << c.asked;
    EXPECT_EQ(r.body.find("SQLite"), std::string::npos) << c.asked;
    // Had serve_asset opened and closed the file, the lock would be gone and the child would
    // succeed. The reader has to stay open up to this check.
    EXPECT_FALSE(another_process_can_write_lock(c.file)) << c.asked << ": the reader's lock went";
  }
}

// A picture's name on the file itself (a hard link): the index of a library in scope, held
// open by a connection of this process, one of that library's databases nobody has open, and
// a database this process has open outside every library, such as the interface's log.
TEST_F(AssetProtocolTest, ADatabaseUnderAPicturesNameIsRefusedUnopened) {
  const fs::path library = dir.path() / "化学.library";
  app::test_support::HeldDatabase index(library / ".index" / "lib.db");
  app::test_support::HeldDatabase log(dir.path() / "config" / "interface-log.db");
  testing::write_file(library / ".index" / "media.db", "SQLite format 3");
  ASSERT_TRUE(folders.allow_directory(library));
  fs::create_directories(library / "items");
  // Canonicalising does not see through a hard link, so these names pass the suffix check and the
  // refusal has to come from open_file.
  fs::create_hard_link(index.path(), library / "items" / "index.png");
  fs::create_hard_link(index.shm(), library / "items" / "shm.png");
  fs::create_hard_link(library / ".index" / "media.db", library / "items" / "media.png");
  // This link lies in the preview folder, so the library holding the index is not among the
  // folders passed to open_file for it.
  fs::create_hard_link(log.path(), allowed / "log.png");
  for (const fs::path& file : {library / "items" / "index.png", library / "items" / "shm.png",
                               library / "items" / "media.png", allowed / "log.png"}) {
    const SchemeResponse r = serve_asset(folders, request(file));
    EXPECT_EQ(r.status, 403) << file;
    EXPECT_FALSE(app::test_support::looks_like_database(r.body)) << file;
  }
  EXPECT_TRUE(index.locks_seen_by_another_process());
  EXPECT_TRUE(log.locks_seen_by_another_process());
  // An ordinary picture still passes the same check, so the refusals above are not a blanket one.
  EXPECT_EQ(serve_asset(folders, request(allowed / "page-1.png")).status, 200);
}

TEST_F(AssetProtocolTest, AnAllowedFileIsServedAloneNotTheFolderAroundIt) {
  const fs::path cache = dir.path() / "figure-cache";
  testing::write_file(cache / "tikz-1.png", "\x89PNG\r\n\x1a\nfigure");
  testing::write_file(cache / "other.png", "\x89PNG\r\n\x1a\nother");
  fs::create_directory_symlink(dir.path(), cache / "up");
  // Asked before allow_file, to show that the later 200 comes from that call.
  EXPECT_EQ(serve_asset(folders, request(cache / "tikz-1.png")).status, 403);
  // Named through a link or with "..", the file is kept as itself.
  ASSERT_TRUE(
      folders.allow_file(cache / "up" / "figure-cache" / ".." / "figure-cache" / "tikz-1.png"));
  SchemeResponse r = serve_asset(folders, request(cache / "tikz-1.png"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\x89PNG\r\n\x1a\nfigure");
  EXPECT_EQ(serve_asset(folders, request(cache / "other.png")).status, 403);
  EXPECT_EQ(serve_asset(folders, request(cache / "up" / "secret.txt")).status, 403);
  EXPECT_EQ(serve_asset(folders, request(cache / "tikz-1.png", "import-web-1")).status, 403);
  EXPECT_FALSE(folders.allow_file("relative/tikz-1.png"));
  EXPECT_FALSE(folders.allow_file(cache / "missing.png"));
  // A folder exists but is not a regular file, so allow_file refuses it.
  EXPECT_FALSE(folders.allow_file(cache));
}

TEST_F(AssetProtocolTest, AFileIsNeverADocumentThatRuns) {
  SchemeResponse r = serve_asset(folders, request(allowed / "notes.html"));
  ASSERT_EQ(r.status, 200);
  // The ".html" extension is not in the type table, so the file falls back to opaque bytes.
  EXPECT_EQ(header(r, "Content-Type"), "application/octet-stream");
  EXPECT_NE(header(r, "Content-Security-Policy").find("sandbox"), std::string::npos);
}

TEST(AssetFolders, ConfiguredPatternsBecomeTheirFolders) {
  testing::TempDir dir;
  AssetFolders folders;
  allow_configured_folders(folders, {"$APPCACHE/**", "$APPDATA/**", "$HOME/**", "$APPDATA/x"},
                           dir.path() / "cache", dir.path() / "data");
  EXPECT_TRUE(folders.allows(dir.path() / "cache" / "a" / "b.png"));
  EXPECT_TRUE(folders.allows(dir.path() / "data" / "c.png"));
  EXPECT_FALSE(folders.allows(dir.path() / "other" / "c.png"));
  // The name "cache-other" begins with "cache", so comparing paths as plain string prefixes would
  // let it in.
  EXPECT_FALSE(folders.allows(dir.path() / "cache-other" / "c.png"));
  EXPECT_FALSE(folders.allow_directory("relative/dir"));
}

}  // namespace
}  // namespace kovrin::shell
