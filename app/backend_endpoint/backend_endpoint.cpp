/*
 * Chooses the backend base address and labels requests with the client version. The set-up hook
 * stores the version once; backend_api_base later reads it together with the environment override
 * and hands both to derive_backend_base, which depends on its arguments alone. The client header
 * uses build_version() instead, so it does not need that store to have run.
 */
#include "app/backend_endpoint/backend_endpoint.hpp"

#include <cstdlib>

#include "base/build_info.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {

namespace internal {

bool VersionCell::store(std::string version) {
  std::lock_guard lock(mu_);
  if (value_) return false;
  value_ = std::move(version);
  return true;
}

std::string VersionCell::read() {
  std::lock_guard lock(mu_);
  if (value_) return *value_;
  // Changed under the same lock as the value, so concurrent first readers log one warning between
  // them.
  if (!warned_) {
    warned_ = true;
    log_warn("kovrin_local_lib::backend_endpoint",
             "应用版本号未注入（应用初始化可能未执行），后端地址按正式版使用生产环境");
  }
  return {};
}

}  // namespace internal

namespace {
internal::VersionCell& version_cell() {
  static internal::VersionCell cell;
  return cell;
}
}  // namespace

bool store_injected_app_version(std::string version) {
  return version_cell().store(std::move(version));
}

std::string injected_app_version() { return version_cell().read(); }

std::string derive_backend_base(std::optional<std::string_view> override_text,
                                std::string_view version) {
  if (override_text) {
    std::string_view o = trim(*override_text);
    if (!o.empty()) return std::string(o);
  }
  // Build metadata goes first so that its '-' cannot count: "0.7.0+build-5" becomes "0.7.0" and
  // gets the production base.
  std::string_view core = version.substr(0, version.find('+'));
  return std::string(core.find('-') != std::string_view::npos ? kStagingApiBase
                                                              : kProductionApiBase);
}

std::string backend_api_base() {
  std::optional<std::string_view> override_text;
  // getenv needs a terminated string, which a string_view does not promise.
  const char* env = std::getenv(std::string(kBackendBaseEnvVar).c_str());
  if (env && is_valid_utf8(env)) override_text = env;
  return derive_backend_base(override_text, injected_app_version());
}

std::string client_header_value(std::string_view build_version) {
  std::string_view core = build_version.substr(0, build_version.find_first_of("-+"));
  return "desktop/" + std::string(trim(core));
}

HttpRequest with_client_header(HttpRequest request) {
  request.headers.push_back({std::string(kClientHeader), client_header_value(build_version())});
  return request;
}

}  // namespace kovrin::app
