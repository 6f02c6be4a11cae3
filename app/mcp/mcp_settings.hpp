// The MCP server's settings as its settings commands reply them to the interface. The reply
// carries the HTTP access token itself, so that the interface can show it to the user.
//
//   kovrin::app::McpSettings s{.enabled = true, .http_port = 17890};
//   kovrin::app::serialize_mcp_settings(writer, s);
//   // {"enabled":true,"enabled_at":null,"transport":"stdio","http_token":null,
//   //  "http_bind":"127.0.0.1","http_port":17890}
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

// Writes the settings as one object with the keys `enabled`, `enabled_at`, `transport`,
// `http_token`, `http_bind`, `http_port`, an absent value as null. Cannot fail.
void serialize_mcp_settings(json::Writer& w, const McpSettings& settings);

inline constexpr std::string_view kMcpSettingsFile = "mcp-settings.json";

// Reads the stored form; a member left out keeps its default.
std::expected<McpSettings, json::Error> deserialize_mcp_settings(std::string_view text);

// `mcp-settings.json` in the MCP and REST settings folder (or that folder's error text, passed
// on): the defaults when the file is missing; fails with "读取 mcp-settings.json 失败：…" or
// "解析 mcp-settings.json 失败：…".
std::expected<McpSettings, std::string> load_mcp_settings(
    const std::expected<std::filesystem::path, std::string>& settings_dir);

// load_mcp_settings, then "MCP server 未启用。请在 Kovrin 设置 > MCP 中开启。" unless enabled.
std::expected<McpSettings, std::string> require_mcp_enabled(
    const std::expected<std::filesystem::path, std::string>& settings_dir);

}  // namespace kovrin::app
