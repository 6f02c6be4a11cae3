/*
 * Runs the command line as a user would and compares exit status, stdout and stderr in full, so a
 * stray line on either stream fails a test. The cases cover the usage text, the version line,
 * unknown subcommands and the mode switches of serve. The configuration folder records are tested
 * directly through config_dir_records, without running a command.
 */
#include "app/bin/kovrin/cli.hpp"

#include <gtest/gtest.h>

#include "app/bin/kovrin/test_support.hpp"

namespace kovrin::cli {
namespace {

using testing::run_kovrin;
using testing::RunOptions;
using testing::TempDir;

// Typed from the product's usage text, independently of the program's own copy.
const std::string kExpectedUsage = [] {
  const char* lines[] = {
      "kovrin —— Kovrin 题库 CLI",
      "",
      "用法:",
      "  kovrin lint [路径...] "
      "[--json|--write|--fix|--check-assets|--check-shared|--migrate-media]",
      "  kovrin migrate [路径...] [--write]",
      "  kovrin migrate-library <路径> [--json]",
      "  （迁移前请确认 Kovrin Rivav App 未打开这个库，避免并发写入冲突）",
      "  kovrin scan <路径> [--json]",
      "  kovrin get <id...> --lib <路径> [--json]",
      "  kovrin search <query> --lib <路径> [--type T] [--subject S] [--json]",
      "  kovrin compose --lib <路径> --plan <file.json> [--out <pdf>]",
      "  kovrin import-ocr <文件> --lib <路径> --consent-ai [--model <id>] [--report <json>]",
      "  kovrin export --lib <路径> --out <file.kvpack> [--questions id1,id2,...]",
      "  kovrin import --lib <路径> <file.kvpack>",
      "  kovrin serve --mcp",
      "  kovrin serve --http [--port P] [--bind ADDR] [--token T] [--confirm iraog]",
      "  kovrin serve --all [--lib <路径>] [--port P] [--bind ADDR] [--token T] [--confirm iraog]",
      "  （--bind 非 127.0.0.1 时必须加 --confirm iraog，暴露到局域网/公网有风险）",
      "  kovrin config get|set|list [key] [value]",
      "  kovrin install [--prefix <目录>]",
      "  kovrin version",
      "  kovrin help [子命令]",
      "",
      "kovrin-lint 是 `kovrin lint` 的向后兼容 alias，行为完全一致。",
  };
  std::string s;
  // The line feed is added here, so the entries above carry none and an empty entry becomes a
  // blank line.
  for (const char* l : lines) s += std::string(l) + "\n";
  return s;
}();

TEST(Usage, IsTheTwentyFourLinesByteForByte) {
  // size() counts UTF-8 bytes, not characters, so each Chinese character adds three. The fixed
  // number also catches an edit made alike to both copies of the text.
  EXPECT_EQ(kExpectedUsage.size(), 1221u);
  EXPECT_EQ(std::string(usage_text()), kExpectedUsage);
}

TEST(Entry, UsageForNoArgumentsAndEveryHelpSpelling) {
  TempDir tmp;
  const std::vector<std::vector<std::string>> cases = {
      {}, {"help"}, {"help", "lint"}, {"-h", "anything", "--json"}, {"--help"}};
  for (const auto& args : cases) {
    auto r = run_kovrin(args, {tmp.path(), {}});
    // Names the failing case in the report; the empty list has no first element to show.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kExpectedUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, VersionIgnoresLaterArguments) {
  TempDir tmp;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"version"}, {"version", "x", "--help"}}) {
    auto r = run_kovrin(args, {tmp.path(), {}});
    EXPECT_EQ(r.status, 0);
    // The version is typed out, so a new build version needs a change here too.
    EXPECT_EQ(r.out, "kovrin 0.7.0-594\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, UnknownFirstArgumentGivesMessageUsageAndStatusOne) {
  TempDir tmp;
  // These are near misses: wrong case, option spellings of version, a file name, and "help" with a
  // character added. The empty string is an argument that is present, so it is reported as unknown
  // instead of giving the plain usage that no arguments give.
  for (std::string first : {"--version", "-V", "LINT", "Lint", "", "a.kvq", "help2"}) {
    auto r = run_kovrin({first, "--json"}, {tmp.path(), {}});
    SCOPED_TRACE(first);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "未知子命令：" + first + "\n\n");
    EXPECT_EQ(r.out, kExpectedUsage);
  }
}

TEST(Entry, ServeWithoutExactlyOneModeSwitchGivesItsUsageLine) {
  TempDir tmp;
  // One case has a word that is no mode switch, one has nothing after serve, and one has two
  // switches at once.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"serve", "x"}, {"serve"}, {"serve", "--mcp", "--all"}}) {
    auto r = run_kovrin(args, {tmp.path(), {}});
    // The three cases have 2, 1 and 3 arguments, so the count alone tells them apart.
    SCOPED_TRACE(args.size());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "用法：kovrin serve --mcp | kovrin serve --http [--port P] [--bind ADDR] [--token T] "
              "| kovrin serve --all [--lib <路径>] [--port P] [--bind ADDR] [--token T]\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(ConfigDirRecords, AbsoluteJoinsCwdWhileConsentKeepsTheResolvedText) {
  struct Case {
    std::filesystem::path resolved;
    std::optional<std::filesystem::path> cwd;
    std::filesystem::path absolute;
  };
  // The third case has no current folder, so the relative path stays relative. The last shows that
  // joining does not tidy the path: the "." stays in "/w/./com.kovrin.local".
  const Case cases[] = {
      {"cfg", std::filesystem::path("/home/t"), "/home/t/cfg"},
      {"/etc/kv", std::filesystem::path("/home/t"), "/etc/kv"},
      {"cfg", std::nullopt, "cfg"},
      {"./com.kovrin.local", std::filesystem::path("/w"), "/w/./com.kovrin.local"},
  };
  for (const Case& c : cases) {
    ConfigDirRecords r = config_dir_records(c.resolved, c.cwd);
    EXPECT_EQ(r.absolute, c.absolute) << c.resolved;
    EXPECT_EQ(r.as_resolved, c.resolved);
  }
}

}  // namespace
}  // namespace kovrin::cli
