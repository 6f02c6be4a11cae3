/*
 * Exercises the snapshot, the META conversion and the change test on real files in temporary
 * libraries. Each test writes its question folders first, takes the snapshot, and then checks both
 * of its lists, since a folder may end up in one, in the other or in neither. The permission test
 * runs in two processes: the parent builds the library and starts the same test again as another
 * user, and the child does the reading. The change test also needs a database, which the sync
 * fixture supplies.
 */
#include "app/sync_push/local_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app/cloud_sync/sync_db.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/sync_push/testing/sync_fixture.hpp"
#include "base/json/writer.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::TempDir;
using kovrin::testing::write_file;

// Writes through the project's own JSON writer, so a comparison with the result covers key order
// and number form as well as the values.
std::string compact(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.value(v);
  return out;
}

// A whole question source whose line breaks are `eol`.
std::string whole(std::string_view id, std::string_view body, std::string_view eol = "\n") {
  // The fixture's text has its line feeds replaced one by one; with "\r\n" the same question gets
  // other bytes but the same lines.
  std::string text = test_support::SyncFixture::question_text(id, body);
  std::string out;
  for (char c : text) out += c == '\n' ? std::string(eol) : std::string(1, c);
  return out;
}

std::vector<std::string> ids_of(const LocalSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& q : s.questions) out.push_back(q.local_qid);
  return out;
}

// The temporary folder has no items/ at all, which must count as an empty library and not as a
// failed listing.
TEST(LocalSnapshot, ALibraryWithoutItemsGivesTwoEmptyLists) {
  TempDir dir;
  auto snap = collect_local_questions(dir.path());
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->questions.empty());
  EXPECT_TRUE(snap->unreadable.empty());
}

TEST(LocalSnapshot, OnlyReadableQuestionFoldersAreTakenAndTheRestSayWhy) {
  TempDir dir;
  const fs::path items = dir.path() / "items";
  // Written before "a" and with CRLF breaks: the expected order a, b is then not the order of
  // creation, and the text and hash checks below have line endings to tell apart.
  write_file(items / "b.q" / "source.kvq", whole("b", "B", "\r\n"));
  write_file(items / "a.q" / "source.kvq", whole("a", "A"));
  fs::create_directories(items / "empty.q");                        // no source.kvq: neither list
  write_file(items / "notes" / "source.kvq", whole("notes", "x"));  // no ".q": never looked at
  write_file(items / "q1 (conflicted copy).q" / "source.kvq", whole("q1", "C"));  // left out
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so this file can be read but not
  // decoded.
  write_file(items / "bad.q" / "source.kvq", std::string("\xff\xfe", 2));
  // Emptied, and cut short inside the question, by a write that was stopped: never sent.
  const std::string cut = whole("cut", "一半");
  write_file(items / "cut.q" / "source.kvq", cut.substr(0, cut.find("\\end{question}")));
  write_file(items / "emptied.q" / "source.kvq", "");
  auto snap = collect_local_questions(dir.path());
  ASSERT_TRUE(snap);
  EXPECT_EQ(ids_of(*snap), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(snap->questions[1].rel_path, "items/b.q/source.kvq");
  // The text keeps its CRLF breaks as read, although the hash equals that of the LF form.
  EXPECT_EQ(snap->questions[1].text, whole("b", "B", "\r\n"));
  // The hash does not see line-ending styles.
  EXPECT_EQ(snap->questions[1].hash, sync_text_hash(whole("b", "B")));
  ASSERT_EQ(snap->unreadable.size(), 4u);
  EXPECT_EQ(snap->unreadable[0].local_qid, "bad");
  EXPECT_FALSE(snap->unreadable[0].reason.empty());
  EXPECT_EQ(snap->unreadable[1].local_qid, "cut");
  EXPECT_EQ(snap->unreadable[1].reason, kNotWholeQuestionReason);
  EXPECT_EQ(snap->unreadable[2].local_qid, "emptied");
  EXPECT_EQ(snap->unreadable[2].reason, kNotWholeQuestionReason);
  EXPECT_EQ(snap->unreadable[3].local_qid, "q1 (conflicted copy)");
  EXPECT_EQ(snap->unreadable[3].reason, kConflictCopyFolderReason);
}

// The tests run as root, for whom no permission bits refuse a read: the reading side runs as
// nobody.
TEST(LocalSnapshot, AFileItsReaderMayNotOpenIsListedWithTheSystemText) {
  // Set only for the second run, this variable tells the child where the parent built the library.
  const char* lib = std::getenv("KOVRIN_TEST_SNAPSHOT_LIB");
  // The child's half: it checks the snapshot and returns before the set-up below, which belongs to
  // the parent.
  if (kovrin::testing::in_rerun() && lib != nullptr) {
    auto snap = collect_local_questions(lib);
    ASSERT_TRUE(snap);
    EXPECT_EQ(ids_of(*snap), std::vector<std::string>{"open"});
    ASSERT_EQ(snap->unreadable.size(), 1u);
    EXPECT_EQ(snap->unreadable[0].local_qid, "shut");
    EXPECT_EQ(snap->unreadable[0].reason,
              std::make_error_code(std::errc::permission_denied).message());
    return;
  }
  TempDir dir;
  write_file(dir.path() / "items" / "open.q" / "source.kvq", whole("open", "o"));
  write_file(dir.path() / "items" / "shut.q" / "source.kvq", whole("shut", "s"));
  // The child must be able to list and enter each folder on the way down; otherwise the listing or
  // "open" would fail too, and the test would not single out the one closed file.
  for (const fs::path& p : {dir.path(), dir.path() / "items", dir.path() / "items" / "open.q",
                            dir.path() / "items" / "shut.q"})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir.path() / "items" / "open.q" / "source.kvq",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // No permission bits at all, so the unprivileged child is refused while the folder around the
  // file stays open to it.
  fs::permissions(dir.path() / "items" / "shut.q" / "source.kvq", fs::perms::none);
  // User and group 65534 with the supplementary groups cleared leave the child only the "others"
  // bits set above.
  auto r = kovrin::testing::rerun_current_test(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
      {{"KOVRIN_TEST_SNAPSHOT_LIB", dir.path().string()}});
  EXPECT_TRUE(r.passed()) << r.output;
}

// The fields stand in the text in another order than in the expected JSON, so the sorting shows;
// 3, 0.5 and true must come out as a number, a number and a boolean, not as strings.
TEST(LocalSnapshot, MetaBecomesAnObjectInKeyOrderWithTypedValues) {
  const std::string text =
      "%%KOVRIN-META v=0.1\n%% type: 单选题\n%% id: q1\n%% answer: B\n%% difficulty: 3\n"
      "%% p: 0.5\n%% checked: true\n%%END-META\n\\begin{question}x\\end{question}\n";
  EXPECT_EQ(compact(meta_to_json(text)),
            R"({"answer":"B","checked":true,"difficulty":3,"id":"q1","p":0.5,"type":"单选题"})");
  EXPECT_EQ(compact(meta_to_json("\\begin{question}x\\end{question}")), "{}");
}

// Three cases at once: "a" has a row with a matching hash, "b" a row with an older hash, and "c"
// no row. Only b and c may come back, b with has_state true and c with false.
TEST(LocalSnapshot, TheChangeTestLeavesOutOnlyQuestionsWhoseBaseHashMatches) {
  test_support::SyncFixture f;
  f.write_question("a", whole("a", "same", "\r\n"));
  f.write_question("b", whole("b", "edited"));
  f.write_question("c", whole("c", "new"));
  auto db = f.db();
  // The stored hash comes from the LF text while the file on disk has CRLF breaks, so "a" also
  // shows that a change of line endings alone is no change.
  ASSERT_TRUE(sync_state_upsert(
      db, {"cq-a", "a", "items/a.q/source.kvq", sync_text_hash(whole("a", "same")), 1, 1}));
  ASSERT_TRUE(sync_state_upsert(
      db, {"cq-b", "b", "items/b.q/source.kvq", sync_text_hash(whole("b", "old")), 1, 1}));
  auto snap = collect_local_questions(f.root());
  ASSERT_TRUE(snap);
  auto changed = collect_changed_questions(snap->questions, db);
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 2u);
  EXPECT_EQ((*changed)[0].local_qid, "b");
  EXPECT_TRUE((*changed)[0].has_state);
  EXPECT_EQ((*changed)[1].local_qid, "c");
  EXPECT_FALSE((*changed)[1].has_state);
}

}  // namespace
}  // namespace kovrin::app
