/*
 * Performs one GET through the shared client and turns the answer into a decoded page or a coded
 * failure. The answer is judged in a fixed order: no status at all, then the status, then the
 * Content-Type, then whether the body could be read. What passes is decoded as UTF-8 without
 * looking at the declared charset. fetch_web_page picks the process-wide client, which a test can
 * replace through an atomic pointer, and hands over to the internal function that takes a client.
 */
#include "app/import_web/web_fetch.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "app/import_web/web_url.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Null selects the real client. A pointer stored here is not deleted when another one takes its
// place.
std::atomic<const PublicHttpClient*> g_test_client{nullptr};

}  // namespace

const PublicHttpClient& web_import_http_client() {
  // Looked at before the static below, so a test that installs its client first keeps the real one
  // from being built.
  if (const auto* c = g_test_client.load()) return *c;
  static const PublicHttpClient client = build_public_http_client(30, false, false);
  return client;
}

std::optional<std::string> refused_content_type(std::string_view value,
                                                std::initializer_list<std::string_view> prefixes) {
  bool visible = !value.empty();
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) visible = false;
  }
  // The empty string is still a refusal: the caller tests whether the optional holds a value, not
  // what the text says.
  if (!visible) return std::string();
  std::string lower = ascii_lower(value);
  for (auto p : prefixes)
    if (lower.starts_with(p)) return std::nullopt;
  return lower;
}

std::string decode_utf8_replacing(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // The narrowed second byte shuts out overlong forms (E0, F0), surrogates (ED) and code
      // points past U+10FFFF (F4).
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest prefix of a valid sequence is one ill-formed subpart.
    std::size_t j = i + 1;
    // For E4 B8 41, need is 2, B8 is accepted and 41 stops the loop with seen at 1: one
    // replacement is written, and 41 is read again as the letter A.
    std::size_t seen = 0;
    while (seen < need && j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      const unsigned char l = seen == 0 ? lo : 0x80, h = seen == 0 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++j;
      ++seen;
    }
    if (seen == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

namespace internal {

std::expected<WebPage, AppError> fetch_web_page_with(const PublicHttpClient& client,
                                                     std::string_view url) {
  HttpRequest req;
  req.url = std::string(url);
  req.max_body_bytes = kWebBodyLimit;
  auto resp = client.send(req);
  // A body that could not be read (over the cap, cut off) still leaves the answer's status and
  // type, and those are judged first: a 404 or a text file is that, whatever its length.
  if (!resp && !resp.error().status) {
    if (resp.error().kind == HttpError::Kind::BodyTooLarge)
      return std::unexpected(
          web_fetch_failure(fmt::format("读取网页正文失败：{}", resp.error().message)));
    return std::unexpected(
        web_fetch_failure(fmt::format("抓取网页失败：{}", resp.error().message)));
  }
  // The early return above has dealt with an error that has no status, so the status can be
  // dereferenced here.
  const int status = resp ? resp->status : *resp.error().status;
  const std::vector<HttpHeader>& headers = resp ? resp->headers : resp.error().headers;
  if (status < 200 || status > 299)
    return std::unexpected(web_fetch_failure(fmt::format("网页返回 HTTP {}", status)));
  // An answer without a Content-Type header skips this test and counts as a page.
  if (auto type = find_header(headers, "Content-Type")) {
    if (auto refused = refused_content_type(*type, {"text/html", "application/xhtml+xml"}))
      return std::unexpected(web_fetch_failure(fmt::format("目标不是 HTML 文档（{}）", *refused)));
  }
  if (!resp)
    return std::unexpected(
        web_fetch_failure(fmt::format("读取网页正文失败：{}", resp.error().message)));
  return WebPage{decode_utf8_replacing(resp->body), resp->url};
}

void install_web_import_client_for_test(PublicHttpClient client) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Kept for the rest of the process: a fetch still running may hold the previous one.
  g_test_client.store(new PublicHttpClient(std::move(client)));
}

}  // namespace internal

std::expected<WebPage, AppError> fetch_web_page(std::string_view url) {
  return internal::fetch_web_page_with(web_import_http_client(), url);
}

}  // namespace kovrin::app
