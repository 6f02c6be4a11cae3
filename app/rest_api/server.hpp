// The local REST API's server: one library served over HTTP/1 on a thread of its own (the
// local-server skeleton: a single-threaded loop for the accept loop and every connection, 30 s
// for each request head, heads up to 417,792 bytes, a larger head or a field over 65,535 bytes
// answered 431). Each request passes, in this order, the
// pre-authentication throttle, the route table (404 with no body for any other request), the
// bearer token (checked against the token table the server holds in memory; the store is read
// again on a blocking worker once it changed, and last-use times are written in batches there),
// the per-client rate limit and the router,
// which runs one MCP tool on a blocking worker and answers with its reply. Every request that
// authentication, the limit or the router answers is recorded in the background (call log,
// interface log, telemetry); the answer never waits for that.
//
//   auto server = start_rest_api_listener("/home/t/数学", config_dir, "127.0.0.1", std::nullopt);
//   if (!server) fail(server.error());          // "绑定 127.0.0.1:0 失败：…"
//   reply((*server)->address());                // "127.0.0.1:52731"
//   (*server)->stop();                           // waits for the server thread
//
// Nothing here logs a token or its hash.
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
#include "app/local_server/server_states.hpp"
#include "app/mcp_tools/tool_call.hpp"
#include "base/gcra.hpp"

namespace kovrin::app {

inline constexpr std::string_view kRestLogTarget = "kovrin_local_lib::http_api::server";
inline constexpr std::uint32_t kRestHeaderLimit = 417792;

struct RestServerOptions {
  LocalServerOptions serving = default_serving();
  // The most threads of the server's blocking pool (token lookups, tool calls, records); work
  // beyond it waits for one.
  std::size_t blocking_threads = kBlockingPoolCeiling;
  // The tool executor (unless a test gives another, call_mcp_tool on index handles the server
  // keeps for the library: kept_index_tool_executor) and the monotonic clock of
  // both limits, in nanoseconds (steady_clock unless a test gives its own).
  McpToolRunner runner = {};
  GcraLimiter::Clock clock = {};

  static LocalServerOptions default_serving() {
    LocalServerOptions o;
    o.head_timeout = std::chrono::milliseconds(30000);
    o.header_limit = kRestHeaderLimit;
    o.log_target = std::string(kRestLogTarget);
    o.log_tag = "[http_api::server] ";
    return o;
  }
};

// The handle of a running server. Dropping it stops the server without waiting for its thread.
class HttpApiServer {
 public:
  HttpApiServer(std::shared_ptr<LocalServer> server, std::filesystem::path lib_path)
      : server_(std::move(server)), lib_path_(std::move(lib_path)) {}
  ~HttpApiServer();
  HttpApiServer(const HttpApiServer&) = delete;
  HttpApiServer& operator=(const HttpApiServer&) = delete;

  // "127.0.0.1:52731" or "[::1]:52731".
  const std::string& address() const noexcept { return server_->address(); }
  std::uint16_t port() const noexcept { return server_->port(); }
  const std::filesystem::path& lib_path() const noexcept { return lib_path_; }
  // False once the server thread has ended, stopped or by itself (an accept that failed for
  // good, a loop that could not be set up).
  bool alive() const noexcept { return server_->alive(); }

  // Stops accepting, ends every connection and waits until the server thread has ended (the
  // tool calls and records already running included).
  void stop() noexcept;

 private:
  std::shared_ptr<LocalServer> server_;
  std::filesystem::path lib_path_;
};

// Binds `bind`:`port` (0 when absent) and starts the server thread for `library`, with the
// token store of `config_dir`. Fails with "绑定 {bind}:{port} 失败：{err}",
// "设置 listener 非阻塞失败：{err}" or the system's text; nothing runs then.
std::expected<std::shared_ptr<HttpApiServer>, std::string> start_rest_api_listener(
    const std::filesystem::path& library, const std::filesystem::path& config_dir,
    std::string_view bind, std::optional<std::uint16_t> port, RestServerOptions options = {});

}  // namespace kovrin::app
