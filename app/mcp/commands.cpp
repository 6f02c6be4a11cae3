/*
 * Carries out the MCP settings commands on two things: the settings file and the one server slot
 * inside McpHttpServerState. A command that changes a setting loads them all, alters its field and
 * saves before it touches the server, so a failed save there leaves a running server alone.
 * Starting also saves a second time, once the listener's port is known. Texts from the settings
 * and listener calls become AppErrors through io_error, while errors from the state helpers are
 * passed on as they are.
 */
#include "app/mcp/commands.hpp"

#include <ctime>
#include <memory>
#include <utility>

#include "app/local_server/http_token.hpp"
#include "app/local_server/local_server.hpp"
#include "app/mcp/http_commands.hpp"
#include "app/mcp/http_server.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/telemetry.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "kovrin_local_lib::mcp::commands";

AppError io_error(std::string text) { return app_error_from_message(std::move(text)); }

// The current time as 2026-03-01T08:30:00Z.
std::string now_utc_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char out[32];
  // The result is 20 characters for a four-digit year, well within the buffer; n does not count
  // the terminating null.
  const std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(out, n);
}

std::expected<McpSettings, AppError> load(const McpSettingsDir& dir) {
  auto s = load_mcp_settings(dir);
  if (!s) return std::unexpected(io_error(std::move(s.error())));
  return std::move(*s);
}

std::expected<void, AppError> save(const McpSettingsDir& dir, const McpSettings& s) {
  auto saved = save_mcp_settings(dir, s);
  if (!saved) return std::unexpected(io_error(std::move(saved.error())));
  return {};
}

json::Value start_info_reply(const ServerStartInfo& info) {
  return serialize_server_start_info(info);
}

}  // namespace

// Goes through the text writer and back, so the reply has the very members and order that
// serialize_mcp_settings produces and needs no second list of fields.
json::Value mcp_settings_reply(const McpSettings& settings) {
  std::string out;
  json::Writer w(out);
  serialize_mcp_settings(w, settings);
  // Our own writer's text always reads back.
  return json::parse(out).value();
}

bool mcp_bind_allowed(std::string_view bind, const std::optional<std::string>& confirm_word) {
  // The default host passes whatever the word is, even a wrong one. For other hosts the word must
  // match exactly, so one with a trailing space is refused.
  if (bind == default_bind_host()) return true;
  return confirm_word && *confirm_word == kMcpBindConfirmWord;
}

json::Value mcp_get_settings(const McpSettingsDir& dir) {
  // Calls the loader directly, not load(), because the plain text is wanted for the log and no
  // AppError is returned.
  auto s = load_mcp_settings(dir);
  if (!s) {
    log_warn(kLogTarget, "[mcp::consent] 读设置失败，UI 层用默认渲染：" + s.error());
    return mcp_settings_reply(default_mcp_settings());
  }
  return mcp_settings_reply(*s);
}

std::expected<json::Value, AppError> mcp_set_enabled(const McpSettingsDir& dir, bool enabled,
                                                     McpHttpServerState& state) {
  auto s = load(dir);
  if (!s) return std::unexpected(std::move(s.error()));
  s->enabled = enabled;
  // Set only when no time is stored: switching off and on again keeps the first time.
  if (enabled && !s->enabled_at) s->enabled_at = now_utc_text();
  if (auto saved = save(dir, *s); !saved) return std::unexpected(std::move(saved.error()));
  // The switch is already stored as off here, so if stopping fails the caller gets an error but a
  // later start is still refused by the consent check.
  if (!enabled) {
    if (auto stopped = stop_mcp_http_server(state); !stopped)
      return std::unexpected(std::move(stopped.error()));
  }
  return mcp_settings_reply(*s);
}

std::expected<json::Value, AppError> mcp_http_start(const McpSettingsDir& dir,
                                                    const fs::path& library,
                                                    McpHttpServerState& state) {
  // Checked before anything is written or stopped, so a refused start leaves a running server and
  // the settings as they were.
  if (auto gate = require_mcp_enabled(dir); !gate) return std::unexpected(io_error(gate.error()));
  auto s = load(dir);
  if (!s) return std::unexpected(std::move(s.error()));
  // The new token is saved before the listener starts, so no server runs with a token the file
  // lacks. If the listener then fails, the token stays stored and the next start uses it.
  if (!s->http_token) {
    auto token = generate_http_token();
    if (!token) return std::unexpected(io_error(std::move(token.error())));
    s->http_token = std::move(*token);
    if (auto saved = save(dir, *s); !saved) return std::unexpected(std::move(saved.error()));
  }
  // A present token is used as stored, even an empty one (the listener refuses that).
  const std::string token = *s->http_token;

  // The guard lives to the end of the function, so no other holder of this lock can start or stop
  // a server between the stop below and the filling of the slot.
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  std::shared_ptr<McpHttpServer>& slot = **held;
  // The old server goes first and no event marks this stop: the session goes on.
  if (std::shared_ptr<McpHttpServer> old = std::exchange(slot, nullptr)) old->stop();

  // The slot is empty from here until the new server is put in, so every failure on the way
  // returns with no server recorded. Stopping the old one first also frees a fixed port for the
  // new listener.
  auto started = start_mcp_http_listener(library, token, s->http_bind, s->http_port);
  if (!started) return std::unexpected(io_error(std::move(started.error())));
  std::shared_ptr<McpHttpServer> server = std::move(*started);

  if (!s->http_port) {
    // The chosen port is kept so that clients find the server at the same address next time.
    auto again = load(dir);
    if (!again) return std::unexpected(std::move(again.error()));  // dropping `server` ends it
    // Only the port is changed, on freshly loaded settings, so other fields keep what the file
    // holds now and not what was read at the start. If the system chose 49731, that number is
    // stored, and the next start asks for it and skips this block.
    again->http_port = server->port();
    if (auto saved = save(dir, *again); !saved) return std::unexpected(std::move(saved.error()));
  }
  // Read before the move below, which leaves server null.
  const std::string addr = server->address();
  slot = std::move(server);
  emit_telemetry_event("mcp.session_started", json::Object{{"transport", json::Value("http")},
                                                           {"addr", json::Value(addr)}});
  return start_info_reply(ServerStartInfo{.addr = addr, .token = token});
}

std::expected<void, AppError> mcp_http_stop(McpHttpServerState& state) {
  return stop_mcp_http_server(state);
}

std::expected<json::Value, AppError> mcp_http_status(const McpSettingsDir& dir,
                                                     McpHttpServerState& state) {
  // A server whose thread has ended is gone, whatever the record said.
  auto running = running_mcp_http_server(state);
  if (!running) return std::unexpected(std::move(running.error()));
  if (!*running) return json::Value(nullptr);
  const std::string addr = std::move(**running);
  auto s = load(dir);
  if (!s) return std::unexpected(std::move(s.error()));
  // The token comes from the file, not from the running server.
  return start_info_reply(ServerStartInfo{.addr = addr, .token = s->http_token.value_or("")});
}

std::expected<json::Value, AppError> mcp_set_http_bind(
    const McpSettingsDir& dir, const fs::path& library, const std::string& bind,
    const std::optional<std::string>& confirm_word, McpHttpServerState& state) {
  if (!mcp_bind_allowed(bind, confirm_word))
    return std::unexpected(io_error(std::string(kMcpBindRefusal)));
  auto s = load(dir);
  if (!s) return std::unexpected(std::move(s.error()));
  s->http_bind = bind;
  if (auto saved = save(dir, *s); !saved) return std::unexpected(std::move(saved.error()));
  // Gets the settings just saved, not a new load, so the listener takes the same bind address that
  // was stored.
  if (auto restarted = restart_mcp_http_server(library, *s, state); !restarted)
    return std::unexpected(std::move(restarted.error()));
  return mcp_settings_reply(*s);
}

std::expected<json::Value, AppError> mcp_regenerate_http_token(const McpSettingsDir& dir,
                                                               const fs::path& library,
                                                               McpHttpServerState& state) {
  auto s = load(dir);
  if (!s) return std::unexpected(std::move(s.error()));
  // Made before anything changes: if it fails, the old token stays stored and the server keeps
  // running with it.
  auto token = generate_http_token();
  if (!token) return std::unexpected(io_error(std::move(token.error())));
  s->http_token = std::move(*token);
  if (auto saved = save(dir, *s); !saved) return std::unexpected(std::move(saved.error()));
  // By now the new token is stored, so even when the restart fails the next start uses it.
  if (auto restarted = restart_mcp_http_server(library, *s, state); !restarted)
    return std::unexpected(std::move(restarted.error()));
  return mcp_settings_reply(*s);
}

}  // namespace kovrin::app
