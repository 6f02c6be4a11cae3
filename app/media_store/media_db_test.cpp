/*
 * Exercises the media database against real files, with a fresh temporary folder as the library in
 * each test. The cases go from opening and schema, through inserting objects and moving or
 * removing references, to a seeded random run and forced failures. Results are read back through
 * the listing functions, and the first test also asks the sqlite3 command-line shell, which must
 * be installed. Some tests write ref_count directly or add a trigger to reach states that the
 * normal calls do not produce.
 */
#include "app/media_store/media_db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// Collects standard output only; the exit status is dropped. When the command cannot be started
// the result is empty, which shows up as a failed comparison in the caller.
std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Gives -1 for a hash without a row, so a missing object cannot pass for one with count 0. EXPECT
// is used because ASSERT needs a function returning void.
std::int64_t count_of(Connection& db, const std::string& hash) {
  auto objects = list_media_objects(db);
  EXPECT_TRUE(objects);
  for (const MediaObject& o : *objects)
    if (o.hash == hash) return o.ref_count;
  return -1;
}

TEST(MediaDb, OpeningCreatesIndexFolderAndTheExactSchema) {
  testing::TempDir dir;
  { ASSERT_TRUE(open_media_db(dir.path())); }
  // The braces above have already closed the connection, so the file is inspected with no
  // connection of this test open.
  ASSERT_TRUE(fs::is_regular_file(dir.path() / ".index" / "media.db"));
  // The sqlite3 shell prints each statement as stored, which drops "IF NOT EXISTS ".
  std::string expected(kMediaDbSchema.substr(1));
  // The erased text is 14 characters with its trailing space: "CREATE TABLE IF NOT EXISTS
  // media_refs" becomes "CREATE TABLE media_refs". The loop is needed because the schema holds it
  // three times.
  for (std::size_t at; (at = expected.find("IF NOT EXISTS ")) != std::string::npos;)
    expected.erase(at, 14);
  EXPECT_EQ(run_command("sqlite3 '" + (dir.path() / ".index" / "media.db").string() + "' .schema"),
            expected);
  // WAL is set on the file.
  EXPECT_EQ(run_command("sqlite3 '" + (dir.path() / ".index" / "media.db").string() +
                        "' 'PRAGMA journal_mode'"),
            "wal\n");
  // Opening again keeps the data.
  {
    auto db = open_media_db(dir.path());
    ASSERT_TRUE(insert_media_object(*db, "aaaaaaaaaaaa", "mp4", 5, "video/mp4", 1));
  }
  // This third open runs the schema batch over a table that has a row, which must survive.
  auto db = open_media_db(dir.path());
  EXPECT_EQ(list_media_objects(*db)->size(), 1u);
}

TEST(MediaDb, IndexFolderThatCannotBeMadeIsACantOpenError) {
  testing::TempDir dir;
  // A plain file takes the folder's name, so create_directories fails before SQLite is involved.
  testing::write_file(dir.path() / ".index", "a file where the folder should be");
  auto db = open_media_db(dir.path());
  ASSERT_FALSE(db);
  // 14 is SQLITE_CANTOPEN, the code open_media_db puts into the error itself.
  EXPECT_EQ(db.error().primary_code(), 14);
  EXPECT_TRUE(db.error().message.starts_with("建 .index/ 失败：")) << db.error().message;
}

TEST(MediaDb, InsertKeepsTheFirstRow) {
  testing::TempDir dir;
  auto db = open_media_db(dir.path());
  EXPECT_EQ(*insert_media_object(*db, "aaaaaaaaaaaa", "MP4", 10, "video/mp4", 7), 1);
  EXPECT_EQ(*insert_media_object(*db, "aaaaaaaaaaaa", "mov", 99, "video/quicktime", 8), 0);
  auto objects = list_media_objects(*db);
  ASSERT_EQ(objects->size(), 1u);
  // Extension, size and type are those of the first insert, with the capitals of "MP4" kept, and
  // the count is 0 because nothing references the object yet.
  EXPECT_EQ((*objects)[0], (MediaObject{"aaaaaaaaaaaa", "MP4", 10, "video/mp4", 0}));
}

TEST(MediaDb, ReferencesCountOncePerQuestionAndName) {
  testing::TempDir dir;
  auto db = open_media_db(dir.path());
  ASSERT_TRUE(insert_media_object(*db, "xxxxxxxxxxxx", "mp4", 1, "video/mp4", 0));
  ASSERT_TRUE(insert_media_object(*db, "yyyyyyyyyyyy", "mp4", 1, "video/mp4", 0));
  ASSERT_TRUE(add_media_ref(*db, "q1", "a.mp4", "xxxxxxxxxxxx"));
  ASSERT_TRUE(add_media_ref(*db, "q1", "a.mp4", "xxxxxxxxxxxx"));
  EXPECT_EQ(count_of(*db, "xxxxxxxxxxxx"), 1);
  // Another hash under the same (question, name): the pointer names other content now, and
  // the row and both counts follow it.
  ASSERT_TRUE(add_media_ref(*db, "q1", "a.mp4", "yyyyyyyyyyyy"));
  EXPECT_EQ(count_of(*db, "xxxxxxxxxxxx"), 0);
  EXPECT_EQ(count_of(*db, "yyyyyyyyyyyy"), 1);
  EXPECT_EQ(*media_ref_hash(*db, "q1", "a.mp4"), "yyyyyyyyyyyy");
  // Back again, with a count at 0 already held by another question's reference.
  ASSERT_TRUE(add_media_ref(*db, "q3", "c.mp4", "xxxxxxxxxxxx"));
  // Forces the count to 0 while q1 still references this object, so the next move would reach -1
  // without the MAX in the update.
  ASSERT_TRUE(
      db->execute_batch("UPDATE media_objects SET ref_count = 0 WHERE hash = 'yyyyyyyyyyyy'"));
  ASSERT_TRUE(add_media_ref(*db, "q1", "a.mp4", "xxxxxxxxxxxx"));
  // One from q3/c.mp4 and one from q1/a.mp4, which has just moved back.
  EXPECT_EQ(count_of(*db, "xxxxxxxxxxxx"), 2);
  EXPECT_EQ(count_of(*db, "yyyyyyyyyyyy"), 0);  // never below 0
  EXPECT_EQ(*media_ref_hash(*db, "q1", "a.mp4"), "xxxxxxxxxxxx");
  ASSERT_TRUE(remove_media_ref(*db, "q3", "c.mp4"));
  // A reference to an unknown object is kept and counts nothing.
  ASSERT_TRUE(add_media_ref(*db, "q2", "b.mp4", "zzzzzzzzzzzz"));
  // The rows left are q1/a.mp4 and q2/b.mp4; the one of q3 was removed above.
  EXPECT_EQ(list_media_refs(*db)->size(), 2u);
}

TEST(MediaDb, RemovingMissingOrZeroCountedReferencesIsHarmless) {
  testing::TempDir dir;
  auto db = open_media_db(dir.path());
  ASSERT_TRUE(insert_media_object(*db, "xxxxxxxxxxxx", "mp4", 1, "video/mp4", 0));
  EXPECT_TRUE(remove_media_ref(*db, "q1", "none.mp4"));
  ASSERT_TRUE(add_media_ref(*db, "q1", "a.mp4", "xxxxxxxxxxxx"));
  // The reference stays while its count is forced to 0, so the removal has to lower a count that
  // is already at the floor.
  ASSERT_TRUE(db->execute_batch("UPDATE media_objects SET ref_count = 0"));
  ASSERT_TRUE(remove_media_ref(*db, "q1", "a.mp4"));
  EXPECT_EQ(count_of(*db, "xxxxxxxxxxxx"), 0);
  EXPECT_TRUE(list_media_refs(*db)->empty());
  EXPECT_EQ(*media_ref_hash(*db, "q1", "a.mp4"), std::nullopt);
}

TEST(MediaDb, CountsMatchTheReferencesAfterAnySequence) {
  testing::TempDir dir;
  auto db = open_media_db(dir.path());
  const std::string hashes[] = {"aaaaaaaaaaaa", "bbbbbbbbbbbb", "cccccccccccc"};
  for (const auto& h : hashes) ASSERT_TRUE(insert_media_object(*db, h, "mp4", 1, "video/mp4", 0));
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    // Five questions and three names make 15 pairs for 300 steps, so repeated adds, moves to
    // another hash and removals of absent rows all come up.
    std::string q = "q" + std::to_string(rng() % 5);
    std::string name = std::to_string(rng() % 3) + ".mp4";
    if (rng() % 3 == 0)
      ASSERT_TRUE(remove_media_ref(*db, q, name));
    else
      ASSERT_TRUE(add_media_ref(*db, q, name, hashes[rng() % 3]));
  }
  auto refs = list_media_refs(*db);
  for (const auto& h : hashes) {
    // The expected number comes from the reference rows, independently of the stored ref_count it
    // is compared with.
    auto n =
        std::count_if(refs->begin(), refs->end(), [&](const MediaRef& r) { return r.hash == h; });
    EXPECT_EQ(count_of(*db, h), n) << h;
  }
  // Makes every count wrong at once. The recount must return 3, one per object, and restore the
  // numbers; refs is still valid since only media_objects changed.
  ASSERT_TRUE(db->execute_batch("UPDATE media_objects SET ref_count = 99"));
  EXPECT_EQ(*recount_media_refs(*db), 3);
  for (const auto& h : hashes) {
    auto n =
        std::count_if(refs->begin(), refs->end(), [&](const MediaRef& r) { return r.hash == h; });
    EXPECT_EQ(count_of(*db, h), n) << h;
  }
}

TEST(MediaDb, AFailedReferenceChangeLeavesTheDatabaseAsItWas) {
  testing::TempDir dir;
  auto db = open_media_db(dir.path());
  ASSERT_TRUE(insert_media_object(*db, "xxxxxxxxxxxx", "mp4", 1, "video/mp4", 0));
  // Make the count update fail after the row insert succeeded.
  ASSERT_TRUE(db->execute_batch(
      "CREATE TRIGGER no_count BEFORE UPDATE ON media_objects BEGIN SELECT RAISE(ABORT, 'no'); "
      "END"));
  // The reference row is inserted before the count update fails, so an empty list proves the
  // rollback.
  EXPECT_FALSE(add_media_ref(*db, "q1", "a.mp4", "xxxxxxxxxxxx"));
  EXPECT_TRUE(list_media_refs(*db)->empty());
  ASSERT_TRUE(db->execute_batch("DROP TRIGGER no_count"));
  // Succeeds only if the failed call left no transaction open, since its own BEGIN would be
  // refused otherwise.
  ASSERT_TRUE(add_media_ref(*db, "q1", "a.mp4", "xxxxxxxxxxxx"));
  ASSERT_TRUE(db->execute_batch(
      "CREATE TRIGGER no_count BEFORE UPDATE ON media_objects BEGIN SELECT RAISE(ABORT, 'no'); "
      "END"));
  // The DELETE has already run when the count update fails; the row is back because the
  // transaction was dropped uncommitted.
  EXPECT_FALSE(remove_media_ref(*db, "q1", "a.mp4"));
  EXPECT_EQ(list_media_refs(*db)->size(), 1u);
  // A reference moved to another hash whose counts cannot move keeps its old hash.
  ASSERT_TRUE(insert_media_object(*db, "yyyyyyyyyyyy", "mp4", 1, "video/mp4", 0));
  // The trigger fires on UPDATE only, so the insert above passes. Here the row is moved first, and
  // the failing count update must take that move back.
  EXPECT_FALSE(add_media_ref(*db, "q1", "a.mp4", "yyyyyyyyyyyy"));
  EXPECT_EQ(*media_ref_hash(*db, "q1", "a.mp4"), "xxxxxxxxxxxx");
}

}  // namespace
}  // namespace kovrin::app
