// The MCP server over HTTP: the MCP tools of one library served with the streamable-HTTP
// transport (JSON-RPC messages posted over HTTP/1, answers as server-sent event streams,
// sessions named by the "Mcp-Session-Id" header), on a thread of its own (the local-server
// skeleton: one single-threaded loop for the accept loop and every connection, at most 128
// connections, 30 s for each request head, bodies up to 4 MiB). Every request first passes the
// gate (http_gate.hpp) on its head alone: a refused request's body is never read, and the
// connection ends after the refusal. A body over 4 MiB, or a Content-Length that does not read
// as one length, is answered 413; a head too large, 431. Each session gets its own request
// handler with source "mcp_http"; a request under an id whose request still waits for its reply
// in the same session is refused with -32600 on its own POST.
//
//   auto server = start_mcp_http_listener(library, token, "127.0.0.1", std::nullopt);
//   if (!server) fail(server.error());        // "绑定 127.0.0.1:0 失败：…"
//   ServerStartInfo info{(*server)->address(), token};
//   (*server)->stop();                        // waits until the server thread has ended
//
// The transport: POST with one JSON-RPC message (an initialize without a session id opens a
// session); a request is answered with an event stream that carries its reply, notifications
// and responses with 202; GET opens the session's stream of server messages (one per
// session; "Last-Event-ID" replays from the session's last 16 messages); DELETE ends the
// session. Streams announce "retry: 3000" and send a comment every 15 s while open. With a
// loopback bind ("127.0.0.1", "localhost" or "::1" exactly) the Host header must name
// localhost, 127.0.0.1 or ::1 (any port, any letter case), else 403 "Forbidden: Host header is
// not allowed". Every path is the MCP endpoint. The token is never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/blocking_pool.hpp"
#include "app/local_server/local_server.hpp"
#include "app/mcp_tools/tool_call.hpp"
#include "base/gcra.hpp"

namespace kovrin::app {

inline constexpr std::string_view kMcpHttpLogTarget = "kovrin_local_lib::mcp::http_server";
inline constexpr std::string_view kMcpHttpEmptyTokenMessage =
    "HTTP MCP token 不能为空（空 token 会让任意 `Authorization: Bearer ` 通过鉴权）";
inline constexpr std::string_view kMcpHttpHostRefusal = "Forbidden: Host header is not allowed";

struct McpHttpServerOptions {
  // Connections, head time limit, body cap; the log target and tag are the MCP server's.
  LocalServerOptions serving = default_serving();
  std::chrono::milliseconds sse_keep_alive{15000};
  std::chrono::milliseconds sse_retry{3000};
  // How long a session without open streams lives after its last request.
  std::chrono::milliseconds session_idle{300000};
  // The most threads of the server's blocking pool (tool calls, their records, rejection
  // records); calls beyond it wait for one.
  std::size_t blocking_threads = kBlockingPoolCeiling;
  // The tool executor (unless a test gives another, call_mcp_tool on index handles the server
  // keeps for its sessions: kept_index_tool_executor) and the limiters' clock.
  McpToolRunner runner = {};
  GcraLimiter::Clock clock = {};

  static LocalServerOptions default_serving() {
    LocalServerOptions o;
    o.log_target = std::string(kMcpHttpLogTarget);
    o.log_tag = "[mcp::http_server] ";
    return o;
  }
};

// The handle of a running server. Dropping it stops the server without waiting.
class McpHttpServer {
 public:
  explicit McpHttpServer(std::shared_ptr<LocalServer> server) : server_(std::move(server)) {}
  ~McpHttpServer();
  McpHttpServer(const McpHttpServer&) = delete;
  McpHttpServer& operator=(const McpHttpServer&) = delete;

  // The bound address as text ("127.0.0.1:52731", "[::1]:52731").
  const std::string& address() const noexcept { return server_->address(); }
  std::uint16_t port() const noexcept { return server_->port(); }
  // False once the server thread has ended, whether stopped or by itself (a failed accept, a
  // loop that could not be set up).
  bool alive() const noexcept { return server_->alive(); }

  // Clears the running flag, posts the close of the listener, and waits until the server
  // thread has ended (the tool calls and records already running included). Returns at once
  // for a server that has ended.
  void stop() noexcept;

 private:
  std::shared_ptr<LocalServer> server_;
};
using McpHttpServerHandle = McpHttpServer;

// Binds `bind`:`port` (0 when absent) and starts the server thread on `library`. Fails with
// kMcpHttpEmptyTokenMessage for an empty token (nothing bound), "绑定 {bind}:{port} 失败：{err}",
// "设置 listener 非阻塞失败：{err}", or the system's text.
std::expected<std::shared_ptr<McpHttpServer>, std::string> start_mcp_http_listener(
    const std::filesystem::path& library, std::string token, std::string_view bind,
    std::optional<std::uint16_t> port, McpHttpServerOptions options = {});

// Whether a bind text turns the Host test on: "127.0.0.1", "localhost" or "::1", byte for byte.
bool mcp_http_loopback_bind(std::string_view bind) noexcept;
// Whether a Host header value names localhost, 127.0.0.1 or ::1 (brackets and port left out,
// letter case ignored).
bool mcp_http_host_allowed(std::string_view host) noexcept;

}  // namespace kovrin::app
