// The REST API's desktop commands: its settings and server (read the settings, switch the
// consent, start, stop and report the server, change its bind), its access tokens (create,
// list, revoke) and its call count. The running server lives in the managed
// HttpApiServerState; the settings and tokens in the configuration folder each command is
// given.
//
//   auto info = http_api_start(config.dir, "/home/t/数学", state);   // {"addr":…,"lib_path":…}
//
// Failures that arrive as texts are the E-CMD-IO error of the text; a poisoned state lock is
// E-CMD-LOCK; a start with the switch off is E-CMD-IFACE-NOT_ENABLED.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/error/app_error.hpp"
#include "app/local_server/server_states.hpp"
#include "app/rest_api/server.hpp"
#include "app/rest_api/settings.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// The settings, or the defaults with a warning when they cannot be read. Never fails.
json::Value http_api_get_settings(const RestSettingsDir& dir);

// Stores the switch (the first switch-on stores its time too); switching off stops a running
// server. Switching on starts nothing.
std::expected<json::Value, AppError> http_api_set_enabled(const RestSettingsDir& dir, bool enabled,
                                                          HttpApiServerState& state);

// Behind the switch: stops a running server, starts one for `library` on the settings' bind
// and port, stores the port the system chose when none was set; {"addr","lib_path"}.
std::expected<json::Value, AppError> http_api_start(const RestSettingsDir& dir,
                                                    const std::filesystem::path& library,
                                                    HttpApiServerState& state,
                                                    RestServerOptions options = {});

// Stops a running server and waits for its thread.
std::expected<void, AppError> http_api_stop(HttpApiServerState& state);

// {"addr","lib_path"} of the running server, or null. A server whose thread has ended is
// dropped from the state and answers null.
std::expected<json::Value, AppError> http_api_status(HttpApiServerState& state);

// Stores the bind (the word is needed unless it is "127.0.0.1") and restarts a running server
// on it for `library`; when that start fails, the previous bind is stored again, a server is
// started on it, and the command fails with the first start's text.
std::expected<json::Value, AppError> http_api_set_bind(
    const RestSettingsDir& dir, const std::filesystem::path& library, const std::string& bind,
    const std::optional<std::string>& confirm_word, HttpApiServerState& state,
    RestServerOptions options = {});

}  // namespace kovrin::app
