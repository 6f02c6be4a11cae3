// Where requests to the maker's backend go, and the header that names this client.
//
//   std::string url = kovrin::app::backend_api_base() + "/wechat/bind";
//   kovrin::app::HttpRequest req = kovrin::app::with_client_header({.url = url});
//
// The base is the environment override KOVRIN_BACKEND_API_BASE when set, else the staging
// base for a pre-release application version and the production base for any other.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/http/http_types.hpp"

namespace kovrin::app {

inline constexpr std::string_view kProductionApiBase = "https://api.kovrin.cn";
inline constexpr std::string_view kStagingApiBase = "https://api-staging.kovrin.cn";
inline constexpr std::string_view kBackendBaseEnvVar = "KOVRIN_BACKEND_API_BASE";
inline constexpr std::string_view kClientHeader = "X-Kovrin-Client";

// Stores the application's package version (semantic-version text) in the process-wide
// write-once version cell. Called by the application's set-up hook; a second call leaves the
// cell unchanged and gives false.
bool store_injected_app_version(std::string version);

// The version cell's text, or "" when it was never written; the first such empty read in the
// process logs one warning.
std::string injected_app_version();

// The trimmed override when it is not blank (used exactly as given otherwise); else the
// staging base when the version, cut at its first '+', contains '-'; else the production base.
std::string derive_backend_base(std::optional<std::string_view> override_text,
                                std::string_view version);

// derive_backend_base of the environment override (when set and valid UTF-8) and
// injected_app_version(), computed anew on every call.
std::string backend_api_base();

// "desktop/" + the build version up to its first '-' or '+', trimmed.
std::string client_header_value(std::string_view build_version);

// The request with the header X-Kovrin-Client: client_header_value(kovrin::build_version())
// added.
HttpRequest with_client_header(HttpRequest request);

namespace internal {

// The write-once cell behind store_injected_app_version / injected_app_version.
class VersionCell {
 public:
  bool store(std::string version);
  std::string read();  // logs the missing-version warning once per cell

 private:
  std::mutex mu_;
  std::optional<std::string> value_;
  bool warned_ = false;
};

}  // namespace internal
}  // namespace kovrin::app
