/*
 * Carries out the settings and server commands of the REST API. Settings are loaded from and saved
 * to the configuration folder, while the running server sits in one slot behind the state lock.
 * Start, stop, status and bind changes hold that lock for their whole work on the slot, so they
 * run one after another. A server is taken out of the slot before it is stopped, and a new one is
 * put in only once it is fully started, so a failure on the way leaves the slot empty.
 */
#include "app/rest_api/commands.hpp"

#include <utility>

#include "app/local_server/local_server.hpp"
#include "app/rest_api/tokens.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "kovrin_local_lib::http_api::settings";

std::unexpected<AppError> io_error(std::string text) {
  return std::unexpected(app_error_from_message(std::move(text)));
}

json::Value start_info(const HttpApiServer& server) {
  // A path's bytes need not be valid UTF-8 but JSON text must be, so lib_path is for display and
  // may differ from the real folder name.
  return json::Object{{"addr", json::Value(server.address())},
                      {"lib_path", json::Value(lossy_utf8(server.lib_path().native()))}};
}

}  // namespace

json::Value http_api_get_settings(const RestSettingsDir& dir) {
  auto s = load_rest_api_settings(dir);
  if (!s) {
    log_warn(kLogTarget, "[http_api::settings] 读设置失败，UI 层用默认渲染：" + s.error());
    return rest_api_settings_reply(RestApiSettings{});
  }
  return rest_api_settings_reply(*s);
}

std::expected<json::Value, AppError> http_api_set_enabled(const RestSettingsDir& dir, bool enabled,
                                                          HttpApiServerState& state) {
  auto s = load_rest_api_settings(dir);
  if (!s) return io_error(std::move(s.error()));
  s->enabled = enabled;
  // Switching off and on again keeps the first time, because enabled_at is set only while it is
  // empty.
  if (enabled && !s->enabled_at) s->enabled_at = now_utc_seconds_text();
  // Saved before the server is stopped: if the stop fails on the lock, the command reports an
  // error but the switch is already stored as off.
  if (auto saved = save_rest_api_settings(dir, *s); !saved) return io_error(saved.error());
  if (!enabled) {
    if (auto stopped = http_api_stop(state); !stopped)
      return std::unexpected(std::move(stopped.error()));
  }
  return rest_api_settings_reply(*s);
}

std::expected<json::Value, AppError> http_api_start(const RestSettingsDir& dir,
                                                    const fs::path& library,
                                                    HttpApiServerState& state,
                                                    RestServerOptions options) {
  // Checked first because *dir is used below, which is valid only when the folder is known.
  if (!dir) return io_error(dir.error());
  auto s = load_rest_api_settings(dir);
  if (!s) return io_error(std::move(s.error()));
  if (!s->enabled)
    return std::unexpected(command_error_from_str(
        "E-CMD-IFACE-NOT_ENABLED", "errors.http_api.not_enabled", "REST API 未启用同意开关"));
  // Held until the function returns, so no other command sees the slot between the old server and
  // the new one.
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  // The first star opens the expected, the second the lock guard, which leads to the shared
  // pointer itself.
  std::shared_ptr<HttpApiServer>& slot = **held;
  // The old server must be gone before the new one starts, as both may use the same stored port.
  // If the new start fails, the old one is not brought back.
  if (std::shared_ptr<HttpApiServer> old = std::exchange(slot, nullptr)) old->stop();
  auto started = start_rest_api_listener(library, *dir, s->bind, s->port, std::move(options));
  if (!started) return io_error(std::move(started.error()));
  std::shared_ptr<HttpApiServer> server = std::move(*started);
  if (!s->port) {
    // Later starts bind the same port, so that clients find the server where they left it.
    if (auto recorded = record_rest_api_port(dir, server->port()); !recorded)
      return io_error(std::move(recorded.error()));  // dropping `server` stops it
  }
  // Built before the move below, which leaves `server` empty.
  json::Value reply = start_info(*server);
  slot = std::move(server);
  return reply;
}

std::expected<void, AppError> http_api_stop(HttpApiServerState& state) {
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  if (std::shared_ptr<HttpApiServer> server = std::exchange(**held, nullptr)) server->stop();
  return {};
}

std::expected<json::Value, AppError> http_api_status(HttpApiServerState& state) {
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  std::shared_ptr<HttpApiServer>& server = **held;
  if (!server) return json::Value(nullptr);
  // A server whose thread ended by itself no longer listens: it is not reported as running.
  if (!server->alive()) {
    // Frees the ended server now, so the next start finds an empty slot.
    server.reset();
    return json::Value(nullptr);
  }
  return start_info(*server);
}

std::expected<json::Value, AppError> http_api_set_bind(
    const RestSettingsDir& dir, const fs::path& library, const std::string& bind,
    const std::optional<std::string>& confirm_word, HttpApiServerState& state,
    RestServerOptions options) {
  if (!dir) return io_error(dir.error());
  // Read before the next call stores the new bind; afterwards the old value could no longer be
  // found for the way back.
  auto previous = load_rest_api_settings(dir);
  if (!previous) return io_error(std::move(previous.error()));
  auto stored = check_bind_confirmation(dir, bind, confirm_word);
  if (!stored) return io_error(std::move(stored.error()));
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  std::shared_ptr<HttpApiServer>& slot = **held;
  // With no server running, changing the bind only changes the settings and starts nothing.
  if (!slot) return rest_api_settings_reply(*stored);
  std::exchange(slot, nullptr)->stop();
  // The options are not moved here, since the fallback below may need them for a second start.
  auto started = start_rest_api_listener(library, *dir, stored->bind, stored->port, options);
  if (started) {
    slot = std::move(*started);
    return rest_api_settings_reply(*stored);
  }
  // Back to the bind that worked; restoring never needs the user's word.
  if (auto restored =
          check_bind_confirmation(dir, previous->bind, std::string(kRestBindConfirmWord))) {
    // If this start fails as well, the slot stays empty and status answers null, while the
    // previous bind remains stored.
    if (auto again = start_rest_api_listener(library, *dir, restored->bind, restored->port,
                                             std::move(options)))
      slot = std::move(*again);
  }
  return io_error(std::move(started.error()));
}

}  // namespace kovrin::app
