/*
 * Runs the scan subcommand through the shared test helpers and compares exit status, standard
 * output and standard error with exact strings. The tests that need a library write its `.kvq`
 * sources into their own temporary folder, with question() supplying the text. The last test
 * starts several commands before it waits for the first, so that they can overlap on a library
 * without an index.
 */
#include "app/bin/kovrin/cmd_scan.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "app/bin/kovrin/test_support.hpp"

namespace kovrin::cli {
namespace {

namespace fs = std::filesystem;
using testing::run_kovrin;
using testing::RunResult;
using testing::start_kovrin;
using testing::StartedRun;
using testing::TempDir;
using testing::write_file;

// `extra` is one more header line without its "%% " prefix or newline: "subject: 数学" becomes "%%
// subject: 数学" just before END-META, and an empty one adds no line. Doubled braces are fmt escapes
// for single ones; the percent signs are literal.
std::string question(std::string_view id, std::string_view extra = "") {
  return fmt::format(
      "%%KOVRIN-META v=0.1\n%% id: {}\n%% type: 解答题\n{}%%END-META\n"
      "\\begin{{question}}\n求 $1+1$ 的值。\n\\end{{question}}\n",
      id, extra.empty() ? std::string() : "%% " + std::string(extra) + "\n");
}

// Takes `args` by value, so putting "scan" in front leaves the caller's list alone.
RunResult scan(const fs::path& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), "scan");
  return run_kovrin(args, {cwd, {}});
}

TEST(ScanCli, UsageWithoutAFolder) {
  TempDir tmp;
  // "--json" alone sets the output form but names no folder, so both lists end at the usage line.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    RunResult r = scan(tmp.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "用法：kovrin scan <路径> [--json]\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(ScanCli, MissingFolderFailsWithTheBuildMessage) {
  TempDir tmp;
  // An option scan does not know is a folder name like any other.
  RunResult r = scan(tmp.path(), {"--lib"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "scan 失败：路径不存在：--lib\n");
  EXPECT_EQ(r.out, "");
  // A failed scan must not leave behind the folder it was asked to read.
  EXPECT_FALSE(fs::exists(tmp.path() / "--lib"));
}

TEST(ScanCli, EmptyFolderPrintsZerosInBothForms) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "lib");
  RunResult text = scan(tmp.path(), {"lib"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "扫描完成：0 道题，缺 id 0 个，重复 id 0 个。\n");
  RunResult json = scan(tmp.path(), {"lib", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"count\":0,\"missingId\":0,\"duplicateId\":0}\n");
}

TEST(ScanCli, LaterFolderWinsAndJsonAnywhere) {
  TempDir tmp;
  write_file(tmp.path() / "a" / "x.kvq", question("x"));
  write_file(tmp.path() / "b" / "y.kvq", question("y"));
  write_file(tmp.path() / "b" / "z.kvq", question("z"));
  RunResult r = scan(tmp.path(), {"a", "--json", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"count\":2,\"missingId\":0,\"duplicateId\":0}\n");
  // "b" replaces "a" before the build starts, so "a" must not gain an index.
  EXPECT_FALSE(fs::exists(tmp.path() / "a" / ".index"));
}

TEST(ScanCli, ReportsMissingAndRepeatedIdsAndFollowsChanges) {
  TempDir tmp;
  const fs::path lib = tmp.path() / "lib";
  write_file(lib / "items" / "a.q" / "source.kvq", question("a"));
  write_file(lib / "items" / "b.q" / "source.kvq", question("b"));
  write_file(lib / "items" / "c.q" / "source.kvq", question("c"));
  // Repeats the id "c" from another folder. Of the five sources, only the one without an id is
  // left out of the count, so both "c" sources are in the 4.
  write_file(lib / "items" / "c2.q" / "source.kvq", question("c"));
  write_file(
      lib / "items" / "n.q" / "source.kvq",
      "%%KOVRIN-META v=0.1\n%% type: 解答题\n%%END-META\n\\begin{question}x\\end{question}\n");

  RunResult first = scan(tmp.path(), {"lib"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "扫描完成：4 道题，缺 id 1 个，重复 id 1 个。\n");
  // A scan with nothing changed must still report the old missing and repeated ids.
  RunResult again = scan(tmp.path(), {"lib"});
  EXPECT_EQ(again.out, first.out);

  // Delete one, edit one to a new id, add one.
  fs::remove_all(lib / "items" / "a.q");
  write_file(lib / "items" / "b.q" / "source.kvq", question("b2"));
  write_file(lib / "items" / "d.q" / "source.kvq", question("d"));
  write_file(lib / "items" / "n.q" / "source.kvq", question("n"));
  // The sources now hold b2, c, c, d and n: five questions, one repeated id, none missing.
  RunResult changed = scan(tmp.path(), {"--json", "lib"});
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(changed.out, "{\"count\":5,\"missingId\":0,\"duplicateId\":1}\n");
}

// Scans, searches and gets started together on a library that has no index yet: each one may
// be the one that creates it, and every one must succeed and see a whole index.
TEST(ScanCli, ProcessesStartedTogetherOnANewLibraryAllSucceed) {
  TempDir tmp;
  constexpr int kRounds = 40;
  const char* const kKinds[] = {"scan", "scan", "search", "get"};
  for (int round = 0; round < kRounds; ++round) {
    const fs::path lib = tmp.path() / fmt::format("lib{}", round);
    write_file(lib / "items" / "a.q" / "source.kvq", question("a", "subject: 数学"));
    write_file(lib / "items" / "b.q" / "source.kvq", question("b", "subject: 物理"));
    // Gives 2, 3 or 4, never more than kKinds has entries: two scans, then a search as well, then
    // a get too.
    const int processes = 2 + round % 3;
    std::vector<StartedRun> runs;
    for (int i = 0; i < processes; ++i) {
      const std::string kind = kKinds[i];
      std::vector<std::string> args =
          kind == "scan"     ? std::vector<std::string>{"scan", lib.string(), "--json"}
          : kind == "search" ? std::vector<std::string>{"search", "求", "--lib", lib.string()}
                             : std::vector<std::string>{"get", "a", "--lib", lib.string()};
      // The round and position in the name give each run a path of its own.
      runs.push_back(
          start_kovrin(args, {tmp.path(), {}}, tmp.path() / fmt::format("r{}-{}", round, i)));
    }
    for (int i = 0; i < processes; ++i) {
      RunResult r = runs[i].wait();
      const std::string kind = kKinds[i];
      SCOPED_TRACE(fmt::format("round {}, {} #{}", round, kind, i));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      if (kind == "scan") {
        EXPECT_EQ(r.out, "{\"count\":2,\"missingId\":0,\"duplicateId\":0}\n");
      } else if (kind == "search") {
        // Before a scan has indexed the files, nothing is found; afterwards both are.
        EXPECT_TRUE(r.out == "" || r.out == "a\nb\n" || r.out == "b\na\n") << r.out;
      } else {
        EXPECT_TRUE(r.out == "" || r.out.starts_with("--- a ---\n")) << r.out;
      }
    }
    // EXPECT failures do not end the test, so the loop stops itself after the first bad round,
    // once its runs have all been waited for.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace kovrin::cli
