// `kovrin serve`: the MCP tools of one library for an AI assistant. "--mcp" serves them over
// standard input and output (the library from KOVRIN_LIBRARY, the consent of
// `mcp-settings.json`, the same server as the desktop program's "--mcp" mode); "--http" serves
// them over HTTP until the process is killed, with a token of this run only (printed: the user
// hands it to the assistant); "--all" does both, the HTTP server beside the stdio session,
// which ends the program. A bind other than exactly 127.0.0.1 needs "--confirm iraog".
//
//   int status = kovrin::cli::run_serve_cli({"--mcp"});
//   run_serve_cli({"--http", "--port", "8765"});   // MCP HTTP server 已启动：http://127.0.0.1:8765
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin::cli {

// The one usage line of `serve`, line feed included.
inline constexpr std::string_view kServeUsage =
    "用法：kovrin serve --mcp | kovrin serve --http [--port P] [--bind ADDR] [--token T] | kovrin "
    "serve --all [--lib <路径>] [--port P] [--bind ADDR] [--token T]\n";

// The phrase a bind other than "127.0.0.1" needs after "--confirm", compared byte for byte.
inline constexpr std::string_view kServeConfirmPhrase = "iraog";

struct ServeOptions {
  std::string bind = "127.0.0.1";
  std::optional<std::string> lib;
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;  // as typed, even empty
};

// The options after "serve", read in order (a later one replaces an earlier one; the mode
// switches are skipped), stopping at the first error: "--lib 缺少值", "--port 缺少值",
// "无效端口：{}", "未知参数：{}". "--bind", "--token" and "--confirm" followed by nothing or by an
// option leave the bind as it was, the token and the confirmation unset. Then a bind other
// than exactly "127.0.0.1" without the phrase: "绑定非回环地址 {} 需要 --confirm iraog（局域网/
// 公网暴露有风险，需显式确认）".
std::expected<ServeOptions, std::string> parse_serve_options(const std::vector<std::string>& args);

// A port: at most one leading "+", then one or more decimal digits, at most 65535.
std::optional<std::uint16_t> parse_serve_port(std::string_view text);

// Sets KOVRIN_LIBRARY for the stdio session, refusing while the process runs another thread
// (setenv is not safe beside threads that read the environment).
std::expected<void, std::string> set_library_env_single_threaded(const std::string& library);

// Exactly one of the switches "--mcp", "--http", "--all" (a repeat counts once), else the usage
// line on standard error and status 1. "--mcp" reads no other argument and returns
// run_mcp_stdio_cli's status; "--http" does not return once the server runs; "--all" returns
// the stdio session's status after telling the HTTP server to stop.
int run_serve_cli(const std::vector<std::string>& args);

// The MCP server over standard input and output for the configuration folder recorded at the
// program's start: 0 when the peer closed the connection; otherwise the failure's line on
// standard error and 1. Standard output carries the protocol's messages only.
int run_mcp_stdio_cli();

}  // namespace kovrin::cli
