/*
 * Exercises build_index on small libraries written to a temporary folder, then checks the result
 * through SQL on the index, the returned counts and the captured log. Most cases build once, edit
 * the files and build again, since the second build has to tell unchanged, changed, new and
 * missing files apart. The index database stays on disk between builds, so triggers and schema
 * changes made through one connection still act in the next. Inner blocks close one index before
 * the following build opens it. The remaining cases cover write batches, reading ahead, failing
 * reads and writes, and the folders derived from chapters.
 */
#include "app/index/build.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "app/index/queries.hpp"
#include "app/index/question_rowids.hpp"
#include "app/index/testing/index_test_util.hpp"
#include "app/library/folder_tree.hpp"
#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/telemetry.hpp"
#include "base/testing/file_size_limit.hpp"
#include "base/testing/unprivileged.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testutil::column;
using testutil::exec;
using testutil::LogCapture;
using testutil::question;
using testutil::read_file;
using testutil::value;
using testutil::write_file;

// The id is repeated in the body, so that a full-text search for "题 b2" can tell whether that
// question's text is still indexed. `extra` becomes one more META line.
std::string q(std::string_view id, std::string_view extra = "") {
  std::vector<std::string> meta{"id: " + std::string(id)};
  if (!extra.empty()) meta.emplace_back(extra);
  return question(meta, "\\begin{question}\n题 " + std::string(id) + "\n\\end{question}\n");
}

// Throws instead of asserting, because gtest's ASSERT macros only work in functions that return
// void; gtest reports the exception as a failure of the running test.
BuiltIndex build_or_die(const fs::path& path) {
  auto b = build_index(path);
  if (!b) throw std::runtime_error(b.error().message);
  return std::move(*b);
}

// The caller chooses the folder id, so a test can name the exact `folder_members` rows it expects.
FolderNode folder(std::string id, std::string name, std::vector<std::string> items) {
  FolderNode f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.items = std::move(items);
  return f;
}

// Compares the start of the message only, since the text after the prefix is the error's own
// wording.
bool has_warning(const LogCapture& logs, std::string_view prefix) {
  return std::any_of(logs.records.begin(), logs.records.end(),
                     [&](const LogRecord& r) { return r.message.starts_with(prefix); });
}

// Each test gets a new fixture and with it an empty temporary folder. The library is the subfolder
// "lib", which does not exist until the first put(), and paths beside it are free for files that
// must stay outside the library.
class BuildIndexTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path() / "lib"; }
  void put(std::string_view rel, std::string_view content) {
    write_file(root() / fs::path(rel), content);
  }
  // `files` questions "f00.kvq", … (ids "id00", …) whose bodies are about `bytes` long.
  void put_large_files(int files, std::size_t bytes) {
    // Whole lines are appended until the size is reached, so the body may pass `bytes` by less
    // than one line.
    std::string body;
    while (body.size() < bytes) body += "已知函数 $f(x)=x^2$，求 $f(2)$。\n";
    // Two digits keep the name order equal to the number order for up to 100 files, which the
    // checks of the reading order depend on.
    for (int i = 0; i < files; ++i)
      put(fmt::format("f{:02}.kvq", i),
          question({fmt::format("id: id{:02}", i)},
                   "\\begin{question}\n" + body + "\\end{question}\n"));
  }
  kovrin::testing::TempDir dir;
};

TEST(LibraryRelativePath, Table) {
  struct Case {
    fs::path root, file;
    std::string rel;
  };
  // A root with a trailing slash gives the same result as one without. A file outside the root
  // keeps its whole path, and so does one under /data/library, which shares the root's text but
  // not its last component. A backslash becomes a slash, and a byte that is not UTF-8 becomes
  // U+FFFD.
  const Case cases[] = {
      {"/data/lib", "/data/lib/items/a.q/source.kvq", "items/a.q/source.kvq"},
      {"/data/lib/", "/data/lib/a.kvq", "a.kvq"},
      {"/data/lib", "/other/a.kvq", "/other/a.kvq"},
      {"/data/lib", "/data/library/a.kvq", "/data/library/a.kvq"},
      {"lib", "lib/x\\y.kvq", "x/y.kvq"},
      {"/data/lib", std::string("/data/lib/bad\xff.kvq"), "bad\xEF\xBF\xBD.kvq"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(library_relative_path(c.root, c.file), c.rel) << c.root << " " << c.file;
}

TEST_F(BuildIndexTest, MissingPathFailsWithoutCreatingAnything) {
  auto b = build_index(root());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), "路径不存在：" + root().string());
  // The check comes before the index is opened, so a mistyped path leaves no new folder behind.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(BuildIndexTest, IndexesCountsAndReportsAndRecordsTiming) {
  put("items/a.q/source.kvq", q("a"));
  put("items/b.q/source.kvq", q("b"));
  put("items/noid.q/source.kvq", question({"type: 单选题"}, "\\begin{question}x\\end{question}"));
  put("items/dup.q/source.kvq", q("a"));  // the same id as a
  put("notes.kvq", "只是笔记，没有题目");
  put("items/bad.q/source.kvq", "\xff\xfe");
  put("Zeta/bad.kvq", "\xc3");
  put("alpha/bad.kvq", "\xc3");

  // The sink stores events in a local vector by reference, so the previous sink is put back as
  // soon as the build is done.
  std::vector<std::pair<std::string, json::Value>> events;
  TelemetrySink previous = set_telemetry_sink(
      [&](std::string_view n, const json::Value& p) { events.emplace_back(std::string(n), p); });
  LogCapture logs;
  BuiltIndex built = build_or_die(root());
  set_telemetry_sink(std::move(previous));

  // The one skipped question is noid's. notes.kvq holds no question at all and does not count as
  // skipped.
  EXPECT_EQ(built.stats.skipped, 1u);
  EXPECT_EQ(built.stats.duplicate_id, 1u);
  // The list is in byte order, where "Z" comes before "a", and not in alphabetical order without
  // case.
  EXPECT_EQ(built.stats.invalid_utf8_files,
            (std::vector<std::string>{"Zeta/bad.kvq", "alpha/bad.kvq", "items/bad.q/source.kvq"}));
  auto counts = index_counts(built.index);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->questions, 3);  // a, b and the duplicate of a
  // Eight files were put; the three that are not UTF-8 get no row. notes.kvq has one although it
  // gives no question.
  EXPECT_EQ(counts->files, 5);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "perf.scan.record");
  ASSERT_NE(events[0].second.find("durationMs"), nullptr);
  EXPECT_TRUE(events[0].second.find("durationMs")->is_number());
  EXPECT_TRUE(has_warning(logs, "[reindex] 跳过：题缺 META id"));

  // The report takes its count from the caller and the list of undecodable files from the build's
  // stats.
  ScanReport report = scan_report_of(static_cast<std::uint64_t>(counts->questions), built.stats);
  EXPECT_EQ(report.count, 3u);
  EXPECT_EQ(report.invalid_utf8_files, built.stats.invalid_utf8_files);
}

// An unchanged library must cost no write at all, and a changed one must be followed file by file:
// here one file goes, one changes, one is new and one stays as it is.
TEST_F(BuildIndexTest, SecondBuildWritesNothingAndChangesAreFollowed) {
  put("a.kvq", q("a"));
  put("b.kvq", q("b"));
  put("c.kvq", q("c"));
  {
    BuiltIndex first = build_or_die(root());
    // The triggers are stored in the database, so they also count what the second build writes.
    // They sit on plain tables because SQLite allows no trigger on a virtual table such as the
    // full-text `questions`.
    exec(testing_conn(first.index), "CREATE TABLE writes(n INTEGER)");
    for (const char* t : {"files", "docs"}) {
      for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
        exec(testing_conn(first.index),
             fmt::format("CREATE TRIGGER w_{0}_{1} AFTER {1} ON {0} BEGIN "
                         "INSERT INTO writes VALUES (1); END",
                         t, op));
      }
    }
  }
  {
    BuiltIndex again = build_or_die(root());
    // Even an UPDATE that sets a row to its old values would fire a trigger, so 0 means that no
    // such statement touched a row.
    EXPECT_EQ(value(testing_conn(again.index), "SELECT count(*) FROM writes"), "0");
  }
  fs::remove(root() / "a.kvq");
  put("b.kvq", q("b", "year: 2024"));
  put("d.kvq", q("d"));
  BuiltIndex changed = build_or_die(root());
  Connection& c = testing_conn(changed.index);
  // The missing a.kvq keeps its rows behind a tombstone, so the query leaves out tombstoned files
  // to see the live questions.
  EXPECT_EQ(column(c, "SELECT qid FROM questions WHERE " +
                          std::string("src_file NOT IN (SELECT path FROM files WHERE "
                                      "tombstoned=1) ORDER BY qid")),
            (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(value(c, "SELECT year FROM docs WHERE qid='b'"), "2024");
  EXPECT_EQ(value(c, "SELECT tombstoned FROM files WHERE path='a.kvq'"), "1");
}

// Every row a scan leaves, without rowids (which differ between two ways of getting there),
// and whether the row index points at the full-text rows of the same id and file.
std::vector<std::string> index_rows(Connection& c) {
  // Each row becomes one string that begins with a letter for its table, so rows of different
  // tables cannot be taken for each other once sorted. Joining with a NULL gives NULL in SQL,
  // which is why nullable columns go through quote() or ifnull(). The "r" and "w" rows end in 1
  // when the entry's rowid leads to the full-text row it should, and in 0 when it does not.
  std::vector<std::string> out;
  for (const char* sql : {
           "SELECT 'q|'||qid||'|'||subject||'|'||qtype||'|'||kind||'|'||choice_arity||'|'||"
           "chapter||'|'||tags||'|'||src_file||'|'||body||'|'||search_meta FROM questions",
           "SELECT 'j|'||qid||'|'||subject||'|'||src_file||'|'||body_jieba FROM questions_jieba",
           "SELECT "
           "'d|'||qid||'|'||src_file||'|'||raw||'|'||content_hash||'|'||quote(p_value)||'|'||"
           "quote(difficulty)||'|'||quote(year)||'|'||quote(score)||'|'||source||'|'||points||'|'||"
           "content_flags FROM docs",
           "SELECT 'h|'||qid||'|'||scheme||'|'||value FROM docs_hashes",
           "SELECT 'f|'||path||'|'||hash||'|'||tombstoned FROM files",
           "SELECT 'r|'||r.tbl||'|'||r.qid||'|'||r.src_file||'|'||ifnull(r.tail,'-')||'|'||"
           "ifnull(r.meta_tail,'-')||'|'||r.twin||'|'||(ifnull(q.qid,j.qid) IS r.qid AND "
           "ifnull(q.src_file,j.src_file) IS r.src_file) FROM question_rowids r "
           "LEFT JOIN questions q ON r.tbl=0 AND q.rowid=r.rid "
           "LEFT JOIN questions_jieba j ON r.tbl=1 AND j.rowid=r.rid",
           "SELECT 'w|'||w.qid||'|'||w.subject||'|'||w.qtype||'|'||w.chapter||'|'||w.tags||'|'||"
           "w.src_file||'|'||(q.qid IS w.qid) FROM question_rows w "
           "LEFT JOIN questions q ON q.rowid=w.rid",
       }) {
    for (std::string& row : column(c, sql)) out.push_back(std::move(row));
  }
  // Tables give their rows in an order that may follow the rowids, so only the sorted lists can be
  // compared.
  std::sort(out.begin(), out.end());
  return out;
}

// A re-scan rewrites a changed file's rows under their old rowids, adds and deletes the rows
// beyond them and puts the deletions of a batch off to its end: what it leaves must be what a
// first scan of the same files writes, and the full-text indexes must match their rows.
// Every texts' hash the row index holds is that of its full-text row; returns how many entries
// hold none.
std::size_t check_texts_hashes(Connection& c) {
  // An entry belongs to `questions` when tbl is 0 and to `questions_jieba` when it is 1. Each left
  // join matches for its own table only, so the columns of the other one are NULL.
  auto st = c.prepare(
      "SELECT r.tbl, r.texts_hash, ifnull(q.qid, j.qid), ifnull(q.subject, j.subject), q.qtype, "
      "q.kind, q.choice_arity, q.chapter, q.tags, q.body, q.search_meta, j.body_jieba "
      "FROM question_rowids r LEFT JOIN questions q ON r.tbl=0 AND q.rowid=r.rid "
      "LEFT JOIN questions_jieba j ON r.tbl=1 AND j.rowid=r.rid");
  if (!st) throw std::runtime_error(st.error().message);
  std::size_t unknown = 0;
  while (true) {
    auto row = st->step();
    if (!row) throw std::runtime_error(row.error().message);
    if (!*row) break;
    // Tested before the texts are read: an entry without a hash is counted, not compared.
    if (st->column_type(1) == ColumnType::Null) {
      ++unknown;
      continue;
    }
    std::vector<std::string> f;
    // f[k] is column k + 2: f[0] is the id, f[8] search_meta and f[9] body_jieba. A NULL from the
    // table that did not match becomes an empty string.
    for (int i = 2; i < 12; ++i)
      f.push_back(st->column_type(i) == ColumnType::Null ? "" : st->read_text(i).value());
    // The hash of a `questions` entry covers nine texts, that of a `questions_jieba` entry only
    // the id, the subject and the segmented body. The order of the texts here must be the one used
    // when the hash was stored.
    const std::int64_t want =
        st->read_int(0).value() == 0
            ? question_texts_hash({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]})
            : question_texts_hash({f[0], f[1], f[9]});
    EXPECT_EQ(st->read_int(1).value(), want) << f[0];
  }
  return unknown;
}

// An index made before the row index held the texts' hashes: its entries hold none, and a
// rewrite then compares the rows themselves.
class RescanAfterEdits : public BuildIndexTest, public ::testing::WithParamInterface<bool> {};

// Runs one set of edits through a re-scan, then scans the final files into a new index and expects
// the same rows from both. Each file stands for one kind of change, so a failure can be traced to
// it by its letter.
TEST_P(RescanAfterEdits, LeavesWhatAFirstScanWrites) {
  const bool from_before_hashes = GetParam();
  const auto two = [](std::string_view a, std::string_view b) { return q(a) + "\n\n" + q(b); };
  put("a.kvq", q("a", "year: 2020"));
  put("b.kvq", two("b1", "b2"));
  put("c.kvq", q("c"));
  put("d.kvq", two("d", "d"));
  put("e.kvq", q("e"));
  put("f.kvq", q("f"));
  // One file for each filter value, changed alone in the edit below.
  const std::vector<std::pair<std::string, std::string>> filters = {
      {"difficulty: 3", "difficulty: 4"}, {"score: 5", "score: 6.5"},
      {"source: 期中", "source: 期末"},   {"points: 函数", "points: 数列"},
      {"p_value: 0.4", "p_value: 0.7"},   {"answer: A", "answer: \"\""}};
  for (std::size_t i = 0; i < filters.size(); ++i)
    put(fmt::format("m{}.kvq", i), q(fmt::format("m{}", i), filters[i].first));
  put("n.kvq", q("n"));
  put("k.kvq", q("k"));
  put("h.kvq", q("h"));
  put("s.kvq", q("s", "subject: 数学"));
  put("t.kvq", q("t", "tags: [函数]"));
  {
    // Dropping the column together with its schema_meta key makes the index look as if that step
    // had never run. The next build has to add the column again, since check_texts_hashes reads
    // it.
    BuiltIndex first = build_or_die(root());
    if (from_before_hashes)
      exec(testing_conn(first.index),
           "ALTER TABLE question_rowids DROP COLUMN texts_hash;"
           "DELETE FROM schema_meta WHERE k='add_question_texts_hash_v1';");
  }
  // Every file of the first scan is edited or removed from here on. The removed e.kvq and n.kvq
  // are not rewritten, so in the older index theirs are the entries still without a hash.
  put("h.kvq", q("h2"));  // the file's question gets another id
  put("s.kvq", q("s", "subject: 物理"));
  put("t.kvq", q("t", "tags: [数列]"));
  // Only the question's text changes.
  put("k.kvq", question({"id: k"}, "\\begin{question}\n另一道题\n\\end{question}\n"));
  // Each of these files differs from its first version in a single filter value, so a value that
  // the comparison of old and new rows overlooked would show up as a stale row.
  for (std::size_t i = 0; i < filters.size(); ++i)
    put(fmt::format("m{}.kvq", i), q(fmt::format("m{}", i), filters[i].second));
  fs::remove(root() / "n.kvq");
  put("n2.kvq", q("n"));  // the id moves to another file
  // Both a META value and text after the question change in this file.
  put("a.kvq", q("a", "year: 2024") + "% 改过\n");
  // A scan reads each file as one question source: these texts hold two question blocks.
  put("b.kvq", q("b1"));                                    // loses a block
  put("c.kvq", two("c", "c2"));                             // gains one
  put("d.kvq", two("d", "d9"));                             // the second block's id changes
  put("f.kvq", "\\begin{question}无 id\\end{question}\n");  // keeps no row
  fs::remove(root() / "e.kvq");
  put("g.kvq", q("g"));
  BuiltIndex again = build_or_die(root());
  std::vector<std::string> rescanned = index_rows(testing_conn(again.index));
  // The block with b2 was cut from b.kvq. A hit here would mean that the full-text index still
  // holds terms of a row that was replaced.
  EXPECT_EQ(value(testing_conn(again.index),
                  "SELECT count(*) FROM questions WHERE questions MATCH '\"题 b2\"'"),
            "0");
  // FTS5 takes this command as an INSERT into the column named like the table, and fails it when
  // the index and the stored rows disagree.
  for (const char* t : {"questions", "questions_jieba"})
    exec(testing_conn(again.index),
         fmt::format("INSERT INTO {0}({0}) VALUES('integrity-check')", t));
  // Entries of files left as they were keep what they held; every rewritten one has its hash.
  EXPECT_EQ(check_texts_hashes(testing_conn(again.index)),
            from_before_hashes ? std::stoul(value(testing_conn(again.index),
                                                  "SELECT count(*) FROM question_rowids WHERE "
                                                  "src_file IN ('e.kvq', 'n.kvq')"))
                               : 0u);

  // The same files scanned afresh, with the tombstones of e.kvq and n.kvq.
  fs::remove_all(root() / ".index");
  // Both files are put back, scanned and removed again, because a tombstone only arises for a file
  // that was indexed before. The new index then has the same history for them as the first one.
  put("e.kvq", q("e"));
  put("n.kvq", q("n"));
  build_or_die(root());
  fs::remove(root() / "e.kvq");
  fs::remove(root() / "n.kvq");
  BuiltIndex fresh = build_or_die(root());
  EXPECT_EQ(rescanned, index_rows(testing_conn(fresh.index)));
  // Every row index entry points at a full-text row of its id and file.
  for (const std::string& row : rescanned)
    if (row.starts_with("r|") || row.starts_with("w|")) {
      // The last field of these rows is the pointer check made in index_rows, so "|0" marks an
      // entry that leads to a wrong row or to none.
      EXPECT_FALSE(row.ends_with("|0")) << row;
    }
  // Two empty lists would compare equal as well.
  EXPECT_GT(rescanned.size(), 20u) << "the tables are empty";
}

INSTANTIATE_TEST_SUITE_P(Index, RescanAfterEdits, ::testing::Values(false, true),
                         [](const auto& info) {
                           // Names the two runs in the test output, where gtest would otherwise
                           // number them.
                           return info.param ? "MadeBeforeTextsHashes" : "Current";
                         });

// A file that disappears keeps its rows behind a tombstone, so that the deletion can be undone. A
// path listed in deletions-dismissed has given that up, and its rows are removed.
TEST_F(BuildIndexTest, DeletedFilesBecomeTombstonesUnlessDismissed) {
  put("keep.kvq", q("keep"));
  put("gone.kvq", q("gone"));
  put("dismissed.kvq", q("dismissed"));
  build_or_die(root());
  for (const char* f : {"keep.kvq", "gone.kvq", "dismissed.kvq"}) fs::remove(root() / f);
  write_file(root() / ".index" / "deletions-dismissed", "dismissed.kvq\n");

  // An empty library: every indexed path is stale.
  BuiltIndex built = build_or_die(root());
  // dismissed.kvq has no row left, while the other two are marked with 1.
  EXPECT_EQ(column(testing_conn(built.index),
                   "SELECT path || ':' || tombstoned FROM files ORDER BY path"),
            (std::vector<std::string>{"gone.kvq:1", "keep.kvq:1"}));
  EXPECT_EQ(value(testing_conn(built.index), "SELECT count(*) FROM docs WHERE qid='dismissed'"),
            "0");
  // Tombstoned questions still have rows but are not counted.
  EXPECT_EQ(index_counts(built.index)->questions, 0);

  // A tombstoned file that comes back is live again.
  put("keep.kvq", q("keep"));
  // The file comes back with the same bytes as its stored row, so a comparison of content alone
  // would leave the tombstone standing.
  BuiltIndex back = build_or_die(root());
  EXPECT_EQ(value(testing_conn(back.index), "SELECT tombstoned FROM files WHERE path='keep.kvq'"),
            "0");
  EXPECT_EQ(index_counts(back.index)->questions, 1);
}

TEST_F(BuildIndexTest, UnreadableDismissListFallsBackToRemoving) {
  put("gone.kvq", q("gone"));
  build_or_die(root());
  fs::remove(root() / "gone.kvq");
  // A folder in the place of the list makes reading it fail for every user, root included, which
  // permission bits would not do.
  fs::create_directories(root() / ".index" / "deletions-dismissed");
  LogCapture logs;
  BuiltIndex built = build_or_die(root());
  EXPECT_TRUE(has_warning(logs, "[scan_library] 计算可恢复删除集合失败，退回不保留 prune："));
  // Without the list nothing counts as recoverable, so the row is removed and not tombstoned.
  EXPECT_EQ(value(testing_conn(built.index), "SELECT count(*) FROM files"), "0");
}

// Building a single file says nothing about its neighbours: old.kvq is gone from the disk, but its
// row must stay live until the whole folder is scanned.
TEST_F(BuildIndexTest, SingleFileIndexesIntoItsFolderWithoutPruning) {
  put("old.kvq", q("old"));
  build_or_die(root());
  fs::remove(root() / "old.kvq");
  put("one.kvq", q("one"));
  BuiltIndex built = build_or_die(root() / "one.kvq");
  // The index belongs to the folder that holds the file, not to the file's own path.
  EXPECT_EQ(built.index.root, root());
  EXPECT_EQ(column(testing_conn(built.index),
                   "SELECT path || ':' || tombstoned FROM files ORDER BY path"),
            (std::vector<std::string>{"old.kvq:0", "one.kvq:0"}));
}

TEST_F(BuildIndexTest, ByteOrderMarkIsNotPartOfTheSource) {
  const std::string text = q("bom");
  put("bom.kvq", "\xEF\xBB\xBF" + text);
  BuiltIndex built = build_or_die(root());
  // The stored source lacks the mark in front and the final newline, hence one character less than
  // `text`.
  EXPECT_EQ(value(testing_conn(built.index), "SELECT raw FROM docs WHERE qid='bom'"),
            text.substr(0, text.size() - 1));
  // The hash covers the file's bytes as they are, mark included, so adding or removing the mark
  // counts as a change.
  EXPECT_EQ(value(testing_conn(built.index), "SELECT hash FROM files WHERE path='bom.kvq'"),
            fnv1a64_hex("\xEF\xBB\xBF" + text));
}

// The file is still there and the walk lists it, but it does not count as seen once its bytes
// cannot be decoded, so its earlier rows get a tombstone.
TEST_F(BuildIndexTest, FileNoLongerUtf8IsListedAndPruned) {
  put("a.kvq", q("a"));
  build_or_die(root());
  put("a.kvq", "\xff");
  BuiltIndex built = build_or_die(root());
  EXPECT_EQ(built.stats.invalid_utf8_files, std::vector<std::string>{"a.kvq"});
  EXPECT_EQ(value(testing_conn(built.index), "SELECT tombstoned FROM files WHERE path='a.kvq'"),
            "1");
}

TEST_F(BuildIndexTest, ConflictCopiesArePassedOverAndTheirEntriesPruned) {
  put("items/a.q/source.kvq", q("a"));
  put("items/a.q/source (conflicted copy).kvq", q("a-copy"));
  put("items/b.q/source.kvq", q("b"));
  build_or_die(root());
  put("items/a.q/source (Bob's Conflicted Copy 2024).kvq", q("a-copy"));
  put("items/a.q/source (冲突副本).kvq", q("a-copy2"));
  // Here the folder carries the note and the file's own stem is plain "source", so only the look
  // at the folders above finds it.
  put("items/c (冲突).q/source.kvq", q("c-copy"));
  // A note with no name before it points to no original, so this folder and the file below count
  // as ordinary questions.
  put("items/(冲突).q/source.kvq", q("not-a-copy"));
  put("(冲突副本).kvq", q("also-not"));
  BuiltIndex built = build_or_die(root());
  EXPECT_EQ(column(testing_conn(built.index), "SELECT qid FROM docs ORDER BY qid"),
            (std::vector<std::string>{"a", "also-not", "b", "not-a-copy"}));
}

TEST_F(BuildIndexTest, FailingReindexKeepsOldRowsAndCountsAsSeen) {
  put("a.kvq", q("a"));
  put("b.kvq", q("b"));
  {
    // Both events need a trigger: the changed question "a" may reach the docs table as an update
    // or as an insert. The pattern 'a%' leaves b.kvq alone.
    BuiltIndex first = build_or_die(root());
    // The docs row of a changed question is updated, of a new one inserted.
    for (const char* event : {"INSERT", "UPDATE"})
      exec(testing_conn(first.index),
           fmt::format("CREATE TRIGGER boom_{0} BEFORE {0} ON docs WHEN NEW.qid LIKE 'a%' "
                       "BEGIN SELECT RAISE(ABORT, 'boom'); END",
                       event));
  }
  put("a.kvq", q("a", "year: 1999"));
  LogCapture logs;
  BuiltIndex built = build_or_die(root());
  // The failure is logged and the build goes on; build_or_die would throw if it had ended the
  // build.
  EXPECT_TRUE(has_warning(logs, "[scan_library] 索引失败："));
  // The row without a year is the one from the first build: the attempt to write 1999 left nothing
  // behind.
  EXPECT_EQ(
      value(testing_conn(built.index), "SELECT count(*) FROM docs WHERE qid='a' AND year IS NULL"),
      "1");
  // A file that failed to index is still on the disk and must not be taken for a deleted one.
  EXPECT_EQ(value(testing_conn(built.index), "SELECT tombstoned FROM files WHERE path='a.kvq'"),
            "0");
  EXPECT_EQ(built.stats.skipped, 0u);
}

// Each trigger makes re-indexing the file with id "m" fail: ABORT ends the statement, ROLLBACK
// the whole transaction that the scan writes its files in.
class FailingFileInBatch : public BuildIndexTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(FailingFileInBatch, OtherFilesOfTheBatchAreWritten) {
  {
    // The index is opened before any file exists, so that the trigger is in place for the very
    // first scan.
    LibIndex index = testutil::open_or_die(root());
    exec(testing_conn(index),
         fmt::format("CREATE TRIGGER boom BEFORE INSERT ON docs WHEN NEW.qid='m' "
                     "BEGIN SELECT RAISE({}, 'boom'); END",
                     GetParam()));
  }
  // Two files come before "m" and two after it in walk order, so the test covers rows already
  // written when the batch fails as well as rows still to come.
  for (const char* id : {"a", "b", "m", "x", "y"}) put(std::string(id) + ".kvq", q(id));
  LogCapture logs;
  BuiltIndex built = build_or_die(root());
  // The same four ids are expected in the plain table and in the full-text one: a rollback that
  // missed either would leave them apart.
  EXPECT_EQ(column(testing_conn(built.index), "SELECT qid FROM docs ORDER BY qid"),
            (std::vector<std::string>{"a", "b", "x", "y"}));
  EXPECT_EQ(column(testing_conn(built.index), "SELECT qid FROM questions ORDER BY qid"),
            (std::vector<std::string>{"a", "b", "x", "y"}));
  // "m" has no files row either, so the next scan finds no stored hash for it and prepares it
  // again.
  EXPECT_EQ(column(testing_conn(built.index), "SELECT path FROM files ORDER BY path"),
            (std::vector<std::string>{"a.kvq", "b.kvq", "x.kvq", "y.kvq"}));
  // Rolling the batch back and writing its files one by one must not report the same file twice.
  EXPECT_EQ(std::count_if(logs.records.begin(), logs.records.end(),
                          [](const LogRecord& r) {
                            return r.message.starts_with("[scan_library] 索引失败：");
                          }),
            1);
  // The failing file has no rows, so it adds nothing to the skipped count.
  EXPECT_EQ(built.stats.skipped, 0u);
}

// Both values are SQLite's own keywords for RAISE and are pasted into the trigger's text.
INSTANTIATE_TEST_SUITE_P(Raise, FailingFileInBatch, ::testing::Values("ABORT", "ROLLBACK"));

// The only file is not UTF-8, so nothing is written, and counts taken over the written files must
// come out as 0 for an empty set.
TEST_F(BuildIndexTest, NothingReindexedGivesZeroCounts) {
  put("bad.kvq", "\xff");
  BuiltIndex built = build_or_die(root());
  EXPECT_EQ(built.stats.skipped, 0u);
  EXPECT_EQ(built.stats.duplicate_id, 0u);
}

TEST_F(BuildIndexTest, SkippedCountSpansSeveralChunks) {
  // 1,001 files in write batches of 300; every tenth has no id.
  for (int i = 0; i < 1001; ++i) {
    const std::string name = fmt::format("f{:04}.kvq", i);
    put(name, i % 10 == 0 ? question({"type: 单选题"}, "\\begin{question}x\\end{question}")
                          : q(fmt::format("id{:04}", i)));
  }
  // An hour for both times keeps the clock from ending a batch, so the file count decides.
  auto built = build_index(root(), {.batch_files = 300,
                                    .batch_time = std::chrono::hours(1),
                                    .batch_patience = std::chrono::hours(1)});
  ASSERT_TRUE(built.has_value()) << built.error();
  // 1,001 files make three batches of 300 and a last one of 101.
  EXPECT_EQ(built->stats.batches, 4u);
  // The files numbered 0, 10, and so on up to 1000 have no id: 101 of them, which leaves 900
  // questions.
  EXPECT_EQ(built->stats.skipped, 101u);
  EXPECT_EQ(index_counts(built->index)->questions, 900);
}

// Two readers finish in no fixed order, yet the rows must be written in walk order; the small
// window also makes the readers stop and be woken again.
TEST_F(BuildIndexTest, SmallReadAheadWindowWakesTheReadersAndKeepsTheOrder) {
  for (int i = 0; i < 60; ++i) put(fmt::format("f{:02}.kvq", i), q(fmt::format("id{:02}", i)));
  // A window of 4 holds the readers back many times over 60 files.
  auto built = build_index(root(), {.read_ahead = 4,
                                    .workers = 2,
                                    .batch_files = 7,
                                    .batch_time = std::chrono::hours(1),
                                    .batch_patience = std::chrono::hours(1)});
  ASSERT_TRUE(built.has_value()) << built.error();
  // Both workers start only with at least three cores, as one core is left to the consumer. With
  // fewer, a reader may never be held back, so no wake-up is demanded.
  if (std::thread::hardware_concurrency() > 2) {
    EXPECT_GT(built->stats.read_ahead_wake_ups, 0u);
  }
  EXPECT_EQ(built->stats.batches, 9u);  // 8 full batches of 7 and the last 4
  EXPECT_EQ(index_counts(built->index)->questions, 60);
  // Rowids grow in the order of insertion here, so a sorted list of paths shows that the files
  // were written in walk order.
  const auto files = column(testing_conn(built->index), "SELECT src_file FROM docs ORDER BY rowid");
  ASSERT_EQ(files.size(), 60u);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
}

// Large files fill a write batch by their bytes long before its count or its time: 12 files of
// 100 KiB, each kept with its question source until the commit, in batches of 400 KiB.
TEST_F(BuildIndexTest, AWriteBatchOfLargeFilesIsCommittedByTheirBytes) {
  // The body alone reaches 100 KiB, and the text is held twice, as the file's bytes and as its
  // question source.
  put_large_files(12, 100 * 1024);
  auto built = build_index(root(), {.batch_bytes = 400 * 1024,
                                    .batch_time = std::chrono::hours(1),
                                    .batch_patience = std::chrono::hours(1)});
  ASSERT_TRUE(built.has_value()) << built.error();
  // Each file holds a little over 200 KiB, so two of them pass the limit of 400 KiB, and 12 files
  // make 6 batches.
  EXPECT_EQ(built->stats.batches, 6u);
  EXPECT_EQ(index_counts(built->index)->questions, 12);
  EXPECT_EQ(built->stats.skipped, 0u);
}

// Files read ahead are held back by their bytes too: with room for one file, the readers wait
// for the writer after each file although the count window would let them read all 40.
TEST_F(BuildIndexTest, ReadingAheadIsHeldBackByTheBytesOfTheFilesRead) {
  put_large_files(40, 50 * 1024);
  // With a limit of 1 byte, one finished file fills the window; reading goes on only when nothing
  // is held ahead, which also lets a file larger than the limit through.
  auto built = build_index(root(), {.read_ahead_bytes = 1,
                                    .workers = 2,
                                    .batch_time = std::chrono::hours(1),
                                    .batch_patience = std::chrono::hours(1)});
  ASSERT_TRUE(built.has_value()) << built.error();
  if (std::thread::hardware_concurrency() > 2) {
    // Half of the limit is 0 in whole numbers, so readers are woken once every finished file has
    // been taken.
    EXPECT_GT(built->stats.read_ahead_wake_ups, 0u);
  }
  EXPECT_EQ(index_counts(built->index)->questions, 40);
  const auto files = column(testing_conn(built->index), "SELECT src_file FROM docs ORDER BY rowid");
  ASSERT_EQ(files.size(), 40u);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
}

TEST_F(BuildIndexTest, ALibraryReachedThroughALinkIsTheSameLibrary) {
  put("a.kvq", q("a"));
  put("sub/b.kvq", q("b"));
  { BuiltIndex direct = build_or_die(root()); }
  // The link lies beside the library and not in it, so the walk of the library itself does not
  // meet it.
  const fs::path link = root().parent_path() / "link-to-lib";
  fs::create_directory_symlink(root(), link);
  BuiltIndex via_link = build_or_die(link);
  // Two questions, not four: the paths relative to the library are the same through the link, so
  // each file finds its earlier row.
  EXPECT_EQ(index_counts(via_link.index)->questions, 2);
  // If the paths had differed, the rows of the first build would now count as missing files.
  EXPECT_EQ(value(testing_conn(via_link.index), "SELECT count(*) FROM files WHERE tombstoned=1"),
            "0");
  // The same holds for a path that goes into a subfolder and back out.
  BuiltIndex spelled = build_or_die(fs::path(root().string() + "/sub/.."));
  EXPECT_EQ(index_counts(spelled.index)->questions, 2);
}

// A failure of the database itself must end the build. Were it treated as a bad file, each of the
// 600 files would be tried and logged in turn, and the build would seem to succeed.
TEST_F(BuildIndexTest, FullDiskStopsTheBuildWithTheDatabaseFailure) {
  for (int i = 0; i < 600; ++i)
    put(fmt::format("f{:03}.kvq", i), q(fmt::format("id{:03}", i), "tags: [长, 文本]"));
  { LibIndex empty = testutil::open_or_die(root()); }  // the schema exists; its pages fit
  // Starts out as an error, to be replaced inside the block: the limit is lifted at the block's
  // end, before the checks run.
  std::expected<BuiltIndex, IndexError> built = std::unexpected(IndexError());
  {
    // Files may not grow past what they hold now: the first batch cannot be written.
    kovrin::testing::ScopedFileSizeLimit limit(
        static_cast<rlim_t>(fs::file_size(root() / ".index" / "lib.db")) + 4096);
    // The room left is 4 KiB beyond the present size of lib.db, far less than the rows of 600
    // questions need.
    built = build_index(root());
  }
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().message.starts_with("写入索引失败：")) << built.error().message;
}

TEST_F(BuildIndexTest, UnreadableFileFailsTheBuild) {
  put("a.kvq", q("a"));
  // Permission bits do not stop root, so the check has to run as another user even when the tests
  // run as root.
  kovrin::testing::as_unprivileged_user({dir.path()}, [&] {
    ASSERT_EQ(::chmod((root() / "a.kvq").c_str(), 0), 0);
    auto b = build_index(root());
    ASSERT_FALSE(b.has_value());
    // The message begins with the file's path, as the reader puts it in front of the system's
    // reason.
    EXPECT_TRUE(b.error().message.starts_with((root() / "a.kvq").string() + ": "))
        << b.error().message;
  });
}

// A library that cannot be written keeps failing a scan asked for by name (nothing can be
// brought up to date); the window's load takes its index as it stands instead.
TEST_F(BuildIndexTest, AReadOnlyLibraryFailsUnlessItsIndexIsTakenAsItStands) {
  // Only "a" is in the index when the library becomes read-only; b.kvq tells a fresh scan from the
  // index as it stands.
  put("a.kvq", q("a"));
  build_or_die(root());
  put("b.kvq", q("b"));
  kovrin::testing::as_unprivileged_user({dir.path()}, [&] {
    // Without write permission on both folders, SQLite can create no journal or other file beside
    // the database.
    for (const fs::path& p : {root() / ".index", root()}) ASSERT_EQ(::chmod(p.c_str(), 0555), 0);
    for (const char* name : {"lib.db", "lib.db-wal", "lib.db-shm"}) {
      // The -wal and -shm files may not exist at this point, so a failure here is ignored.
      std::error_code ec;
      fs::permissions(root() / ".index" / name,
                      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, ec);
    }
    auto strict = build_index(root());
    EXPECT_FALSE(strict.has_value()) << "a scan of a library it cannot write succeeded";
    auto shown = build_index(root(), IndexBuildOptions{.read_only_as_it_stands = true});
    ASSERT_TRUE(shown.has_value()) << shown.error();
    auto counts = index_counts(shown->index);
    ASSERT_TRUE(counts.has_value()) << counts.error();
    EXPECT_EQ(counts->questions, 1);  // as indexed: b.kvq came after and is not written in
  });
}

TEST_F(BuildIndexTest, FoldersDerivedFromChapters) {
  // The chapters cover a plain path, one with blanks around its parts, one with nothing but blanks
  // and a slash, and none at all. The quotes keep the outer blanks in the META value.
  put("1.kvq", q("q1", "chapter: A/B"));
  put("2.kvq", q("q2", "chapter: ' A / C '"));
  put("3.kvq", q("q3", "chapter: ' / '"));
  put("4.kvq", q("q4"));
  put("5.kvq", q("q1", "chapter: A/B"));  // the same id again: listed once
  BuiltIndex built = build_or_die(root());
  auto tree = read_folders_json(root());
  ASSERT_TRUE(tree.has_value()) << tree.error();
  // Both chapters begin with A, so the folder A is made once and B and C become its children.
  ASSERT_EQ(tree->folders.size(), 1u);
  const FolderNode& a = tree->folders[0];
  EXPECT_EQ(a.name, "A");
  // A question belongs to the last folder of its chapter only, not to those on the way there.
  EXPECT_TRUE(a.items.empty());
  ASSERT_EQ(a.children.size(), 2u);
  EXPECT_EQ(a.children[0].name, "B");
  EXPECT_EQ(a.children[0].items, std::vector<std::string>{"q1"});
  EXPECT_EQ(a.children[1].name, "C");
  EXPECT_EQ(a.children[1].items, std::vector<std::string>{"q2"});
  // Folder ids are made during the build, so the expected rows take them from the saved file; this
  // also shows that the table and the file came from the same tree.
  EXPECT_EQ(column(testing_conn(built.index),
                   "SELECT folder_id || ':' || qid FROM folder_members "
                   "ORDER BY qid"),
            (std::vector<std::string>{a.children[0].id + ":q1", a.children[1].id + ":q2"}));
}

TEST_F(BuildIndexTest, NoChaptersWritesNoFoldersFile) {
  put("1.kvq", q("q1"));
  BuiltIndex built = build_or_die(root());
  // An empty folders.json would count as the library's own tree and keep later scans from deriving
  // one.
  EXPECT_FALSE(folders_json_exists(root()));
  EXPECT_EQ(value(testing_conn(built.index), "SELECT count(*) FROM folder_members"), "0");
}

TEST_F(BuildIndexTest, ExistingFoldersFileIsMirrored) {
  // This chapter would give a folder of its own if the existing file did not take precedence.
  put("1.kvq", q("q1", "chapter: 不用"));
  FolderTree tree;
  // q1 is listed twice and q9 exists in no file: the table holds a pair once and keeps ids that
  // have no question.
  tree.folders.push_back(folder("f1", "一", {"q1", "q9", "q1"}));
  tree.folders[0].children.push_back(folder("f2", "二", {"q1"}));
  ASSERT_TRUE(write_folders_json(root(), tree).has_value());
  BuiltIndex built = build_or_die(root());
  EXPECT_EQ(column(testing_conn(built.index),
                   "SELECT folder_id || ':' || qid FROM folder_members ORDER BY folder_id, qid"),
            (std::vector<std::string>{"f1:q1", "f1:q9", "f2:q1"}));
  // folders.json is left as it was: nothing derived from the chapter.
  EXPECT_EQ(read_folders_json(root())->folders.size(), 1u);
}

TEST_F(BuildIndexTest, BrokenFoldersFileLeavesMembersUntouched) {
  put("1.kvq", q("q1"));
  FolderTree tree;
  tree.folders.push_back(folder("f1", "一", {"q1"}));
  ASSERT_TRUE(write_folders_json(root(), tree).has_value());
  // Fills `folder_members` from the valid file, so that there is something to lose when the next
  // build meets the broken one.
  build_or_die(root());
  write_file(root() / "folders.json", "{not json");
  LogCapture logs;
  BuiltIndex built = build_or_die(root());
  EXPECT_TRUE(
      has_warning(logs, "[scan_library] folders.json 解析失败，本次跳过 folder_members 同步"));
  // An unreadable tree is not an empty one: clearing the table here would drop memberships over a
  // damaged file.
  EXPECT_EQ(column(testing_conn(built.index), "SELECT folder_id || ':' || qid FROM folder_members"),
            std::vector<std::string>{"f1:q1"});
}

TEST(NowUnixSecs, FollowsTheClock) {
  // The fake clock counts milliseconds: 999 of them past the second are cut off, not rounded up.
  kovrin::ScopedFakeClock fake(1'700'000'000'999);
  EXPECT_EQ(now_unix_secs(), 1'700'000'000u);
  // A time before 1970 gives 0; converted straight to an unsigned number, -5 seconds would become
  // a huge one.
  fake.set(-5000);
  EXPECT_EQ(now_unix_secs(), 0u);
}

}  // namespace
}  // namespace kovrin::app
