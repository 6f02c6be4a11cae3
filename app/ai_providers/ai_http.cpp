/*
 * Sends blocking HTTP requests through libcurl and keeps finished handles in a pool, so that a
 * later call to the same origin can reuse the open connection. A call takes a handle from the pool
 * or makes one, sets its options afresh, performs the transfer, hands the handle back, and only
 * then sorts the outcome into a reply or a failure. The two callbacks fill one Transfer per call,
 * and its fields together with libcurl's result code decide that outcome. Copies of a client share
 * one pool and one time limit. Where both locks are held, the registry's is taken before a pool's.
 */
#include "app/ai_providers/ai_http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "base/text.hpp"

namespace kovrin::app {

namespace {

constexpr std::size_t kMaxIdleConnections = 8;
constexpr std::size_t kMaxIdlePerHost = 2;
constexpr auto kIdleLifetime = std::chrono::seconds(10);

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The scheme, host and port part of an address: connections are kept per origin.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return ascii_lower(url);
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return ascii_lower(url.substr(0, host_end));
}

struct Transfer {
  std::string body;
  bool too_long = false;
  bool head_done = false;
  std::string location;  // of the last head
};

// The most of a Location a refusal repeats.
constexpr std::size_t kLocationShown = 300;

std::string redirect_refusal(long status, std::string_view location) {
  std::string shown;
  std::size_t pos = 0;
  // Whole characters only, and no control characters from the server.
  while (pos < location.size() && shown.size() < kLocationShown) {
    // The limit counts UTF-8 bytes and is tested before a character is added, so a multi-byte
    // character may carry the text slightly past 300 but is never split.
    const char32_t c = decode_utf8(location, pos);
    if (c >= 0x20 && c != 0x7f) append_utf8(shown, c);
  }
  if (pos < location.size()) shown += "…";
  const std::string where = shown.empty() ? std::string("未给出 Location") : "Location: " + shown;
  return fmt::format("{}（HTTP {}，{}），为保护 API key 未跟随；请检查服务地址是否填写正确",
                     kRedirectRefused, status, where);
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  // Tested before the append, so the held body never exceeds 10485760 bytes, while one of exactly
  // that size passes. Returning less than len makes libcurl stop with an error; too_long lets send
  // tell this from a broken connection.
  if (t->body.size() + len > kAiReplyBodyLimit) {
    t->too_long = true;
    return 0;  // ends the transfer: the rest of the body is never read
  }
  t->body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  // The blank line ends a head. Until it arrives, send does not treat a status as a reply, even if
  // the status line was already read.
  if (line == "\r\n" || line == "\n") t->head_done = true;
  if (starts_with(line, "HTTP/")) {
    t->head_done = false;  // a new head after 100 Continue
    t->location.clear();
  }
  if (line.size() > 9 && ascii_lower(line.substr(0, 9)) == "location:")
    t->location = std::string(trim(line.substr(9)));
  return size * n;
}

// libcurl reads every proxy variable in both cases except HTTP_PROXY, which it takes only in
// lower case; the AI clients honour the upper-case spelling for plain http too.
std::optional<std::string> upper_case_http_proxy(std::string_view url) {
  if (!starts_with(ascii_lower(url.substr(0, 7)), "http://")) return std::nullopt;
  // A lower-case variable wins even when it is set but empty; libcurl then judges it by itself.
  if (std::getenv("http_proxy")) return std::nullopt;
  const char* upper = std::getenv("HTTP_PROXY");
  if (!upper || !*upper) return std::nullopt;
  return std::string(upper);
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Idle easy handles, each holding at most one kept connection to the origin it last served.
struct AiHttpClient::Pool {
  struct Idle {
    std::string origin;
    Easy easy;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex mu;
  std::deque<Idle> idle;  // most recently returned last

  // Gives the newest idle handle of the origin, or null. The entry leaves the pool, so two calls
  // never share a handle. Entries of all origins that reached 10 idle seconds are dropped here,
  // the only place that sweeps by age.
  Easy take(const std::string& origin) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    std::erase_if(idle, [&](const Idle& i) { return now - i.since >= kIdleLifetime; });
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->origin == origin) {
        Easy e = std::move(it->easy);
        // A reverse iterator's base() names the element after it, so next(it).base() is the entry
        // just found.
        idle.erase(std::next(it).base());
        return e;
      }
    }
    return nullptr;
  }

  // Room is made before the push: with two idle handles for this origin the older one is closed,
  // and with eight in total the front one, which has been idle longest.
  void give_back(std::string origin, Easy easy) {
    std::lock_guard lock(mu);
    std::size_t same = 0;
    for (const auto& i : idle) same += i.origin == origin;
    if (same >= kMaxIdlePerHost) {
      for (auto it = idle.begin(); it != idle.end(); ++it) {
        if (it->origin == origin) {
          idle.erase(it);
          break;
        }
      }
    }
    if (idle.size() >= kMaxIdleConnections) idle.pop_front();
    idle.push_back({std::move(origin), std::move(easy), std::chrono::steady_clock::now()});
  }
};

namespace {
// Weak pointers let a pool die with its last client; the registry only needs to reach the pools
// still in use.
struct PoolRegistry {
  std::mutex mu;
  std::vector<std::weak_ptr<AiHttpClient::Pool>> pools;
};
PoolRegistry& pool_registry() {
  static PoolRegistry r;
  return r;
}
}  // namespace

// A default-made client holds null pointers for its limit and pool, and send dereferences both, so
// a client must come from make before it is used.
struct AiHttpAccess {
  static AiHttpClient make(long limit_ms, bool statuses_as_failures) {
    AiHttpClient c;
    c.limit_ms_ = std::make_shared<std::atomic<long>>(limit_ms);
    c.statuses_as_failures_ = statuses_as_failures;
    c.pool_ = std::make_shared<AiHttpClient::Pool>();
    auto& registry = pool_registry();
    std::lock_guard lock(registry.mu);
    std::erase_if(registry.pools, [](const auto& w) { return w.expired(); });
    registry.pools.push_back(c.pool_);
    return c;
  }
  static void set_limit(const AiHttpClient& c, std::chrono::milliseconds limit) {
    c.limit_ms_->store(static_cast<long>(limit.count()));
  }
};

std::chrono::milliseconds AiHttpClient::time_limit() const noexcept {
  return std::chrono::milliseconds(limit_ms_->load());
}

std::expected<AiHttpReply, AiHttpFailure> AiHttpClient::send(const AiHttpRequest& request) const {
  ensure_curl_initialised();
  const std::string origin = origin_of(request.url);
  Easy easy = pool_->take(origin);
  if (easy) {
    curl_easy_reset(easy.get());  // keeps the handle's kept connection
  } else {
    easy.reset(curl_easy_init());
    if (!easy)
      return std::unexpected(AiHttpFailure{AiHttpFailure::Kind::network, 0, "无法创建 HTTP 连接"});
  }
  CURL* c = easy.get();
  const bool fail_on_status = request.statuses_as_failures.value_or(statuses_as_failures_);
  const long limit = limit_ms_->load();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : request.headers) {
    // In libcurl's header syntax "Name;" sends a header with an empty value, while "Name:" with
    // nothing after it removes the header.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // The list must be released before appending: the append returns the same head, and reset
    // would otherwise free the list it has just been given.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // No "Expect: 100-continue" round trip for large bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limit);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleLifetime.count()));
  // One connection per handle keeps the pool's counts of handles equal to its limits on
  // connections.
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const auto proxy = upper_case_http_proxy(request.url);
  if (proxy) curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());  // NO_PROXY still applies
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (fail_on_status) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl does not copy the body, which is fine because request outlives the blocking call.
    // The explicit size lets a body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // The status and error text are read before the handle goes back, since another thread may take
  // it at once.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
  // errbuf and headers end with this call but the handle lives on in the pool, so its pointers to
  // them are cleared.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  pool_->give_back(origin, std::move(easy));

  // Tested before the result code, so a 3xx whose body breaks off after a complete head is still
  // reported as a redirect.
  if (status >= 300 && status <= 399 && t.head_done) {
    return std::unexpected(AiHttpFailure{AiHttpFailure::Kind::redirect, static_cast<int>(status),
                                         redirect_refusal(status, t.location)});
  }
  if (rc == CURLE_HTTP_RETURNED_ERROR && status >= 400) {
    return std::unexpected(AiHttpFailure{AiHttpFailure::Kind::status, static_cast<int>(status),
                                         fmt::format("http status: {}", status)});
  }
  // Once a full head has arrived, a later error concerns the body only: the call gives a reply
  // with its status and body_error set.
  if (rc != CURLE_OK && !(t.head_done && status > 0)) {
    // No reply head: the exchange itself failed.
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return std::unexpected(AiHttpFailure{AiHttpFailure::Kind::timeout, 0, detail});
    return std::unexpected(AiHttpFailure{AiHttpFailure::Kind::network, 0, detail});
  }
  AiHttpReply reply;
  reply.status = static_cast<int>(status);
  if (t.too_long) {
    reply.body_error = fmt::format("响应正文超过 {} 字节", kAiReplyBodyLimit);
  } else if (rc != CURLE_OK) {
    reply.body_error = detail;
    reply.body_timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  } else {
    reply.body = std::move(t.body);
  }
  return reply;
}

// Meant for a reply whose body_error is set; a whole reply would come out as a network failure
// with empty text.
AiHttpFailure body_failure(const AiHttpReply& reply) {
  return {reply.body_timed_out ? AiHttpFailure::Kind::timeout : AiHttpFailure::Kind::network, 0,
          reply.body_error.value_or("")};
}

AiHttpClient build_ai_http_client(int timeout_seconds, bool statuses_as_failures) {
  return AiHttpAccess::make(static_cast<long>(timeout_seconds) * 1000, statuses_as_failures);
}

namespace {
const AiHttpClient& shared(int seconds) {
  // Built once each, on first use; function-local statics are safe against concurrent use.
  switch (seconds) {
    case 5: {
      static const AiHttpClient c = build_ai_http_client(5, true);
      return c;
    }
    case 30: {
      static const AiHttpClient c = build_ai_http_client(30, true);
      return c;
    }
    // Any other number gets the 120-second client, so a new duration needs a case of its own.
    default: {
      static const AiHttpClient c = build_ai_http_client(120, true);
      return c;
    }
  }
}
}  // namespace

const AiHttpClient& ai_http_short() { return shared(5); }
const AiHttpClient& ai_http_standard() { return shared(30); }
const AiHttpClient& ai_http_long() { return shared(120); }

void close_idle_ai_connections_for_test() {
  auto& registry = pool_registry();
  std::lock_guard lock(registry.mu);
  for (const auto& w : registry.pools) {
    if (auto pool = w.lock()) {
      std::lock_guard pool_lock(pool->mu);
      pool->idle.clear();
    }
  }
}

void set_shared_ai_http_limits_for_test(std::chrono::milliseconds short_limit,
                                        std::chrono::milliseconds standard_limit,
                                        std::chrono::milliseconds long_limit) {
  AiHttpAccess::set_limit(ai_http_short(), short_limit);
  AiHttpAccess::set_limit(ai_http_standard(), standard_limit);
  AiHttpAccess::set_limit(ai_http_long(), long_limit);
}

}  // namespace kovrin::app
