// The bearer token of a local HTTP server: the MCP server over HTTP keeps one in its settings,
// and the REST API makes one per access token it issues.
//
//   auto token = generate_http_token();   // 64 lower-case hexadecimal digits
#pragma once

#include <expected>
#include <string>

namespace kovrin::app {

// 32 bytes of the system's random source as 64 lower-case hexadecimal digits, or the source's
// error description.
std::expected<std::string, std::string> generate_http_token();

}  // namespace kovrin::app
