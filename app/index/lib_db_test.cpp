#include "app/index/lib_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <thread>
#include <type_traits>
#include <vector>

#include "app/index/migrations.hpp"
#include "app/index/segmenter.hpp"
#include "app/index/testing/index_test_util.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

// The statements on the index's tables are the index module's own: outside it (and its test
// accessor) the connection of an open index cannot be named.
template <class T>
concept ConnectionReachable = requires(T& index) {
  index.conn;
};
static_assert(!ConnectionReachable<LibIndex>);
static_assert(std::is_move_constructible_v<LibIndex>);

using testutil::column;
using testutil::exec;
using testutil::open_or_die;
using testutil::schema_of;
using testutil::value;

// The schema the index must have after an opening, written out from its table descriptions.
const std::map<std::string, std::vector<std::string>>& expected_schema() {
  static const std::map<std::string, std::vector<std::string>> s = {
      {"docs",
       {"qid TEXT 0 - 1", "src_file TEXT 1 - 0", "raw TEXT 1 - 0", "content_hash TEXT 1 '' 0",
        "p_value REAL 0 - 0", "difficulty INTEGER 0 - 0", "year INTEGER 0 - 0", "score REAL 0 - 0",
        "source TEXT 1 '' 0", "points TEXT 1 '' 0", "content_flags INTEGER 1 0 0",
        "index i_docs_difficulty_qid_src: difficulty,qid,src_file",
        "index i_docs_hash: content_hash", "index i_docs_score_qid_src: score,qid,src_file",
        "index i_docs_src: src_file", "index i_docs_year_qid_src: year,qid,src_file"}},
      {"docs_hashes",
       {"qid TEXT 1 - 1", "scheme TEXT 1 - 2", "value TEXT 1 - 0",
        "index i_docs_hashes_scheme_value: scheme,value"}},
      {"files",
       {"path TEXT 0 - 1", "mtime INTEGER 1 - 0", "size INTEGER 1 - 0", "hash TEXT 1 - 0",
        "tombstoned INTEGER 1 0 0", "trimmed_head TEXT 0 - 0", "trimmed_tail TEXT 0 - 0",
        "index files_tombstoned: path"}},
      {"folder_members",
       {"folder_id TEXT 1 - 1", "qid TEXT 1 - 2", "index idx_folder_members_qid: qid"}},
      {"question_embeddings",
       {"qid TEXT 1 - 1", "provider_ident TEXT 1 - 2", "model TEXT 1 - 3", "body_hash TEXT 1 - 0",
        "embedding BLOB 1 - 0", "dim INTEGER 1 - 0"}},
      {"question_rowids",
       {"tbl INTEGER 1 - 1", "rid INTEGER 1 - 2", "qid  0 - 0", "src_file  0 - 0", "tail  0 - 0",
        "meta_tail  0 - 0", "twin INTEGER 1 0 0", "texts_hash INTEGER 0 - 0",
        "index question_rowids_file: src_file,tbl", "index question_rowids_meta_tail: meta_tail",
        "index question_rowids_pair: qid,src_file,tbl", "index question_rowids_tail: tail",
        "index question_rowids_twins: rid"}},
      {"question_rows",
       {"rid INTEGER 0 - 1", "qid  0 - 0", "subject  0 - 0", "qtype  0 - 0", "kind  0 - 0",
        "choice_arity  0 - 0", "chapter  0 - 0", "tags  0 - 0", "src_file  0 - 0",
        "index question_rows_subject: subject,src_file"}},
      {"questions",
       {"fts5(qid UNINDEXED, subject UNINDEXED, qtype UNINDEXED, kind UNINDEXED, choice_arity "
        "UNINDEXED, chapter UNINDEXED, tags UNINDEXED, src_file UNINDEXED, body, search_meta, "
        "tokenize='trigram')"}},
      {"questions_jieba",
       {"fts5(qid UNINDEXED, subject UNINDEXED, src_file UNINDEXED, body_jieba, "
        "tokenize='unicode61 remove_diacritics 0')"}},
      {"schema_meta", {"k TEXT 0 - 1", "v TEXT 1 - 0"}},
  };
  return s;
}

std::filesystem::path db_of(const std::filesystem::path& root) {
  return root / ".index" / "lib.db";
}

Connection raw_open(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / ".index");
  return std::move(*Connection::open(db_of(root)));
}

TEST(OpenLibraryIndex, NewFolderGetsTheFullSchemaAndRecords) {
  testing::TempDir dir;
  const auto root = dir.path() / "not" / "yet" / "there";
  LibIndex idx = open_or_die(root);
  EXPECT_EQ(idx.root, root);
  EXPECT_TRUE(std::filesystem::is_regular_file(db_of(root)));
  EXPECT_EQ(schema_of(testing_conn(idx)), expected_schema());

  EXPECT_EQ(value(testing_conn(idx), "SELECT v FROM schema_meta WHERE k='version'"), "8");
  EXPECT_EQ(value(testing_conn(idx), "SELECT v FROM schema_meta WHERE k='tokenizer_dict_version'"),
            tokenizer_dict_version());
  for (std::string_view name : kIndexMigrationNames)
    EXPECT_EQ(
        value(testing_conn(idx), "SELECT v FROM schema_meta WHERE k='" + std::string(name) + "'"),
        "1")
        << name;
  EXPECT_EQ(value(testing_conn(idx), "SELECT count(*) FROM schema_meta"), "16");
  EXPECT_EQ(value(testing_conn(idx), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(value(testing_conn(idx), "PRAGMA synchronous"), "1");
  EXPECT_EQ(value(testing_conn(idx), "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(value(testing_conn(idx), "PRAGMA cache_size"), "-65536");
}

TEST(OpenLibraryIndex, CurrentIndexKeepsItsRows) {
  testing::TempDir dir;
  {
    LibIndex idx = open_or_die(dir.path());
    exec(testing_conn(idx),
         "INSERT INTO docs(qid, src_file, raw) VALUES ('q1', 'a.kvq', 'x');"
         "INSERT INTO files(path, mtime, size, hash) VALUES ('a.kvq', 1, 2, 'h');");
  }
  LibIndex idx = open_or_die(dir.path());
  EXPECT_EQ(value(testing_conn(idx), "SELECT count(*) FROM docs"), "1");
  EXPECT_EQ(value(testing_conn(idx), "SELECT count(*) FROM files"), "1");
  EXPECT_EQ(schema_of(testing_conn(idx)), expected_schema());
}

// Whether an index with the given `version` row is kept or recreated at the next opening.
TEST(OpenLibraryIndex, VersionTextDecidesRecreation) {
  struct Case {
    const char* stored;  // SQL literal
    bool kept;
  } cases[] = {
      {"'8'", true},
      {"'08'", true},
      {"'+8'", true},
      {"'7'", false},
      {"'8 '", false},
      {"' 8'", false},
      {"'eight'", false},
      {"'-8'", false},
      {"X'38'", false},
      {"''", false},
      {"'99999999999999999999'", false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    {
      LibIndex idx = open_or_die(dir.path());
      exec(testing_conn(idx),
           "INSERT INTO docs(qid, src_file, raw) VALUES ('q1', 'a.kvq', 'x');"
           "INSERT INTO docs_hashes VALUES ('gone', 'byte_exact', 'h');"
           "INSERT INTO question_embeddings VALUES ('q1', 'p', 'm', 'b', X'', 0);"
           "INSERT INTO folder_members VALUES ('f', 'q1');");
      exec(testing_conn(idx),
           std::string("UPDATE schema_meta SET v=") + c.stored + " WHERE k='version'");
    }
    LibIndex idx = open_or_die(dir.path());
    EXPECT_EQ(value(testing_conn(idx), "SELECT count(*) FROM docs"), c.kept ? "1" : "0")
        << c.stored;
    EXPECT_EQ(value(testing_conn(idx), "SELECT count(*) FROM folder_members"), c.kept ? "1" : "0")
        << c.stored;
    // Cached hashes and vectors outlive a recreation.
    EXPECT_EQ(value(testing_conn(idx), "SELECT count(*) FROM docs_hashes"), "1") << c.stored;
    EXPECT_EQ(value(testing_conn(idx), "SELECT count(*) FROM question_embeddings"), "1")
        << c.stored;
    EXPECT_EQ(schema_of(testing_conn(idx)), expected_schema()) << c.stored;
    if (!c.kept) {
      EXPECT_EQ(value(testing_conn(idx), "SELECT v FROM schema_meta WHERE k='version'"), "8");
      EXPECT_EQ(value(testing_conn(idx), "SELECT count(*) FROM schema_meta"), "16");
    }
  }
}

TEST(OpenLibraryIndex, OtherSegmenterTextRecreates) {
  testing::TempDir dir;
  {
    LibIndex idx = open_or_die(dir.path());
    exec(testing_conn(idx),
         "INSERT INTO docs(qid, src_file, raw) VALUES ('q1', 'a.kvq', 'x');"
         "UPDATE schema_meta SET v='jieba-old' WHERE k='tokenizer_dict_version';");
  }
  LibIndex idx = open_or_die(dir.path());
  EXPECT_EQ(value(testing_conn(idx), "SELECT count(*) FROM docs"), "0");
  EXPECT_EQ(value(testing_conn(idx), "SELECT v FROM schema_meta WHERE k='tokenizer_dict_version'"),
            tokenizer_dict_version());
}

TEST(OpenLibraryIndex, NoFilesTableMeansNothingIsDroppedYet) {
  testing::TempDir dir;
  {
    Connection c = raw_open(dir.path());
    exec(c,
         "CREATE TABLE schema_meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);"
         "INSERT INTO schema_meta VALUES ('version', '7');"
         "CREATE TABLE docs(qid TEXT PRIMARY KEY, src_file TEXT NOT NULL, raw TEXT NOT NULL,"
         " content_hash TEXT NOT NULL DEFAULT '');"
         "INSERT INTO docs(qid, src_file, raw) VALUES ('q1', 'a.kvq', 'x');");
  }
  {
    LibIndex idx = open_or_die(dir.path());
    EXPECT_EQ(value(testing_conn(idx), "SELECT v FROM schema_meta WHERE k='version'"), "7");
    EXPECT_EQ(value(testing_conn(idx), "SELECT count(*) FROM docs"), "1");
  }
  LibIndex idx = open_or_die(dir.path());
  EXPECT_EQ(value(testing_conn(idx), "SELECT v FROM schema_meta WHERE k='version'"), "8");
  EXPECT_EQ(value(testing_conn(idx), "SELECT count(*) FROM docs"), "0");
  EXPECT_EQ(schema_of(testing_conn(idx)), expected_schema());
}

TEST(OpenLibraryIndex, IndexFolderThatIsAFileFails) {
  testing::TempDir dir;
  testutil::write_file(dir.path() / ".index", "x");
  auto idx = open_library_index(dir.path());
  ASSERT_FALSE(idx.has_value());
  EXPECT_TRUE(idx.error().message.starts_with("建 .index 目录失败：")) << idx.error().message;
  EXPECT_GT(idx.error().message.size(), std::string("建 .index 目录失败：").size());
}

TEST(OpenLibraryIndex, NotADatabaseFailsAndStaysUntouched) {
  testing::TempDir dir;
  const std::string junk(4096, 'j');
  testutil::write_file(db_of(dir.path()), junk);
  auto idx = open_library_index(dir.path());
  ASSERT_FALSE(idx.has_value());
  EXPECT_EQ(idx.error(), "file is not a database");
  EXPECT_EQ(testutil::read_file(db_of(dir.path())), junk);
}

TEST(OpenLibraryIndex, UnopenableDatabaseReportsSqliteMessageAlone) {
  testing::TempDir dir;
  std::filesystem::create_directories(db_of(dir.path()));  // a folder where the file belongs
  auto idx = open_library_index(dir.path());
  ASSERT_FALSE(idx.has_value());
  EXPECT_EQ(idx.error().message.find(dir.path().string()), std::string::npos)
      << idx.error().message;
  EXPECT_FALSE(idx.error().message.empty());
}

TEST(OpenLibraryIndex, UpToDateIndexOpensWhileAnotherConnectionHoldsTheWriteLock) {
  testing::TempDir dir;
  { LibIndex first = open_or_die(dir.path()); }
  auto writer = Connection::open(dir.path() / ".index" / "lib.db");
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->execute_batch(
      "BEGIN IMMEDIATE; INSERT INTO files(path, mtime, size, hash) VALUES ('x', 1, 1, 'h');"));
  const auto started = std::chrono::steady_clock::now();
  auto reader = open_library_index(dir.path());
  ASSERT_TRUE(reader.has_value()) << reader.error();
  // No wait for the lock: the reader did not try to write.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(value(testing_conn(*reader), "SELECT count(*) FROM files"), "0");
  ASSERT_TRUE(writer->execute_batch("COMMIT"));
}

TEST(OpenLibraryIndex, SecondHandleOnTheSameDatabaseOpens) {
  testing::TempDir dir;
  LibIndex a = open_or_die(dir.path());
  exec(testing_conn(a), "INSERT INTO files(path, mtime, size, hash) VALUES ('a.kvq', 1, 2, 'h');");
  LibIndex b = open_or_die(dir.path());
  EXPECT_EQ(value(testing_conn(b), "SELECT count(*) FROM files"), "1");
}

// Openers that start together on a library without an index take turns: one creates and
// migrates it, every later one waits for that and then finds it current. None fails.
TEST(OpenLibraryIndex, OpenersStartedTogetherOnANewLibraryAllSucceed) {
  testing::TempDir dir;
  constexpr int kRounds = 20;
  constexpr int kOpeners = 4;
  for (int round = 0; round < kRounds; ++round) {
    const auto root = dir.path() / std::to_string(round);
    std::vector<std::string> errors(kOpeners);
    {
      std::latch start(kOpeners);
      std::vector<std::jthread> openers;
      for (int i = 0; i < kOpeners; ++i)
        openers.emplace_back([&, i] {
          start.arrive_and_wait();
          auto idx = open_library_index(root);
          if (!idx) errors[i] = idx.error().message;
        });
    }
    for (int i = 0; i < kOpeners; ++i)
      EXPECT_EQ(errors[i], "") << "round " << round << ", opener " << i;
    LibIndex idx = open_or_die(root);
    EXPECT_EQ(schema_of(testing_conn(idx)), expected_schema()) << "round " << round;
    EXPECT_EQ(value(testing_conn(idx), "SELECT count(*) FROM schema_meta"), "16")
        << "round " << round;
    if (HasFailure()) break;
  }
}

// An index that needs work is brought up to date under the write lock, so an opener waits for
// a writer rather than failing, and finds the index current once the writer is done.
TEST(OpenLibraryIndex, OutdatedIndexWaitsForTheWriterThenUpgrades) {
  testing::TempDir dir;
  {
    LibIndex first = open_or_die(dir.path());
    exec(testing_conn(first),
         "DELETE FROM schema_meta WHERE k='add_files_tombstoned_index_v1';"
         "DROP INDEX files_tombstoned;");
  }
  auto writer = Connection::open(dir.path() / ".index" / "lib.db");
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->execute_batch(
      "BEGIN IMMEDIATE; INSERT INTO files(path, mtime, size, hash) VALUES ('x', 1, 1, 'h');"));
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)writer->execute_batch("COMMIT");
  });
  auto idx = open_library_index(dir.path());
  ASSERT_TRUE(idx.has_value()) << idx.error();
  EXPECT_EQ(value(testing_conn(*idx), "SELECT count(*) FROM files"), "1");
  EXPECT_EQ(schema_of(testing_conn(*idx)), expected_schema());
}

// An opener that finds the index outdated while another is already bringing it up to date
// does not queue behind that one's later writes: it finds the index current once the work is
// committed, though the other keeps the write lock (as a first scan does, writing for minutes).
TEST(OpenLibraryIndex, OpenerWaitingForTheLockFindsTheIndexMadeMeanwhile) {
  testing::TempDir dir;
  {
    LibIndex first = open_or_die(dir.path());
    exec(testing_conn(first), "DELETE FROM schema_meta WHERE k='add_files_tombstoned_index_v1';");
  }
  auto writer = Connection::open(db_of(dir.path()));
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->execute_batch("BEGIN IMMEDIATE"));
  // The other keeps its later write open until the opener is back: an opener that queued
  // behind it would wait out its busy time and fail, or find that row once the other gave up.
  std::atomic<bool> opened{false};
  std::jthread other([&] {
    // A moment first, for the opener to be waiting when the work is committed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)writer->execute_batch(
        "INSERT INTO schema_meta VALUES ('add_files_tombstoned_index_v1', '1'); COMMIT;"
        "BEGIN IMMEDIATE; INSERT INTO files(path, mtime, size, hash) VALUES ('x', 1, 1, 'h');");
    kovrin::testing::wait_until([&] { return opened.load(); });
    (void)writer->execute_batch("COMMIT");
  });
  auto idx = open_library_index(dir.path());
  opened = true;
  ASSERT_TRUE(idx.has_value()) << idx.error();
  EXPECT_EQ(value(testing_conn(*idx), "SELECT count(*) FROM files"), "0");
}

// A handle is used by one thread at a time, so SQLite's per-connection mutex is left out.
TEST(OpenLibraryIndex, ConnectionHasNoMutexOfItsOwn) {
  testing::TempDir dir;
  LibIndex idx = open_or_die(dir.path());
  EXPECT_EQ(sqlite3_db_mutex(testing_conn(idx).raw()), nullptr);
}

// The index is emptied where it lies: a connection another program has open to it goes on
// with the empty database and what it writes then is in the file, and a damaged file is
// emptied too; no file is nothing to do.
TEST(EmptyLibraryIndex, EmptiesTheFileInPlaceForEveryConnectionOpenToIt) {
  testing::TempDir dir;
  EXPECT_EQ(empty_library_index(dir.path()).value(), false);
  {
    auto idx = open_library_index(dir.path());
    ASSERT_TRUE(idx.has_value()) << idx.error().message;
  }
  const std::filesystem::path db = db_of(dir.path());
  {
    Connection other = std::move(Connection::open(db).value());
    EXPECT_EQ(value(other, "SELECT v FROM schema_meta WHERE k='version'"), "8");
    auto emptied = empty_library_index(dir.path());
    ASSERT_TRUE(emptied.has_value()) << emptied.error().message;
    EXPECT_TRUE(*emptied);
    EXPECT_EQ(value(other, "SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"),
              "0");
    exec(other, "CREATE TABLE probe(v TEXT); INSERT INTO probe VALUES ('kept');");
    Connection fresh = std::move(Connection::open(db).value());
    EXPECT_EQ(value(fresh, "SELECT v FROM probe"), "kept");
  }

  std::filesystem::remove(db);
  std::filesystem::remove(db.string() + "-wal");
  std::filesystem::remove(db.string() + "-shm");
  testutil::write_file(db, std::string(8192, 'x'));
  auto emptied = empty_library_index(dir.path());
  ASSERT_TRUE(emptied.has_value()) << emptied.error().message;
  auto idx = open_library_index(dir.path());
  ASSERT_TRUE(idx.has_value()) << idx.error().message;
  EXPECT_EQ(value(testing_conn(*idx), "SELECT v FROM schema_meta WHERE k='version'"), "8");
}

}  // namespace
}  // namespace kovrin::app
