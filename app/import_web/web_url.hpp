// The address check of the web import: a page address typed by the user, or a picture address
// the extraction script reported, read by the WHATWG URL rules for http and https (IPv4 number
// forms such as 127.1 and 0x7f.1, IPv6 compression, IDNA through ICU's UTS #46) and refused when
// its host is this machine or a private network. No name is resolved here; the guarded client
// refuses names that lead to private addresses when it connects.
//
//   auto url = kovrin::app::parse_web_import_url("  HTTP://例子.测试:8080/a ");
//   if (!url) return fail(url.error());   // "E-CMD-IMPORT-WEB_FETCH: …"
//   fetch(url->href);                     // "http://xn--fsqu00a.xn--0zwm56d:8080/a"
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"

namespace kovrin::app {

// The error code of every web-import failure.
inline constexpr std::string_view kWebFetchCode = "E-CMD-IMPORT-WEB_FETCH";

// The web import's error: code kWebFetchCode, its legacy message key and `detail`; its text
// (coded_error_text) is "E-CMD-IMPORT-WEB_FETCH: " + detail.
AppError web_fetch_failure(std::string_view detail);

// An address as the WHATWG parser leaves it.
struct CheckedWebUrl {
  std::string href;      // the serialisation, user information included (the fetch may use it)
  std::string scheme;    // "http" or "https"
  std::string hostname;  // lower-case ASCII name, dotted IPv4, or IPv6 in brackets
  std::string port;      // "" for the scheme's default port
};

// Checks `entered`: trimmed of white space, it must start with "http://" or "https://" (any
// case), parse, have a host, and the host must not be local (is_local_hostname). Fails with the
// failure text of the first step that fails: "仅支持 http/https 链接，收到：{entered}" (user
// information removed from the quote), "链接格式非法：{reason}", "链接缺少主机名",
// "拒绝抓取本机/内网地址（{hostname}）——只支持公网链接".
std::expected<CheckedWebUrl, AppError> parse_web_import_url(std::string_view entered);

// `url` with the user name and password of its authority removed ("http://u:p@h/x" →
// "http://h/x"), for every form that is stored or logged. Texts without "://" are returned as
// they are.
std::string strip_url_userinfo(std::string_view url);

namespace internal {
// The WHATWG parse alone (no scheme prefix test, no local-host test): the checked address, or
// the reason it does not parse. Only http and https are read.
std::expected<CheckedWebUrl, std::string> parse_special_url(std::string_view text);
// The WHATWG host parser for a special scheme: the serialised host or the reason it fails.
std::expected<std::string, std::string> parse_url_host(std::string_view input);
}  // namespace internal

}  // namespace kovrin::app
