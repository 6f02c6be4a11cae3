/*
 * Builds the telemetry settings in two layers, the JSON file first and then the environment, which
 * replaces single values. Loading passes the strings on unjudged; separate functions trim them and
 * return either a usable value or none, so a mistyped address turns a service off instead of
 * failing the start. URLs are taken apart by libcurl's URL parser, and the callers apply their own
 * rules to the parts.
 */
#include "app/telemetry/settings.hpp"

#include <curl/curl.h>

#include <memory>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kLogTarget = "kovrin_local_lib::telemetry";

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct UrlView {
  std::string scheme, host, path;
  // These flags record only that a part is present; its text is dropped because the callers refuse
  // or accept by presence.
  bool user = false, password = false, query = false, fragment = false;
};

// curl_url_get allocates the text it hands out, so it is copied and then released with curl_free.
// A part the URL does not have gives none.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* v = nullptr;
  if (curl_url_get(u, which, &v, 0) != CURLUE_OK || !v) return std::nullopt;
  std::string out(v);
  curl_free(v);
  return out;
}

std::optional<UrlView> parse_absolute_url(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlView v;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  v.scheme = ascii_lower(*scheme);
  v.host = *host;
  v.path = part(u.get(), CURLUPART_PATH).value_or("");
  v.user = part(u.get(), CURLUPART_USER).has_value();
  v.password = part(u.get(), CURLUPART_PASSWORD).has_value();
  v.query = part(u.get(), CURLUPART_QUERY).has_value();
  v.fragment = part(u.get(), CURLUPART_FRAGMENT).has_value();
  return v;
}

std::string trimmed_base(std::string_view value) {
  std::string s(trim(value));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The file's members; a missing file gives nothing silently, a broken one is logged.
TelemetrySettings read_settings_file(const std::filesystem::path& path) {
  TelemetrySettings out;
  auto bytes = read_file_bytes(path, Links::follow);
  if (!bytes) {
    if (bytes.error() != std::errc::no_such_file_or_directory)
      log_warn(kLogTarget, "[telemetry] 读取 " + path_text(path) + " 失败，按默认规则降级：" +
                               bytes.error().message());
    return out;
  }
  auto v = json::parse(*bytes);
  if (!v || !v->is_object()) {
    std::string why = v ? std::string("不是 JSON 对象") : v.error().text();
    log_warn(kLogTarget,
             "[telemetry] " + path_text(path) + " 内容非法（" + why + "），按默认规则降级");
    return out;
  }
  // A missing member and one of another type, such as a number, both give an empty string, which
  // counts as not set.
  auto text_of = [&](std::string_view key) {
    const json::Value* m = v->find(key);
    return m && m->is_string() ? m->as_string() : std::string();
  };
  out.analytics_host = text_of("analytics_host");
  out.analytics_api_key = text_of("analytics_api_key");
  out.delete_api_base = text_of("delete_api_base");
  out.delete_token = text_of("delete_token");
  return out;
}

}  // namespace

TelemetrySettings load_telemetry_settings(const std::optional<std::filesystem::path>& config_dir,
                                          const EnvLookup& env) {
  TelemetrySettings s;
  // Without a folder the file step is skipped, but the environment below still applies.
  if (config_dir) s = read_settings_file(*config_dir / kTelemetrySettingsFile);
  auto take = [&](std::string_view name, std::string& slot) {
    // An empty variable leaves the file's value in place, so the environment can replace a setting
    // but not blank it.
    if (auto v = env(name); v && !v->empty()) slot = *v;
  };
  take("KOVRIN_TELEMETRY_ANALYTICS_HOST", s.analytics_host);
  take("KOVRIN_TELEMETRY_ANALYTICS_KEY", s.analytics_api_key);
  take("KOVRIN_TELEMETRY_DELETE_API_BASE", s.delete_api_base);
  take("KOVRIN_TELEMETRY_DELETE_TOKEN", s.delete_token);
  return s;
}

std::optional<AnalyticsClient> init_analytics_client(std::string_view host, std::string_view key) {
  const std::string base = trimmed_base(host);
  const std::string api_key(trim(key));
  auto url = parse_absolute_url(base);
  if (!url || url->scheme != "https" || url->user || url->password || api_key.empty())
    return std::nullopt;
  // The address goes out as the trimmed text, not as libcurl's normalised form. Unlike for the
  // deletion service, a path or query is accepted here.
  return AnalyticsClient{api_key, base};
}

std::optional<std::string> usable_delete_api_base(std::string_view value) {
  const std::string base = trimmed_base(value);
  auto url = parse_absolute_url(base);
  if (!url || url->scheme != "https" || url->user || url->password || url->query || url->fragment ||
      !(url->path.empty() || url->path == "/"))
    return std::nullopt;
  return base;
}

std::optional<std::string> usable_delete_token(std::string_view value) {
  std::string t(trim(value));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace kovrin::app
