#include "app/bin/kovrin/cmd_serve.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/bin/kovrin/test_support.hpp"
#include "base/testing/raw_http.hpp"

namespace kovrin::cli {
namespace {

using testing::RunOptions;
using testing::TempDir;

TEST(ServePort, TakesOnePlusAndDigitsUpTo65535) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"+5", 5},      {"5", 5},    {"0", 0},      {"00080", 80}, {"65535", 65535},
      {"+", {}},      {"-1", {}},  {"65536", {}}, {" 5", {}},    {"5 ", {}},
      {"", {}},       {"++5", {}}, {"8o", {}},    {"-", {}},     {"99999999999", {}},
      {"+65536", {}}, {"０", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_serve_port(c.text), c.port) << "[" << c.text << "]";
}

std::string error_of(const std::vector<std::string>& args) {
  auto o = parse_serve_options(args);
  return o ? "<accepted>" : o.error();
}

TEST(ServeOptions, ReadsTheTableOfOptions) {
  EXPECT_EQ(error_of({"--http", "--port"}), "--port 缺少值");
  EXPECT_EQ(error_of({"--http", "--port", "--bind"}), "--port 缺少值");
  EXPECT_EQ(error_of({"--http", "--port", ""}), "无效端口：");
  EXPECT_EQ(error_of({"--http", "--port", " 5"}), "无效端口： 5");
  EXPECT_EQ(error_of({"--http", "--port", "65536"}), "无效端口：65536");
  EXPECT_EQ(error_of({"--http", "--port", "-1"}), "无效端口：-1");
  EXPECT_EQ(error_of({"--http", "--lib"}), "--lib 缺少值");
  EXPECT_EQ(error_of({"--http", "--other"}), "未知参数：--other");
  EXPECT_EQ(error_of({"--http", "-"}), "未知参数：-");

  auto o = parse_serve_options({"--http", "--port", "+5", "--bind", "--token", "abc"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->port, 5);
  EXPECT_EQ(o->bind, "127.0.0.1");  // "--bind" followed by an option is ignored
  EXPECT_EQ(o->token, "abc");
  o = parse_serve_options({"--http", "--token", "abc", "--token"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->token, std::nullopt);
  o = parse_serve_options({"--http", "--token", ""});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->token, "");
  o = parse_serve_options({"--all", "--lib", "/l", "--lib", "/m", "--port", "1", "--port", "2"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->lib, "/m");
  EXPECT_EQ(o->port, 2);
}

TEST(ServeOptions, AnyBindButLoopbackNeedsThePhrase) {
  const auto refusal = [](const std::string& bind) {
    return "绑定非回环地址 " + bind + " 需要 --confirm iraog（局域网/公网暴露有风险，需显式确认）";
  };
  EXPECT_EQ(error_of({"--http", "--bind", "0.0.0.0"}), refusal("0.0.0.0"));
  EXPECT_EQ(error_of({"--http", "--bind", "localhost"}), refusal("localhost"));
  EXPECT_EQ(error_of({"--http", "--bind", "::1"}), refusal("::1"));
  EXPECT_EQ(error_of({"--http", "--bind", ""}), refusal(""));
  EXPECT_EQ(error_of({"--http", "--bind", "0.0.0.0", "--confirm", "iraog "}), refusal("0.0.0.0"));
  EXPECT_EQ(error_of({"--http", "--bind", "0.0.0.0", "--confirm", "我理解风险"}),
            refusal("0.0.0.0"));
  EXPECT_EQ(error_of({"--http", "--bind", "0.0.0.0", "--confirm", "iraog", "--confirm"}),
            refusal("0.0.0.0"));
  EXPECT_EQ(error_of({"--http", "--bind", "0.0.0.0", "--confirm", "iraog"}), "<accepted>");
  EXPECT_EQ(error_of({"--http", "--bind", "127.0.0.1", "--confirm", "anything"}), "<accepted>");
}

TEST(ServeLibraryEnv, IsRefusedBesideAnotherThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const char* before = std::getenv("KOVRIN_LIBRARY");
  const std::string kept = before ? before : "";
  std::thread other([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  });
  auto set = set_library_env_single_threaded("/tmp/另一个题库");
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  other.join();
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().starts_with("设置 KOVRIN_LIBRARY 失败：进程已有 ")) << set.error();
  EXPECT_EQ(std::string(std::getenv("KOVRIN_LIBRARY") ? std::getenv("KOVRIN_LIBRARY") : ""), kept);
}

// The status code of one POST to `addr` with the bearer `token`; 0 when nothing answered.
int http_status(const std::string& addr, const std::string& token) {
  return kovrin::testing::raw_http_status(addr,
                                          kovrin::testing::mcp_initialize_request(addr, token));
}

// Waits (up to a minute, for a loaded machine) until `file` holds `lines` line feeds or the
// program `pid` has ended (left unreaped for its run's wait()).
std::string wait_for_lines(const std::filesystem::path& file, std::size_t lines, pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string text;
  while (std::chrono::steady_clock::now() < until) {
    text = testing::read_file(file);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return text;
}

class ServeProcess : public ::testing::Test {
 protected:
  ServeProcess() {
    std::filesystem::create_directories(dir.path() / "lib");
    std::filesystem::create_directories(dir.path() / "config" / "com.kovrin.local");
    opt.cwd = dir.path();
    opt.env = {{"XDG_CONFIG_HOME", (dir.path() / "config").string()}};
  }
  std::string lib() const { return (dir.path() / "lib").string(); }
  TempDir dir;
  RunOptions opt;
};

TEST_F(ServeProcess, HttpPrintsItsThreeLinesAndServesUntilKilled) {
  auto run = testing::start_kovrin({"serve", "--http", "--lib", lib()}, opt, dir.path() / "http");
  const std::string out = wait_for_lines(run.out, 3, run.pid);
  std::smatch m;
  const std::regex three(
      "MCP HTTP server 已启动：http://(127\\.0\\.0\\.1:[0-9]+)\nToken：([0-9a-f]{64})\n"
      "Ctrl-C 退出。\n");
  const bool matched = std::regex_match(out, m, three);
  EXPECT_TRUE(matched) << out;
  if (matched) {
    const std::string addr = m[1], token = m[2];
    EXPECT_EQ(http_status(addr, (token.starts_with('0') ? "1" : "0") + token.substr(1)), 401);
    EXPECT_NE(http_status(addr, token), 401);
    EXPECT_NE(http_status(addr, token), 0);
  }
  ::kill(run.pid, SIGINT);
  const auto ended = run.wait();
  EXPECT_EQ(ended.status, -1);  // ended by the signal, never by a status of its own
  EXPECT_EQ(ended.err, "");
}

// A port no program listens on now: bound by the system's choice and released.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

TEST_F(ServeProcess, HttpTakesTheGivenTokenAndPort) {
  const std::string port = std::to_string(free_port());
  auto run = testing::start_kovrin(
      {"serve", "--http", "--lib", lib(), "--token", "t-1", "--port", "+" + port}, opt,
      dir.path() / "t");
  const std::string out = wait_for_lines(run.out, 3, run.pid);
  EXPECT_TRUE(
      out.starts_with("MCP HTTP server 已启动：http://127.0.0.1:" + port + "\nToken：t-1\n"))
      << out;
  EXPECT_NE(http_status("127.0.0.1:" + port, "t-1"), 401);
  EXPECT_EQ(http_status("127.0.0.1:" + port, "t-2"), 401);
  ::kill(run.pid, SIGKILL);
  run.wait();
}

TEST_F(ServeProcess, HttpWithThePhraseListensOnEveryAddress) {
  auto run = testing::start_kovrin(
      {"serve", "--http", "--lib", lib(), "--bind", "0.0.0.0", "--confirm", "iraog"}, opt,
      dir.path() / "any");
  const std::string out = wait_for_lines(run.out, 3, run.pid);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex("http://0\\.0\\.0\\.0:([0-9]+)\nToken：([0-9a-f]{64})\n")))
      << out;
  const std::string loopback = "127.0.0.1:" + m[1].str();
  EXPECT_NE(http_status(loopback, m[2]), 401);
  EXPECT_NE(http_status(loopback, m[2]), 0);
  ::kill(run.pid, SIGKILL);
  run.wait();
}

TEST_F(ServeProcess, RefusalsPrintTheirLineAndExitWithOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage(kServeUsage);
  const std::vector<Case> cases = {
      {{"serve"}, usage},
      {{"serve", "--http", "--all"}, usage},
      {{"serve", "--http", "--lib", lib(), "--bind", "0.0.0.0"},
       "绑定非回环地址 0.0.0.0 需要 --confirm iraog（局域网/公网暴露有风险，需显式确认）\n"},
      {{"serve", "--http", "--lib", lib(), "--port", "65536"}, "无效端口：65536\n"},
      {{"serve", "--all", "--lib", lib(), "--port", "+"}, "无效端口：+\n"},
      {{"serve", "--http", "--lib", lib(), "--token", ""},
       "启动失败：HTTP MCP token 不能为空（空 token 会让任意 `Authorization: Bearer ` "
       "通过鉴权）\n"},
      {{"serve", "--all", "--lib", lib(), "--token", ""},
       "HTTP server 启动失败：HTTP MCP token 不能为空（空 token 会让任意 `Authorization: Bearer ` "
       "通过鉴权）\n"},
      {{"serve", "--http"},
       "未指定题库路径：传 --lib <路径>，或先 `kovrin config set default_lib <路径>`\n"},
  };
  for (const Case& c : cases) {
    const auto r = testing::run_kovrin(c.args, opt);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
  }
}

TEST_F(ServeProcess, AllWithTheServerDisabledStartsStopsAndFails) {
  const auto r = testing::run_kovrin({"serve", "--all", "--lib", lib()}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::smatch m;
  const std::regex lines(
      "MCP HTTP server 已启动：http://(127\\.0\\.0\\.1:[0-9]+)\nToken：[0-9a-f]{64}\n"
      "MCP stdio server 启动中（Ctrl-C 退出，同时关闭 HTTP）\\.\\.\\.\n"
      "MCP server 未启用。请在 Kovrin 设置 > MCP 中开启。\n");
  ASSERT_TRUE(std::regex_match(r.err, m, lines)) << r.err;
  EXPECT_EQ(http_status(m[1], "x"), 0);  // nothing listens there any more
}

}  // namespace
}  // namespace kovrin::cli
