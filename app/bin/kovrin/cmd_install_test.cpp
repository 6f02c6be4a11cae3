/*
 * Runs the real program's install subcommand in temporary folders and checks what lands on disk,
 * what is printed and the exit status. One test covers a successful install of both program files
 * and runs the copy; the others cover argument errors, which must leave no folder behind, and a
 * prefix that cannot hold one.
 */
#include "app/bin/kovrin/cmd_install.hpp"

#include <gtest/gtest.h>

#include "app/bin/kovrin/test_support.hpp"

namespace kovrin::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_kovrin;
using testing::TempDir;

TEST(Install, PlacesAnExecutableCopyUnderPrefixBin) {
  TempDir tmp;
  // The later --prefix wins. It is relative to the run's working folder, and neither p nor q
  // exists yet, so the missing parents must be created too.
  auto r = run_kovrin({"install", "--prefix", "ignored", "--prefix", "p/q"}, {tmp.path(), {}});
  fs::path target = tmp.path() / "p/q/bin/kovrin";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已安装到 " + target.string() + "\n");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(fs::is_regular_file(target));
  // Compares the bytes with the binary under test, so a truncated copy fails.
  EXPECT_EQ(read_file(target), read_file(KOVRIN_CLI_BINARY));
  EXPECT_NE(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_NE(fs::status(target).permissions() & fs::perms::others_exec, fs::perms::none);

  // The whole program is installed beside it, and the installed copy becomes that one for the
  // subcommands only the whole program has: compose answers its own usage error.
  const fs::path whole = tmp.path() / "p/q/bin/kovrin_full";
  ASSERT_TRUE(fs::is_regular_file(whole));
  EXPECT_EQ(read_file(whole), read_file(fs::path(KOVRIN_CLI_BINARY).parent_path() / "kovrin_full"));
  auto compose = run_kovrin({"compose"}, {tmp.path(), {}, target.string()});
  EXPECT_EQ(compose.status, 1);
  EXPECT_TRUE(compose.err.starts_with("用法：kovrin compose --lib")) << compose.err;

  // Installing over an existing copy works.
  auto again = run_kovrin({"install"}, {tmp.path(), {}});
  EXPECT_EQ(again.status, 0) << again.err;
  // Without --prefix the program goes to bin under the working folder, printed as an absolute path
  // without the "." part.
  EXPECT_EQ(again.out, "已安装到 " + (tmp.path() / "bin/kovrin").string() + "\n");
}

TEST(Install, ArgumentErrors) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The "a extra" row has a valid prefix before the bad word; the last check of this test shows
  // that a/ is not created, since parsing finishes first.
  const Case cases[] = {
      {{"--prefix"}, "--prefix 缺少值\n"},
      {{"--prefix", "--x"}, "--prefix 缺少值（得到 --x）\n"},
      {{"--prefix", "--"}, "--prefix 缺少值（得到 --）\n"},
      {{"-p", "x"}, "未知参数：-p\n"},
      {{"--prefix", "a", "extra"}, "未知参数：extra\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_kovrin(args, {tmp.path(), {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "bin"));
  EXPECT_FALSE(fs::exists(tmp.path() / "a"));
}

TEST(Install, FailureWhenPrefixIsAFile) {
  TempDir tmp;
  // A regular file cannot have a bin folder beneath it, so creating the directory fails whatever
  // the user's rights.
  testing::write_file(tmp.path() / "f", "x");
  auto r = run_kovrin({"install", "--prefix", "f"}, {tmp.path(), {}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("安装失败：")) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kovrin::cli
