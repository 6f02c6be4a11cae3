// The MCP server's settings as its settings commands reply them to the interface. The reply
// carries the HTTP access token itself, so that the interface can show it to the user.
//
//   kovrin::app::McpSettings s{.enabled = true, .http_port = 17890};
//   kovrin::app::serialize_mcp_settings(writer, s);
//   // {"enabled":true,"enabled_at":null,"transport":"stdio","http_token":null,
//   //  "http_bind":"127.0.0.1","http_port":17890}
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace kovrin::app
