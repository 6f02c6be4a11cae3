/*
 * Stops, restarts, queries and replaces the one HTTP server kept in a shared state. The first
 * three functions take the state's lock first and return its error if that fails; the guard wraps
 * the stored pointer, hence the double dereference. An empty pointer stands for no server.
 */
#include "app/mcp/http_commands.hpp"

#include <utility>

#include "base/telemetry.hpp"

namespace kovrin::app {

std::expected<void, AppError> stop_mcp_http_server(McpHttpServerState& state) {
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  // Emptying the state and keeping the server in a local lets stop() work on an object the state
  // no longer names.
  std::shared_ptr<McpHttpServer> server = std::exchange(**held, nullptr);
  if (!server) return {};
  server->stop();
  emit_telemetry_event("mcp.session_ended", json::Object{{"transport", "http"}});
  return {};
}

std::expected<void, AppError> restart_mcp_http_server(const std::filesystem::path& library_root,
                                                      const McpSettings& settings,
                                                      McpHttpServerState& state,
                                                      McpHttpServerOptions options) {
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  std::shared_ptr<McpHttpServer> old = std::exchange(**held, nullptr);
  if (!old) return {};
  old->stop();
  old.reset();
  // Tested after the old server is gone, so a restart without a token ends with no server running.
  if (!settings.http_token)
    return std::unexpected(app_error_from_message(std::string(kMcpRestartWithoutToken)));
  auto started = start_mcp_http_listener(library_root, *settings.http_token, settings.http_bind,
                                         settings.http_port, std::move(options));
  if (!started) return std::unexpected(app_error_from_message(std::move(started.error())));
  **held = std::move(*started);
  return {};
}

std::expected<std::optional<std::string>, AppError> running_mcp_http_server(
    McpHttpServerState& state) {
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  std::shared_ptr<McpHttpServer>& server = **held;
  if (!server) return std::optional<std::string>();
  if (!server->alive()) {
    // Dropping the dead server here makes later queries take the short path above.
    server.reset();
    return std::optional<std::string>();
  }
  return std::optional<std::string>(server->address());
}

// Takes no lock itself. The old server is stopped before its pointer is overwritten; `started` may
// already be listening by then.
void replace_mcp_http_server(std::shared_ptr<McpHttpServer>& held,
                             std::shared_ptr<McpHttpServer> started) {
  if (held) held->stop();
  held = std::move(started);
}

}  // namespace kovrin::app
