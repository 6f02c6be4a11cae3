#include "app/account/admin_config_fetch.hpp"

#include "app/account/maker_service.hpp"
#include "app/account/version_text.hpp"
#include "app/backend_endpoint/backend_endpoint.hpp"
#include "app/login/http_call.hpp"
#include "base/build_info.hpp"
#include "base/json/codec.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::admin_config";

// The web service's reply, read as the other records are: an object whose `data` is the
// configuration (absent: all defaults, null refused), or the array of that one value (empty:
// all defaults); other members are ignored, `data` twice is refused.
struct Envelope {
  AdminConfig data;
};
constexpr json::FieldDesc kEnvelopeFields[] = {
    json::field<&Envelope::data>("data", kAdminConfigJson, {.has_default = true}),
};
constexpr auto kEnvelope = json::record<Envelope>("Envelope", kEnvelopeFields);

}  // namespace

std::string web_service_base(const EnvLookup& env) {
  if (auto v = env(kWebBaseEnvVar); v && is_valid_utf8(*v)) return *v;
  return std::string(kBuiltinWebBase);
}

std::expected<AdminConfig, std::string> read_admin_config_envelope(std::string_view body) {
  auto envelope = json::from_text(body, kEnvelope);
  if (!envelope) return std::unexpected(envelope.error().text());
  return std::move(envelope->data);
}

void check_min_supported_version(std::string_view client_version, std::string_view min_supported) {
  const std::string client = client_header_value(client_version);
  const auto mine = parse_version_text(client, "desktop/");
  const auto minimum = parse_version_text(min_supported, "");
  if (!mine || !minimum) return;
  if (*mine < *minimum)
    log_warn(kTarget, "[admin-config] 本机客户端版本低于服务端同步下限 " +
                          std::string(min_supported) + "，云端同步将返回 426");
}

std::expected<AdminConfig, std::string> fetch_admin_config(const EnvLookup& env) {
  auto fail = [](std::string message) -> std::expected<AdminConfig, std::string> {
    log_warn(kTarget, "[admin-config] 启动配置拉取失败：" + message + "，回落本地缓存/内置默认值");
    return std::unexpected(std::move(message));
  };
  const std::string url =
      std::string(without_trailing_slashes(web_service_base(env))) + "/api/desktop-config";
  HttpCallRequest request{
      .method = "GET", .url = url, .headers = {}, .body = {}, .time_limit_seconds = 5};
  for (const HttpHeader& h : with_client_header({.url = url}).headers)
    request.headers.push_back(h.name + ": " + h.value);
  auto answer = http_call(request);
  if (!answer) return fail("拉取桌面端配置失败：" + answer.error().text);
  if (answer->body_too_large) return fail("解析桌面端配置失败：响应体超过 10 MiB 上限");
  auto config = read_admin_config_envelope(answer->body);
  if (!config) return fail("解析桌面端配置失败：" + config.error());
  if (config->min_supported_version)
    check_min_supported_version(build_version(), *config->min_supported_version);
  return config;
}

json::Value admin_config_json(const AdminConfig& config) {
  std::string out;
  json::Writer w(out);
  serialize_admin_config(w, config);
  return json::parse(out).value();
}

}  // namespace kovrin::app
