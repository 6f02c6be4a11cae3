#include "app/plugin_host/net_fetch.hpp"

#include <fmt/format.h>

#include "app/net_guard/address_guard.hpp"
#include "app/net_guard/public_http_client.hpp"
#include "app/net_guard/url_host.hpp"
#include "app/plugin_host/failure_codes.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::app {

namespace {

// An address the URL parser cannot read fails as the OCR result addresses do.
constexpr TableCode kOcrProvider = "E-CMD-OCR-PROVIDER";

// One client for every plug-in, made on the first fetch, so connections are reused.
const PublicHttpClient& shared_fetch_client() {
  static const PublicHttpClient client =
      build_public_http_client(kNetFetchTimeoutSeconds, false, false);
  return client;
}

bool http_scheme(std::string_view url) {
  return (url.size() >= 7 && url.starts_with("http://")) ||
         (url.size() >= 8 && url.starts_with("https://"));
}

}  // namespace

std::expected<std::string, std::string> net_fetch(const HostContext& context,
                                                  std::string_view url) {
  if (auto ok = check_host_call_budget(context.clock); !ok) return std::unexpected(ok.error());
  if (auto ok = check_host_permission(context, "net_fetch", kPermNetFetch); !ok)
    return std::unexpected(ok.error());
  if (!http_scheme(url))
    return std::unexpected(
        plugin_failure_text(kPluginNet, fmt::format("net_fetch 只允许 http(s) 协议：{}", url)));
  // The URL parser's own texts, as the OCR result addresses report them.
  auto parts = parse_url_scheme_host(url);
  if (!parts) {
    const UrlHostFailure& f = parts.error();
    return std::unexpected(
        f.no_host
            ? plugin_failure_text(kOcrProvider, fmt::format("响应返回的 URL 缺少 host：{}", url))
            : plugin_failure_text(kOcrProvider,
                                  fmt::format("响应返回的 URL 无法解析（{}）：{}", f.reason, url)));
  }
  if (host_is_private(parts->host))
    return std::unexpected(plugin_failure_text(
        kPluginNet, fmt::format("net_fetch 不允许访问本机/内网/保留地址：{}", url)));

  HttpRequest request{.method = "GET", .url = std::string(url)};
  request.max_body_bytes = kNetFetchMaxBodyBytes;
  auto response = shared_fetch_client().send(request);
  if (!response) {
    const HttpError& e = response.error();
    // Once the final response's head has come, what fails is the reading of its body.
    if (e.kind == HttpError::Kind::BodyTooLarge ||
        (e.status.has_value() && e.kind != HttpError::Kind::Status))
      return std::unexpected(
          plugin_failure_text(kPluginNet, fmt::format("读取响应体失败：{}", e.message)));
    return std::unexpected(
        plugin_failure_text(kPluginNet, fmt::format("请求 {} 失败：{}", url, e.message)));
  }
  if (!is_valid_utf8(response->body))
    return std::unexpected(
        plugin_failure_text(kPluginNet, "读取响应体失败：响应体不是有效的 UTF-8 文本"));
  auto out = json::to_text(
      json::Object{{"body", std::move(response->body)}, {"status", response->status}});
  if (!out)
    return std::unexpected(
        plugin_failure_text(kPluginNet, fmt::format("读取响应体失败：{}", out.error().message)));
  return std::move(*out);
}

}  // namespace kovrin::app
