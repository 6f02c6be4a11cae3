#include "app/dev_mode/dev_mode.hpp"

#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

class DevModeTest : public ::testing::Test {
 protected:
  kovrin::testing::TempDir tmp;
  fs::path dir() const { return tmp.path() / "config"; }
  fs::path file() const { return dir() / "dev-mode.json"; }
  std::string content() const { return kovrin::testing::read_file(file()); }
};

TEST_F(DevModeTest, StartRuleTable) {
  const struct {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::size_t plugins;
    bool want;
    std::optional<std::string> after;  // the file afterwards; none: absent
    std::string warning;               // the start of the one warning; empty: none
  } cases[] = {
      {"fresh, no plug-ins", std::nullopt, 0, false, std::nullopt, ""},
      {"fresh, plug-ins", std::nullopt, 2, true, R"({"enabled":true})", ""},
      {"off stays off", R"({"enabled":false})", 3, false, R"({"enabled":false})", ""},
      {"on with extras", R"({"x":1,"enabled":true}  )", 0, true, R"({"x":1,"enabled":true}  )", ""},
      {"empty object", "{}", 1, true, R"({"enabled":true})", "[dev_mode] "},
      {"garbage, no plug-ins", "nope", 0, false, "nope", "[dev_mode] "},
      {"not UTF-8", "\xff\xfe", 1, true, R"({"enabled":true})", "[dev_mode] 读取 "},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    if (c.file) kovrin::testing::write_file(file(), *c.file);
    kovrin::testing::LogCapture logs;
    EXPECT_EQ(load_dev_mode(dir(), c.plugins), c.want) << c.name;
    if (c.after)
      EXPECT_EQ(content(), *c.after) << c.name;
    else
      EXPECT_FALSE(fs::exists(file())) << c.name;
    auto records = logs.records();
    if (c.warning.empty()) {
      EXPECT_TRUE(records.empty()) << c.name;
    } else {
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].level, LogLevel::Warn);
      EXPECT_TRUE(records[0].message.starts_with(c.warning)) << records[0].message;
    }
  }
}

TEST_F(DevModeTest, InvalidContentWarningNamesFileAndError) {
  kovrin::testing::write_file(file(), "{}");
  kovrin::testing::LogCapture logs;
  load_dev_mode(dir(), 0);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message,
            "[dev_mode] " + file().string() +
                " 内容非法（missing field `enabled` at line 1 column 2），按默认规则降级");
}

TEST_F(DevModeTest, UnresolvedFolderAndFailedMigration) {
  kovrin::testing::LogCapture logs;
  EXPECT_FALSE(load_dev_mode(std::unexpected(std::string("HOME 未设置")), 5));
  kovrin::testing::write_file(tmp.path() / "blocker", "x");
  EXPECT_TRUE(load_dev_mode(tmp.path() / "blocker", 1));
  auto records = logs.records();
  // A file where the folder should be: the read fails, then so does the write of the default.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message,
            "[dev_mode] 获取 app_config_dir 失败，开发者模式降级为关闭：HOME 未设置");
  EXPECT_TRUE(records[1].message.starts_with("[dev_mode] 读取 ")) << records[1].message;
  EXPECT_TRUE(records[2].message.starts_with("[dev_mode] 迁移结果落盘失败（本次仍按开启运行）："))
      << records[2].message;
}

TEST_F(DevModeTest, SetPersistsFirstThenFlips) {
  std::atomic<bool> flag{false};
  auto on = dev_mode_set(flag, true, dir());  // the folder is created
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, DevModeState{true});
  EXPECT_TRUE(flag.load());
  EXPECT_EQ(content(), R"({"enabled":true})");
  EXPECT_EQ(dev_mode_get(flag), DevModeState{true});

  auto no_dir = dev_mode_set(flag, false, std::unexpected(std::string("no home")));
  ASSERT_FALSE(no_dir);
  const auto& cmd = std::get<AppError::Command>(no_dir.error().value);
  EXPECT_EQ(cmd.code, "E-CMD-IO");
  EXPECT_EQ(cmd.message_key, "errors.cmd.io");
  EXPECT_EQ(cmd.detail, "获取应用配置目录失败：no home");
  EXPECT_TRUE(flag.load());

  kovrin::testing::write_file(tmp.path() / "blocker", "x");
  auto unwritable = dev_mode_set(flag, false, tmp.path() / "blocker");
  ASSERT_FALSE(unwritable);
  const auto& w = std::get<AppError::Command>(unwritable.error().value);
  EXPECT_TRUE(w.detail.starts_with("写开发者模式设置失败（" +
                                   (tmp.path() / "blocker" / "dev-mode.json").string() + "）："))
      << w.detail;
  EXPECT_TRUE(flag.load());
}

}  // namespace
}  // namespace kovrin::app
