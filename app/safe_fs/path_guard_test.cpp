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
      {"/etc/passwd", "不允许绝对路径：/etc/passwd"},
      {"//server/x", "不允许绝对路径：//server/x"},
      {"C:\\x.png", "不允许根路径前缀：C:\\x.png"},
      {"c:x.png", "不允许根路径前缀：c:x.png"},
      {"\\\\server\\share\\x", "不允许根路径前缀：\\\\server\\share\\x"},
      {"\\x.png", "不允许根路径前缀：\\x.png"},
      {"..", "不允许路径上跳（含 ..）：.."},
      {"../x.png", "不允许路径上跳（含 ..）：../x.png"},
      {"a/../x.png", "不允许路径上跳（含 ..）：a/../x.png"},
      {"a/..", "不允许路径上跳（含 ..）：a/.."},
      {"a\\..\\x.png", "不允许路径上跳（含 ..）：a\\..\\x.png"},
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
      {"a.png", "/lib/q/a.png"},   {"./x.png", "/lib/q/./x.png"}, {"sub/x.png", "/lib/q/sub/x.png"},
      {"...png", "/lib/q/...png"}, {"a..b/x", "/lib/q/a..b/x"},   {"中 文.png", "/lib/q/中 文.png"},
  };
  for (const Case& c : cases) {
    auto r = join_relative_safely("/lib/q", c.relative);
    ASSERT_TRUE(r) << c.relative << ": " << r.error();
    EXPECT_EQ(r->native(), c.joined);
  }
}

}  // namespace
}  // namespace kovrin::app
