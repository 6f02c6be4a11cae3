// The page fetch of the web import: one guarded client for the whole process (30 s per request,
// at most 10 redirects, plain http allowed, no proxy, no cookies, every connected address and
// every redirect hop vetted), and the GET of a checked page address, capped at 5 MiB and read
// as UTF-8 whatever charset the page declares.
//
//   auto page = kovrin::app::fetch_web_page(checked.href);   // on a blocking worker
//   if (!page) return fail(page.error());                    // "E-CMD-IMPORT-WEB_FETCH: …"
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/net_guard/public_http_client.hpp"

namespace kovrin::app {

// The most bytes of a page or a picture the web import reads.
inline constexpr std::size_t kWebBodyLimit = 5 * 1024 * 1024;

struct WebPage {
  std::string text;       // the body as UTF-8, invalid sequences as U+FFFD
  std::string final_url;  // the address that answered, after redirects
};

// The shared client, built on first use and never replaced.
const PublicHttpClient& web_import_http_client();

// GETs `url` (a checked address's serialisation). Fails with a failure text, the first that
// applies: "抓取网页失败：{reason}" (transport, refused target, time-out before the answer's
// head), "网页返回 HTTP {status}", "目标不是 HTML 文档（{lower-cased Content-Type}）",
// "读取网页正文失败：{reason}" (body over 5 MiB, or cut off). Blocks; run it on a blocking
// worker.
std::expected<WebPage, AppError> fetch_web_page(std::string_view url);

// The Content-Type test of pages and pictures: nullopt when `value` passes (it starts, ASCII
// lower-cased, with one of `prefixes`), else the text the failure shows: the lower-cased value,
// or "" when the value is empty or holds bytes other than visible ASCII and tabs.
std::optional<std::string> refused_content_type(std::string_view value,
                                                std::initializer_list<std::string_view> prefixes);

// `bytes` read as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD (as Python's
// decode("utf-8", "replace") and the WHATWG decoder do).
std::string decode_utf8_replacing(std::string_view bytes);

namespace internal {
// fetch_web_page through `client`.
std::expected<WebPage, AppError> fetch_web_page_with(const PublicHttpClient& client,
                                                     std::string_view url);
// Makes web_import_http_client() answer `client` from now on; tests call it before the first
// use, to put their loopback servers within reach.
void install_web_import_client_for_test(PublicHttpClient client);
}  // namespace internal

}  // namespace kovrin::app
