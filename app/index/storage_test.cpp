#include "app/index/storage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "app/index/segmenter.hpp"
#include "app/index/testing/index_test_util.hpp"
#include "base/hash.hpp"
#include "src/dedup.hpp"
#include "src/parser.hpp"

namespace kovrin::app {
namespace {

using testutil::column;
using testutil::exec;
using testutil::IndexFixture;
using testutil::LogCapture;
using testutil::question;
using testutil::value;

const std::string kUs = "\x1f";

// Sets the file's modification time to `secs` (whole seconds).
void set_mtime(const std::filesystem::path& p, std::int64_t secs) {
  struct timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

using ReindexTest = IndexFixture;

// A lock failure is told by its type, whatever the text says: another writer holding lib.db
// past the busy wait is one; a failure whose text merely reads like one (a missing file of that
// name) is not.
TEST_F(ReindexTest, ALockFailureIsToldByItsType) {
  const std::string source = question({"id: q-1"}, "\\begin{question}\n题\n\\end{question}");
  auto holder = Connection::open(dir.path() / ".index/lib.db");
  ASSERT_TRUE(holder) << holder.error().message;
  ASSERT_TRUE(conn().execute_batch("PRAGMA busy_timeout=100"));
  testutil::write_file(dir.path() / "a.kvq", source);
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  auto held = reindex("a.kvq", source);
  ASSERT_TRUE(holder->execute_batch("ROLLBACK"));
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().locked);
  EXPECT_EQ(held.error().message, "database is locked");

  auto missing = reindex("database is locked.kvq", source);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("database is locked"), std::string::npos)
      << missing.error();
  EXPECT_FALSE(missing.error().locked);

  auto written = reindex("a.kvq", source);
  EXPECT_TRUE(written) << written.error();
}

TEST_F(ReindexTest, WritesEveryDerivedColumn) {
  const std::string body =
      "\\begin{question}\n% 注释\n已知 $f(x)$，则\n\\begin{choices}\n\\item 1\n\\item* 2\n"
      "\\end{choices}\n\\end{question}";  // as listed: trimmed
  const std::string text =
      question({"id: q-1", "type: 单选题", "subject: 数学", "chapter: 函数/导数",
                "tags: [a, '', b]", "p_value: 1", "difficulty: 100", "year: 2024", "score: 4.5",
                "source: 期中", "points: 导数, 极值", "media: [clip.MP4]"},
               body);
  ASSERT_EQ(put("items/q-1.q/source.kvq", text), true);

  // The body after the META block with its comment blanked, byte for byte.
  std::string blanked_body = body;
  blanked_body.replace(blanked_body.find("% 注释"), std::string("% 注释").size(),
                       std::string(std::string("% 注释").size(), ' '));
  const std::string blanked = blank_tex_comments(text);
  ASSERT_TRUE(blanked.ends_with(blanked_body));
  const std::string tags = kUs + "a" + kUs + "b" + kUs;
  const std::string points = kUs + "导数, 极值" + kUs;
  const std::string search_meta = "q-1 单选题 函数/导数 " + tags + " 期中 " + points;

  Connection& c = conn();
  EXPECT_EQ(
      column(c,
             "SELECT qid || '|' || subject || '|' || qtype || '|' || kind || '|' || "
             "choice_arity || '|' || chapter || '|' || src_file FROM questions"),
      (std::vector<std::string>{"q-1|数学|单选题|choice|single|函数/导数|items/q-1.q/source.kvq"}));
  EXPECT_EQ(value(c, "SELECT tags FROM questions"), tags);
  EXPECT_EQ(value(c, "SELECT body FROM questions"), blanked);
  EXPECT_EQ(value(c, "SELECT search_meta FROM questions"), search_meta);
  EXPECT_EQ(value(c, "SELECT qid || '|' || subject || '|' || src_file FROM questions_jieba"),
            "q-1|数学|items/q-1.q/source.kvq");
  EXPECT_EQ(value(c, "SELECT body_jieba FROM questions_jieba"),
            segment_for_search(blanked + " " + search_meta));

  EXPECT_EQ(value(c, "SELECT raw FROM docs"), text);
  EXPECT_EQ(value(c, "SELECT content_hash FROM docs"), fnv1a64_hex(blanked_body));
  EXPECT_EQ(value(c,
                  "SELECT quote(p_value) || '|' || difficulty || '|' || year || '|' || score "
                  "|| '|' || source FROM docs"),
            "1.0|100|2024|4.5|期中");
  EXPECT_EQ(value(c, "SELECT points FROM docs"), points);
  EXPECT_EQ(value(c, "SELECT content_flags FROM docs"),
            std::to_string(kFlagAnswer | kFlagAudioVideo));
  EXPECT_EQ(
      column(c,
             "SELECT scheme || '|' || value FROM docs_hashes WHERE qid='q-1' "
             "ORDER BY scheme"),
      (std::vector<std::string>{"byte_exact|" + fnv1a64_hex(blanked_body),
                                "normalized|" + fnv1a64_hex(normalize_dedup_text(blanked_body))}));

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "items/q-1.q/source.kvq").c_str(), &st), 0);
  EXPECT_EQ(value(c, "SELECT mtime || '|' || size || '|' || hash || '|' || tombstoned FROM files"),
            std::to_string(st.st_mtim.tv_sec) + "|" + std::to_string(text.size()) + "|" +
                fnv1a64_hex(text) + "|0");
}

TEST_F(ReindexTest, UnchangedFileIsLeftAlone) {
  const std::string text = question({"id: a"}, "\\begin{question}x\\end{question}");
  ASSERT_EQ(put("a.kvq", text), true);
  exec(conn(), "UPDATE questions SET chapter='marker';");
  EXPECT_EQ(reindex("a.kvq", text), false);
  EXPECT_EQ(value(conn(), "SELECT chapter FROM questions"), "marker");
}

TEST_F(ReindexTest, TouchedButIdenticalFileOnlyRefreshesTimeAndSize) {
  const std::string text = question({"id: a"}, "\\begin{question}x\\end{question}");
  ASSERT_EQ(put("a.kvq", text), true);
  exec(conn(), "UPDATE questions SET chapter='marker'; UPDATE files SET mtime=1, size=2;");
  EXPECT_EQ(reindex("a.kvq", text), false);
  EXPECT_EQ(value(conn(), "SELECT chapter FROM questions"), "marker");
  EXPECT_EQ(value(conn(), "SELECT size FROM files"), std::to_string(text.size()));
  EXPECT_NE(value(conn(), "SELECT mtime FROM files"), "1");
}

// A save that keeps the size within the same second is still indexed.
TEST_F(ReindexTest, SameTimeAndSizeWithNewContentIsReindexed) {
  const std::string v1 = question({"id: a", "chapter: 一"}, "\\begin{question}x\\end{question}");
  const std::string v2 = question({"id: a", "chapter: 二"}, "\\begin{question}x\\end{question}");
  ASSERT_EQ(v1.size(), v2.size());
  const auto path = dir.path() / "a.kvq";
  ASSERT_EQ(put("a.kvq", v1), true);
  set_mtime(path, 1700000000);
  ASSERT_EQ(reindex("a.kvq", v1), false);  // refreshes the stored time
  testutil::write_file(path, v2);
  set_mtime(path, 1700000000);
  EXPECT_EQ(reindex("a.kvq", v2), true);
  EXPECT_EQ(value(conn(), "SELECT chapter FROM questions"), "二");
  EXPECT_EQ(value(conn(), "SELECT hash FROM files"), fnv1a64_hex(v2));
}

TEST_F(ReindexTest, DeletedFileMetAgainIsUnmarkedAndKeepsItsRows) {
  const std::string text = question({"id: a"}, "\\begin{question}x\\end{question}");
  ASSERT_EQ(put("a.kvq", text), true);
  exec(conn(), "UPDATE files SET tombstoned=1; UPDATE questions SET chapter='marker';");
  EXPECT_EQ(reindex("a.kvq", text), false);
  EXPECT_EQ(value(conn(), "SELECT tombstoned FROM files"), "0");
  EXPECT_EQ(value(conn(), "SELECT chapter FROM questions"), "marker");
}

TEST_F(ReindexTest, TextWithoutQuestionRemovesOldRows) {
  ASSERT_EQ(put("a.kvq", question({"id: a"}, "\\begin{question}x\\end{question}")), true);
  EXPECT_EQ(put("a.kvq", "只是笔记\n"), true);
  for (const char* t : {"questions", "questions_jieba", "docs", "docs_hashes"})
    EXPECT_EQ(value(conn(), std::string("SELECT count(*) FROM ") + t), "0") << t;
  EXPECT_EQ(value(conn(), "SELECT hash FROM files"), fnv1a64_hex("只是笔记\n"));
}

TEST_F(ReindexTest, QuestionWithoutIdIsSkippedWithOneWarning) {
  LogCapture log;
  const std::string text =
      question({"id: '  '", "subject: 数学"}, "\\begin{question}x\\end{question}");
  EXPECT_EQ(put("a.kvq", text), true);
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM docs"), "0");
  EXPECT_EQ(value(conn(), "SELECT hash FROM files"), fnv1a64_hex(text));
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].target, "kovrin_local_lib::index::storage");
  EXPECT_EQ(log.records[0].message, "[reindex] 跳过：题缺 META id（跑 kovrin-lint --fix 补）");
  EXPECT_EQ(log.records[0].fields, (LogFields{{"rel_path", "a.kvq"}, {"missing_count", "1"}}));
  // Adding the id changes the content and so indexes the question.
  EXPECT_EQ(put("a.kvq", question({"id: a", "subject: 数学"}, "\\begin{question}x\\end{question}")),
            true);
  EXPECT_EQ(value(conn(), "SELECT qid FROM docs"), "a");
}

TEST_F(ReindexTest, FailureInsideTheTransactionLeavesTheOldRows) {
  const std::string v1 = question({"id: a", "chapter: old"}, "\\begin{question}x\\end{question}");
  ASSERT_EQ(put("a.kvq", v1), true);
  const std::string before_files = value(conn(), "SELECT hash || mtime || size FROM files");
  exec(conn(),
       "CREATE TRIGGER fail_b BEFORE INSERT ON docs WHEN NEW.qid='b' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  // The file now holds two questions as an approval writer passes them; the second one fails.
  const std::string qa = question({"id: a", "chapter: new"}, "\\begin{question}x\\end{question}");
  const std::string qb = question({"id: b"}, "\\begin{question}y\\end{question}");
  testutil::write_file(dir.path() / "a.kvq", qa + qb);
  const std::vector<std::string> texts = {qa, qb};
  auto r = reindex_file(conn(), dir.path() / "a.kvq", "a.kvq", qa + qb, texts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "injected");
  EXPECT_EQ(value(conn(), "SELECT chapter FROM questions"), "old");
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM questions"), "1");
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM questions_jieba"), "1");
  EXPECT_EQ(value(conn(), "SELECT raw FROM docs"), v1);
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM docs_hashes"), "2");
  EXPECT_EQ(value(conn(), "SELECT hash || mtime || size FROM files"), before_files);
  // The connection is usable again: no transaction was left open.
  exec(conn(), "DROP TRIGGER fail_b;");
  EXPECT_EQ(reindex_file(conn(), dir.path() / "a.kvq", "a.kvq", qa + qb, texts), true);
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM docs"), "2");
}

TEST_F(ReindexTest, PreparedRowsAreTheRowsItWouldMake) {
  const std::string a = question({"id: a", "subject: 数学", "chapter: 函数", "tags: [x, y]"},
                                 "\\begin{question}\n已知函数的单调区间\n\\end{question}");
  const std::string noid = question({"type: 单选题"}, "\\begin{question}y\\end{question}");
  const std::vector<std::string> texts = {a, noid};
  testutil::write_file(dir.path() / "a.kvq", a + noid);
  ASSERT_EQ(reindex_file(conn(), dir.path() / "a.kvq", "a.kvq", a + noid, texts), true);
  const char* dump =
      "SELECT (SELECT group_concat(qid || subject || qtype || kind || chapter || tags || body || "
      "search_meta, '|') FROM questions) || (SELECT group_concat(body_jieba, '|') FROM "
      "questions_jieba) || (SELECT group_concat(raw || content_hash || content_flags, '|') FROM "
      "docs) || (SELECT group_concat(scheme || value, '|') FROM docs_hashes)";
  const std::string plain = value(conn(), dump);

  testing::TempDir other;
  LibIndex second = testutil::open_or_die(other.path());
  testutil::write_file(other.path() / "a.kvq", a + noid);
  PreparedQuestions prepared = prepare_questions(texts);
  ASSERT_EQ(reindex_file(testing_conn(second), other.path() / "a.kvq", "a.kvq", a + noid, texts,
                         prepared),
            true);
  EXPECT_EQ(value(testing_conn(second), dump), plain);
  // An unchanged file is not rewritten, whatever rows come with it.
  EXPECT_EQ(reindex_file(testing_conn(second), other.path() / "a.kvq", "a.kvq", a + noid, texts,
                         prepared),
            false);
}

// The (table, rowid) pairs of every row written through `conn` while it lives.
class RowWrites {
 public:
  explicit RowWrites(Connection& conn) : db_(conn.raw()) { sqlite3_update_hook(db_, &hook, this); }
  ~RowWrites() { sqlite3_update_hook(db_, nullptr, nullptr); }
  RowWrites(const RowWrites&) = delete;
  RowWrites& operator=(const RowWrites&) = delete;
  bool wrote(const std::string& table, std::int64_t rowid) const {
    return rows_.contains({table, rowid});
  }

 private:
  static void hook(void* self, int, const char*, const char* table, sqlite3_int64 rowid) {
    static_cast<RowWrites*>(self)->rows_.emplace(table, rowid);
  }
  sqlite3* db_;
  std::set<std::pair<std::string, std::int64_t>> rows_;
};

TEST_F(ReindexTest, EditLeavesTheFullTextRowsOfUnchangedQuestionsUnwritten) {
  const std::string a = question({"id: a"}, "\\begin{question}函数的单调区间\\end{question}");
  const std::string b = question({"id: b"}, "\\begin{question}细胞结构\\end{question}");
  const std::string b2 = question({"id: b"}, "\\begin{question}细胞功能\\end{question}");
  // A file of two questions, the second then edited.
  const auto write = [&](const std::string& second) {
    const std::string content = a + "\n" + second;
    testutil::write_file(dir.path() / "f.kvq", content);
    const std::vector<std::string> texts = {a, second};
    return reindex_file(conn(), dir.path() / "f.kvq", "f.kvq", content, texts);
  };
  ASSERT_EQ(write(b), true);
  const auto rid = [&](const char* qid, int tbl) {
    return std::stoll(
        value(conn(),
              fmt::format("SELECT rid FROM question_rowids WHERE qid='{}' AND tbl={}", qid, tbl)));
  };
  const std::int64_t qa = rid("a", 0), ja = rid("a", 1), qb = rid("b", 0), jb = rid("b", 1);
  {
    RowWrites writes(conn());
    ASSERT_EQ(write(b2), true);
    EXPECT_FALSE(writes.wrote("questions_content", qa));
    EXPECT_FALSE(writes.wrote("questions_jieba_content", ja));
    EXPECT_TRUE(writes.wrote("questions_content", qb));
    EXPECT_TRUE(writes.wrote("questions_jieba_content", jb));
  }
  EXPECT_EQ(value(conn(), "SELECT group_concat(qid) FROM questions WHERE questions MATCH '胞功能'"),
            "b");
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM questions WHERE questions MATCH '胞结构'"), "0");
  EXPECT_EQ(value(conn(), "SELECT group_concat(qid) FROM questions WHERE questions MATCH '单调区'"),
            "a");
  for (const char* t : {"questions", "questions_jieba"})
    exec(conn(), fmt::format("INSERT INTO {0}({0}) VALUES('integrity-check')", t));
}

TEST_F(ReindexTest, InsideACallersTransactionWritesInIt) {
  const std::string a = question({"id: a"}, "\\begin{question}x\\end{question}");
  const std::string b = question({"id: b"}, "\\begin{question}y\\end{question}");
  testutil::write_file(dir.path() / "a.kvq", a);
  testutil::write_file(dir.path() / "b.kvq", b);
  exec(conn(), "BEGIN DEFERRED");
  EXPECT_EQ(reindex("a.kvq", a), true);
  EXPECT_EQ(reindex("b.kvq", b), true);
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM docs"), "2");
  exec(conn(), "ROLLBACK");
  // Nothing was committed on its own.
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM docs"), "0");
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM files"), "0");

  exec(conn(), "BEGIN DEFERRED");
  EXPECT_EQ(reindex("a.kvq", a), true);
  exec(conn(), "COMMIT");
  EXPECT_EQ(value(conn(), "SELECT qid FROM docs"), "a");
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM docs_hashes WHERE qid='a'"), "2");
}

// A freshly opened index (the command-line program's, beside the window's) whose first write
// meets another connection's write lock waits for it within the busy timeout instead of failing
// with "database is locked".
TEST_F(ReindexTest, AFirstWriteOfAFreshConnectionWaitsForAnotherWritersLock) {
  ASSERT_EQ(put("a.kvq", question({"id: a"}, "\\begin{question}x\\end{question}")), true);
  const std::string b = question({"id: b"}, "\\begin{question}y\\end{question}");
  testutil::write_file(dir.path() / "b.kvq", b);
  LibIndex fresh = testutil::open_or_die(dir.path());
  auto holder = Connection::open(dir.path() / ".index/lib.db");
  ASSERT_TRUE(holder) << holder.error().message;
  exec(*holder, "BEGIN IMMEDIATE");
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exec(*holder, "COMMIT");
  });
  std::vector<std::string> texts;
  push_if_question_source(b, texts);
  EXPECT_EQ(reindex_file(testing_conn(fresh), dir.path() / "b.kvq", "b.kvq", b, texts), true);
  release.get();
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM docs"), "2");
}

TEST_F(ReindexTest, MissingFileFailsWithStatMessage) {
  const auto path = dir.path() / "gone.kvq";
  auto r = reindex_file(conn(), path, "gone.kvq", "x", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "stat " + path.string() + " 失败：No such file or directory");
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM files"), "0");
}

TEST_F(ReindexTest, NewFileWithoutQuestionsIsStillWritten) {
  EXPECT_EQ(put("empty.kvq", ""), true);
  EXPECT_EQ(value(conn(), "SELECT path FROM files"), "empty.kvq");
}

TEST_F(ReindexTest, DeleteFileFromIndexRemovesEveryRowOfTheFile) {
  ASSERT_EQ(put("a.kvq", question({"id: a"}, "\\begin{question}x\\end{question}")), true);
  ASSERT_EQ(put("b.kvq", question({"id: b"}, "\\begin{question}y\\end{question}")), true);
  ASSERT_TRUE(delete_file_from_index(conn(), "a.kvq").has_value());
  EXPECT_EQ(column(conn(), "SELECT path FROM files"), (std::vector<std::string>{"b.kvq"}));
  EXPECT_EQ(column(conn(), "SELECT DISTINCT qid FROM docs_hashes"),
            (std::vector<std::string>{"b"}));
  for (const char* t : {"questions", "questions_jieba", "docs"})
    EXPECT_EQ(value(conn(), std::string("SELECT group_concat(qid) FROM ") + t), "b") << t;
}

TEST(PushIfQuestionSource, KeepsOnlyQuestionTextsTrimmed) {
  std::vector<std::string> list;
  push_if_question_source("  笔记  ", list);
  EXPECT_TRUE(list.empty());
  push_if_question_source("\n\\begin{question}x\\end{question}\u3000\n", list);
  push_if_question_source(" %%KOVRIN-META\n", list);
  EXPECT_EQ(list, (std::vector<std::string>{"\\begin{question}x\\end{question}", "%%KOVRIN-META"}));
}

TEST(FormatReindexFailure, JoinsPathAndMessage) {
  EXPECT_EQ(format_reindex_failure("a/b.kvq", "disk I/O error"),
            "重索引 a/b.kvq 失败：disk I/O error");
}

MetaFields fields_of(const std::vector<std::string>& meta) {
  return parse_meta_block(question(meta, "")).fields;
}

TEST(TagList, FormsOfTheStoredList) {
  struct Case {
    std::vector<std::string> meta;
    std::string want;
  } cases[] = {
      {{"tags: a, b"}, kUs + "a, b" + kUs},
      {{"tags: [a, '', b]"}, kUs + "a" + kUs + "b" + kUs},
      {{"tags: [' a ', 'x\x1fy']"}, kUs + " a " + kUs + "xy" + kUs},
      {{"tags: []"}, ""},
      {{"tags: 7"}, kUs + "7" + kUs},
      {{}, ""},
  };
  for (const auto& c : cases) {
    MetaFields f = fields_of(c.meta);
    auto it = f.find("tags");
    EXPECT_EQ(tag_list_of(it == f.end() ? nullptr : &it->second), c.want)
        << (c.meta.empty() ? "none" : c.meta[0]);
  }
}

TEST(PValueOfMeta, KeepsZeroToOneInclusive) {
  struct Case {
    const char* meta;
    std::optional<double> want;
  } cases[] = {
      {"p_value: 1", 1.0},
      {"p_value: 0", 0.0},
      {"p_value: 0.25", 0.25},
      {"p_value: '0.5'", 0.5},
      {"p_value: 1.5", std::nullopt},
      {"p_value: -0.1", std::nullopt},
      {"p_value: abc", std::nullopt},
      {"p_value: NaN", std::nullopt},
      {"p_value: true", std::nullopt},
      {"p_value: [0.5]", std::nullopt},
      {"other: 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(p_value_of_meta(fields_of({c.meta})), c.want) << c.meta;
}

TEST(ParseDocFilters, NumbersAreKeptOnlyWhenValid) {
  struct Case {
    const char* meta;
    std::optional<std::int64_t> difficulty;
    std::optional<std::int64_t> year;
    std::optional<double> score;
  } cases[] = {
      {"difficulty: 100", 100, {}, {}}, {"difficulty: 0", 0, {}, {}},
      {"difficulty: 101", {}, {}, {}},  {"difficulty: -1", {}, {}, {}},
      {"difficulty: 3.5", {}, {}, {}},  {"difficulty: ' 42 '", 42, {}, {}},
      {"difficulty: '+7'", 7, {}, {}},  {"difficulty: '4 2'", {}, {}, {}},
      {"year: -300", {}, -300, {}},     {"year: '99999999999999999999'", {}, {}, {}},
      {"score: inf", {}, {}, {}},       {"score: '1e2'", {}, {}, 100.0},
      {"score: 3", {}, {}, 3.0},        {"score: x", {}, {}, {}},
  };
  for (const auto& c : cases) {
    DocFilters f = parse_doc_filters(fields_of({c.meta}));
    EXPECT_EQ(f.difficulty, c.difficulty) << c.meta;
    EXPECT_EQ(f.year, c.year) << c.meta;
    EXPECT_EQ(f.score, c.score) << c.meta;
  }
  DocFilters f = parse_doc_filters(fields_of({"source: ' 高考 '", "points: [导数, 极值]"}));
  EXPECT_EQ(f.source, "高考");
  EXPECT_EQ(f.points, kUs + "导数" + kUs + "极值" + kUs);
}

TEST(ContentFlags, EachBitFromItsSource) {
  struct Case {
    std::vector<std::string> meta;
    std::string body;
    std::int64_t want;
  } cases[] = {
      {{}, "\\begin{question}x\\end{question}", 0},
      {{"answer: B"}, "x", kFlagAnswer},
      {{"answer: '  '"}, "x", 0},
      {{"answer_alt: [' ', b]"}, "x", kFlagAnswer},
      {{"answer_sources_answer: x"}, "x", kFlagAnswer},
      {{}, "\\fillin*[3]", kFlagAnswer},
      {{}, "\\paren[\\true]", kFlagAnswer},
      {{}, "\\paren[\\maybe]", 0},
      {{}, "\\begin{solution}s\\end{solution}", kFlagAnswer},
      {{}, "%%ANALYSIS:text\n解析", kFlagAnalysis},
      {{}, "%%ANALYSIS:video\n", kFlagAnalysis | kFlagAudioVideo},
      {{}, "\\includegraphics{a}", kFlagImage},
      {{"media: photo.large.png"}, "x", kFlagImage},
      {{"media: [clip.MP4]"}, "x", kFlagAudioVideo},
      {{"media: [a.mp3, b.jpg]"}, "x", kFlagAudioVideo | kFlagImage},
      {{"media: noext"}, "x", 0},
      {{"media: a.txt"}, "x", 0},
      {{}, "\\begin{tabular}{cc}\\end{tabular}", kFlagTable},
      {{}, "\\begin{tblr}{}\\end{tblr}", kFlagTable},
      {{}, "\\begin{longtable}\\end{longtable}", kFlagTable},
      {{}, "% \\includegraphics{a}\n", 0},
  };
  for (const auto& c : cases) {
    const std::string text = question(c.meta, c.body);
    const std::string blanked = blank_tex_comments(text);
    const std::string body = blanked.substr(body_offset(text));
    EXPECT_EQ(content_flags_of(text, body, parse_meta_block(text).fields), c.want) << c.body;
  }
}

TEST(QuestionContentHash, CoversTheBlankedBodyOnly) {
  const std::string body = "\\begin{question}x % c\n\\end{question}";
  const std::string a = question({"id: a", "subject: 数学"}, body);
  const std::string b = question({"id: b"}, body);
  EXPECT_EQ(question_content_hash(a), question_content_hash(b));
  EXPECT_EQ(question_content_hash(a), fnv1a64_hex("\\begin{question}x    \n\\end{question}"));
  // A comment of another length changes the hash: each of its bytes became a space.
  EXPECT_NE(question_content_hash(a),
            question_content_hash(question({"id: a"}, "\\begin{question}x % cc\n\\end{question}")));
}

}  // namespace
}  // namespace kovrin::app
