/*
 * Runs the kovrin program's search and get commands against small libraries and compares exit
 * status, standard output and standard error. The fixture indexes four questions in a temporary
 * folder, and each test then starts the program on that folder or on one it prepares itself. Tests
 * of broken indexes first change the database through a connection that is closed again before the
 * program starts. The read-only tests put a wrapper command before the program where needed, take
 * write permission away around the run and give it back before checking results.
 */
#include "app/bin/kovrin/cmd_search.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "app/bin/kovrin/json_text.hpp"
#include "app/bin/kovrin/test_support.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/storage.hpp"
#include "app/index/testing/index_conn.hpp"

namespace kovrin::cli {
namespace {

namespace fs = std::filesystem;
using testing::run_kovrin;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// Builds the exact text that is both indexed and expected back from `get`. `meta` has to bring its
// own line feeds, since END-META follows it directly, and doubled braces are fmt's way to print
// one brace. No line feed follows the closing \end{question}, which the expected outputs rely on.
std::string source_of(std::string_view id, std::string_view meta, std::string_view body) {
  return fmt::format(
      "%%KOVRIN-META v=0.1\n%% id: {}\n{}%%END-META\n\\begin{{question}}\n{}\n"
      "\\end{{question}}",
      id, meta, body);
}

// Writes and indexes question files the way a scan does.
void index_files(const fs::path& lib,
                 const std::vector<std::pair<std::string, std::string>>& files) {
  // The connection lives only for this call, so the index is closed before a test starts the
  // program. A failed ASSERT leaves this helper alone; the calling test goes on with the failure
  // recorded.
  auto index = app::open_library_index(lib);
  ASSERT_TRUE(index.has_value()) << index.error();
  for (const auto& [key, text] : files) {
    write_file(lib / key, text);
    // A fresh list for each file, so that reindex_file gets no texts of the file before it.
    std::vector<std::string> texts;
    app::push_if_question_source(text, texts);
    auto r = app::reindex_file(*index, lib / key, key, text, texts);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
}

// Changes the index behind the program's back, to reach states that indexing does not produce. The
// SQL runs after open_library_index has done its work, and the connection closes on return, so the
// next run of the program meets the change as it was written.
void exec_sql(const fs::path& lib, std::string_view sql) {
  auto index = app::open_library_index(lib);
  ASSERT_TRUE(index.has_value()) << index.error();
  auto r = testing_conn(*index).execute_batch(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

// Shared by p1 and m1, so the two match the same words and the order between them comes from their
// subjects alone.
const std::string kChoice = "已知函数单调\n\\begin{choices}\n\\item* 是\n\\item 否\n\\end{choices}";

// 物理 is indexed first, but 数学 holds more questions and so is searched first.
class SearchCliTest : public ::testing::Test {
 protected:
  // 数学 gets three questions and 物理 one. 函数 occurs in m1, m2 and p1 but not in m3, and 数列 only in
  // m3, so each query has a known answer: 函数 gives m1, m2, then p1.
  void SetUp() override {
    lib = tmp.path() / "lib";
    index_files(lib, {
                         {"items/p1.q/source.kvq",
                          source_of("p1", "%% type: 单选题\n%% subject: 物理\n", kChoice)},
                         {"items/m1.q/source.kvq",
                          source_of("m1", "%% type: 单选题\n%% subject: 数学\n", kChoice)},
                         {"items/m2.q/source.kvq",
                          source_of("m2", "%% type: 解答题\n%% subject: 数学\n", "函数的零点")},
                         {"items/m3.q/source.kvq",
                          source_of("m3", "%% type: 解答题\n%% subject: 数学\n", "数列求和")},
                     });
  }
  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return run_kovrin(args, {tmp.path(), std::move(env)});
  }
  TempDir tmp;
  fs::path lib;
};

// One run of the program. The three results are compared in full, so an empty `out` or `err`
// states that nothing was printed there.
struct CliCase {
  std::vector<std::string> args;  // "{lib}" stands for the library folder
  int status;
  std::string out;
  std::string err;
};

// Covers the order of the checks as well as the results: an unknown option is reported before a
// missing query ("search --limit 5") and before a missing library ("search x --limit 5").
TEST_F(SearchCliTest, OptionsOutputsAndMessages) {
  const std::string usage =
      "用法：kovrin search <query> --lib <路径> [--type T] [--subject S] [--json]\n";
  // Some rows are easy to misread. An empty --subject is a value that no question has, so nothing
  // matches, while --subject before another option clears the filter. In "--type --json" the
  // second word keeps its own meaning and the output is JSON. Of two queries the last counts: 数列
  // then 函数 gives m1, m2, p1, without m3. Quotes and a lone "-" are ordinary query text and end
  // with status 0.
  const CliCase cases[] = {
      {{"search"}, 1, "", usage},
      {{"search", "--json", "--lib", "{lib}"}, 1, "", usage},
      {{"search", "x", "--lib"}, 1, "", "--lib 缺少值\n"},
      {{"search", "x", "--lib", "--json"}, 1, "", "--lib 缺少值\n"},
      {{"search", "x", "--limit", "5"}, 1, "", "未知参数：--limit\n"},
      {{"search", "--limit", "5"}, 1, "", "未知参数：--limit\n"},
      {{"search", "x", "--lib", "{lib}", "--limit", "5"}, 1, "", "未知参数：--limit\n"},
      {{"search", "x"},
       1,
       "",
       "未指定题库路径：传 --lib <路径>，或先 `kovrin config set default_lib <路径>`\n"},
      {{"search", "函数", "--lib", "{lib}"}, 0, "m1\nm2\np1\n", ""},
      {{"search", "函数", "--lib", "{lib}", "--json"}, 0, "[\"m1\",\"m2\",\"p1\"]\n", ""},
      {{"search", "函数", "--subject", "物理", "--lib", "{lib}"}, 0, "p1\n", ""},
      {{"search", "函数", "--subject", "", "--lib", "{lib}"}, 0, "", ""},
      {{"search", "函数", "--type", "单选题", "--lib", "{lib}"}, 0, "m1\np1\n", ""},
      {{"search", "函数", "--type", "--json", "--lib", "{lib}"}, 0, "[\"m1\",\"m2\",\"p1\"]\n", ""},
      {{"search", "函数", "--type", "单选题", "--type", "--lib", "{lib}"}, 0, "m1\nm2\np1\n", ""},
      {{"search", "数列", "函数", "--lib", "{lib}"}, 0, "m1\nm2\np1\n", ""},
      {{"search", "函数", "--subject", "物理", "--subject", "--lib", "{lib}"},
       0,
       "m1\nm2\np1\n",
       ""},
      {{"search", "三角", "--lib", "{lib}", "--json"}, 0, "[]\n", ""},
      {{"search", "' OR 1=1 --", "--lib", "{lib}", "--json"}, 0, "[]\n", ""},
      {{"search", "-", "--lib", "{lib}"}, 0, "", ""},
  };
  for (const CliCase& c : cases) {
    std::vector<std::string> args;
    // The folder is known only at run time, hence the placeholder. The trace below prints the
    // unexpanded words, which name the failing row.
    for (const auto& a : c.args) args.push_back(a == "{lib}" ? lib.string() : a);
    auto r = run(args);
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Without --lib the library comes from default_lib in the configuration file, found here through
// APPDATA. The query 数列 has m3 as its only match, which shows that this library was the one read.
TEST_F(SearchCliTest, DefaultLibraryFromTheConfig) {
  const fs::path appdata = tmp.path() / "appdata";
  write_file(appdata / "kovrin" / "cli-config.json", "{\"default_lib\": \"" + lib.string() + "\"}");
  auto r = run({"search", "数列"}, {{"APPDATA", appdata.string()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "m3\n");
  EXPECT_EQ(r.err, "");
}

// The first run starts with no folder at all and the second with the empty index that the first
// one left, so a missing library and an empty one both count as no matches, not as errors.
TEST_F(SearchCliTest, EmptyOrNewFolderHasNoMatches) {
  const fs::path fresh = tmp.path() / "new" / "folder";
  auto r = run({"search", "函数", "--lib", fresh.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = run({"search", "函数", "--lib", fresh.string(), "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_TRUE(fs::exists(fresh / ".index" / "lib.db"));
}

// The steps build on each other: the row with the NULL subject stays in the index for all later
// searches, and the last step replaces a table of the same library.
TEST_F(SearchCliTest, IndexFailures) {
  // A plain file cannot contain the .index folder, so opening fails before any search.
  const fs::path file = tmp.path() / "plain-file";
  write_file(file, "x");
  auto r = run({"search", "函数", "--lib", file.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("打开索引失败：")) << r.err;

  // A subject the index cannot read as text.
  exec_sql(lib, "INSERT INTO questions(qid, subject, src_file, body) VALUES ('n', NULL, 'n', 'x')");
  r = run({"search", "函数", "--lib", lib.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "列出 subject 失败：invalid column type NULL at index 0 (column subject), expected "
            "TEXT\n");
  // Nor when no row matches: no subject then has a row to order.
  r = run({"search", "量子纠缠", "--lib", lib.string(), "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[]\n");
  // With the subject given the list is not needed; the segmented table answers the word.
  r = run({"search", "函数", "--subject", "数学", "--lib", lib.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "m1\nm2\n");

  // The new table keeps the name, so the index still opens, but it is an ordinary table without
  // the hidden column of its own name that a full-text table offers for matching. The failure
  // therefore comes from the search itself and carries its prefix.
  exec_sql(lib,
           "DROP TABLE questions_jieba; CREATE TABLE questions_jieba(qid, subject, src_file);");
  r = run({"search", "函数", "--subject", "数学", "--lib", lib.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "search 失败：no such column: questions_jieba\n");
}

// An id is compared exactly and by case, so "M1" does not find m1, and "-m1" with one dash is
// taken as an id, not as an unknown option. Asking for m2, nope, m1, m2 gives three entries, with
// no gap for the missing one and m2 printed twice.
TEST_F(SearchCliTest, GetPrintsSourcesInTheOrderAsked) {
  const std::string m1 = source_of("m1", "%% type: 单选题\n%% subject: 数学\n", kChoice);
  const std::string m2 = source_of("m2", "%% type: 解答题\n%% subject: 数学\n", "函数的零点");
  const std::string usage = "用法：kovrin get <id...> --lib <路径> [--json]\n";
  const CliCase cases[] = {
      {{"get"}, 1, "", usage},
      {{"get", "--lib", "{lib}", "--json"}, 1, "", usage},
      {{"get", "m1", "--lib"}, 1, "", "--lib 缺少值\n"},
      {{"get", "m1", "--raw", "--lib", "{lib}"}, 1, "", "未知参数：--raw\n"},
      {{"get", "m2", "m1", "m2", "--lib", "{lib}"},
       0,
       "--- m2 ---\n" + m2 + "\n\n--- m1 ---\n" + m1 + "\n\n--- m2 ---\n" + m2 + "\n\n",
       ""},
      {{"get", "m2", "nope", "m1", "m2", "--json", "--lib", "{lib}"},
       0,
       "[{\"qid\":\"m2\",\"raw\":" + json_quote(m2) + "},{\"qid\":\"m1\",\"raw\":" +
           json_quote(m1) + "},{\"qid\":\"m2\",\"raw\":" + json_quote(m2) + "}]\n",
       ""},
      {{"get", "nope", "--lib", "{lib}"}, 0, "", ""},
      {{"get", "nope", "--lib", "{lib}", "--json"}, 0, "[]\n", ""},
      {{"get", "-m1", "--lib", "{lib}", "--json"}, 0, "[]\n", ""},
      {{"get", "M1", "--lib", "{lib}", "--json"}, 0, "[]\n", ""},
  };
  for (const CliCase& c : cases) {
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "{lib}" ? lib.string() : a);
    auto r = run(args);
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The expected line is spelled out here instead of built with json_quote, so this test checks the
// escaping without leaning on that function. Tab, quote, backslash and line feed are escaped; the
// Chinese text stays as it is.
TEST_F(SearchCliTest, GetEscapesOnlyWhatJsonNeeds) {
  const std::string text = source_of("esc", "%% subject: 数学\n", "制表\t引号\"反斜杠\\结束");
  // Adds a fifth question to the library that SetUp has already filled.
  index_files(lib, {{"items/esc.q/source.kvq", text}});
  auto r = run({"get", "esc", "--json", "--lib", lib.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "[{\"qid\":\"esc\",\"raw\":\"%%KOVRIN-META v=0.1\\n%% id: esc\\n%% subject: "
            "数学\\n%%END-META\\n\\\\begin{question}\\n制表\\t引号\\\"反斜杠\\\\结束\\n\\\\end{"
            "question}\"}]\n");
}

// The cast keeps the bytes but changes the stored type, and SQLite does not turn a BLOB back into
// text for a TEXT column. The lookup finds the row and fails only on reading it.
TEST_F(SearchCliTest, GetFailure) {
  exec_sql(lib, "UPDATE docs SET raw = CAST(raw AS BLOB) WHERE qid='m1'");
  auto r = run({"get", "m1", "--lib", lib.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "get 失败：invalid column type BLOB at index 1 (column raw), expected TEXT\n");
}

// How a library is made one that the program cannot write.
enum class Unwritable {
  // Folders without write permission; as root the program runs as the unprivileged user
  // 65534, for whom the root-owned library is read-only.
  Permissions,
  // A read-only bind mount of the library in a mount namespace of its own, as a read-only
  // share is.
  ReadOnlyMount,
};

struct ReadOnlyCase {
  // Also the suffix of the test's name, so it may hold only letters, digits and underscores and
  // must differ within a suite.
  const char* name;
  Unwritable how;
  // A writer keeps the index open with a question only in its write-ahead log, so the reader
  // finds the log and its shared-memory file beside the database; otherwise it finds the
  // database file alone, as after the last writer closed it.
  bool live_writer;

  // GoogleTest finds this by argument-dependent lookup and prints the name in its messages instead
  // of the bytes of the struct.
  friend void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }
};

// Runs the fixture's library as one its reader cannot write. A test calls runner() first and skips
// without a result, prepares the index while it is still writable, then puts set_writable(false)
// and set_writable(true) around the run.
class ReadOnlyLibraryTest : public SearchCliTest,
                            public ::testing::WithParamInterface<ReadOnlyCase> {
 protected:
  // The program and the words before its own arguments that run it on the unwritable
  // library; none (with the reason in `skip`) when this machine cannot do it.
  std::optional<std::pair<std::string, std::vector<std::string>>> runner(std::string& skip) {
    std::string program;
    std::vector<std::string> prefix;
    std::string unavailable;
    if (GetParam().how == Unwritable::Permissions) {
      // An ordinary user is already bound by the permission bits, so the program runs directly,
      // with no wrapper and no trial run.
      if (::geteuid() != 0)
        return std::pair{std::string(KOVRIN_CLI_BINARY), std::vector<std::string>{}};
      program = "/usr/bin/setpriv";
      prefix = {"--reuid=65534", "--regid=65534", "--clear-groups"};
      unavailable = "setpriv cannot run the program as uid 65534 here: ";
    } else {
      program = "/usr/bin/unshare";
      // With `sh -c` the first word after the script becomes $0, here the library, and the rest
      // become "$@", the program and its arguments. The exec makes the program's exit status the
      // one the test sees. Private propagation keeps the mount out of the machine's other
      // namespaces.
      prefix = {"-m",        "--propagation",
                "private",   "/bin/sh",
                "-c",        "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
                lib.string()};
      unavailable = "no read-only bind mount in a mount namespace here (needs CAP_SYS_ADMIN): ";
    }
    // Last in the prefix, so that whatever a test appends becomes the program's own arguments.
    prefix.push_back(KOVRIN_CLI_BINARY);
    // A trial run of the harmless `version` command through the same wrapper tells a machine that
    // lacks the rights or the tool from a real failure of search or get.
    std::vector<std::string> probe = prefix;
    probe.push_back("version");
    RunResult r = run_kovrin(probe, {tmp.path(), {}, program});
    if (r.status != 0) {
      skip = unavailable + r.err;
      return std::nullopt;
    }
    return std::pair{program, prefix};
  }

  // Names only, as a set, because a directory is listed in no fixed order.
  std::set<std::string> index_files_now() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(lib / ".index"))
      names.insert(e.path().filename().string());
    return names;
  }

  // Touches the two folders and not the files in them: without write permission on .index no log
  // or shared-memory file can be created or removed beside lib.db. Removal takes the bit from
  // owner, group and others, so 755 becomes 555; giving it back adds the owner's bit alone, which
  // makes 755 again.
  void set_writable(bool writable) {
    const auto perms =
        writable ? fs::perms::owner_write
                 : fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    const auto how = writable ? fs::perm_options::add : fs::perm_options::remove;
    for (const fs::path& p : {lib, lib / ".index"}) fs::permissions(p, perms, how);
  }
};

TEST_P(ReadOnlyLibraryTest, SearchAndGetAnswerFromTheIndex) {
  std::string skip;
  auto how = runner(skip);
  if (!how) GTEST_SKIP() << skip;
  // User 65534 must be able to pass through the temporary folder to reach the library below it.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // Declared outside the branch so that the connection stays open during both runs. Closing the
  // last connection would move the log into lib.db and delete it, and the case would no longer
  // test a live writer.
  std::optional<app::LibIndex> writer;
  std::string expected_search = "m1\nm2\np1\n";
  if (GetParam().live_writer) {
    auto opened = app::open_library_index(lib);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    writer.emplace(std::move(*opened));
    const std::string key = "items/w1.q/source.kvq";
    const std::string text = source_of("w1", "%% type: 解答题\n%% subject: 数学\n", "函数的周期");
    write_file(lib / key, text);
    std::vector<std::string> texts;
    app::push_if_question_source(text, texts);
    auto r = app::reindex_file(*writer, lib / key, key, text, texts);
    ASSERT_TRUE(r.has_value()) << r.error();
    // w1 belongs to 数学, which now has four questions against one, so it comes before p1.
    expected_search = "m1\nm2\nw1\np1\n";
    // Proves the setup: with an empty log the reader could answer from lib.db alone.
    ASSERT_GT(fs::file_size(lib / ".index" / "lib.db-wal"), 0u);
  } else {
    // SQLite deletes the log and its shared memory when the last connection closes, so the
    // database file must be alone here.
    ASSERT_EQ(index_files_now(), std::set<std::string>{"lib.db"});
  }
  const std::set<std::string> files_before = index_files_now();
  set_writable(false);

  // For a wrapper the prefix already ends with the program's path; for a direct run it is empty
  // and only `args` remain.
  auto run_as = [&](std::vector<std::string> args) {
    std::vector<std::string> all = how->second;
    all.insert(all.end(), args.begin(), args.end());
    return run_kovrin(all, {tmp.path(), {}, how->first});
  };
  RunResult search = run_as({"search", "函数", "--lib", lib.string()});
  RunResult get = run_as({"get", "m3", "--lib", lib.string(), "--json"});
  // Comes before the checks, since closing the writer and clearing away the temporary folder both
  // need to delete files in .index.
  set_writable(true);

  EXPECT_EQ(search.status, 0);
  EXPECT_EQ(search.err, "");
  EXPECT_EQ(search.out, expected_search);
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(get.err, "");
  EXPECT_EQ(get.out,
            "[{\"qid\":\"m3\",\"raw\":" +
                json_quote(source_of("m3", "%% type: 解答题\n%% subject: 数学\n", "数列求和")) +
                "}]\n");
  // Reading must leave no new file behind and must not remove the writer's log.
  EXPECT_EQ(index_files_now(), files_before);
}

// An index that needs updating cannot be updated by a reader who cannot write: it says so.
using OutdatedReadOnlyLibraryTest = ReadOnlyLibraryTest;
// The alias gives these tests a suite name of their own, so they can be instantiated with fewer
// cases than ReadOnlyLibraryTest.
TEST_P(OutdatedReadOnlyLibraryTest, IsRefusedWithTheReason) {
  std::string skip;
  auto how = runner(skip);
  if (!how) GTEST_SKIP() << skip;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // Nothing may call open_library_index between this line and the run, or the program might not
  // meet the version set here.
  exec_sql(lib, "UPDATE schema_meta SET v='7' WHERE k='version'");
  set_writable(false);
  std::vector<std::string> args = how->second;
  for (const char* a : {"search", "函数", "--lib"}) args.push_back(a);
  args.push_back(lib.string());
  RunResult r = run_kovrin(args, {tmp.path(), {}, how->first});
  set_writable(true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the start is compared, because the reason after the colon depends on how writing was
  // prevented.
  EXPECT_TRUE(r.err.starts_with("打开索引失败：索引需要更新，但题库不可写入：")) << r.err;
  // The reader changed nothing: the index is as it was for a writer to update.
  auto db = app::Connection::open(lib / ".index" / "lib.db", {.read_only = true});
  ASSERT_TRUE(db.has_value()) << db.error().message;
  // One row answers both questions: the version must still be 7, and the four questions of SetUp
  // must still be there.
  auto st = db->prepare("SELECT (SELECT v FROM schema_meta WHERE k='version'), count(*) FROM docs");
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(st->step(), true);
  EXPECT_EQ(st->read_text(0), "7");
  EXPECT_EQ(st->read_int(1), 4);
}

// A write-ahead log that holds pages while its shared-memory file is missing (a library copied
// while a writer had it open): the database file alone is not the index, so a reader that
// can neither open nor make the shared memory refuses rather than answer from it.
TEST_P(OutdatedReadOnlyLibraryTest, LogWithoutItsSharedMemoryIsNotSkipped) {
  std::string skip;
  auto how = runner(skip);
  if (!how) GTEST_SKIP() << skip;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path index_dir = lib / ".index";
  const fs::path saved = tmp.path() / "saved";
  fs::create_directories(saved);
  {
    // The block ends the writer's life before the files are put back. Closing it empties the log
    // into lib.db and deletes it, so the copies have to be taken while it is still open.
    auto writer = app::open_library_index(lib);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    const std::string key = "items/w1.q/source.kvq";
    const std::string text = source_of("w1", "%% type: 解答题\n%% subject: 数学\n", "函数的周期");
    write_file(lib / key, text);
    std::vector<std::string> texts;
    app::push_if_question_source(text, texts);
    auto r = app::reindex_file(*writer, lib / key, key, text, texts);
    ASSERT_TRUE(r.has_value()) << r.error();
    for (const char* name : {"lib.db", "lib.db-wal"}) fs::copy_file(index_dir / name, saved / name);
  }
  // Puts back the state from before the close: a database without w1 and a log that holds it. The
  // shared-memory file was not saved and so stays missing. Overwriting is needed because lib.db
  // outlives the close.
  for (const char* name : {"lib.db", "lib.db-wal"})
    fs::copy_file(saved / name, index_dir / name, fs::copy_options::overwrite_existing);
  ASSERT_FALSE(fs::exists(index_dir / "lib.db-shm"));
  ASSERT_GT(fs::file_size(index_dir / "lib.db-wal"), 0u);

  set_writable(false);
  std::vector<std::string> args = how->second;
  for (const char* a : {"search", "函数", "--lib"}) args.push_back(a);
  args.push_back(lib.string());
  RunResult r = run_kovrin(args, {tmp.path(), {}, how->first});
  set_writable(true);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("打开索引失败：")) << r.err;
  // The files are a whole index: a reader who may write finds the question of the log.
  RunResult writable = run({"search", "函数", "--lib", lib.string()});
  // With write permission SQLite can rebuild the shared memory from the log, so w1 appears. This
  // shows that the refusal above was due to access and not to damaged files.
  EXPECT_EQ(writable.out, "m1\nm2\nw1\np1\n") << writable.err;
}

// The empty first argument leaves the suite name without a prefix, and the function at the end
// replaces the numeric suffix with the case's name.
INSTANTIATE_TEST_SUITE_P(
    , ReadOnlyLibraryTest,
    ::testing::Values(ReadOnlyCase{"Permissions", Unwritable::Permissions, false},
                      ReadOnlyCase{"PermissionsWithLiveWriter", Unwritable::Permissions, true},
                      ReadOnlyCase{"ReadOnlyMount", Unwritable::ReadOnlyMount, false},
                      ReadOnlyCase{"ReadOnlyMountWithLiveWriter", Unwritable::ReadOnlyMount, true}),
    [](const ::testing::TestParamInfo<ReadOnlyCase>& info) {
      return std::string(info.param.name);
    });
// No live-writer cases: neither test of this suite reads that field, and the one about the log
// makes and closes its own writer.
INSTANTIATE_TEST_SUITE_P(
    , OutdatedReadOnlyLibraryTest,
    ::testing::Values(ReadOnlyCase{"Permissions", Unwritable::Permissions, false},
                      ReadOnlyCase{"ReadOnlyMount", Unwritable::ReadOnlyMount, false}),
    [](const ::testing::TestParamInfo<ReadOnlyCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace kovrin::cli
