#include "app/safe_fs/symlink_check.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/safe_fs/checked_removal.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::TempDir;
using kovrin::testing::write_file;

std::string outcome(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }
std::string outcome(const std::expected<void, CheckedFailure>& r) {
  return r ? "ok" : checked_failure_text(r.error());
}

class SymlinkCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root / "a/b/file.kvq", "x");
    write_file(outside / "secret.kvq", "s");
    fs::create_symlink(outside, root / "a/link");
    fs::create_symlink(root / "a/b/file.kvq", root / "a/file-link.kvq");
    fs::create_symlink(root / "a", dir.path() / "root-link");
  }
  TempDir dir;
  fs::path root = dir.path() / "lib";
  fs::path outside = dir.path() / "outside";
};

TEST_F(SymlinkCheckTest, Cases) {
  const std::string r = root.string();
  const std::pair<fs::path, std::string> cases[] = {
      {root / "a/b/file.kvq", "ok"},
      {root, "ok"},
      {root / "a/b/", "ok"},
      {root / "a/b/not-yet/deeper.png", "ok"},
      {root / "a/./b/file.kvq", "ok"},
      {root / "a/link/secret.kvq", "路径包含符号链接：" + r + "/a/link"},
      {root / "a/link", "路径包含符号链接：" + r + "/a/link"},
      {root / "a/file-link.kvq", "路径包含符号链接：" + r + "/a/file-link.kvq"},
      {outside / "secret.kvq", "路径逃出题库目录"},
      {root / "../outside/secret.kvq", "路径逃出题库目录"},
      {root / "a/../../outside", "路径逃出题库目录"},
      {dir.path() / "lib-other/x", "路径逃出题库目录"},
      {"relative/lib/x", "路径逃出题库目录"},
      {root / "a/b/file.kvq/inner", "检查路径失败：Not a directory"},
      // The system resolves ".." after following the link before it, so it is never taken
      // lexically: a/link/../b would be checked as a/b, yet opens outside/../b.
      {root / "a/link/../b/file.kvq", "路径逃出题库目录"},
      {root / "a/b/../b/file.kvq", "路径逃出题库目录"},
      {root / "a/..", "路径逃出题库目录"},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(outcome(ensure_no_symlink_in_path(root, path)), want) << path;
  // The root itself may be reached through a link; only what lies below it is checked.
  EXPECT_EQ(
      outcome(ensure_no_symlink_in_path(dir.path() / "root-link", dir.path() / "root-link/b")),
      "ok");
}

// Asked to, the refusal names the link by its components below the root, joined by "/", with
// "." and empty components left out as the walk leaves them; every other outcome is the same.
TEST_F(SymlinkCheckTest, ALinkIsNamedBelowTheRootWhenAsked) {
  const std::pair<fs::path, std::string> cases[] = {
      {root / "a/link/secret.kvq", "路径包含符号链接：a/link"},
      {root / "a/link", "路径包含符号链接：a/link"},
      {root / "a/.//link/secret.kvq", "路径包含符号链接：a/link"},
      {root / "a/file-link.kvq", "路径包含符号链接：a/file-link.kvq"},
      {root / "a/b/file.kvq", "ok"},
      {outside / "secret.kvq", "路径逃出题库目录"},
      {root / "a/b/file.kvq/inner", "检查路径失败：Not a directory"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(outcome(ensure_no_symlink_in_path(root, path, LinkNamed::below_root)), want) << path;
    // A root written with a trailing separator names the same components below it.
    EXPECT_EQ(outcome(ensure_no_symlink_in_path(root.string() + "/", path, LinkNamed::below_root)),
              want)
        << path;
  }
}

TEST_F(SymlinkCheckTest, ALinkAtEachDepthIsNamedUpToItself) {
  const fs::path deep = root / "d1/d2/d3";
  fs::create_directories(deep);
  write_file(deep / "f.kvq", "x");
  const fs::path levels[] = {root / "d1", root / "d1/d2", root / "d1/d2/d3", deep / "f.kvq"};
  for (const fs::path& level : levels) {
    const fs::path moved = level.string() + ".real";
    fs::rename(level, moved);
    // Made by the system's own tool, as a user would.
    ASSERT_EQ(std::system(("ln -s '" + moved.string() + "' '" + level.string() + "'").c_str()), 0);
    EXPECT_EQ(outcome(ensure_no_symlink_in_path(root, deep / "f.kvq")),
              "路径包含符号链接：" + level.string());
    fs::remove(level);
    fs::rename(moved, level);
  }
  EXPECT_EQ(outcome(ensure_no_symlink_in_path(root, deep / "f.kvq")), "ok");
}

TEST_F(SymlinkCheckTest, CheckedRemoval) {
  EXPECT_EQ(outcome(remove_dir_all_checked(root, root / "a/link")),
            "路径包含符号链接：" + root.string() + "/a/link");
  EXPECT_EQ(outcome(remove_dir_all_checked(root, outside)), "路径逃出题库目录");
  EXPECT_TRUE(fs::exists(outside / "secret.kvq"));
  // Links inside the tree go as links; their targets stay.
  EXPECT_EQ(outcome(remove_dir_all_checked(root, root / "a")), "ok");
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_EQ(read_file(outside / "secret.kvq"), "s");
}

}  // namespace
}  // namespace kovrin::app
