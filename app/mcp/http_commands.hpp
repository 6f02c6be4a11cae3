// What the MCP commands share about the one MCP server over HTTP the program runs: stopping it,
// restarting it after its bind address or token changed, and asking for the running one. Each
// holds the McpHttpServerState lock for its whole run, the wait for the old server thread
// included, so the state never holds two servers and a restart binds only once the old
// listener is closed.
//
//   if (auto stopped = stop_mcp_http_server(state); !stopped) return fail(stopped.error());
//   auto addr = running_mcp_http_server(state);   // none when no server runs
//
// A server whose thread ended by itself (a failed accept, a loop that could not be set up) is
// gone: running_mcp_http_server drops it and answers none, and a start replaces it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/error/app_error.hpp"
#include "app/local_server/server_states.hpp"
#include "app/mcp/http_server.hpp"
#include "app/mcp/mcp_settings.hpp"

namespace kovrin::app {

inline constexpr std::string_view kMcpRestartWithoutToken =
    "重启 HTTP server 需要 http_token，但当前设置为空";

// Takes the server out of the state and stops it (waiting for its thread) while holding the
// lock, then sends "mcp.session_ended" {"transport":"http"}; without a server: success and no
// event. E-CMD-LOCK for a poisoned state.
std::expected<void, AppError> stop_mcp_http_server(McpHttpServerState& state);

// Without a running server: success, nothing started. Otherwise stops it, then starts a new
// one on `library_root` with the settings' token, bind and port (no event, the chosen port is
// not saved): E-CMD-IO kMcpRestartWithoutToken when the settings hold no token, E-CMD-IO with
// the start's text when it fails (the state stays empty then). `options` for tests.
std::expected<void, AppError> restart_mcp_http_server(const std::filesystem::path& library_root,
                                                      const McpSettings& settings,
                                                      McpHttpServerState& state,
                                                      McpHttpServerOptions options = {});

// The running server's bound address, or none. A recorded server whose thread has ended is
// dropped from the state (no event) and answers none.
std::expected<std::optional<std::string>, AppError> running_mcp_http_server(
    McpHttpServerState& state);

// For the start command, under the lock it already holds: the recorded server, if any, is
// stopped (no event) and replaced by `started`.
void replace_mcp_http_server(std::shared_ptr<McpHttpServer>& held,
                             std::shared_ptr<McpHttpServer> started);

}  // namespace kovrin::app
