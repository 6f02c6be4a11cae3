/*
 * Runs the checked file operations on a small real folder tree and compares both the reported
 * failures and what is left on disk. The tree holds a library root, a folder beside it, and a link
 * inside the root that leads there, so a path can look as if it were below the root and still end
 * outside. The tests cover refusals by the check, ordinary success and system errors, the fields
 * of a failure, and the kinds of read error.
 */
#include "app/safe_fs/checked_ops.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::TempDir;
using kovrin::testing::write_file;

// Turns success and failure into one string, so that a single comparison checks both and a
// mismatch prints the actual message.
std::string outcome(const std::expected<void, CheckedFailure>& r) {
  return r ? "ok" : checked_failure_text(r.error());
}

class CheckedOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root / "a/file.kvq", "x");
    write_file(outside / "secret.kvq", "s");
    // The target is an existing folder with a file in it, so an operation that followed the link
    // would succeed and change something outside.
    fs::create_symlink(outside, root / "a/link");
  }
  // Declared before the two paths, which are initialised from it.
  TempDir dir;
  fs::path root = dir.path() / "lib";
  fs::path outside = dir.path() / "outside";
  // The refusal names the link itself, not the longer path that was asked for.
  std::string link_refusal() { return "路径包含符号链接：" + (root / "a/link").string(); }
};

TEST_F(CheckedOpsTest, EveryOperationRefusesAPathThroughALinkAndLeavesItAlone) {
  const fs::path through = root / "a/link/secret.kvq";
  EXPECT_EQ(outcome(write_file_checked(root, through, "new")), link_refusal());
  EXPECT_EQ(outcome(remove_file_checked(root, through)), link_refusal());
  // The link stands once at the source and once at the target, since a rename has to check both.
  EXPECT_EQ(outcome(rename_checked(root, through, root / "a/got.kvq")), link_refusal());
  EXPECT_EQ(outcome(rename_checked(root, root / "a/file.kvq", through)), link_refusal());
  // The folders below the link do not exist; the check must stop at the link before it gets to
  // them.
  EXPECT_EQ(outcome(create_dir_all_checked(root, root / "a/link/x/y")), link_refusal());
  // Here the link is the last component, not a folder on the way.
  EXPECT_EQ(outcome(remove_dir_checked(root, root / "a/link")), link_refusal());
  auto read = read_to_string_checked(root, through);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, link_refusal());
  EXPECT_EQ(read.error().kind, CheckedReadError::Kind::other);
  // No link is involved: a path that is not below the root gets a different refusal.
  EXPECT_EQ(outcome(write_file_checked(root, outside / "secret.kvq", "new")), "路径逃出题库目录");
  EXPECT_EQ(read_file(outside / "secret.kvq"), "s");
  EXPECT_EQ(read_file(root / "a/file.kvq"), "x");
  // Following the link when creating `a/link/x/y` would have made this folder.
  EXPECT_FALSE(fs::exists(outside / "x"));
}

TEST_F(CheckedOpsTest, OperationsBelowTheRoot) {
  EXPECT_EQ(outcome(create_dir_all_checked(root, root / "n1/n2/n3")), "ok");
  EXPECT_TRUE(fs::is_directory(root / "n1/n2/n3"));
  // Repeating the creation succeeds, so callers need not ask first whether the folder is there.
  EXPECT_EQ(outcome(create_dir_all_checked(root, root / "n1/n2/n3")), "ok");
  EXPECT_EQ(outcome(write_file_checked(root, root / "n1/f.kvq", "one")), "ok");
  EXPECT_EQ(outcome(write_file_checked(root, root / "n1/g.kvq", "two")), "ok");
  // The target exists with "one" in it and is replaced, so reading it afterwards gives "two".
  EXPECT_EQ(outcome(rename_checked(root, root / "n1/g.kvq", root / "n1/f.kvq")), "ok");
  EXPECT_EQ(read_file(root / "n1/f.kvq"), "two");
  EXPECT_EQ(*read_to_string_checked(root, root / "n1/f.kvq"), "two");
  // `n1` still holds `f.kvq` and `n2`, and the failed removal leaves them there.
  EXPECT_EQ(outcome(remove_dir_checked(root, root / "n1")), "删除目录失败：Directory not empty");
  EXPECT_EQ(outcome(remove_file_checked(root, root / "n1/f.kvq")), "ok");
  EXPECT_EQ(outcome(remove_file_checked(root, root / "n1/f.kvq")),
            "删除文件失败：No such file or directory");
  // Writing creates the file but not its parent. The step's words also show that the check lets a
  // missing path pass.
  EXPECT_EQ(outcome(write_file_checked(root, root / "none/f.kvq", "x")),
            "写文件失败：No such file or directory");
  EXPECT_EQ(outcome(rename_checked(root, root / "none", root / "n9")),
            "重命名失败：No such file or directory");
  // A plain file in the middle of a path. The check fails on it before any creation is tried, so
  // the text is the check's and not "创建目录失败".
  write_file(root / "blocker", "");
  EXPECT_EQ(outcome(create_dir_all_checked(root, root / "blocker/x")),
            "检查路径失败：Not a directory");
}

// A failure names its step, the system's error and the path, so that a caller can word it
// itself; the usual words are the step's and the system's text.
TEST_F(CheckedOpsTest, FailuresNameTheStepTheErrorAndThePath) {
  write_file(root / "n1/f.kvq", "one");
  write_file(root / "blocker", "");
  const fs::path through = root / "a/link/secret.kvq";
  // The operations run while the table is being built, in the order written; the loop below only
  // inspects the stored results.
  struct Case {
    std::expected<void, CheckedFailure> result;
    CheckedStep step;
    // Compared as an errc value, so the test does not depend on the error number of a platform.
    std::errc code;  // {} for a refusal
    fs::path path;
    std::string reason;
  } cases[] = {
      {rename_checked(root, root / "none", root / "n9"), CheckedStep::rename,
       std::errc::no_such_file_or_directory, root / "none", "No such file or directory"},
      {rename_checked(root, root / "n1/f.kvq", through),
       CheckedStep::guard,
       {},
       through,
       link_refusal()},
      {write_file_checked(root, root / "none/f.kvq", "x"), CheckedStep::write,
       std::errc::no_such_file_or_directory, root / "none/f.kvq", "No such file or directory"},
      {remove_dir_checked(root, root / "n1"), CheckedStep::remove_dir,
       std::errc::directory_not_empty, root / "n1", "Directory not empty"},
      {remove_file_checked(root, root / "n1/none.kvq"), CheckedStep::remove_file,
       std::errc::no_such_file_or_directory, root / "n1/none.kvq", "No such file or directory"},
      // A metadata failure of the check is the check's refusal too.
      {create_dir_all_checked(root, root / "blocker/x"),
       CheckedStep::guard,
       {},
       root / "blocker/x",
       "检查路径失败：Not a directory"},
      {create_dir_all_checked(root, outside / "x"),
       CheckedStep::guard,
       {},
       outside / "x",
       "路径逃出题库目录"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.path;
    const CheckedFailure& f = c.result.error();
    EXPECT_EQ(f.step, c.step) << c.path;
    if (c.step == CheckedStep::guard) {
      // An empty error code is false; a refusal must not look like a system error.
      EXPECT_FALSE(f.code) << c.path;
      EXPECT_EQ(f.refusal, c.reason);
      EXPECT_EQ(checked_failure_text(f), c.reason);
    } else {
      EXPECT_EQ(f.code, c.code) << c.path << ": " << f.code.message();
      EXPECT_TRUE(f.refusal.empty());
    }
    EXPECT_EQ(f.path, c.path);
    EXPECT_EQ(checked_failure_reason(f), c.reason) << c.path;
    // Only the end is compared, because a system error has the step's words in front while a
    // refusal has nothing.
    EXPECT_TRUE(checked_failure_text(f).ends_with(c.reason)) << checked_failure_text(f);
  }
}

TEST_F(CheckedOpsTest, ReadingTellsMissingAndInvalidText) {
  auto missing = read_to_string_checked(root, root / "a/none.kvq");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CheckedReadError::Kind::not_found);
  // 0xE9 opens a three-byte UTF-8 sequence, but the file ends right after it, so the text is
  // invalid although the read itself succeeds.
  write_file(root / "a/latin1.kvq", "caf\xe9");
  auto bad = read_to_string_checked(root, root / "a/latin1.kvq");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CheckedReadError::Kind::invalid_data);
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace kovrin::app
