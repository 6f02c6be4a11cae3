#include "app/mcp/mcp_settings.hpp"

#include <system_error>

#include "base/atomic_file.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

constexpr json::FieldDesc kFields[] = {
    // A file written by an older version may lack any of them: the defaults fill in.
    json::field<&McpSettings::enabled>("enabled", {.has_default = true}),
    json::field<&McpSettings::enabled_at>("enabled_at", {.has_default = true}),
    json::field<&McpSettings::transport>("transport", {.has_default = true}),
    json::field<&McpSettings::http_token>("http_token", {.has_default = true}),
    json::field<&McpSettings::http_bind>("http_bind", {.has_default = true}),
    json::field<&McpSettings::http_port>("http_port", {.has_default = true}),
};
constexpr auto kMcpSettings = json::record<McpSettings>("McpSettings", kFields);

}  // namespace

void serialize_mcp_settings(json::Writer& w, const McpSettings& settings) {
  json::write(w, kMcpSettings, settings);
}

std::expected<McpSettings, json::Error> deserialize_mcp_settings(std::string_view text) {
  return json::from_text(text, kMcpSettings);
}

std::expected<McpSettings, std::string> load_mcp_settings(
    const std::expected<std::filesystem::path, std::string>& settings_dir) {
  if (!settings_dir) return std::unexpected(settings_dir.error());
  auto bytes = read_file_bytes(*settings_dir / kMcpSettingsFile);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return McpSettings{};
    return std::unexpected("读取 mcp-settings.json 失败：" + bytes.error().message());
  }
  auto settings = deserialize_mcp_settings(*bytes);
  if (!settings) return std::unexpected("解析 mcp-settings.json 失败：" + settings.error().text());
  return std::move(*settings);
}

std::expected<McpSettings, std::string> require_mcp_enabled(
    const std::expected<std::filesystem::path, std::string>& settings_dir) {
  auto settings = load_mcp_settings(settings_dir);
  if (!settings) return settings;
  if (!settings->enabled)
    return std::unexpected(std::string("MCP server 未启用。请在 Kovrin 设置 > MCP 中开启。"));
  return settings;
}

}  // namespace kovrin::app
