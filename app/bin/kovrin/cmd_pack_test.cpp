#include "app/bin/kovrin/cmd_pack.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include "app/bin/kovrin/test_support.hpp"

namespace kovrin::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_kovrin;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kExportUsage =
    "用法：kovrin export --lib <路径> --out <file.kvpack> [--questions id1,id2,...]\n";
constexpr std::string_view kImportUsage = "用法：kovrin import --lib <路径> <file.kvpack>\n";
constexpr std::string_view kNoLibrary =
    "未指定题库路径：传 --lib <路径>，或先 `kovrin config set default_lib <路径>`\n";

std::string question(std::string_view id, std::string_view body) {
  return fmt::format(
      "%%KOVRIN-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n"
      "\\begin{{question}}\n{}\n\\end{{question}}\n",
      id, body);
}

// A choice question without its answer: the pack export takes it, the import's lint refuses it.
std::string unanswered_choice(std::string_view id) {
  return fmt::format(
      "%%KOVRIN-META v=0.1\n%% id: {}\n%% type: 单选题\n%% subject: 数学\n%%END-META\n"
      "\\begin{{question}}\n选出正确的一项。\n\\begin{{choices}}\n\\item 甲\n\\item 乙\n"
      "\\end{{choices}}\n\\end{{question}}\n",
      id);
}

std::string twelve_id(int i) { return fmt::format("q{:02d}", i); }

class PackCli : public ::testing::Test {
 protected:
  fs::path at(std::string_view rel) const { return tmp_.path() / rel; }

  void make_library(std::string_view rel) {
    write_file(at(rel) / ".kovrinlib",
               R"({"schema":"0.2","id":"lib_t","name":"测试","subject":"数学","stage":"高中",)"
               R"("createdAt":"2025-01-01T00:00:00Z"})");
  }
  void put(std::string_view lib, std::string_view id, const std::string& source) {
    write_file(at(lib) / "items" / (std::string(id) + ".q") / "source.kvq", source);
  }
  // A library "src" of twelve questions q00..q11, each with a body of its own.
  void twelve_questions() {
    make_library("src");
    for (int i = 0; i < 12; ++i)
      put("src", twelve_id(i), question(twelve_id(i), fmt::format("求第 {} 个勾股数组。", i)));
  }

  RunResult kovrin(std::vector<std::string> args,
                   std::map<std::string, std::string> env = {}) const {
    return run_kovrin(args, {tmp_.path(), std::move(env)});
  }
  RunResult export_(std::vector<std::string> args) const {
    args.insert(args.begin(), "export");
    return kovrin(std::move(args));
  }
  RunResult import_(std::vector<std::string> args) const {
    args.insert(args.begin(), "import");
    return kovrin(std::move(args));
  }
  // Another program run in the test folder; its standard output, or a note of its failure.
  std::string tool(const std::string& binary, const std::vector<std::string>& args) const {
    RunOptions opt{tmp_.path(), {}};
    opt.binary = binary;
    RunResult r = run_kovrin(args, opt);
    if (r.status != 0) ADD_FAILURE() << binary << " failed (" << r.status << "): " << r.err;
    return r.out;
  }
  // The question ids a pack holds, read with Python's zipfile: the items/<id>.q/source.kvq
  // entries in archive order, then "|" and the manifest's question_ids.
  std::string pack_ids(std::string_view pack) const {
    return tool("/usr/bin/python3",
                {"-c",
                 "import json, re, sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1])\n"
                 "items = [m.group(1) for n in z.namelist()\n"
                 "         for m in [re.fullmatch(r'items/([^/]+)\\.q/source\\.kvq', n)] if m]\n"
                 "ids = json.loads(z.read('manifest.json'))['question_ids']\n"
                 "print(','.join(items) + '|' + ','.join(ids))\n",
                 std::string(pack)});
  }
  std::string index_query(std::string_view lib, const std::string& sql) const {
    return tool("/usr/bin/sqlite3", {(at(lib) / ".index" / "lib.db").string(), sql});
  }
  // The entries of a folder of the test folder, in byte order, for "nothing else was written";
  // with `deep` those of its subfolders too.
  std::vector<std::string> entries_below(std::string_view rel, bool deep = false) const {
    std::vector<std::string> names;
    const fs::path dir = rel.empty() ? tmp_.path() : at(rel);
    if (deep) {
      for (const auto& e : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(e.path(), dir).string());
    } else {
      for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir tmp_;
};

TEST(QuestionIdList, SplitsAtCommasTrimsUnicodeWhiteSpaceAndDropsEmptyPieces) {
  struct Case {
    std::string_view value;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {" a, ,b,,", {"a", "b"}},
      {"a\u3000,b", {"a", "b"}},
      {"\u3000a\u2003,\tb\u00a0\n", {"a", "b"}},
      {"b,a", {"b", "a"}},
      {"a,a", {"a", "a"}},
      {"a", {"a"}},
      {"", {}},
      {",,\u3000 ,", {}},
      // Only "," separates: blanks inside a piece, a full-width comma and a zero-width space
      // (not white space) stay in the id.
      {"a b", {"a b"}},
      {"a，b", {"a，b"}},
      {"\u200ba", {"\u200ba"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(question_id_list(c.value), c.ids);
  }
}

TEST_F(PackCli, ExportOfTwelveQuestionsPrintsTheSummaryAndThePackListsThem) {
  twelve_questions();
  RunResult r = export_({"--lib", "src", "--out", "out.kvpack"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "导出完成：12 道题 → out.kvpack\n");
  EXPECT_EQ(r.err, "");
  const std::string listing = tool("/usr/bin/unzip", {"-l", "out.kvpack"});
  for (int i = 0; i < 12; ++i)
    EXPECT_NE(listing.find("items/" + twelve_id(i) + ".q/source.kvq"), std::string::npos)
        << listing;
  EXPECT_EQ(pack_ids("out.kvpack"),
            "q00,q01,q02,q03,q04,q05,q06,q07,q08,q09,q10,q11|"
            "q00,q01,q02,q03,q04,q05,q06,q07,q08,q09,q10,q11\n");
}

TEST_F(PackCli, ExportPrintsTheOutPathAsTyped) {
  twelve_questions();
  fs::create_directories(at("packs"));
  RunResult r = export_({"--out", "./packs/../packs//期中.kvpack", "--lib", "src"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "导出完成：12 道题 → ./packs/../packs//期中.kvpack\n");
  EXPECT_TRUE(fs::is_regular_file(at("packs/期中.kvpack")));
}

TEST_F(PackCli, ExportOfAnIdListPassesExactlyTheListedIds) {
  twelve_questions();
  struct Case {
    std::vector<std::string> args;
    std::string summary;
    std::string ids;
  };
  const Case cases[] = {
      {{"--questions", " q03, ,q01,,"}, "导出完成：2 道题 → p.kvpack\n", "q03,q01|q03,q01\n"},
      {{"--questions", "q03\u3000,q01"}, "导出完成：2 道题 → p.kvpack\n", "q03,q01|q03,q01\n"},
      // Without a value the option is unset again: every question.
      {{"--questions"},
       "导出完成：12 道题 → p.kvpack\n",
       "q00,q01,q02,q03,q04,q05,q06,q07,q08,q09,q10,q11|"
       "q00,q01,q02,q03,q04,q05,q06,q07,q08,q09,q10,q11\n"},
      {{"--questions", "q05", "--questions"},
       "导出完成：12 道题 → p.kvpack\n",
       "q00,q01,q02,q03,q04,q05,q06,q07,q08,q09,q10,q11|"
       "q00,q01,q02,q03,q04,q05,q06,q07,q08,q09,q10,q11\n"},
      // A later value replaces an earlier one.
      {{"--questions", "q05", "--questions", "q07"}, "导出完成：1 道题 → p.kvpack\n", "q07|q07\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    std::vector<std::string> args{"--lib", "src", "--out", "p.kvpack"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = export_(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.summary);
    EXPECT_EQ(pack_ids("p.kvpack"), c.ids);
    fs::remove(at("p.kvpack"));
  }
}

TEST_F(PackCli, FailedExportsNameTheExportersTextAndLeaveNoFile) {
  twelve_questions();
  struct Case {
    std::vector<std::string> args;
    std::string err_start;  // the whole line when it ends in a line feed
  };
  const Case cases[] = {
      {{"--lib", "src", "--questions", "q01,nope"},
       "export 失败：E-CMD-EXPORT: 读题目 nope 源文件失败："},
      // Blanks and commas only: a list that is present but empty, not "every question".
      {{"--lib", "src", "--questions", " ,\u3000, "},
       "export 失败：E-CMD-EXPORT: 没有可导出的题目\n"},
      {{"--lib", "missing"}, "export 失败：E-CMD-EXPORT: 读题库 meta 失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    std::vector<std::string> args{"--out", "out.kvpack"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = export_(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.err_start.ends_with('\n'))
      EXPECT_EQ(r.err, c.err_start);
    else
      EXPECT_TRUE(r.err.starts_with(c.err_start) && r.err.ends_with('\n') &&
                  r.err.find('\n') == r.err.size() - 1)
          << r.err;
    EXPECT_EQ(entries_below(""), (std::vector<std::string>{"src"}))
        << "a pack or its temporary file was left";
  }
}

// Whatever is at the out path is replaced by the move into place, so anything there but a
// regular file (a named pipe, a socket: stand-ins for a device node, made here in the test
// folder; a link) is refused before the export writes, and stays as it was.
TEST_F(PackCli, ExportRefusesAnOutPathThatIsThereAndNotARegularFile) {
  twelve_questions();
  write_file(at("target.txt"), "别动我");
  const std::pair<std::string, std::function<void(const fs::path&)>> cases[] = {
      {"fifo",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); }},
      {"socket",
       [](const fs::path& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.native().size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, p.c_str(), p.native().size() + 1);
         EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
             << std::strerror(errno);
         ::close(fd);
       }},
      {"link", [&](const fs::path& p) { fs::create_symlink(at("target.txt"), p); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    const fs::path out = at(name);
    make(out);
    const fs::file_type before = fs::symlink_status(out).type();
    RunResult r = export_({"--lib", "src", "--out", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "export 失败：E-CMD-EXPORT: 导出路径 " + name + " 已存在且不是普通文件，拒绝覆盖\n");
    EXPECT_EQ(fs::symlink_status(out).type(), before);
  }
  EXPECT_EQ(read_file(at("target.txt")), "别动我");
  EXPECT_EQ(entries_below(""),
            (std::vector<std::string>{"fifo", "link", "socket", "src", "target.txt"}))
      << "a pack or its temporary file was left";
  // A regular file there is replaced, as before.
  write_file(at("old.kvpack"), "旧包");
  EXPECT_EQ(export_({"--lib", "src", "--out", "old.kvpack"}).status, 0);
  EXPECT_NE(read_file(at("old.kvpack")), "旧包");
}

TEST_F(PackCli, ImportIntoAnEmptyLibraryAddsEveryQuestionAndASecondImportSkipsThemAll) {
  twelve_questions();
  ASSERT_EQ(export_({"--lib", "src", "--out", "out.kvpack"}).status, 0);
  fs::create_directories(at("dst"));
  RunResult first = import_({"--lib", "dst", "out.kvpack"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "导入完成：新增 12 / 跳过重复 0 / 重分配 id 0 / 失败 0\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(index_query("dst", "SELECT count(*) FROM docs"), "12\n");
  EXPECT_TRUE(fs::is_regular_file(at("dst/items/q07.q/source.kvq")));

  RunResult again = import_({"out.kvpack", "--lib", "dst"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "导入完成：新增 0 / 跳过重复 12 / 重分配 id 0 / 失败 0\n");
  EXPECT_EQ(index_query("dst", "SELECT count(*) FROM docs"), "12\n");

  RunResult found = kovrin({"search", "勾股", "--lib", "dst", "--json"});
  EXPECT_EQ(found.status, 0) << found.err;
  for (int i = 0; i < 12; ++i)
    EXPECT_NE(found.out.find("\"" + twelve_id(i) + "\""), std::string::npos) << found.out;
}

// The entries of `folder` whose names begin with `prefix`.
std::vector<fs::path> named(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().native().starts_with(prefix)) out.push_back(it->path());
  return out;
}

// The question folders of `lib` that hold nothing but temporary files of process `pid`.
std::size_t folders_of_temps_only(const fs::path& lib, pid_t pid) {
  const std::string tag = ".tmp-" + std::to_string(pid) + "-";
  std::size_t n = 0;
  for (const fs::path& folder : named(lib / "items", "")) {
    std::size_t temps = 0, others = 0;
    for (const auto& e : fs::directory_iterator(folder))
      (e.path().filename().native().find(tag) != std::string::npos ? temps : others) += 1;
    if (temps > 0 && others == 0) ++n;
  }
  return n;
}

// Waits until `ready` holds, or the program has ended (false then).
bool wait_for(pid_t pid, const std::function<bool()>& ready) {
  while (!ready()) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A real kill in the middle of an import: stopped while it writes its first batch of questions,
// then killed. It leaves its extraction folder and question folders holding only the unnamed
// source; the next import clears them.
TEST_F(PackCli, AnImportKilledMidwayLeavesNothingAfterTheNextImport) {
  constexpr int kQuestions = 300;
  make_library("src");
  for (int i = 0; i < kQuestions; ++i)
    put("src", fmt::format("k{:04d}", i),
        question(fmt::format("k{:04d}", i), fmt::format("第 {} 题", i)));
  ASSERT_EQ(export_({"--lib", "src", "--out", "big.kvpack"}).status, 0);
  make_library("dst");
  fs::create_directories(at("tmp"));
  const std::map<std::string, std::string> env{{"TMPDIR", at("tmp").string()}};

  testing::StartedRun killed = testing::start_kovrin({"import", "--lib", "dst", "big.kvpack"},
                                                     {tmp_.path(), env}, at("killed"));
  // Folders are made while the first batch is written, and no source takes its name before the
  // whole batch is flushed.
  const bool writing = wait_for(killed.pid, [&] {
    std::error_code ec;
    const fs::path items = at("dst/items");
    return fs::exists(items, ec) &&
           std::distance(fs::directory_iterator(items, ec), fs::directory_iterator()) >= 100;
  });
  ASSERT_TRUE(writing) << "the import ended before it was stopped";
  // Stopped at a moment when every folder it made holds its temporary source: a folder made an
  // instant before the stop holds nothing yet, and the program is let go on until it does.
  for (;;) {
    ::kill(killed.pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(::waitpid(killed.pid, &status, WUNTRACED), killed.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    std::optional<fs::path> empty;
    for (const fs::path& folder : named(at("dst/items"), ""))
      if (fs::is_empty(folder)) empty = folder;
    if (!empty) break;
    ::kill(killed.pid, SIGCONT);
    ASSERT_TRUE(wait_for(killed.pid, [&] { return !fs::is_empty(*empty); }));
  }
  const std::string prefix = "kovrin-import-pack-" + std::to_string(killed.pid) + "-";
  EXPECT_EQ(named(at("tmp"), prefix).size(), 1u);
  EXPECT_GT(folders_of_temps_only(at("dst"), killed.pid), 0u);
  ::kill(killed.pid, SIGKILL);
  const pid_t gone = killed.pid;
  EXPECT_EQ(killed.wait().status, -1);
  ASSERT_EQ(named(at("tmp"), prefix).size(), 1u);

  // Another pack next: nothing of the killed import is written over by chance.
  make_library("other");
  put("other", "z1", question("z1", "另一包的题"));
  ASSERT_EQ(export_({"--lib", "other", "--out", "small.kvpack"}).status, 0);
  RunResult next = kovrin({"import", "--lib", "dst", "small.kvpack"}, env);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out, "导入完成：新增 1 / 跳过重复 0 / 重分配 id 0 / 失败 0\n");
  EXPECT_EQ(named(at("tmp"), prefix), std::vector<fs::path>{});
  EXPECT_EQ(folders_of_temps_only(at("dst"), gone), 0u);
  EXPECT_EQ(entries_below("dst/items"), std::vector<std::string>{"z1.q"});
  EXPECT_EQ(index_query("dst", "SELECT count(*) FROM docs"), "1\n");
}

// A real kill in the middle of an export leaves its temporary pack beside the output; the next
// export to that output removes it.
TEST_F(PackCli, AnExportKilledMidwayLeavesNothingAfterTheNextExport) {
  make_library("src");
  put("src", "big", question("big", "带大附件的题"));
  {
    // Bytes that do not compress, so that writing the pack takes a while.
    std::string noise(48u << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (char& c : noise) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    write_file(at("src/items/big.q/assets/noise.bin"), noise);
  }
  fs::create_directories(at("out"));
  testing::StartedRun killed = testing::start_kovrin(
      {"export", "--lib", "src", "--out", "out/p.kvpack"}, {tmp_.path(), {}}, at("killed"));
  const std::string prefix = ".p.kvpack.tmp-" + std::to_string(killed.pid) + "-";
  ASSERT_TRUE(wait_for(killed.pid, [&] { return !named(at("out"), prefix).empty(); }))
      << "the export ended before it was killed";
  ::kill(killed.pid, SIGKILL);
  EXPECT_EQ(killed.wait().status, -1);
  ASSERT_FALSE(named(at("out"), prefix).empty());
  EXPECT_FALSE(fs::exists(at("out/p.kvpack")));

  RunResult next = export_({"--lib", "src", "--out", "out/p.kvpack"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(entries_below("out"), std::vector<std::string>{"p.kvpack"});
}

TEST_F(PackCli, ImportReassignsATakenIdAndListsFailedQuestionsAfterTheReassignments) {
  make_library("src");
  put("src", "fresh", question("fresh", "新题：求正弦定理的证明。"));
  put("src", "taken", question("taken", "包里的题：求余弦定理的证明。"));
  put("src", "bad", unanswered_choice("bad"));
  ASSERT_EQ(export_({"--lib", "src", "--out", "p.kvpack", "--questions", "fresh,taken,bad"}).status,
            0);
  make_library("dst");
  put("dst", "taken", question("taken", "库里原有的另一道题。"));

  RunResult r = import_({"--lib", "dst", "p.kvpack"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("导入完成：新增 1 / 跳过重复 0 / 重分配 id 1 / 失败 1\n"
                                          "  重分配：taken → ([0-9a-z]+)\n"
                                          "  失败：bad：E-CMD-IMPORT-LINT: [^\n]+\n")))
      << r.out;
  const std::string new_id = m[1];
  EXPECT_NE(new_id, "taken");
  EXPECT_EQ(index_query("dst", "SELECT src_file FROM docs WHERE qid='" + new_id + "'"),
            "items/" + new_id + ".q/source.kvq\n");
  std::vector<std::string> ids{new_id, "fresh", "taken"};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(index_query("dst", "SELECT qid FROM docs ORDER BY qid"),
            fmt::format("{}\n", fmt::join(ids, "\n")));
  // The library's own question is untouched.
  EXPECT_EQ(read_file(at("dst/items/taken.q/source.kvq")),
            question("taken", "库里原有的另一道题。"));

  RunResult found = kovrin({"search", "余弦定理", "--lib", "dst", "--json"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "[\"" + new_id + "\"]\n");
}

TEST_F(PackCli, ImportScansTheLibraryFirstSoAnUnscannedCopyCountsAsADuplicate) {
  make_library("src");
  put("src", "q1", question("q1", "同一道题。"));
  ASSERT_EQ(export_({"--lib", "src", "--out", "p.kvpack"}).status, 0);
  // The target holds the same question but has never been scanned: no index yet.
  make_library("dst");
  put("dst", "q1", question("q1", "同一道题。"));
  ASSERT_FALSE(fs::exists(at("dst/.index")));
  RunResult r = import_({"--lib", "dst", "p.kvpack"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The scan's own report is not printed.
  EXPECT_EQ(r.out, "导入完成：新增 0 / 跳过重复 1 / 重分配 id 0 / 失败 0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(entries_below("dst/items", /*deep=*/true),
            (std::vector<std::string>{"q1.q", "q1.q/source.kvq"}));
}

TEST_F(PackCli, ImportTakesTheLastPathAndPathsThatBeginWithOneDash) {
  make_library("src");
  put("src", "a1", question("a1", "甲包的题。"));
  ASSERT_EQ(export_({"--lib", "src", "--out", "a.kvpack"}).status, 0);
  put("src", "b1", question("b1", "乙包的题。"));
  ASSERT_EQ(export_({"--lib", "src", "--out", "-b.kvpack", "--questions", "b1"}).status, 0);
  fs::create_directories(at("dst"));
  RunResult r = import_({"a.kvpack", "--lib", "dst", "-b.kvpack"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "导入完成：新增 1 / 跳过重复 0 / 重分配 id 0 / 失败 0\n");
  EXPECT_EQ(index_query("dst", "SELECT qid FROM docs"), "b1\n");
}

TEST_F(PackCli, BothCommandsFindTheLibraryThroughDefaultLib) {
  twelve_questions();
  fs::create_directories(at("dst"));
  const std::map<std::string, std::string> env{{"APPDATA", at("appdata").string()}};
  ASSERT_EQ(kovrin({"config", "set", "default_lib", "src"}, env).status, 0);
  RunResult exported = kovrin({"export", "--out", "p.kvpack", "--questions", "q02"}, env);
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "导出完成：1 道题 → p.kvpack\n");
  ASSERT_EQ(kovrin({"config", "set", "default_lib", "dst"}, env).status, 0);
  RunResult imported = kovrin({"import", "p.kvpack"}, env);
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "导入完成：新增 1 / 跳过重复 0 / 重分配 id 0 / 失败 0\n");
  // "--lib" wins over default_lib.
  RunResult named = kovrin({"import", "p.kvpack", "--lib", "src"}, env);
  EXPECT_EQ(named.out, "导入完成：新增 0 / 跳过重复 1 / 重分配 id 0 / 失败 0\n");
}

TEST_F(PackCli, OptionTableOfBothCommands) {
  twelve_questions();
  write_file(at("not-a-pack.kvpack"), "plain text");
  struct Case {
    std::vector<std::string> args;
    std::string err_start;  // the whole message when it ends in a line feed
  };
  const std::string usage_e(kExportUsage);
  const std::string usage_i(kImportUsage);
  const std::string no_lib(kNoLibrary);
  const Case cases[] = {
      {{"export"}, usage_e},
      {{"export", "--out"}, usage_e},
      {{"export", "--lib", "src"}, usage_e},
      // "--out" takes no value that begins with "--": out stays unset, the rest is read on.
      {{"export", "--out", "--questions", "q01", "--lib", "src"}, usage_e},
      {{"export", "--out", "--lib", "src"}, usage_e},
      {{"export", "--out", "p.kvpack", "--out"}, usage_e},
      {{"export", "--lib"}, "--lib 缺少值\n"},
      {{"export", "--out", "p.kvpack", "--lib", "--questions", "q01"}, "--lib 缺少值\n"},
      {{"export", "--out", "p.kvpack", "--json"}, "未知参数：--json\n"},
      {{"export", "p.kvpack"}, "未知参数：p.kvpack\n"},
      {{"export", "--out", "p.kvpack", "-q"}, "未知参数：-q\n"},
      {{"export", "--OUT", "p.kvpack"}, "未知参数：--OUT\n"},
      {{"export", "--out=p.kvpack"}, "未知参数：--out=p.kvpack\n"},
      // The arguments are read before anything else is looked at.
      {{"export", "--json"}, "未知参数：--json\n"},
      {{"export", "--out", "p.kvpack"}, no_lib},
      {{"import"}, usage_i},
      {{"import", "--lib", "src"}, usage_i},
      {{"import", "--lib"}, "--lib 缺少值\n"},
      {{"import", "p.kvpack", "--lib", "--json"}, "--lib 缺少值\n"},
      {{"import", "--json", "p.kvpack"}, "未知参数：--json\n"},
      {{"import", "p.kvpack", "--"}, "未知参数：--\n"},
      {{"import", "p.kvpack"}, no_lib},
      {{"import", "--lib", "nowhere", "p.kvpack"}, "打开题库索引失败：路径不存在：nowhere\n"},
      {{"import", "--lib", "src", "missing.kvpack"},
       "import 失败：E-CMD-IMPORT-PACK: 打开 missing.kvpack 失败："},
      {{"import", "--lib", "src", "not-a-pack.kvpack"},
       "import 失败：E-CMD-IMPORT-PACK: 包结构损坏或不是有效的 .kvpack："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    RunResult r = kovrin(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.err_start.ends_with('\n'))
      EXPECT_EQ(r.err, c.err_start);
    else
      EXPECT_TRUE(r.err.starts_with(c.err_start) && r.err.ends_with('\n') &&
                  r.err.find('\n') == r.err.size() - 1)
          << r.err;
    EXPECT_FALSE(fs::exists(at("p.kvpack")));
    EXPECT_FALSE(fs::exists(at("nowhere")));
  }
}

}  // namespace
}  // namespace kovrin::cli
