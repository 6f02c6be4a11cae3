// The administrator configuration from the maker's web service: one GET of
// "/api/desktop-config" with the client header and no credentials, the envelope's `data`
// read as AdminConfig, and the warning when this client is older than the sync service's
// stated minimum.
//
//   auto config = fetch_admin_config();   // base: KOVRIN_WEB_BASE, else the built-in one
//   if (!config) return app_error_from_message(config.error());
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/admin_config/admin_config.hpp"
#include "base/json/value.hpp"
#include "base/paths.hpp"

namespace kovrin::app {

// KOVRIN_WEB_BASE when it is set (unchanged, an empty value too), else kBuiltinWebBase.
std::string web_service_base(const EnvLookup& env = process_env);

// Reads the reply body: {"data": AdminConfig} or [AdminConfig] (absent `data` or an empty
// array: all defaults; null refused; other members ignored, `data` twice refused), with
// nothing but white space after it.
std::expected<AdminConfig, std::string> read_admin_config_envelope(std::string_view body);

// Logs the warning when `client_version` (the build version, cut before '-' or '+') is below
// `min_supported` as parse_version_text reads them; nothing when either does not read.
void check_min_supported_version(std::string_view client_version, std::string_view min_supported);

// The whole work of admin_config_fetch (blocking): the configuration or the message.
std::expected<AdminConfig, std::string> fetch_admin_config(const EnvLookup& env = process_env);

// The command's reply: the four members in order, absent values null.
json::Value admin_config_json(const AdminConfig& config);

}  // namespace kovrin::app
