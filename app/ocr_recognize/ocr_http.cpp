#include "app/ocr_recognize/ocr_http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unicode/uidna.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#include "app/net_guard/address_guard.hpp"

namespace kovrin::app {
namespace {

struct Transfer {
  std::size_t limit = 0;
  OverLimit over = OverLimit::Fail;
  std::string body{};
  bool head_received = false;
  bool over_limit = false;
  bool vet_peer = false;
  bool refused = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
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
      std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
      known = true;
    } else if (addr->family == AF_INET6 && addr->addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
      known = true;
    }
    if (!known || is_non_public_ip(ip)) {
      t->refused = true;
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
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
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
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  } else if (options_.no_proxy) {
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }

  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  for (const auto& entry : options_.internal_resolve)
    resolve.reset(curl_slist_append(resolve.release(), entry.c_str()));
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());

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
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

  if (t.refused) {
    return std::unexpected(
        OcrHttpError{.kind = OcrHttpError::Kind::Refused, .text = ssrf_private_text(request.url)});
  }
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
  if (error.kind == K::BodyRead && error.timed_out) return {OcrErrorKind::Timeout, ""};
  return classify_ocr_http_error(error);
}

namespace {

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::string lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return s;
}

// The ASCII form of a host by UTS #46 (non-transitional, as the URL standard does).
std::optional<std::string> host_to_ascii(const std::string& host) {
  if (std::all_of(host.begin(), host.end(), [](char ch) { return (ch & 0x80) == 0; })) return host;
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n =
      uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  if (U_FAILURE(status) || info.errors != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of an IPv4 host as the URL standard reads numbers: "0x" hexadecimal, a leading
// "0" octal, else decimal; values past 2^32 saturate (they fail the range test all the same).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : part) {
    unsigned digit = 0;
    if (ch >= '0' && ch <= '9') {
      digit = static_cast<unsigned>(ch - '0');
    } else if (radix == 16 && ch >= 'a' && ch <= 'f') {
      digit = static_cast<unsigned>(ch - 'a' + 10);
    } else if (radix == 16 && ch >= 'A' && ch <= 'F') {
      digit = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const auto dot = host.find('.', from);
    parts.push_back(host.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) return parts;
    from = dot + 1;
  }
}

// The URL standard's IPv4 host: a domain whose last label (after dropping one empty label, so
// "127.0.0.1." too) is a number is an IPv4 address, written back in dotted decimal; when its
// parts do not make one the host is invalid. Other hosts stay as they are.
std::expected<std::string, std::monostate> canonical_ipv4_host(std::string host) {
  if (host.starts_with('[')) return host;
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return host;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  const bool ends_in_number =
      (!last.empty() &&
       std::all_of(last.begin(), last.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) ||
      ipv4_number(last).has_value();
  if (!ends_in_number) return host;
  if (parts.size() > 4) return std::unexpected(std::monostate{});
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(std::monostate{});
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(std::monostate{});
  const std::size_t rest = 5 - numbers.size();  // bytes the last number fills
  if (numbers.back() >= (std::uint64_t{1} << (8 * rest))) return std::unexpected(std::monostate{});
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xff, (address >> 16) & 0xff,
                     (address >> 8) & 0xff, address & 0xff);
}

}  // namespace

std::expected<ProviderUrlParts, OcrError> parse_provider_response_url(std::string_view url) {
  const std::string text(url);
  auto bad = [&](std::string_view why) {
    return std::unexpected(OcrError{OcrErrorKind::Provider,
                                    fmt::format("响应返回的 URL 无法解析（{}）：{}", why, text)});
  };
  auto no_host = [&] {
    return std::unexpected(
        OcrError{OcrErrorKind::Provider, fmt::format("响应返回的 URL 缺少 host：{}", text)});
  };
  // The scheme as the URL standard reads it: a letter, then letters, digits, "+", "-", ".".
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])) ||
      !std::all_of(text.begin(), text.begin() + static_cast<long>(colon), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
      }))
    return bad("Invalid URL");
  const std::string scheme = lower(text.substr(0, colon));
  const std::string_view rest = std::string_view(text).substr(colon + 1);
  // A non-special address without "//" (mailto:, data:) is valid and has no host.
  if (!is_special_scheme(scheme) && !rest.starts_with("//")) return no_host();
  if (scheme == "file") {
    // file: addresses only have a host when one is written between "//" and the next "/".
    if (!rest.starts_with("//")) return no_host();
    const auto end = rest.find_first_of("/?#", 2);
    if (rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2).empty())
      return no_host();
  }

  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return bad("out of memory");
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), flags); rc != CURLUE_OK)
    return bad(curl_url_strerror(rc));
  char* host = nullptr;
  CURLUcode rc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  if (rc == CURLUE_NO_HOST || (rc == CURLUE_OK && (!host || !*host))) {
    curl_free(host);
    return no_host();
  }
  if (rc != CURLUE_OK) return bad(curl_url_strerror(rc));
  auto ascii = host_to_ascii(host);
  curl_free(host);
  if (!ascii) return bad("Invalid URL");
  // The client's own reading leaves a trailing dot ("127.0.0.1.") as a name, which the
  // address checks would not know as loopback.
  auto h = is_special_scheme(scheme) ? canonical_ipv4_host(lower(*ascii))
                                     : std::expected<std::string, std::monostate>(lower(*ascii));
  if (!h) return bad("Invalid URL");
  return ProviderUrlParts{.scheme = scheme, .host = std::move(*h)};
}

std::string ssrf_private_text(std::string_view url) {
  return fmt::format("SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：{}", url);
}

bool provider_base_is_private(std::string_view base_url) {
  auto base = parse_provider_response_url(base_url);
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
