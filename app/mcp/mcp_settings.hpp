// The per-user MCP settings (`mcp-settings.json` in the application configuration folder): the
// consent switch that every start of the MCP server passes, and the settings of the server
// over HTTP. The settings commands reply them to the interface with the HTTP access token
// itself, so that the interface can show it to the user.
//
//   auto s = kovrin::app::require_mcp_enabled(kovrin::app::app_config_dir());
//   if (!s) return fail(s.error());   // "MCP server 未启用。请在 Kovrin 设置 > MCP 中开启。"
//
// The token is a secret kept in clear in that file: the file and its temporary file are made
// readable by the user alone (0600) in a folder that only the user may enter (0700), and no
// operation here logs it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

struct McpSettings {
  bool enabled = false;
  std::optional<std::string> enabled_at = {};
  std::string transport = "stdio";
  std::optional<std::string> http_token = {};  // none until one was generated
  std::string http_bind = "127.0.0.1";
  std::optional<std::uint16_t> http_port = {};

  friend bool operator==(const McpSettings&, const McpSettings&) = default;
};

// "stdio" and "127.0.0.1": the defaults of a missing `transport` and `http_bind`.
std::string default_mcp_transport();
std::string default_bind_host();
// Every field at its default: not enabled.
McpSettings default_mcp_settings();

// Writes the settings as one object with the keys `enabled`, `enabled_at`, `transport`,
// `http_token`, `http_bind`, `http_port`, an absent value as null. Cannot fail.
void serialize_mcp_settings(json::Writer& w, const McpSettings& settings);

inline constexpr std::string_view kMcpSettingsFile = "mcp-settings.json";

// Reads the stored form: `enabled` is required; a missing `transport` or `http_bind` takes its
// default; keys of no field are skipped; a key given twice, a value of the wrong kind (null
// for `transport` or `http_bind` among them), a port outside 0..65535, anything but white
// space after the object and a leading byte order mark are refused.
std::expected<McpSettings, json::Error> deserialize_mcp_settings(std::string_view text);

// The file's text: pretty JSON, two-space indentation, the keys in field order, no final line
// break.
std::string mcp_settings_file_text(const McpSettings& settings);

// `mcp-settings.json` in the settings folder (or that folder's error text, passed on): the
// defaults when the file is missing (nothing is created); fails with "读取 mcp-settings.json
// 失败：…" or "解析 mcp-settings.json 失败：…".
std::expected<McpSettings, std::string> load_mcp_settings(
    const std::expected<std::filesystem::path, std::string>& settings_dir);

// Replaces the file with mcp_settings_file_text through an atomic write. A missing folder is
// created with mode 0700 (missing ancestors too), and the folder is narrowed to 0700 when
// others could enter it; the file is written with mode 0600. Fails with "创建 app config 目录
// 失败：…" or "原子写设置失败：…"; the old file then stays in place.
std::expected<void, std::string> save_mcp_settings(
    const std::expected<std::filesystem::path, std::string>& settings_dir,
    const McpSettings& settings);

// load_mcp_settings, then "MCP server 未启用。请在 Kovrin 设置 > MCP 中开启。" unless enabled.
std::expected<McpSettings, std::string> require_mcp_enabled(
    const std::expected<std::filesystem::path, std::string>& settings_dir);

}  // namespace kovrin::app
