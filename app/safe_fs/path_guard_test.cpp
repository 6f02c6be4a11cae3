#include "app/safe_fs/path_guard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kovrin::app {
namespace {

TEST(JoinRelativeSafely, RefusesEveryEscapeWithItsMessage) {
  struct Case {
    std::string relative;
    std::string message;
  };
  const Case cases[] = {
      {"", "路径不能为空"},
      {std::string("a\0b.png", 7), std::string("路径含 NUL：") + std::string("a\0b.png", 7)},
      // A drive with a separator, and UNC, verbatim and device prefixes, are absolute.
      {"C:\\x", "不允许绝对路径：C:\\x"},
      {"C:/x", "不允许绝对路径：C:/x"},
      {"c:\\x.png", "不允许绝对路径：c:\\x.png"},
      {"//srv/share/a", "不允许绝对路径：//srv/share/a"},
      {"\\\\server\\share\\x", "不允许绝对路径：\\\\server\\share\\x"},
      {"\\\\?\\C:\\a", "不允许绝对路径：\\\\?\\C:\\a"},
      {"\\\\.\\COM1", "不允许绝对路径：\\\\.\\COM1"},
      // A drive alone, or a separator without a drive, is a prefix.
      {"C:x", "不允许根路径前缀：C:x"},
      {"c:x.png", "不允许根路径前缀：c:x.png"},
      {"\\x", "不允许根路径前缀：\\x"},
      {"/x", "不允许根路径前缀：/x"},
      {"/etc/passwd", "不允许根路径前缀：/etc/passwd"},
      {"//srv", "不允许根路径前缀：//srv"},
      {"..", "不允许路径上跳（含 ..）：.."},
      {"../x.png", "不允许路径上跳（含 ..）：../x.png"},
      {"a/../x.png", "不允许路径上跳（含 ..）：a/../x.png"},
      {"a\\..\\b", "不允许路径上跳（含 ..）：a\\..\\b"},
      {"a/..", "不允许路径上跳（含 ..）：a/.."},
      // A text that names a folder (its last component "." or empty) is never a file's name:
      // the caller would read or write the folder itself.
      {".", "不允许指向目录的路径（以 . 或分隔符结尾）：."},
      {"./", "不允许指向目录的路径（以 . 或分隔符结尾）：./"},
      {"./.", "不允许指向目录的路径（以 . 或分隔符结尾）：./."},
      {"sub/.", "不允许指向目录的路径（以 . 或分隔符结尾）：sub/."},
      {"sub\\.", "不允许指向目录的路径（以 . 或分隔符结尾）：sub\\."},
      {"sub/", "不允许指向目录的路径（以 . 或分隔符结尾）：sub/"},
      {"a//b/", "不允许指向目录的路径（以 . 或分隔符结尾）：a//b/"},
      {"sub\\", "不允许指向目录的路径（以 . 或分隔符结尾）：sub\\"},
  };
  for (const Case& c : cases) {
    auto r = join_relative_safely("/lib/q", c.relative);
    ASSERT_FALSE(r) << c.relative;
    EXPECT_EQ(r.error(), c.message) << c.relative;
  }
}

TEST(JoinRelativeSafely, JoinsHarmlessNamesUnchanged) {
  struct Case {
    std::string relative;
    std::string joined;
  };
  const Case cases[] = {
      {"a.png", "/lib/q/a.png"},
      {"./x.png", "/lib/q/./x.png"},
      {"./a/./b.png", "/lib/q/./a/./b.png"},
      {"sub/x.png", "/lib/q/sub/x.png"},
      {"...png", "/lib/q/...png"},
      {"a..b", "/lib/q/a..b"},
      {"a..b/x", "/lib/q/a..b/x"},
      {"...", "/lib/q/..."},
      {"中 文.png", "/lib/q/中 文.png"},
      {"a//b", "/lib/q/a//b"},
      // A backslash separates here as on Windows: the same sub-folder on every platform.
      {"img\\a.png", "/lib/q/img/a.png"},
  };
  for (const Case& c : cases) {
    auto r = join_relative_safely("/lib/q", c.relative);
    ASSERT_TRUE(r) << c.relative << ": " << r.error();
    EXPECT_EQ(r->native(), c.joined);
  }
}

}  // namespace
}  // namespace kovrin::app
