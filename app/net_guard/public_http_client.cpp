#include "app/net_guard/public_http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr int kMaxRedirects = 10;
constexpr std::size_t kMaxAddresses = 16;

HttpError make_error(HttpError::Kind kind, std::string message) {
  HttpError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return std::nullopt;
  std::string s(v);
  curl_free(v);
  return s;
}

struct UrlParts {
  std::string scheme;
  std::string host;  // as curl connects to it: lower-case punycode, brackets around IPv6
  std::uint16_t port = 0;
};

// Splits an absolute address with curl's own parser, so that the host checked here is the
// host curl connects to.
std::expected<UrlParts, HttpError> parse_url(std::string_view url) {
  auto invalid = [&] {
    return make_error(HttpError::Kind::InvalidUrl, fmt::format("无效的地址：{}", url));
  };
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::unexpected(invalid());
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::unexpected(invalid());
  UrlParts p;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  if (!host) host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::unexpected(invalid());
  if (url_part(u.get(), CURLUPART_ZONEID)) return std::unexpected(invalid());
  p.scheme = ascii_lower(*scheme);
  p.host = ascii_lower(*host);
  if (auto port = url_part(u.get(), CURLUPART_PORT)) {
    p.port = static_cast<std::uint16_t>(std::stoi(*port));  // curl checked 0..65535
  } else if (p.scheme == "http") {
    p.port = 80;
  } else if (p.scheme == "https") {
    p.port = 443;
  } else {
    return std::unexpected(invalid());
  }
  return p;
}

std::optional<IpAddress> ip_of(const sockaddr* sa) {
  IpAddress ip;
  if (sa->sa_family == AF_INET) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

// What the connection-time checks saw, for the error message.
struct GuardState {
  const internal::ClientHooks* hooks = nullptr;
  std::string refused;  // the address that was refused, if any
};

bool refused_ip(const internal::ClientHooks& hooks, const IpAddress& ip) {
  return hooks.refuse_ip ? hooks.refuse_ip(ip) : is_non_public_ip(ip);
}

// Called by curl for every socket it opens: a second check of the address it is about to
// connect to, whatever the resolution step gave.
curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* state = static_cast<GuardState*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto ip = ip_of(&address->addr);
  if (!ip || refused_ip(*state->hooks, *ip)) {
    state->refused = ip ? ip->to_string() : "?";
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called once the connection stands, before the request is sent: the peer really connected.
int check_peer(void* clientp, char* primary_ip, char*, int, int) {
  auto* state = static_cast<GuardState*>(clientp);
  auto ip = parse_ip_literal(primary_ip ? primary_ip : "");
  if (!ip || refused_ip(*state->hooks, *ip)) {
    state->refused = primary_ip ? primary_ip : "?";
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

struct BodySink {
  std::string* body = nullptr;
  std::size_t limit = 0;  // 0: none
  bool over = false;
};

// Stops the transfer at the first byte past the limit: a short return makes curl fail.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* sink = static_cast<BodySink*>(userp);
  const std::size_t len = size * n;
  if (sink->limit && sink->body->size() + len > sink->limit) {
    sink->body->append(data, sink->limit + 1 - sink->body->size());
    sink->over = true;
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct HeadSink {
  std::vector<HttpHeader>* headers = nullptr;
  bool complete = false;  // the blank line that ends the current response's head has arrived
  CURL* curl = nullptr;
  const HeadCheck* accept = nullptr;  // judges a final head before its body
  bool refused = false;               // it refused one: the transfer stopped before the body
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* sink = static_cast<HeadSink*>(userp);
  auto* headers = sink->headers;
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (starts_with(line, "HTTP/")) {
    headers->clear();  // a new response (after 100 Continue): keep only the last one's headers
    sink->complete = false;
  } else if (line.empty()) {
    sink->complete = true;
    if (sink->accept != nullptr && *sink->accept) {
      long status = 0;
      curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
      auto location = find_header(*headers, "Location");
      const bool interim = status < 200;
      const bool followed =
          is_followed_redirect(static_cast<int>(status)) && location && !location->empty();
      if (!interim && !followed && !(*sink->accept)(static_cast<int>(status), *headers)) {
        sink->refused = true;
        return 0;  // stops the transfer before any byte of the body
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    headers->push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * n;
}

struct Hop {
  HttpResponse response;
  std::string redirect_url;
};

std::expected<Hop, HttpError> perform(const HttpRequest& req, const UrlParts& url,
                                      const std::vector<SocketAddress>& addrs,
                                      std::chrono::milliseconds budget,
                                      const internal::ClientHooks& hooks,
                                      const HeadCheck& accept_head) {
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(make_error(HttpError::Kind::Connect, "无法创建 HTTP 连接"));
  CURL* c = curl.get();
  GuardState guard;
  guard.hooks = &hooks;
  Hop hop;
  BodySink sink{&hop.response.body, req.max_body_bytes};
  HeadSink head{&hop.response.headers, false, c, &accept_head, false};
  char errbuf[CURL_ERROR_SIZE] = {};

  // Pin the name to the addresses checked above, so curl does not resolve it again.
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  if (!parse_ip_literal(internal::strip_brackets(url.host))) {
    std::string entry = fmt::format("{}:{}:", url.host, url.port);
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      if (i) entry += ",";
      entry += addrs[i].ip.v6 ? "[" + addrs[i].ip.to_string() + "]" : addrs[i].ip.to_string();
    }
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : req.headers) {
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy at all: through one, the checks above would see only the proxy's address.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &guard);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, check_peer);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &guard);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &head);
  if (!hooks.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, hooks.ca_file.c_str());

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(c);
  if (head.refused) {
    // A head the caller refused: its answer without the body, which was never read.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    hop.response.status = static_cast<int>(status);
    hop.response.url = req.url;
    return hop;
  }
  if (rc != CURLE_OK) {
    // A body that could not be read leaves the final response's head to the caller, which
    // may refuse the answer for its status or type before it looks at the body.
    auto with_head = [&](HttpError e) {
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      // curl gives the redirect address only for a finished transfer: the header tells.
      auto location = find_header(hop.response.headers, "Location");
      const bool redirect =
          is_followed_redirect(static_cast<int>(status)) && location && !location->empty();
      if (head.complete && status >= 200 && !redirect) {
        e.status = static_cast<int>(status);
        e.headers = std::move(hop.response.headers);
      }
      return std::unexpected(std::move(e));
    };
    if (sink.over)
      return with_head(make_error(HttpError::Kind::BodyTooLarge,
                                  fmt::format("响应正文超过 {} 字节上限", req.max_body_bytes)));
    if (!guard.refused.empty())
      return std::unexpected(
          make_error(HttpError::Kind::Refused,
                     fmt::format("{} 是本机/内网/保留地址，已拒绝连接", guard.refused)));
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return with_head(make_error(HttpError::Kind::Timeout, "请求超时：" + detail));
    if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT)
      return std::unexpected(make_error(HttpError::Kind::InvalidUrl, detail));
    return with_head(make_error(HttpError::Kind::Connect, detail));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  hop.response.status = static_cast<int>(status);
  hop.response.url = req.url;
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    hop.redirect_url = location;
  return hop;
}

std::expected<std::vector<SocketAddress>, HttpError> resolve_parts(
    const UrlParts& url, const internal::ClientHooks& hooks) {
  const std::string host_port = fmt::format("{}:{}", url.host, url.port);
  std::string_view bare = internal::strip_brackets(url.host);
  std::expected<std::vector<IpAddress>, std::string> found;
  if (auto literal = parse_ip_literal(bare))
    found = std::vector<IpAddress>{*literal};  // no query for an IP literal
  else
    found = hooks.resolve ? hooks.resolve(bare) : resolve_host(bare);
  if (!found)
    return std::unexpected(make_error(HttpError::Kind::Resolve,
                                      fmt::format("解析 {} 失败：{}", host_port, found.error())));
  std::vector<IpAddress> kept;
  if (hooks.keep_non_public) {
    kept = *found;
    if (kept.size() > kMaxAddresses) kept.resize(kMaxAddresses);
  } else if (hooks.refuse_ip) {
    for (const auto& ip : *found)
      if (kept.size() < kMaxAddresses && !hooks.refuse_ip(ip)) kept.push_back(ip);
  } else {
    kept = internal::keep_public(*found);
  }
  if (kept.empty())
    return std::unexpected(
        make_error(HttpError::Kind::Refused,
                   fmt::format("{} 解析到本机/内网/保留地址，已拒绝连接", host_port)));
  std::vector<SocketAddress> out;
  for (const auto& ip : kept) out.push_back({ip, url.port});
  return out;
}

std::optional<std::string> origin_of(std::string_view url) {
  auto p = parse_url(url);
  if (!p) return std::nullopt;
  return fmt::format("{}://{}:{}", p->scheme, p->host, p->port);
}

}  // namespace

namespace internal {

std::vector<IpAddress> keep_public(const std::vector<IpAddress>& addrs) {
  std::vector<IpAddress> out;
  for (const auto& a : addrs) {
    if (out.size() == kMaxAddresses) break;
    if (!is_non_public_ip(a)) out.push_back(a);
  }
  return out;
}

HttpRequest redirected_request(const HttpRequest& from, int status, std::string target) {
  HttpRequest next = from;
  if (status == 301 || status == 302 || status == 303) {
    next.body.clear();
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    std::erase_if(next.headers, [](const HttpHeader& h) {
      return ascii_iequals(h.name, "Content-Type") || ascii_iequals(h.name, "Content-Length") ||
             ascii_iequals(h.name, "Content-Encoding") ||
             ascii_iequals(h.name, "Transfer-Encoding");
    });
  }
  // Credentials meant for one server are not handed to another.
  auto a = origin_of(from.url), b = origin_of(target);
  if (!a || !b || *a != *b) {
    std::erase_if(next.headers, [](const HttpHeader& h) {
      return ascii_iequals(h.name, "Authorization") || ascii_iequals(h.name, "Cookie") ||
             ascii_iequals(h.name, "Cookie2") || ascii_iequals(h.name, "Proxy-Authorization") ||
             ascii_iequals(h.name, "WWW-Authenticate");
    });
  }
  next.url = std::move(target);
  return next;
}

}  // namespace internal

std::expected<std::vector<SocketAddress>, HttpError> PublicHttpResolver::resolve(
    std::string_view url) {
  return resolve_with(url, {});
}

std::expected<std::vector<SocketAddress>, HttpError> PublicHttpResolver::resolve_with(
    std::string_view url, const internal::ClientHooks& hooks) {
  ensure_curl_initialised();
  auto parts = parse_url(url);
  if (!parts) return std::unexpected(parts.error());
  return resolve_parts(*parts, hooks);
}

std::expected<HttpResponse, HttpError> PublicHttpClient::send(const HttpRequest& request) const {
  return send(request, HeadCheck{});
}

std::expected<HttpResponse, HttpError> PublicHttpClient::send(const HttpRequest& request,
                                                              const HeadCheck& accept_head) const {
  ensure_curl_initialised();
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(timeout_seconds_);
  HttpRequest current = request;
  for (int redirects = 0;;) {
    auto url = parse_url(current.url);
    if (!url) return std::unexpected(url.error());
    if (url->scheme != "http" && url->scheme != "https")
      return std::unexpected(make_error(HttpError::Kind::InvalidUrl,
                                        fmt::format("不支持的地址协议：{}", current.url)));
    if (https_only_ && url->scheme != "https")
      return std::unexpected(make_error(HttpError::Kind::HttpsRequired,
                                        fmt::format("只允许 https 地址：{}", current.url)));
    auto addrs = resolve_parts(*url, hooks_);
    if (!addrs) return std::unexpected(addrs.error());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0)
      return std::unexpected(
          make_error(HttpError::Kind::Timeout, fmt::format("请求超时（{} 秒）", timeout_seconds_)));
    auto hop = perform(current, *url, *addrs, left, hooks_, accept_head);
    if (!hop) return std::unexpected(hop.error());
    const int status = hop->response.status;
    if (is_followed_redirect(status) && !hop->redirect_url.empty()) {
      if (redirects == kMaxRedirects)
        return std::unexpected(
            make_error(HttpError::Kind::TooManyRedirects,
                       fmt::format("重定向超过 {} 次：{}", kMaxRedirects, request.url)));
      ++redirects;
      current = internal::redirected_request(current, status, std::move(hop->redirect_url));
      continue;
    }
    if (error_for_status_ && status >= 400 && status <= 599) {
      HttpError e =
          make_error(HttpError::Kind::Status, fmt::format("HTTP 状态 {}：{}", status, current.url));
      e.status = status;
      return std::unexpected(std::move(e));
    }
    return std::move(hop->response);
  }
}

PublicHttpClient build_public_http_client(int timeout_seconds, bool error_for_status,
                                          bool https_only) {
  PublicHttpClient c;
  c.timeout_seconds_ = timeout_seconds;
  c.error_for_status_ = error_for_status;
  c.https_only_ = https_only;
  return c;
}

PublicHttpClient build_public_http_client_for_test(int timeout_seconds, bool error_for_status,
                                                   bool https_only, internal::ClientHooks hooks) {
  PublicHttpClient c = build_public_http_client(timeout_seconds, error_for_status, https_only);
  c.hooks_ = std::move(hooks);
  return c;
}

}  // namespace kovrin::app
