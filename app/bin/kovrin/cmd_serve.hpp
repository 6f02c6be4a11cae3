// `kovrin serve`: the MCP tools of one library for an AI assistant. "--mcp" serves them over
// standard input and output (the library from KOVRIN_LIBRARY, the consent of
// `mcp-settings.json`, the same server as the desktop program's "--mcp" mode); the HTTP modes
// come with the MCP server over HTTP.
//
//   int status = kovrin::cli::run_serve_cli({"--mcp"});
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovrin::cli {

// The one usage line of `serve`, line feed included.
inline constexpr std::string_view kServeUsage =
    "用法：kovrin serve --mcp | kovrin serve --http [--port P] [--bind ADDR] [--token T] | kovrin "
    "serve --all [--lib <路径>] [--port P] [--bind ADDR] [--token T]\n";

// Exactly one of the switches "--mcp", "--http", "--all" (a repeat counts once), else the usage
// line on standard error and status 1. "--mcp" reads no other argument and returns
// run_mcp_stdio_cli's status.
int run_serve_cli(const std::vector<std::string>& args);

// The MCP server over standard input and output for the configuration folder recorded at the
// program's start: 0 when the peer closed the connection; otherwise the failure's line on
// standard error and 1. Standard output carries the protocol's messages only.
int run_mcp_stdio_cli();

}  // namespace kovrin::cli
