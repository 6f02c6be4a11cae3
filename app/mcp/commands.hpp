// The MCP settings commands the interface's settings page calls: read the settings, switch the
// consent on and off, start, stop and report the server over HTTP, change its bind address and
// renew its token. The running server lives in the managed McpHttpServerState; the settings in
// `mcp-settings.json` of the configuration folder the command is given.
//
//   auto reply = mcp_http_start(config.dir, "/home/t/题库", state);   // {"addr":…,"token":…}
//
// Every failure below the lock is the E-CMD-IO error of its text (none of the texts begins
// with a known code); a poisoned server-state lock is E-CMD-LOCK. Settings replies carry the
// token in clear: the interface shows it to the user.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/local_server/server_states.hpp"
#include "app/mcp/mcp_settings.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

using McpSettingsDir = std::expected<std::filesystem::path, std::string>;

// The word a bind other than exactly "127.0.0.1" needs, and the refusal without it.
inline constexpr std::string_view kMcpBindConfirmWord = "我理解风险";
inline constexpr std::string_view kMcpBindRefusal = "公网/局域网暴露需输入确认词「我理解风险」";

// The settings as their reply (`enabled`, `enabled_at`, `transport`, `http_token`, `http_bind`,
// `http_port` in this order, absent values null).
json::Value mcp_settings_reply(const McpSettings& settings);

// Whether `bind` may be stored with `confirm_word`: "127.0.0.1" byte for byte needs nothing;
// anything else (localhost and ::1 among them) needs the exact word.
bool mcp_bind_allowed(std::string_view bind, const std::optional<std::string>& confirm_word);

// The settings, or the defaults (with a warning logged) when they cannot be read. Never fails
// and never writes.
json::Value mcp_get_settings(const McpSettingsDir& dir);

// Stores the switch (the first switch-on also stores its time); switching off stops a running
// server and records `mcp.session_ended`. Switching on starts nothing.
std::expected<json::Value, AppError> mcp_set_enabled(const McpSettingsDir& dir, bool enabled,
                                                     McpHttpServerState& state);

// Behind the consent switch: makes and stores a token when the settings have none, stops a
// running server, starts one on `library`, stores the port the system chose when none was set,
// records `mcp.session_started` and replies {"addr", "token"}.
std::expected<json::Value, AppError> mcp_http_start(const McpSettingsDir& dir,
                                                    const std::filesystem::path& library,
                                                    McpHttpServerState& state);

// Stops a running server (null either way).
std::expected<void, AppError> mcp_http_stop(McpHttpServerState& state);

// Null with no server (the settings unread); otherwise {"addr", "token"} with the token of the
// settings file ("" when it holds none).
std::expected<json::Value, AppError> mcp_http_status(const McpSettingsDir& dir,
                                                     McpHttpServerState& state);

// Stores a new bind (refused, nothing stored, without its word) and restarts a running server
// onto it; a failed restart leaves no server and keeps the new bind stored.
std::expected<json::Value, AppError> mcp_set_http_bind(
    const McpSettingsDir& dir, const std::filesystem::path& library, const std::string& bind,
    const std::optional<std::string>& confirm_word, McpHttpServerState& state);

// Stores a new token and restarts a running server with it: the old token is refused from then
// on.
std::expected<json::Value, AppError> mcp_regenerate_http_token(const McpSettingsDir& dir,
                                                               const std::filesystem::path& library,
                                                               McpHttpServerState& state);

}  // namespace kovrin::app
