/*
 * Checks the render engine setting from end to end: loading it at start, changing it by command
 * and reading it back. The engine in use is state shared by the whole process, which load settles
 * and set replaces, so the fixture resets it around each test and gives each test its own folder.
 * Failures must leave that state as it was, and a bad file must fall back to typst with one
 * warning.
 */
#include "app/render_settings/render_settings.hpp"

#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

// std::get throws when the error holds another alternative, so a test using this also checks that
// the error is a Command.
const AppError::Command& cmd(const AppError& e) { return std::get<AppError::Command>(e.value); }

class RenderSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_only::reset_render_settings(); }
  void TearDown() override { testing_only::reset_render_settings(); }
  fs::path file() const { return dir_.path() / "render-settings.json"; }
  testing::TempDir dir_;
};

TEST_F(RenderSettingsTest, LoadTable) {
  struct Case {
    std::optional<std::string> content;
    RenderEngine engine;
    std::string warning_part;  // empty: nothing logged
  } cases[] = {
      {std::nullopt, RenderEngine::typst, ""},
      {R"({"engine":"xelatex","extra":1})", RenderEngine::xelatex, ""},
      {"{}", RenderEngine::typst, "内容非法"},
      {R"({"engine":null})", RenderEngine::typst, "内容非法"},
      {R"({"engine":3})", RenderEngine::typst, "内容非法"},
      {R"({"engine":"xelatex","engine":"typst"})", RenderEngine::typst, "内容非法"},
      {R"({"engine":"xelatex"} x)", RenderEngine::typst, "内容非法"},
      {R"({"engine":"XeLaTeX"})", RenderEngine::typst, "含未知引擎 \"XeLaTeX\"，用默认 typst"},
  };
  for (const auto& c : cases) {
    // A settled engine makes load skip the file, so without this reset a case could see the result
    // of the one before.
    testing_only::reset_render_settings();
    // The cases share one folder; removing a file that is not there is no error, which suits the
    // first case.
    fs::remove(file());
    if (c.content) testing::write_file(file(), *c.content);
    // Created anew for each case after the file is in place, so the records counted below come
    // from this load alone.
    testing::LogCapture logs;
    load_render_settings(dir_.path());
    EXPECT_EQ(current_render_engine(), c.engine) << c.content.value_or("(none)");
    const auto records = logs.records();
    if (c.warning_part.empty()) {
      EXPECT_TRUE(records.empty()) << c.content.value_or("(none)");
    } else {
      // ASSERT rather than EXPECT, because records[0] below needs a record to exist.
      ASSERT_EQ(records.size(), 1u) << *c.content;
      EXPECT_EQ(records[0].level, LogLevel::Warn);
      EXPECT_NE(records[0].message.find(c.warning_part), std::string::npos) << records[0].message;
      EXPECT_TRUE(records[0].message.starts_with("[render_settings] ")) << records[0].message;
    }
  }
}

TEST_F(RenderSettingsTest, SetWritesTheExactFileAndWinsOverALaterLoad) {
  testing::write_file(file(), R"({"engine":"typst","old":true})");
  auto set = render_settings_set(dir_.path(), "xelatex");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->engine, "xelatex");
  // The "old" key is gone: set replaces the whole file and does not merge into it.
  EXPECT_EQ(testing::read_file(file()), R"({"engine":"xelatex"})");
  // File and memory now disagree on purpose, so the engine read below shows which of them won.
  testing::write_file(file(), R"({"engine":"typst"})");
  load_render_settings(dir_.path());  // settled already: the file is not read again
  EXPECT_EQ(current_render_engine(), RenderEngine::xelatex);
  auto got = render_settings_get(dir_.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->engine, "xelatex");
}

TEST_F(RenderSettingsTest, SetRefusesOtherNamesAndChangesNothing) {
  // Names must match exactly: case counts, surrounding spaces are not trimmed, and the empty name
  // is refused.
  for (std::string_view bad : {"Typst", " xelatex", "xelatex ", "pdflatex", ""}) {
    auto r = render_settings_set(dir_.path(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(cmd(r.error()).code, "E-CMD-PARSE");
    EXPECT_NE(cmd(r.error()).detail.find("（合法值：typst / xelatex）"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(current_render_engine(), RenderEngine::typst);
}

TEST_F(RenderSettingsTest, UnknownConfigFolderFailsBothCommands) {
  const std::expected<fs::path, std::string> none = std::unexpected(std::string("no folder"));
  auto g = render_settings_get(none);
  auto s = render_settings_set(none, "xelatex");
  ASSERT_FALSE(g);
  ASSERT_FALSE(s);
  EXPECT_EQ(cmd(g.error()).detail, "获取应用配置目录失败：no folder");
  EXPECT_EQ(cmd(s.error()).code, "E-CMD-IO");
}

TEST_F(RenderSettingsTest, WriteFailureKeepsMemoryAndReportsThePath) {
  // A plain file stands where the folder should be, so nothing can be created beneath it and the
  // write has to fail.
  testing::write_file(dir_.path() / "blocker", "");
  auto r = render_settings_set(dir_.path() / "blocker", "xelatex");
  ASSERT_FALSE(r);
  EXPECT_TRUE(cmd(r.error()).detail.starts_with("写渲染引擎设置失败（")) << cmd(r.error()).detail;
  EXPECT_EQ(current_render_engine(), RenderEngine::typst);
}

}  // namespace
}  // namespace kovrin::app
