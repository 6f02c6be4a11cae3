/*
 * Runs one HTTP request through a fresh libcurl handle and turns its outcome into a reply, a kind
 * of transport error, or a user-facing OCR error. The libcurl callbacks record what they see in a
 * Transfer on the stack of send, and send reads those flags after the transfer to tell apart
 * failures that share a result code. The classifiers then map the error kind to a message.
 * Addresses returned by a service are checked twice: guard_provider_url judges the text before a
 * request, and a guarded send judges each address as its socket is opened.
 */
#include "app/ocr_recognize/ocr_http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "app/net_guard/address_guard.hpp"
#include "app/net_guard/url_host.hpp"

namespace kovrin::app {
namespace {

// libcurl hands callbacks only a void pointer, so everything they need or report goes through this
// struct. It must stay at one address until the transfer ends.
struct Transfer {
  std::size_t limit = 0;
  OverLimit over = OverLimit::Fail;
  std::string body{};
  // Decides whether a time-out counts as Timeout or as BodyRead.
  bool head_received = false;
  // Separates a stop at the cap from other write errors, which give the same libcurl code.
  bool over_limit = false;
  bool vet_peer = false;
  bool refused = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The min keeps the unsigned subtraction from wrapping. With a limit of 100, 90 bytes held and
  // 30 arriving, room is 10: Cut keeps those 10 and stops at 100, Fail stops at 90. A body of
  // exactly 100 passes, because only a further byte exceeds a room of 0.
  const std::size_t room = t->limit - std::min(t->limit, t->body.size());
  if (n > room) {
    if (t->over == OverLimit::Cut) t->body.append(data, room);
    t->over_limit = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->head_received = true;
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

// Vets the address the client is about to connect to, after its own name resolution.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (t->vet_peer) {
    IpAddress ip;
    bool known = false;
    if (addr->family == AF_INET && addr->addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      // Socket addresses are stored in network byte order, so a plain copy puts the first octet
      // first.
      std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
      known = true;
    } else if (addr->family == AF_INET6 && addr->addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
      known = true;
    }
    // A family other than IPv4 or IPv6, or an address too short for its family, cannot be judged
    // and is refused like a private one.
    if (!known || is_non_public_ip(ip)) {
      t->refused = true;
      // libcurl sees only a failed connection here, so the refused flag carries the real reason
      // back to send.
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

}  // namespace

// Each call builds its own handle, so no connection or setting carries over to the next. The
// checks after the transfer run from the most specific cause to the most general, and their order
// decides which error the caller sees.
std::expected<OcrHttpReply, OcrHttpError> OcrHttpAgent::send(const HttpRequest& request,
                                                             std::size_t body_limit, OverLimit over,
                                                             bool guarded,
                                                             bool allow_private) const {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(OcrHttpError{.text = "curl_easy_init failed"});
  CURL* c = curl.get();
  Transfer t{.limit = body_limit,
             .over = over,
             .vet_peer = guarded && !allow_private && !options_.internal_skip_peer_vetting};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which is not thread-safe.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, from name resolution to the last body byte.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.limit.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  if (guarded) {
    // Direct connections only: through a proxy the vetted address would be the proxy's.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // Redirects are off by default in libcurl and nothing here turns them on, so an unguarded
    // request also gets a 3xx back as its reply.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  } else if (options_.no_proxy) {
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }

  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  // Appending returns the list head, usually the same pointer. Releasing it first stops reset from
  // freeing the list it is about to hold.
  for (const auto& entry : options_.internal_resolve)
    resolve.reset(curl_slist_append(resolve.release(), entry.c_str()));
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());

  // libcurl does not copy this list, so it has to outlive the transfer.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool has_type = false;
  for (const auto& h : request.headers) {
    if (std::equal(h.name.begin(), h.name.end(), "content-type", "content-type" + 12,
                   [](char a, char b) { return (a | 0x20) == b; }) &&
        h.name.size() == 12)
      has_type = true;
    const std::string line = h.name + ": " + h.value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // No implicit form type on uploads and no 100-continue round trip.
  if (!has_type) headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  // A name with nothing after the colon tells libcurl to leave that header out.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // With an explicit size the body may contain zero bytes. libcurl reads the caller's buffer
    // directly, so the request must stay unchanged during the transfer. Setting the fields selects
    // POST, and the custom request above replaces only the method word.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // Stays 0 when no reply arrived, so the status check below passes it by.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

  // Comes first because the result code would show an ordinary connection failure. One refused
  // address settles the outcome, even if the name has others.
  if (t.refused) {
    return std::unexpected(
        OcrHttpError{.kind = OcrHttpError::Kind::Refused, .text = ssrf_private_text(request.url)});
  }
  // Precedes the body checks, so a 404 whose page overruns the cap or stalls is still reported as
  // a 404.
  if (status >= 400) {
    return std::unexpected(OcrHttpError{.kind = OcrHttpError::Kind::Status,
                                        .status = static_cast<int>(status),
                                        .text = fmt::format("HTTP {}", status)});
  }
  if (rc == CURLE_WRITE_ERROR && t.over_limit) {
    if (over == OverLimit::Cut)
      return OcrHttpReply{
          .status = static_cast<int>(status), .body = std::move(t.body), .truncated = true};
    return std::unexpected(OcrHttpError{.kind = OcrHttpError::Kind::BodyRead,
                                        .text = fmt::format("响应体超过 {} 字节", body_limit)});
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (t.head_received)
      return std::unexpected(
          OcrHttpError{.kind = OcrHttpError::Kind::BodyRead, .timed_out = true, .text = text});
    return std::unexpected(OcrHttpError{.kind = OcrHttpError::Kind::Timeout, .text = text});
  }
  if (rc != CURLE_OK) {
    const bool io = rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_PARTIAL_FILE ||
                    rc == CURLE_GOT_NOTHING;
    // The same socket error means a broken body once the head is in, and a failed exchange before
    // that.
    if (io && t.head_received)
      return std::unexpected(OcrHttpError{.kind = OcrHttpError::Kind::BodyRead, .text = text});
    return std::unexpected(OcrHttpError{
        .kind = io ? OcrHttpError::Kind::Io : OcrHttpError::Kind::Other, .text = text});
  }
  return OcrHttpReply{.status = static_cast<int>(status), .body = std::move(t.body)};
}

OcrError classify_ocr_http_error(const OcrHttpError& error) {
  using K = OcrHttpError::Kind;
  switch (error.kind) {
    case K::Status: {
      const int s = error.status;
      if (s == 401 || s == 403)
        return {OcrErrorKind::Provider, fmt::format("HTTP {}：API key 无效或权限不足", s)};
      if (s == 429) return {OcrErrorKind::Provider, "HTTP 429：速率限制"};
      if (s >= 500 && s <= 599)
        return {OcrErrorKind::Failed,
                fmt::format("HTTP {}：OCR 服务暂时不可用（服务端错误），请稍后重试", s)};
      return {OcrErrorKind::Failed, fmt::format("HTTP {}", s)};
    }
    case K::Io:
      if (error.timed_out) return {OcrErrorKind::Timeout, ""};
      break;
    case K::Timeout:
      return {OcrErrorKind::Timeout, ""};
    case K::Refused:
      return {OcrErrorKind::Provider, error.text};
    // A body that timed out is an ordinary network failure here; classify_handed_out_url_error
    // picks that case out before delegating.
    case K::BodyRead:
    case K::Other:
      break;
  }
  return {OcrErrorKind::Failed, fmt::format("网络错误：{}", error.text)};
}

OcrError ocr_error_from_http_error(OcrHttpError error) {
  OcrHttpError owned = std::move(error);
  return classify_ocr_http_error(owned);
}

OcrError classify_handed_out_url_error(const OcrHttpError& error, std::string_view what) {
  using K = OcrHttpError::Kind;
  if (error.kind == K::Status && (error.status == 401 || error.status == 403))
    return {OcrErrorKind::Failed,
            fmt::format("HTTP {}：{}拒绝访问（该地址由 OCR 服务签发、不带 API "
                        "key，可能已过期或失效），请重新识别",
                        error.status, what)};
  // Must run before the general classifier, which would report this as Failed.
  if (error.kind == K::BodyRead && error.timed_out) return {OcrErrorKind::Timeout, ""};
  return classify_ocr_http_error(error);
}

std::expected<ProviderUrlParts, OcrError> parse_provider_response_url(std::string_view url) {
  auto parts = parse_url_scheme_host(url);
  if (!parts) {
    const UrlHostFailure& f = parts.error();
    return std::unexpected(
        OcrError{OcrErrorKind::Provider,
                 f.no_host ? fmt::format("响应返回的 URL 缺少 host：{}", url)
                           : fmt::format("响应返回的 URL 无法解析（{}）：{}", f.reason, url)});
  }
  return ProviderUrlParts{.scheme = std::move(parts->scheme), .host = std::move(parts->host)};
}

// Used by both the text check and the connection check, so a refusal reads the same from either.
std::string ssrf_private_text(std::string_view url) {
  return fmt::format("SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：{}", url);
}

bool provider_base_is_private(std::string_view base_url) {
  auto base = parse_provider_response_url(base_url);
  // A base that does not parse counts as not private, which keeps private targets refused.
  return base && host_is_private(base->host);
}

std::expected<void, OcrError> guard_provider_url(std::string_view url, std::string_view base_url) {
  auto parts = parse_provider_response_url(url);
  if (!parts) return std::unexpected(parts.error());
  if (parts->scheme != "https" && parts->scheme != "http")
    return std::unexpected(OcrError{
        OcrErrorKind::Provider,
        fmt::format("SSRF 防护：响应返回的 URL scheme 非法（{}）：{}", parts->scheme, url)});
  if (!host_is_private(parts->host)) return {};
  if (provider_base_is_private(base_url)) return {};
  return std::unexpected(OcrError{OcrErrorKind::Provider, ssrf_private_text(url)});
}

}  // namespace kovrin::app
