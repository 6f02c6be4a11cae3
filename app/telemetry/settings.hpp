// Where telemetry's outside services are: the analytics capture address and project key, and
// the deletion service's address and bearer token. None is built into the program; each is
// read from the environment variable of its name, else from the member of the same meaning in
// `telemetry-settings.json` in the application configuration folder:
//
//   KOVRIN_TELEMETRY_ANALYTICS_HOST   "analytics_host"
//   KOVRIN_TELEMETRY_ANALYTICS_KEY    "analytics_api_key"
//   KOVRIN_TELEMETRY_DELETE_API_BASE  "delete_api_base"
//   KOVRIN_TELEMETRY_DELETE_TOKEN     "delete_token"
//
//   auto s = kovrin::app::load_telemetry_settings(config_dir);
//   auto analytics = kovrin::app::init_analytics_client(s.analytics_host, s.analytics_api_key);
//
// Everything empty (the default) means nothing is uploaded and nothing can be deleted in the
// cloud. A file that cannot be read or parsed is logged as a warning and counts as absent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/telemetry/state.hpp"
#include "base/paths.hpp"

namespace kovrin::app {

inline constexpr std::string_view kTelemetrySettingsFile = "telemetry-settings.json";

struct TelemetrySettings {
  std::string analytics_host;
  std::string analytics_api_key;
  std::string delete_api_base;
  std::string delete_token;
  bool operator==(const TelemetrySettings&) const = default;
};

// The settings as they are now; a variable that is set and not empty wins over the file.
TelemetrySettings load_telemetry_settings(const std::optional<std::filesystem::path>& config_dir,
                                          const EnvLookup& env = process_env);

// The analytics client for the configured address and key: both trimmed, trailing "/"
// removed; none unless the address is an https URL with a host and no user name or password
// and the key is not empty.
std::optional<AnalyticsClient> init_analytics_client(std::string_view host, std::string_view key);

// The deletion service's base address when usable: trimmed, trailing "/" removed, an https
// URL with a host, no user name or password, an empty or "/" path, no query, no fragment.
std::optional<std::string> usable_delete_api_base(std::string_view value);
// The token when usable: trimmed and not empty.
std::optional<std::string> usable_delete_token(std::string_view value);

}  // namespace kovrin::app
