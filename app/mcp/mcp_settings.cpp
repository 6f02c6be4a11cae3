#include "app/mcp/mcp_settings.hpp"

#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

constexpr json::FieldDesc kFields[] = {
    json::field<&McpSettings::enabled>("enabled"),
    json::field<&McpSettings::enabled_at>("enabled_at"),
    json::field<&McpSettings::transport>("transport"),
    json::field<&McpSettings::http_token>("http_token"),
    json::field<&McpSettings::http_bind>("http_bind"),
    json::field<&McpSettings::http_port>("http_port"),
};
constexpr auto kMcpSettings = json::record<McpSettings>("McpSettings", kFields);

}  // namespace

void serialize_mcp_settings(json::Writer& w, const McpSettings& settings) {
  json::write(w, kMcpSettings, settings);
}

}  // namespace kovrin::app
