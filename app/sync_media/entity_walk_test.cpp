// The media snapshot: entity walk, snapshot texts, the snapshot map, the fingerprint and the
// shared object path, on small libraries made on disk. Expected content addresses come from
// the system's sha256sum, not from the code under test.
#include "app/sync_media/entity_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "app/media_store/media_db.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so the bytes are written out
// before a caller hashes or walks the file.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The first 12 hex digits of `sha256sum` over the file.
std::string sha256sum12(const fs::path& p) {
  // The quotes keep a path with spaces in one argument; the path itself must hold no single quote.
  std::string cmd = "sha256sum '" + p.string() + "'";
  std::FILE* f = ::popen(cmd.c_str(), "r");
  char buf[80] = {0};
  if (f == nullptr || std::fgets(buf, sizeof buf, f) == nullptr) return "<sha256sum failed>";
  ::pclose(f);
  // The output line starts with the 64 hex digits, of which the first 12 are the form the library
  // uses as its content address.
  return std::string(buf, 12);
}

// Any other kind of error gives a marker text, so a comparison fails with something readable
// instead of throwing.
std::string detail(const AppError& e) {
  const auto* c = std::get_if<AppError::Command>(&e.value);
  return c == nullptr ? "<not a command error>" : c->code + " " + c->detail;
}

class EntityWalkTest : public ::testing::Test {
 protected:
  // Only a path. Nothing exists there until a test writes below it, which lets each test choose
  // whether `items` is a folder, a file, a link or absent.
  fs::path lib() const { return dir.path() / "lib"; }
  fs::path assets(std::string_view q) const {
    return lib() / "items" / (std::string(q) + ".q") / "assets";
  }
  // A shared object in the store with its rows in media.db.
  std::string add_shared(std::string_view q, std::string_view filename, std::string_view bytes,
                         std::string_view ext) {
    // Written beside the library, not in it, because the hash must be known before the object's
    // path can be formed, and the walk must not meet this copy.
    const fs::path tmp = dir.path() / "tmp-object";
    write(tmp, bytes);
    const std::string hash = sha256sum12(tmp);
    write(shared_media_object_path(lib(), hash, ext), bytes);
    auto db = open_media_db(lib());
    EXPECT_TRUE(db);
    EXPECT_TRUE(insert_media_object(*db, hash, ext, static_cast<std::int64_t>(bytes.size()),
                                    "image/png", 1));
    EXPECT_TRUE(add_media_ref(*db, q, filename, hash));
    return hash;
  }
  testing::TempDir dir;
};

// Does no escaping: arguments must already be in JSON form, as the fingerprint test does with a
// file name holding CR LF.
std::string entry(std::string_view f, std::string_view h, std::string_view e, std::string_view p) {
  return R"({"filename":")" + std::string(f) + R"(","hash":")" + std::string(h) + R"(","ext":")" +
         std::string(e) + R"(","placement":")" + std::string(p) + "\"}";
}

TEST_F(EntityWalkTest, SnapshotsListEntityAndSharedMediaSortedByName) {
  write(assets("q1") / "a.png", "entity-a");
  const std::string b = add_shared("q1", "b.png", "shared-b", "png");
  write(assets("q2") / "img" / "Fig.PNG", "figure");
  write(assets("q2") / "noext", "plain");
  write(assets("q2") / ".hidden", "hidden");
  // The lower-case ending marks a pointer file, which the expected list for q2 lacks.
  write(assets("q2") / "c.png.mediaref", "pointer");
  // Upper case does not mark a pointer, so this one is listed, with its ext lowered to "mediaref".
  write(assets("q2") / "d.MEDIAREF", "upper");
  fs::create_directories(lib() / "items" / "q3.q");  // no assets at all
  const std::string a = sha256sum12(assets("q1") / "a.png");

  auto map = build_media_snapshots(lib());
  ASSERT_TRUE(map) << detail(map.error());
  EXPECT_EQ(map->at("q1"), "[" + entry("a.png", a, "png", "entity") + "," +
                               entry("b.png", b, "png", "shared") + "]");
  // Byte order puts '.' first, then d, i and n. The file name keeps its capitals while the ext is
  // lowered, and both .hidden and noext have an empty ext.
  EXPECT_EQ(
      map->at("q2"),
      "[" + entry(".hidden", sha256sum12(assets("q2") / ".hidden"), "", "entity") + "," +
          entry("d.MEDIAREF", sha256sum12(assets("q2") / "d.MEDIAREF"), "mediaref", "entity") +
          "," +
          entry("img/Fig.PNG", sha256sum12(assets("q2") / "img" / "Fig.PNG"), "png", "entity") +
          "," + entry("noext", sha256sum12(assets("q2") / "noext"), "", "entity") + "]");
  EXPECT_EQ(map->at("q3"), "[]");
  EXPECT_EQ(map->size(), 3u);

  LocalSourceTable table;
  auto walk = walk_entity_media(lib(), table);
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->question_ids, (std::vector<std::string>{"q1", "q2", "q3"}));
  // One file of q1 and four of q2. The shared b.png is absent because the walk sees only `assets`
  // folders; the snapshot map adds it from media.db.
  ASSERT_EQ(walk->refs.size(), 5u);
  EXPECT_EQ(walk->refs[0].mime, "image/png");
  // "entity-a" is 8 bytes long, and q1's file comes first because references are sorted by
  // question id.
  EXPECT_EQ(walk->refs[0].size, 8u);
  const MediaRefEntry& noext = walk->refs[4];
  EXPECT_EQ(noext.filename, "noext");
  EXPECT_EQ(noext.mime, "application/octet-stream");
  EXPECT_EQ(table.at(a).path, assets("q1") / "a.png");
}

TEST_F(EntityWalkTest, TheFirstSourceOfAHashStaysInTheTable) {
  const std::string h = add_shared("q9", "s.png", "same bytes", "png");
  write(assets("q1") / "copy.png", "same bytes");
  LocalSourceTable table;
  // Filled before the walk, as a caller does that wants the stored object to win over an entity
  // file with the same bytes.
  table.emplace(
      h, LocalMediaSource{h, "png", "image/png", 10, shared_media_object_path(lib(), h, "png")});
  auto walk = walk_entity_media(lib(), table);
  ASSERT_TRUE(walk);
  EXPECT_EQ(table.at(h).path, shared_media_object_path(lib(), h, "png"));
  // The known hash still gives a reference for q1's copy. q9 gives none, as it has no folder under
  // `items`.
  ASSERT_EQ(walk->refs.size(), 1u);
  EXPECT_EQ(walk->refs[0].hash, h);
  // A question with only shared media and no folder still has its snapshot.
  auto map = build_media_snapshots(lib());
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("q9"), "[" + entry("s.png", h, "png", "shared") + "]");
}

TEST_F(EntityWalkTest, AReferenceWithoutItsObjectDropsTheWholeQuestion) {
  // q1 also has a good entity file, which shows that one dangling row removes the question
  // altogether and not just that entry. q2 holds the same bytes and is untouched.
  write(assets("q1") / "a.png", "a");
  write(assets("q2") / "a.png", "a");
  auto db = open_media_db(lib());
  ASSERT_TRUE(db);
  ASSERT_TRUE(add_media_ref(*db, "q1", "gone.png", "0123456789ab"));
  auto map = build_media_snapshots(lib());
  ASSERT_TRUE(map);
  EXPECT_FALSE(map->contains("q1"));
  EXPECT_TRUE(map->contains("q2"));
}

TEST_F(EntityWalkTest, FilesTheWalkRefusesFailItWithTheirName) {
  struct Case {
    std::string rel;
    std::string want;  // the detail's text, or empty when the file is accepted
  };
  // 120 + 1 + 135 = 256 bytes, the longest path accepted; the next one is a byte longer. Two
  // components are used because common file systems allow no single name above 255 bytes.
  const std::string n256 = std::string(120, 'd') + "/" + std::string(135, 'f');
  const std::string n257 = std::string(120, 'd') + "/" + std::string(136, 'f');
  std::string half;  // 86 characters in two folders: 259 bytes
  for (int i = 0; i < 43; ++i) half += "图";
  const std::string chinese = half + "/" + half;
  const Case cases[] = {
      {n256, ""},
      {n257, "E-CMD-IO 实体媒体相对路径为空或超过 256 字符：" + n257},
      {chinese, "E-CMD-IO 实体媒体相对路径为空或超过 256 字符：" + chinese},
      {"a." + std::string(16, 'x'), ""},
      {"a." + std::string(17, 'x'),
       "E-CMD-IO 实体媒体扩展名超过 16 字符：a." + std::string(17, 'x')},
      {"old.png-1", "E-CMD-IO 实体媒体扩展名含非法字符：old.png-1"},
      {"x.p_g", "E-CMD-IO 实体媒体扩展名含非法字符：x.p_g"},
      {"x.图", "E-CMD-IO 实体媒体扩展名含非法字符：x.图"},
  };
  for (const Case& c : cases) {
    // A fresh library for each case: a refused file left behind would fail the rounds after it,
    // and an accepted one would spoil the count of one.
    fs::remove_all(lib());
    write(assets("q1") / c.rel, "bytes");
    LocalSourceTable table;
    auto walk = walk_entity_media(lib(), table);
    if (c.want.empty()) {
      ASSERT_TRUE(walk) << c.rel << ": " << detail(walk.error());
      ASSERT_EQ(walk->refs.size(), 1u) << c.rel;
      EXPECT_EQ(walk->refs[0].filename, c.rel);
    } else {
      ASSERT_FALSE(walk) << c.rel;
      EXPECT_EQ(detail(walk.error()), c.want);
    }
  }
}

TEST_F(EntityWalkTest, QuestionFoldersAreCheckedByName) {
  fs::create_directories(lib() / "items" / "abc (冲突副本).q" / "assets");
  // The ending "p-g" would fail the walk if this folder were entered, so success proves that a
  // conflict copy's files are not looked at.
  write(lib() / "items" / "abc (冲突副本).q" / "assets" / "bad.p-g", "x");
  // The suffix is matched by case, so this folder is no question and is passed over without an
  // error.
  fs::create_directories(lib() / "items" / "abc.Q");
  // Has the right name but is a file, so it is not listed either.
  write(lib() / "items" / "plain.q", "a file");
  fs::create_directories(lib() / "items" / "ok.q");
  LocalSourceTable table;
  auto walk = walk_entity_media(lib(), table);
  ASSERT_TRUE(walk) << detail(walk.error());
  EXPECT_EQ(walk->question_ids, std::vector<std::string>{"ok"});

  fs::create_directories(lib() / "items" / "ABC.q");
  // The valid ok.q is still there, yet the call fails: one bad id stops the walk instead of being
  // left out.
  auto bad = walk_entity_media(lib(), table);
  ASSERT_FALSE(bad);
  const std::string d = detail(bad.error());
  // Only the start and the quoted id at the end are fixed; the wording between them is left open.
  EXPECT_TRUE(d.starts_with("E-CMD-IO 非法题目目录 ABC.q：非法题目 id")) << d;
  EXPECT_TRUE(d.ends_with("：\"ABC\"")) << d;
}

// Links never lead the walk out of the library: not inside `assets`, not as `assets` itself
// and not as `items`.
TEST_F(EntityWalkTest, LinksArePassedOverAtEveryLevel) {
  const fs::path outside = dir.path() / "outside";
  write(outside / "secret.txt", "private");
  write(assets("q1") / "own.png", "own");
  fs::create_symlink(outside / "secret.txt", assets("q1") / "file-link.txt");
  fs::create_symlink(outside, assets("q1") / "dir-link");
  // The question folder is real and only its `assets` is a link, so q2 is expected among the ids
  // but without references.
  fs::create_directories(lib() / "items" / "q2.q");
  fs::create_directory_symlink(outside, lib() / "items" / "q2.q" / "assets");
  // Here the question folder itself is the link, so q3 must not be listed at all, although its
  // target is a valid question.
  fs::create_directory_symlink(lib() / "items" / "q1.q", lib() / "items" / "q3.q");

  LocalSourceTable table;
  auto walk = walk_entity_media(lib(), table);
  ASSERT_TRUE(walk) << detail(walk.error());
  EXPECT_EQ(walk->question_ids, (std::vector<std::string>{"q1", "q2"}));
  ASSERT_EQ(walk->refs.size(), 1u);
  EXPECT_EQ(walk->refs[0].filename, "own.png");
  // One source means that neither the linked file nor anything in the linked folder was hashed.
  EXPECT_EQ(table.size(), 1u);

  // A library whose `items` is a link to another library's items lists nothing.
  const fs::path other = dir.path() / "other";
  fs::create_directories(other);
  // The target is an `items` folder that has just been walked with success, so the empty result
  // can come only from its being reached through a link.
  fs::create_directory_symlink(lib() / "items", other / "items");
  LocalSourceTable t2;
  auto linked = walk_entity_media(other, t2);
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->question_ids.empty());
  EXPECT_TRUE(t2.empty());
}

// A named pipe under assets is no media file: reading it would wait for a writer that never
// comes, with the push holding its lock. The walk passes it over at every level.
TEST_F(EntityWalkTest, WhatIsNotARegularFileIsPassedOver) {
  write(assets("q1") / "own.png", "own");
  fs::create_directories(assets("q1") / "sub");
  // One pipe lies directly in `assets` and one in a sub-folder. The first has a media ending, so
  // its name alone would not exclude it.
  const fs::path pipes[] = {assets("q1") / "pipe.png", assets("q1") / "sub" / "deep.png"};
  for (const fs::path& p : pipes) ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
  // The walk runs on its own thread so that the test can time it. `table` belongs to that thread
  // until the join.
  std::promise<std::expected<EntityWalk, AppError>> done;
  auto walked = done.get_future();
  LocalSourceTable table;
  std::thread walker([&] { done.set_value(walk_entity_media(lib(), table)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool in_time = true;
  while (walked.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() < deadline) continue;
    // A walk that waits on a pipe: give it a writer that leaves at once, so it ends.
    in_time = false;
    // Opened for reading and writing without blocking, a pipe gets a writer for a moment; closing
    // it gives a waiting reader its end of file. The outer loop repeats this, since a walk freed
    // from one pipe may then wait on the other.
    for (const fs::path& p : pipes) {
      const int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  // Joined before any assertion that can leave the test, because destroying a joinable thread ends
  // the whole program.
  walker.join();
  EXPECT_TRUE(in_time) << "the walk waited on a named pipe";
  auto walk = walked.get();
  ASSERT_TRUE(walk) << detail(walk.error());
  ASSERT_EQ(walk->refs.size(), 1u);
  EXPECT_EQ(walk->refs[0].filename, "own.png");
  EXPECT_EQ(table.size(), 1u);
}

TEST_F(EntityWalkTest, NoItemsFolderGivesNothing) {
  // A regular file in the place of `items` is treated like a missing folder: two empty lists and
  // no error.
  write(lib() / "items", "a file named items");
  LocalSourceTable table;
  auto walk = walk_entity_media(lib(), table);
  ASSERT_TRUE(walk);
  EXPECT_TRUE(walk->question_ids.empty());
  EXPECT_TRUE(walk->refs.empty());
}

TEST(MediaSnapshotText, SortsByNameThenHashExtAndPlacement) {
  EXPECT_EQ(media_snapshot_text({}), "[]");
  // Each pair tests one key: "ab" has the lowest hash but follows both "a" hashes, hash "1"
  // precedes "2" despite its ext "z", and the two equal "a" entries are settled by placement.
  const std::string text = media_snapshot_text({{"b", "2", "", "entity"},
                                                {"a", "2", "", "shared"},
                                                {"a", "2", "", "entity"},
                                                {"a", "1", "z", "shared"},
                                                {"ab", "0", "", "shared"}});
  EXPECT_EQ(text, "[" + entry("a", "1", "z", "shared") + "," + entry("a", "2", "", "entity") + "," +
                      entry("a", "2", "", "shared") + "," + entry("ab", "0", "", "shared") + "," +
                      entry("b", "2", "", "entity") + "]");
}

// Fingerprints recomputed by the shell's printf and sha256sum.
TEST(MediaSnapshotFingerprint, HashesTheSortedEntryLines) {
  // The format is read by the shell's printf, hence the doubled backslashes: \000 is written as
  // text because a command string cannot carry a NUL.
  auto shell_sha = [](const std::string& printf_format) {
    std::string cmd = "printf '" + printf_format + "' | sha256sum";
    std::FILE* f = ::popen(cmd.c_str(), "r");
    char buf[80] = {0};
    if (f == nullptr || std::fgets(buf, sizeof buf, f) == nullptr) return std::string("<failed>");
    ::pclose(f);
    return std::string(buf, 64);
  };
  // An empty list has no lines, so its fingerprint is the hash of no bytes.
  EXPECT_EQ(media_snapshot_fingerprint("[]"), shell_sha(""));
  // Given in the wrong order on purpose, with CR LF inside a name, so sorting and the change of
  // line ends are both needed for a match.
  const std::string two = "[" + entry("b.png", "222222222222", "png", "shared") + "," +
                          entry("a\\r\\nb", "111111111111", "", "entity") + "]";
  // An octal escape takes at most three digits, so the ones after \000 stay part of the hash. The
  // two NULs in a row enclose the empty ext.
  EXPECT_EQ(media_snapshot_fingerprint(two),
            shell_sha("a\\nb\\000111111111111\\000\\000entity\\nb.png\\000222222222222\\000png"
                      "\\000shared"));
  // Text that is not a JSON list, and a lone object outside a list, both give no fingerprint.
  EXPECT_EQ(media_snapshot_fingerprint("0f3c"), std::nullopt);
  EXPECT_EQ(media_snapshot_fingerprint("{\"filename\":\"a\"}"), std::nullopt);
}

TEST(SharedMediaObjectPath, TakesTwoBytesOfTheHashAsItsFolder) {
  const fs::path root = "/lib";
  EXPECT_EQ(shared_media_object_path(root, "0a1b2c3d4e5f", "png"),
            fs::path("/lib/shared/media/0a/0a1b2c3d4e5f.png"));
  EXPECT_EQ(shared_media_object_path(root, "0a1b2c3d4e5f", ""),
            fs::path("/lib/shared/media/0a/0a1b2c3d4e5f"));
  // A hash of one byte has no two-byte prefix and serves whole as the folder name.
  EXPECT_EQ(shared_media_object_path(root, "a", "x"), fs::path("/lib/shared/media/a/a.x"));
  // The first character takes three bytes, so a cut after two would split it; the whole hash names
  // the folder.
  EXPECT_EQ(shared_media_object_path(root, "图ab", ""), fs::path("/lib/shared/media/图ab/图ab"));
}

}  // namespace
}  // namespace kovrin::app
