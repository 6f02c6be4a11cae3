#include "app/bin/kovrin/cmd_serve.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "app/app_config/config_dir.hpp"
#include "app/bin/kovrin/config.hpp"
#include "app/local_server/http_token.hpp"
#include "app/mcp/http_server.hpp"
#include "app/mcp/mcp_settings.hpp"
#include "app/mcp/stdio_start.hpp"

namespace kovrin::cli {
namespace {

bool begins_option(const std::string& a) { return a.size() >= 2 && a[0] == '-' && a[1] == '-'; }

// The next argument as the value of the option at args[i] (advancing i), or none when there is
// no next argument or it is an option of its own.
std::optional<std::string> value_or_none(const std::vector<std::string>& args, std::size_t& i) {
  if (i + 1 >= args.size() || begins_option(args[i + 1])) return std::nullopt;
  return args[++i];
}

// The number of threads of this process, from /proc; none when it cannot be read.
std::optional<std::size_t> process_thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  if (ec || n == 0) return std::nullopt;
  return n;
}

// The first two of the three start-up lines and the third of the mode.
void write_started(std::FILE* out, const std::string& addr, const std::string& token,
                   std::string_view last) {
  fmt::print(out, "MCP HTTP server 已启动：http://{}\n", addr);
  fmt::print(out, "Token：{}\n", token);
  std::fwrite(last.data(), 1, last.size(), out);
  std::fflush(out);
}

// Steps shared by both HTTP modes: the options, the library and the token; a failure is
// written to standard error.
struct HttpStart {
  ServeOptions options;
  std::filesystem::path library;
  std::string token;
};
std::optional<HttpStart> prepare_http(const std::vector<std::string>& args) {
  auto options = parse_serve_options(args);
  if (!options) {
    fmt::print(stderr, "{}\n", options.error());
    return std::nullopt;
  }
  auto library = resolve_library_path(options->lib);
  if (!library) {
    fmt::print(stderr, "{}\n", library.error());
    return std::nullopt;
  }
  std::string token;
  if (options->token) {
    token = *options->token;
  } else {
    auto made = app::generate_http_token();
    if (!made) {
      fmt::print(stderr, "生成 token 失败：{}\n", made.error());
      return std::nullopt;
    }
    token = std::move(*made);
  }
  return HttpStart{std::move(*options), std::move(*library), std::move(token)};
}

int serve_http(const std::vector<std::string>& args) {
  std::optional<HttpStart> start = prepare_http(args);
  if (!start) return 1;
  auto server = app::start_mcp_http_listener(start->library, start->token, start->options.bind,
                                             start->options.port);
  if (!server) {
    fmt::print(stderr, "启动失败：{}\n", server.error());
    return 1;
  }
  write_started(stdout, (*server)->address(), start->token, "Ctrl-C 退出。\n");
  // The server runs on its own thread until the process is ended from outside; Ctrl-C ends it
  // by the default handling.
  for (;;) ::pause();
}

int serve_all(const std::vector<std::string>& args) {
  std::optional<HttpStart> start = prepare_http(args);
  if (!start) return 1;
  // Before the HTTP server's thread exists: setenv beside a running thread is not safe.
  if (auto set = set_library_env_single_threaded(start->library.string()); !set) {
    fmt::print(stderr, "{}\n", set.error());
    return 1;
  }
  auto server = app::start_mcp_http_listener(start->library, start->token, start->options.bind,
                                             start->options.port);
  if (!server) {
    fmt::print(stderr, "HTTP server 启动失败：{}\n", server.error());
    return 1;
  }
  // Standard output belongs to the stdio session's messages.
  write_started(stderr, (*server)->address(), start->token,
                "MCP stdio server 启动中（Ctrl-C 退出，同时关闭 HTTP）...\n");
  const int status = run_mcp_stdio_cli();
  // Told to stop, not waited for: the process ends now.
  server->reset();
  return status;
}

}  // namespace

std::optional<std::uint16_t> parse_serve_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

std::expected<ServeOptions, std::string> parse_serve_options(const std::vector<std::string>& args) {
  ServeOptions o;
  std::optional<std::string> confirm;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--mcp" || a == "--http" || a == "--all") continue;
    if (a == "--lib") {
      auto v = take_option_value(args, i, "--lib");
      if (!v) return std::unexpected(v.error());
      o.lib = std::move(*v);
    } else if (a == "--port") {
      auto v = take_option_value(args, i, "--port");
      if (!v) return std::unexpected(v.error());
      auto port = parse_serve_port(*v);
      if (!port) return std::unexpected(fmt::format("无效端口：{}", *v));
      o.port = *port;
    } else if (a == "--bind") {
      if (auto v = value_or_none(args, i)) o.bind = std::move(*v);
    } else if (a == "--token") {
      o.token = value_or_none(args, i);
    } else if (a == "--confirm") {
      confirm = value_or_none(args, i);
    } else {
      return std::unexpected(fmt::format("未知参数：{}", a));
    }
  }
  if (o.bind != "127.0.0.1" && confirm != kServeConfirmPhrase) {
    return std::unexpected(fmt::format(
        "绑定非回环地址 {} 需要 --confirm iraog（局域网/公网暴露有风险，需显式确认）", o.bind));
  }
  return o;
}

std::expected<void, std::string> set_library_env_single_threaded(const std::string& library) {
  const std::optional<std::size_t> threads = process_thread_count();
  if (threads != std::size_t{1}) {
    return std::unexpected(fmt::format("设置 KOVRIN_LIBRARY 失败：进程已有 {} 个线程",
                                       threads ? std::to_string(*threads) : "未知数目的"));
  }
  if (::setenv("KOVRIN_LIBRARY", library.c_str(), 1) != 0)
    return std::unexpected("设置 KOVRIN_LIBRARY 失败：" +
                           std::error_code(errno, std::generic_category()).message());
  return {};
}

int run_mcp_stdio_cli() {
  std::optional<std::string> library = app::mcp_library_from_env(process_env);
  if (!library) {
    fmt::print(stderr, "{}\n", app::kMcpNoLibraryMessage);
    return 1;
  }
  app::McpStdioEnd end = app::serve_mcp_stdio(*library, app::app_config_dir());
  if (!end.message.empty()) fmt::print(stderr, "{}\n", end.message);
  return end.status;
}

int run_serve_cli(const std::vector<std::string>& args) {
  bool mcp = false, http = false, all = false;
  for (const std::string& a : args) {
    mcp = mcp || a == "--mcp";
    http = http || a == "--http";
    all = all || a == "--all";
  }
  if (int{mcp} + int{http} + int{all} != 1) {
    std::fwrite(kServeUsage.data(), 1, kServeUsage.size(), stderr);
    return 1;
  }
  if (mcp) return run_mcp_stdio_cli();
  if (http) return serve_http(args);
  return serve_all(args);
}

}  // namespace kovrin::cli
