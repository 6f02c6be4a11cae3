/*
 * Runs the commands against real files in a temporary library and compares whole JSON replies and
 * table contents. Sources live beside the library, so a scan does not see them. Some tests fill
 * the store through ingest_media; others write objects and pointers by hand to get states that an
 * ingest would not leave behind. Connections used for setup are closed by an inner scope before
 * the command under test runs.
 */
#include "app/media_store/media_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/db/testing/held_database.hpp"
#include "app/media_store/media_db.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"
#include "src/mediaref.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// Dereferences without a check, so it is meant for values that can be written as text.
std::string text_of(const json::Value& v) { return *json::to_text(v); }

// Takes its own copy, so the caller's list keeps its order. Used where the order of rows is no
// part of what is tested.
template <class T>
std::vector<T> sorted(std::vector<T> v, auto key) {
  std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return v;
}

// std::get throws if the error holds another alternative, so a failure of the wrong sort ends the
// test instead of passing. The reference lives as long as e does.
const AppError::Command& command_of(const AppError& e) {
  return std::get<AppError::Command>(e.value);
}

class MediaCommands : public ::testing::Test {
 protected:
  // Only names the folder. It comes into being when something is written into it, or when a test
  // creates it.
  std::string lib() const { return (dir_.path() / "lib").string(); }
  fs::path src(const std::string& name, std::string_view bytes) {
    fs::path p = dir_.path() / "src" / name;
    testing::write_file(p, bytes);
    return p;
  }
  // A pointer written by hand.
  void pointer(const std::string& rel, const std::string& hash, const std::string& original) {
    // rel is taken from the library's root, and the object named by hash need not exist, which is
    // how broken pointers are made.
    testing::write_file(
        fs::path(lib()) / rel,
        format_mediaref({hash, 1, std::string(mime_for_extension("mp4")), original}));
  }
  testing::TempDir dir_;
};

// Covers both placements: the mp4 goes to the shared store under a folder named by the first two
// digits of its hash, the png stays in the question's assets with a null hash. A logical name that
// climbs out of the folder is refused.
TEST_F(MediaCommands, IngestRepliesWithPlacementAndHash) {
  auto shared = ingest_media(lib(), "q1", src("c.mp4", "video").string(), "clip.mp4");
  ASSERT_TRUE(shared);
  const std::string hash = shared->find("hash")->as_string();
  ASSERT_EQ(hash.size(), 12u);
  EXPECT_EQ(text_of(*shared), R"({"placement":"shared","logicalName":"clip.mp4","writtenAt":")" +
                                  lib() + "/shared/media/" + hash.substr(0, 2) + "/" + hash +
                                  R"(.mp4","deduped":false,"hash":")" + hash + R"("})");
  auto entity = ingest_media(lib(), "q1", src("p.png", "pic").string(), "p.png");
  ASSERT_TRUE(entity);
  EXPECT_EQ(text_of(*entity), R"({"placement":"entity","logicalName":"p.png","writtenAt":")" +
                                  lib() +
                                  R"(/items/q1.q/assets/p.png","deduped":false,"hash":null})");
  auto refused = ingest_media(lib(), "q1", src("p.png", "pic").string(), "../p.png");
  ASSERT_FALSE(refused);
  EXPECT_EQ(command_of(refused.error()).code, "E-MEDIA-INVALID-NAME");
  EXPECT_EQ(command_of(refused.error()).message_key, "errors.media.invalid_name");
}

TEST_F(MediaCommands, RebuildingADeletedDatabaseRestoresObjectsRefsAndCounts) {
  fs::path a = src("a.mp4", "aaaa");
  fs::path b = src("b.webm", "bbbbbb");
  ASSERT_TRUE(ingest_media(lib(), "q1", a.string(), "a.mp4"));
  // The same bytes under a second question and name: still one object but another reference, hence
  // 2 objects and 3 refs below.
  ASSERT_TRUE(ingest_media(lib(), "q2", a.string(), "same.mp4"));
  ASSERT_TRUE(ingest_media(lib(), "q2", b.string(), "b.webm"));
  std::vector<MediaObject> before_objects;
  std::vector<MediaRef> before_refs;
  {
    auto db = open_media_db(lib());
    before_objects = *list_media_objects(*db);
    before_refs = *list_media_refs(*db);
  }
  // The -wal and -shm files are SQLite's companions of the database and go with it, so nothing of
  // the old contents is left to be picked up.
  for (const char* f : {"media.db", "media.db-wal", "media.db-shm"})
    fs::remove(fs::path(lib()) / ".index" / f);

  auto rebuilt = ensure_media_db(lib());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(text_of(*rebuilt), R"({"objects":2,"refs":3})");
  auto db = open_media_db(lib());
  auto by_hash = [](const MediaObject& o) { return o.hash; };
  auto by_ref = [](const MediaRef& r) { return r.question_id + "/" + r.filename; };
  // The rebuild inserts in the order files are listed, not the order they were ingested, so both
  // sides are sorted first.
  EXPECT_EQ(sorted(*list_media_objects(*db), by_hash), sorted(before_objects, by_hash));
  EXPECT_EQ(sorted(*list_media_refs(*db), by_ref), sorted(before_refs, by_ref));
}

// Each file here but the first breaks one rule for objects, and each pointer but the first breaks
// one for references, so a count above 1 means that a rule was lost.
TEST_F(MediaCommands, RebuildSkipsWhatIsNotAnObjectOrAValidReference) {
  const fs::path media = fs::path(lib()) / "shared/media";
  testing::write_file(media / "ab/abcdef012345.mp4", "good");
  testing::write_file(media / "AB/ABCDEF012345.mp4", "upper case");
  testing::write_file(media / "ab/abcdef01234.mp4", "11 digits");
  testing::write_file(media / "ab/abcdef0123456.mp4", "13 digits");
  // The name itself is a valid 12-digit address; it is the missing two-digit folder that keeps it
  // out.
  testing::write_file(media / "abcdef012346.mp4", "not in a shard");
  pointer("items/q1.q/assets/good.mp4.mediaref", "abcdef012345", "good.mp4");
  // A well-formed pointer whose object is absent.
  pointer("items/q2.q/assets/gone.mp4.mediaref", "0123456789ab", "gone.mp4");
  // Names the good object, but its folder lacks the ".q" ending, so it yields no question id.
  pointer("items/q3/assets/noq.mp4.mediaref", "abcdef012345", "noq.mp4");
  testing::write_file(fs::path(lib()) / "items/q4.q/assets/bad.mp4.mediaref", "not a pointer");
  // Stale rows disappear.
  {
    auto db = open_media_db(lib());
    ASSERT_TRUE(insert_media_object(*db, "ffffffffffff", "png", 1, "image/png", 0));
  }
  auto r = ensure_media_db(lib());
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(*r), R"({"objects":1,"refs":1})");
  auto db = open_media_db(lib());
  // The size 4 is the length of "good", the type follows from the extension, and the final 1 is
  // the recounted reference.
  EXPECT_EQ(*list_media_objects(*db),
            (std::vector<MediaObject>{{"abcdef012345", "mp4", 4, "video/mp4", 1}}));
  EXPECT_EQ(*list_media_refs(*db), (std::vector<MediaRef>{{"q1", "good.mp4", "abcdef012345"}}));
}

// The old rows name an object with no file on disk, so a rebuild that went through would have
// removed them. Finding them afterwards shows that the deletes were undone.
TEST_F(MediaCommands, AFailedRebuildKeepsThePreviousTables) {
  testing::write_file(fs::path(lib()) / "shared/media/ab/abcdef012345.mp4", "good");
  pointer("items/q1.q/assets/good.mp4.mediaref", "abcdef012345", "good.mp4");
  {
    auto db = open_media_db(lib());
    ASSERT_TRUE(insert_media_object(*db, "ffffffffffff", "png", 1, "image/png", 0));
    ASSERT_TRUE(add_media_ref(*db, "old", "x.png", "ffffffffffff"));
    // The trigger fails the insert into media_refs, which comes after both deletes and the
    // object's insert: the late point where a missing rollback would show.
    ASSERT_TRUE(db->execute_batch(
        "CREATE TRIGGER refuse BEFORE INSERT ON media_refs BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END"));
  }
  auto r = ensure_media_db(lib());
  ASSERT_FALSE(r);
  EXPECT_EQ(command_of(r.error()).code, "E-CMD-IO");
  // The text raised inside SQLite reaches the caller unchanged as the error's detail.
  EXPECT_EQ(command_of(r.error()).detail, "refused");
  auto db = open_media_db(lib());
  EXPECT_EQ(*list_media_objects(*db),
            (std::vector<MediaObject>{{"ffffffffffff", "png", 1, "image/png", 1}}));
  EXPECT_EQ(*list_media_refs(*db), (std::vector<MediaRef>{{"old", "x.png", "ffffffffffff"}}));
}

TEST_F(MediaCommands, EmptyLibraryGivesZerosAndAFileIsNotALibrary) {
  // The folder must exist here, since a missing library is an error and not an empty one.
  fs::create_directories(lib());
  EXPECT_EQ(text_of(*ensure_media_db(lib())), R"({"objects":0,"refs":0})");
  EXPECT_EQ(
      text_of(*scan_media_integrity(lib())),
      R"({"broken":0,"invalid":0,"orphan":0,"brokenExamples":[],"invalidExamples":[],"orphanExamples":[]})");
  const std::string file = src("f.txt", "x").string();
  // Both commands have the same signature, so one loop over function pointers checks their shared
  // refusal.
  for (auto* cmd : {&ensure_media_db, &scan_media_integrity}) {
    auto r = (*cmd)(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(command_of(r.error()).code, "E-CMD-IO");
    EXPECT_EQ(command_of(r.error()).detail, "路径不是目录：" + file);
  }
}

// A pointer file that is a hard link to the library's index: the rebuild and the scan take it
// for what it is not, an unreadable pointer, without reading it; the index keeps its locks.
TEST_F(MediaCommands, APointerThatIsTheIndexIsNeverRead) {
  test_support::HeldDatabase db(fs::path(lib()) / ".index" / "lib.db");
  const fs::path assets = fs::path(lib()) / "items/q1.q/assets";
  fs::create_directories(assets);
  // A hard link shares the inode, so opening the pointer would open the index itself. POSIX record
  // locks belong to the process and are dropped when it closes any descriptor on the file, so even
  // a read followed by a close would lose them.
  fs::create_hard_link(db.path(), assets / "v.mp4.mediaref");
  testing::write_file(fs::path(lib()) / "shared/media/ab/abcdef012345.mp4", "object");
  auto rebuilt = ensure_media_db(lib());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(text_of(*rebuilt), R"({"objects":1,"refs":0})");
  auto scanned = scan_media_integrity(lib());
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->find("invalid")->as_uint(), 1u);
  // Asked from another process because a process's own record locks never conflict with
  // themselves.
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

// Eleven zeros and one digit make seven valid addresses with no object behind them: seven broken
// pointers, more than the five examples allowed.
TEST_F(MediaCommands, ScanCountsBrokenInvalidAndOrphansWithFiveExamples) {
  for (int i = 0; i < 7; ++i)
    pointer("items/q" + std::to_string(i) + ".q/assets/v.mp4.mediaref",
            "00000000000" + std::to_string(i), "v.mp4");
  testing::write_file(fs::path(lib()) / "items/bad.q/assets/x.mp4.mediaref", "garbage");
  // A folder without ".q" is still checked.
  pointer("items/plain/assets/ok.mp4.mediaref", "abcdef012345", "ok.mp4");
  testing::write_file(fs::path(lib()) / "shared/media/ab/abcdef012345.mp4", "referenced");
  testing::write_file(fs::path(lib()) / "shared/media/cd/cdcdcdcdcdcd.mp4", "orphan");
  // A leftover temporary file counts as an orphan too, which makes two with the unreferenced
  // object; abcdef012345 is spared by the pointer in items/plain.
  testing::write_file(fs::path(lib()) / "shared/media/cd/.x.mp4.tmp-1-1", "temporary");

  auto r = scan_media_integrity(lib());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("broken")->as_uint(), 7u);
  EXPECT_EQ(r->find("invalid")->as_uint(), 1u);
  EXPECT_EQ(r->find("orphan")->as_uint(), 2u);
  const auto& broken = r->find("brokenExamples")->as_array();
  ASSERT_EQ(broken.size(), 5u);
  // Which five of the seven are shown depends on the listing order, so only the common start and
  // end of the paths are checked.
  for (const auto& p : broken) {
    EXPECT_TRUE(p.as_string().starts_with(lib() + "/items/q")) << p.as_string();
    EXPECT_TRUE(p.as_string().ends_with("/assets/v.mp4.mediaref")) << p.as_string();
  }
  EXPECT_EQ(text_of(*r->find("invalidExamples")),
            "[\"" + lib() + "/items/bad.q/assets/x.mp4.mediaref\"]");
  auto orphans = r->find("orphanExamples")->as_array();
  std::vector<std::string> names;
  for (const auto& o : orphans) names.push_back(fs::path(o.as_string()).filename().string());
  // Sorted for the same reason; '.' comes before 'c'.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".x.mp4.tmp-1-1", "cdcdcdcdcdcd.mp4"}));
}

}  // namespace
}  // namespace kovrin::app
