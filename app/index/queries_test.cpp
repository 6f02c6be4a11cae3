/*
 * Checks the index queries against a fixture index holding a few small files. Tests add files,
 * then change rows behind the queries' back with plain SQL, by setting `tombstoned` or installing
 * a trigger that refuses a write, and compare what the calls return with what the tables hold.
 * Where the number of statements matters, SQLite's trace hook collects their text. Two tests end a
 * call with BEGIN and COMMIT, as SQLite refuses BEGIN while a transaction is open.
 */
#include "app/index/queries.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/index/testing/index_test_util.hpp"

namespace kovrin::app {
namespace {

using testutil::column;
using testutil::exec;
using testutil::question;
using testutil::value;

// The tree shape handed to rebuild_folder_members: an id, the question ids directly in the folder,
// and nested folders, which may hold further ones.
struct Folder {
  std::string id;
  std::vector<std::string> items;
  std::vector<Folder> children;
};

class QueriesTest : public testutil::IndexFixture {
 protected:
  // The id goes into the question's body as well as its metadata, so the stored raw text contains
  // it. The ASSERT leaves only this helper: a failed put is reported, but the calling test runs
  // on.
  void add(const std::string& file, const std::string& id) {
    ASSERT_EQ(put(file, question({"id: " + id}, "\\begin{question}" + id + "\\end{question}")),
              true);
  }
};

// Collects the text of every statement the connection runs.
int trace_cb(unsigned, void* ctx, void* p, void*) {
  // The text is copied because SQLite owns the returned string. It keeps its `?` marks unexpanded,
  // which is what lets a test count placeholders. `ctx` must be the vector passed to
  // sqlite3_trace_v2.
  static_cast<std::vector<std::string>*>(ctx)->push_back(
      sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
  return 0;
}

TEST_F(QueriesTest, IndexedPathsNotSeen) {
  add("a.kvq", "a");
  add("b.kvq", "b");
  // A tombstoned file still has its row in `files`, and the listing below is expected to include
  // it.
  exec(conn(), "UPDATE files SET tombstoned=1 WHERE path='b.kvq';");
  auto all = list_indexed_paths(*index, {});
  ASSERT_TRUE(all.has_value());
  // The listing query has no ORDER BY, so the paths are sorted before comparing.
  std::sort(all->begin(), all->end());
  EXPECT_EQ(*all, (std::vector<std::string>{"a.kvq", "b.kvq"}));
  // Neither the order of the seen paths nor one the index lacks (x.kvq) may affect the result.
  const std::vector<std::string> seen = {"b.kvq", "a.kvq", "x.kvq"};
  EXPECT_EQ(list_indexed_paths(*index, seen), std::vector<std::string>{});
  const std::vector<std::string> only_a = {"a.kvq"};
  EXPECT_EQ(list_indexed_paths(*index, only_a), (std::vector<std::string>{"b.kvq"}));
}

TEST_F(QueriesTest, TombstoneRemovesOrMarksStaleFiles) {
  add("keep.kvq", "k");
  add("drop.kvq", "d");
  add("here.kvq", "h");
  const std::vector<std::string> seen = {"here.kvq"};
  // One file per outcome: here.kvq was seen and stays, keep.kvq is unseen but in the keep list and
  // gets marked, drop.kvq is in neither and is deleted.
  auto removed = tombstone_files(*index, seen, {"keep.kvq"});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // Only deleted files are counted; the marked keep.kvq is not.
  EXPECT_EQ(*removed, 1u);
  // Path and flag are joined into one string, so "keep.kvq1" means keep.kvq with tombstoned=1.
  EXPECT_EQ(column(conn(), "SELECT path || tombstoned FROM files ORDER BY path"),
            (std::vector<std::string>{"here.kvq0", "keep.kvq1"}));
  // A marked file keeps its questions; only those of the deleted file go.
  EXPECT_EQ(column(conn(), "SELECT qid FROM docs ORDER BY qid"),
            (std::vector<std::string>{"h", "k"}));
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM questions_jieba WHERE qid='d'"), "0");
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM docs_hashes WHERE qid='d'"), "0");

  // Still absent at the next prune: marked again while kept, removed for good otherwise.
  EXPECT_EQ(tombstone_files(*index, seen, {"keep.kvq"}), 0u);
  EXPECT_EQ(value(conn(), "SELECT tombstoned FROM files WHERE path='keep.kvq'"), "1");
  // Once out of the keep list, a file that is already tombstoned is deleted and counted.
  EXPECT_EQ(tombstone_files(*index, seen, {}), 1u);
  EXPECT_EQ(column(conn(), "SELECT path FROM files"), (std::vector<std::string>{"here.kvq"}));
}

TEST_F(QueriesTest, TombstoneLeavesWhatTheCallerFindsStillThere) {
  add("back.kvq", "b");  // kept as a recoverable deletion, were it gone
  add("here.kvq", "h");  // would be removed for good, were it gone
  add("gone.kvq", "g");  // really gone, kept
  add("drop.kvq", "d");  // really gone, not kept
  std::vector<std::string> asked;
  // Records each path it is asked about, so the test can check who was asked as well as what was
  // done.
  auto still_there = [&](const std::string& p) {
    asked.push_back(p);
    return p == "back.kvq" || p == "here.kvq";
  };
  // Nothing is passed as seen, so all four files are candidates and only the callback can spare
  // one.
  auto removed = tombstone_files(*index, {}, {"back.kvq", "gone.kvq"}, still_there);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, 1u);
  std::sort(asked.begin(), asked.end());
  // Each candidate is asked about exactly once, whether or not it is in the keep list; a second
  // question would show as a duplicate.
  EXPECT_EQ(asked, (std::vector<std::string>{"back.kvq", "drop.kvq", "gone.kvq", "here.kvq"}));
  EXPECT_EQ(column(conn(), "SELECT path || tombstoned FROM files ORDER BY path"),
            (std::vector<std::string>{"back.kvq0", "gone.kvq1", "here.kvq0"}));
  EXPECT_EQ(column(conn(), "SELECT qid FROM docs ORDER BY qid"),
            (std::vector<std::string>{"b", "g", "h"}));
  // Everything still there: no row changes, and no transaction is left open.
  EXPECT_EQ(tombstone_files(*index, {}, {}, [](const std::string&) { return true; }), 0u);
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM files"), "3");
  exec(conn(), "BEGIN; COMMIT;");
}

TEST_F(QueriesTest, TombstoneWithNothingStaleRunsOnlyTheListing) {
  add("a.kvq", "a");
  std::vector<std::string> trace;
  // Set after add(), so the statements that write the file stay out of the trace.
  sqlite3_trace_v2(conn().raw(), SQLITE_TRACE_STMT, trace_cb, &trace);
  const std::vector<std::string> seen = {"a.kvq"};
  EXPECT_EQ(tombstone_files(*index, seen, {}), 0u);
  // The connection belongs to the fixture and outlives `trace`, so the hook has to be removed
  // before the vector goes out of scope.
  sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
  EXPECT_EQ(trace, (std::vector<std::string>{"SELECT path FROM files"}));
}

TEST_F(QueriesTest, FailingRemovalLeavesEveryRowOfTheCall) {
  add("a.kvq", "a");
  add("b.kvq", "b");
  add("c.kvq", "c");
  // RAISE(ABORT) undoes only the statement that fired the trigger. Changes already made for a.kvq
  // or c.kvq come back only if the call rolls back its whole transaction.
  exec(conn(),
       "CREATE TRIGGER no_b BEFORE DELETE ON files WHEN OLD.path='b.kvq' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto r = tombstone_files(*index, {}, {"c.kvq"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "refused");
  // Three unmarked rows cover both kinds of change: a.kvq was not deleted and c.kvq was not
  // marked.
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM files WHERE tombstoned=0"), "3");
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM docs"), "3");
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM questions"), "3");
  exec(conn(), "BEGIN; COMMIT;");  // fails if the call left its transaction open
}

TEST_F(QueriesTest, SourceFileOfQid) {
  add("dir/a.kvq", "a");
  EXPECT_EQ(src_file_of_qid(*index, "a").value(), std::optional<std::string>("dir/a.kvq"));
  // An unknown id is a success holding no path, not an error.
  EXPECT_EQ(src_file_of_qid(*index, "zz").value(), std::optional<std::string>());
  exec(conn(), "UPDATE files SET tombstoned=1;");
  EXPECT_EQ(src_file_of_qid(*index, "a").value(), std::optional<std::string>("dir/a.kvq"));
}

TEST_F(QueriesTest, ContentHashesInChunksOfFiveHundred) {
  // The ids sit at chunk edges: id-0 opens the first chunk, id-500 the second and id-1000 the
  // third.
  add("a.kvq", "id-0");
  add("b.kvq", "id-500");
  add("c.kvq", "id-1000");
  add("d.kvq", "id-7");
  exec(conn(), "UPDATE files SET tombstoned=1 WHERE path='d.kvq';");
  std::vector<std::string> ids;
  for (int i = 0; i <= 1000; ++i) ids.push_back("id-" + std::to_string(i));
  // Makes 1002 ids. The repeat is not dropped before chunking, hence 500, 500 and 2 placeholders
  // below, yet the result map holds id-0 once.
  ids.push_back("id-0");  // repeated

  std::vector<std::string> trace;
  sqlite3_trace_v2(conn().raw(), SQLITE_TRACE_STMT, trace_cb, &trace);
  auto got = fetch_content_hashes(*index, ids);
  sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("id-500"), value(conn(), "SELECT content_hash FROM docs WHERE qid='id-500'"));
  // id-7 was asked for, but its file is tombstoned.
  EXPECT_FALSE(got->contains("id-7"));
  std::vector<std::size_t> placeholders;
  // Every traced statement adds an entry, so an additional one would fail the comparison even with
  // no placeholders.
  for (const auto& sql : trace) placeholders.push_back(std::count(sql.begin(), sql.end(), '?'));
  EXPECT_EQ(placeholders, (std::vector<std::size_t>{500, 500, 2}));
  EXPECT_NE(trace.front().find("IN (?,?,?"), std::string::npos);

  trace.clear();
  sqlite3_trace_v2(conn().raw(), SQLITE_TRACE_STMT, trace_cb, &trace);
  EXPECT_EQ(fetch_content_hashes(*index, {}), (std::map<std::string, std::string>{}));
  sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
  EXPECT_TRUE(trace.empty());
}

TEST_F(QueriesTest, QuestionTextsOfLiveQuestions) {
  add("a.kvq", "q-a");
  add("b.kvq", "q-b");
  add("c.kvq", "q-c");
  exec(conn(), "UPDATE files SET tombstoned=1 WHERE path='c.kvq';");
  const std::string raw_a = value(conn(), "SELECT raw FROM docs WHERE qid='q-a'");
  ASSERT_NE(raw_a.find("q-a"), std::string::npos);

  // Out of order, with one tombstoned (q-c) and one unknown id; both are left out without an
  // error.
  const std::vector<std::string> ids = {"q-b", "q-c", "q-a", "none"};
  auto got = fetch_question_raws(*index, ids);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got,
            (std::map<std::string, std::string>{
                {"q-a", raw_a}, {"q-b", value(conn(), "SELECT raw FROM docs WHERE qid='q-b'")}}));

  auto all = live_question_raws(*index);
  ASSERT_TRUE(all.has_value()) << all.error();
  // Going through a map makes the order of the returned pairs irrelevant.
  std::map<std::string, std::string> live(all->begin(), all->end());
  EXPECT_EQ(live, *got);

  // The scope is the subject (and the chapter) of the live rows of `questions`.
  exec(conn(), "UPDATE questions SET subject='数学', chapter='函数' WHERE qid IN ('q-a', 'q-c');");
  std::vector<std::string> seen;
  // q-a and q-c share the subject, but q-c's file is tombstoned. No chapter given means any
  // chapter matches.
  auto each = for_each_live_raw_in_scope(*index, "数学", std::nullopt,
                                         [&](const std::string& raw) { seen.push_back(raw); });
  ASSERT_TRUE(each.has_value()) << each.error();
  EXPECT_EQ(seen, (std::vector<std::string>{raw_a}));
  seen.clear();
  // A chapter that matches nothing is a success in which the callback is not called.
  ASSERT_TRUE(for_each_live_raw_in_scope(*index, "数学", std::string("其他"),
                                         [&](const std::string& raw) { seen.push_back(raw); }));
  EXPECT_TRUE(seen.empty());
}

TEST_F(QueriesTest, FolderMembersMirrorTheTree) {
  const std::vector<Folder> tree = {
      {"f1", {"q1", "q2", "q1"}, {{"f1a", {"q2", "unindexed"}, {}}}},
      {"f2", {}, {{"f2a", {}, {{"f2aa", {"q3"}, {}}}}}},
  };
  ASSERT_TRUE(rebuild_folder_members(*index, std::span<const Folder>(tree)).has_value());
  // Rowid order shows the order of insertion, a folder before its children. The repeated q1 of f1
  // is stored once, q2 may sit in two folders, and ids need not be indexed.
  EXPECT_EQ(column(conn(), "SELECT folder_id || ':' || qid FROM folder_members ORDER BY rowid"),
            (std::vector<std::string>{"f1:q1", "f1:q2", "f1a:q2", "f1a:unindexed", "f2aa:q3"}));
  ASSERT_TRUE(rebuild_folder_members(*index, std::span<const Folder>()).has_value());
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM folder_members"), "0");
}

TEST_F(QueriesTest, FailedFolderRebuildKeepsThePreviousMirror) {
  const std::vector<Folder> before = {{"f", {"q1"}, {}}};
  ASSERT_TRUE(rebuild_folder_members(*index, std::span<const Folder>(before)).has_value());
  exec(conn(),
       "CREATE TRIGGER no_bad BEFORE INSERT ON folder_members WHEN NEW.qid='bad' "
       "BEGIN SELECT RAISE(ABORT, 'no'); END;");
  // The refused id sits in the child folder, behind g's own q2, so the failure comes partway
  // through the rebuild.
  const std::vector<Folder> after = {{"g", {"q2"}, {{"h", {"bad"}, {}}}}};
  auto r = rebuild_folder_members(*index, std::span<const Folder>(after));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no");
  EXPECT_EQ(column(conn(), "SELECT folder_id || ':' || qid FROM folder_members"),
            (std::vector<std::string>{"f:q1"}));
}

TEST_F(QueriesTest, CountsLeaveOutDeletedFiles) {
  EXPECT_EQ(index_counts(*index), (IndexCounts{0, 0}));
  add("a.kvq", "a");
  add("b.kvq", "b");
  // A file without any question counts as a file only: below, 1 question (a) and 2 files (a.kvq,
  // notes.kvq).
  ASSERT_EQ(put("notes.kvq", "笔记"), true);
  exec(conn(), "UPDATE files SET tombstoned=1 WHERE path='b.kvq';");
  EXPECT_EQ(index_counts(*index), (IndexCounts{1, 2}));
}

TEST(PushSqlInList, PlaceholdersAndTextParameters) {
  std::string sql = "x IN (";
  std::vector<SqlParam> params = {std::int64_t{7}};
  // An empty list leaves both the text and the parameters alone.
  push_sql_in_list(sql, params, {});
  EXPECT_EQ(sql, "x IN (");
  EXPECT_EQ(params.size(), 1u);
  const std::vector<std::string> v = {"a", "b", "c"};
  // The caller writes the parentheses. Values are appended after existing parameters, so the
  // positional marks still line up with 7 in front.
  push_sql_in_list(sql, params, v);
  EXPECT_EQ(sql, "x IN (?,?,?");
  EXPECT_EQ(params, (std::vector<SqlParam>{std::int64_t{7}, std::string("a"), std::string("b"),
                                           std::string("c")}));
}

}  // namespace
}  // namespace kovrin::app
