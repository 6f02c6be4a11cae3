#include "app/shell/entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::shell {
namespace {
namespace fs = std::filesystem;

// Runs the test again in a new process of this program, whose set-once cells (the
// configuration folder among them) are still empty, so that it passes alone and in any order
// beside the tests that fill them. True in that child, where the body runs; in this process
// the child's outcome is checked and the body is not run.
bool in_fresh_process() {
  if (kovrin::testing::in_rerun()) return true;
  const auto child = kovrin::testing::rerun_current_test({}, {});
  EXPECT_TRUE(child.passed()) << child.output;
  return false;
}

TEST(McpModeChoice, OnlyTheExactArgumentAnywhere) {
  const struct {
    std::vector<std::string> args;
    bool mcp;
  } cases[] = {
      {{"kovrin_local"}, false},
      {{"kovrin_local", "--mcp"}, true},
      {{"kovrin_local", "a", "b", "--mcp"}, true},
      {{"--mcp"}, true},  // the program name counts too
      {{"kovrin_local", "--MCP"}, false},
      {{"kovrin_local", "-mcp"}, false},
      {{"kovrin_local", "--mcp=1"}, false},
      {{"kovrin_local", "--mcp "}, false},
      {{"kovrin_local", "\xff--mcp"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_mode_requested(c.args), c.mcp) << c.args.back();
}

// An environment of the given variables only.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

constexpr const char* kNoLibrary = "未设置 KOVRIN_LIBRARY 环境变量。请在 MCP 配置中指定库路径。";

TEST(McpMode, LibraryVariableUnsetEmptyOrNotText) {
  for (auto env :
       {env_of({}), env_of({{"KOVRIN_LIBRARY", ""}}), env_of({{"KOVRIN_LIBRARY", "/lib\xff"}})}) {
    McpModeEnd end = run_mcp_mode(env);
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.message, kNoLibrary);
  }
}

TEST(McpMode, MissingSettingsFileIsNotEnabled) {
  if (!in_fresh_process()) return;
  kovrin::testing::TempDir tmp;
  McpModeEnd end =
      run_mcp_mode(env_of({{"KOVRIN_LIBRARY", " lib "}, {"XDG_CONFIG_HOME", tmp.path().string()}}));
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(end.message, "MCP server 未启用。请在 Kovrin 设置 > MCP 中开启。");
}

TEST(McpMode, MalformedSettingsFile) {
  if (!in_fresh_process()) return;
  kovrin::testing::TempDir tmp;
  kovrin::testing::write_file(tmp.path() / "com.kovrin.local" / "mcp-settings.json",
                              R"({"enabled":"yes"})");
  McpModeEnd end =
      run_mcp_mode(env_of({{"KOVRIN_LIBRARY", "/l"}, {"XDG_CONFIG_HOME", tmp.path().string()}}));
  EXPECT_EQ(end.status, 1);
  EXPECT_TRUE(end.message.starts_with("解析 mcp-settings.json 失败：")) << end.message;
}

TEST(McpMode, UnreadableSettingsFile) {
  if (!in_fresh_process()) return;
  kovrin::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "com.kovrin.local" / "mcp-settings.json");
  McpModeEnd end =
      run_mcp_mode(env_of({{"KOVRIN_LIBRARY", "/l"}, {"XDG_CONFIG_HOME", tmp.path().string()}}));
  EXPECT_EQ(end.status, 1);
  EXPECT_TRUE(end.message.starts_with("读取 mcp-settings.json 失败：")) << end.message;
}

TEST(McpMode, EnabledServerStartsOnTheInputAndFailsWhenItEndsBeforeInitialize) {
  if (!in_fresh_process()) return;
  kovrin::testing::TempDir tmp;
  kovrin::testing::write_file(tmp.path() / "com.kovrin.local" / "mcp-settings.json",
                              R"({"enabled":true,"transport":"stdio"})");
  // The server reads this process's standard input: give it one that is already at its end.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(::dup2(null_fd, STDIN_FILENO), STDIN_FILENO);
  ::close(null_fd);
  McpModeEnd end =
      run_mcp_mode(env_of({{"KOVRIN_LIBRARY", "/l"}, {"XDG_CONFIG_HOME", tmp.path().string()}}));
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(end.message, "启动 MCP server 失败：输入在 initialize 请求之前已结束");
}

}  // namespace
}  // namespace kovrin::shell
