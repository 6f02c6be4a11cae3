// The plug-in's network fetch: a GET of a public http or https address through the process's
// one guarded client (own resolution to public addresses only, every connection and redirect
// checked, no proxy from the environment, 30 s for the whole exchange), the final status and a
// UTF-8 body of at most 10 MiB.
//
//   auto got = kovrin::app::net_fetch(ctx, "https://example.org/a.json");
//   // {"body":"…","status":200}
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/plugin_host/host_context.hpp"

namespace kovrin::app {

inline constexpr std::size_t kNetFetchMaxBodyBytes = 10485760;
inline constexpr int kNetFetchTimeoutSeconds = 30;

// Needs "net.fetch". Refuses other schemes ("E-PLUGIN-NET: net_fetch 只允许 http(s) 协议：…"),
// passes on the URL parser's "E-CMD-OCR-PROVIDER: …" text for an address it cannot read,
// refuses local and non-public hosts before connecting ("E-PLUGIN-NET: net_fetch
// 不允许访问本机/内网/保留地址：…"), and fails with "E-PLUGIN-NET: 请求 <url> 失败：…" or
// "E-PLUGIN-NET: 读取响应体失败：…". Any HTTP status is an answer.
std::expected<std::string, std::string> net_fetch(const HostContext& context, std::string_view url);

}  // namespace kovrin::app
