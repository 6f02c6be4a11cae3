// The HTTP client over which all AI traffic travels: blocking, on libcurl, with a pool of kept
// connections so that calls to one provider reuse their connection (TLS included) while it is
// idle for less than 10 seconds.
//
//   auto reply = kovrin::app::ai_http_standard().send(
//       {.url = url, .headers = {{"Content-Type", "application/json"}}, .body = body});
//   if (!reply) return classify_http_failure(reply.error());
//
// Every limit of a call (connect, send, wait for the head, read the body, the whole call) is
// the client's time limit. A reply body is read up to 10 MiB; a longer body is cut off in the
// write callback and reported in `body_error`, never held. Redirects are not followed (a key
// header must not travel on to another server): a 3xx reply is always a `redirect` failure
// naming its status and Location; proxies come from the environment (ALL_PROXY,
// HTTPS_PROXY, HTTP_PROXY in either case, NO_PROXY honoured); only http and https addresses
// are accepted. No user agent is sent. Failures are
// values, never exceptions; the texts never hold request headers, so a key cannot leak.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/http/http_types.hpp"

namespace kovrin::app {

// The most of a reply body any AI client reads.
inline constexpr std::size_t kAiReplyBodyLimit = 10 * 1024 * 1024;

struct AiHttpRequest {
  std::string method = "POST";
  std::string url{};
  std::vector<HttpHeader> headers{};  // sent in this order
  std::string body{};
  // None: the client's own rule. False: every status but a redirect comes back as a reply.
  std::optional<bool> statuses_as_failures{};
};

struct AiHttpReply {
  int status = 0;
  std::string body{};  // empty when body_error is set
  // Set when the body could not be read whole: longer than the limit, or broken off.
  std::optional<std::string> body_error{};
  bool body_timed_out = false;  // the body was broken off by the time limit
};

struct AiHttpFailure {
  enum class Kind {
    status,    // a status of 400 or more on a request that treats them as failures; no body read
    timeout,   // the time limit passed, or the connection timed out, before the reply head
    network,   // anything else: resolve, connect, TLS, malformed head, proxy
    redirect,  // a 3xx reply, which the client never follows
  };
  Kind kind = Kind::network;
  int status = 0;
  // For status: "http status: <status>"; for redirect: the refusal, naming the status and
  // where the server pointed (kRedirectRefused).
  std::string description{};
};

// The start of a refused redirect's description: "AI 服务要求重定向（HTTP 302 → <Location>），
// 为保护 API key 未跟随；请检查服务地址是否填写正确".
inline constexpr std::string_view kRedirectRefused = "AI 服务要求重定向";

// The failure of the exchange that a body which could not be read whole stands for, for the
// clients that count it as one (too long or broken off: network; cut by the limit: timeout).
AiHttpFailure body_failure(const AiHttpReply& reply);

class AiHttpClient {
 public:
  // Sends one request and waits for its reply or failure. Thread-safe.
  std::expected<AiHttpReply, AiHttpFailure> send(const AiHttpRequest& request) const;

  std::chrono::milliseconds time_limit() const noexcept;
  bool statuses_as_failures() const noexcept { return statuses_as_failures_; }

  struct Pool;

 private:
  friend struct AiHttpAccess;
  std::shared_ptr<std::atomic<long>> limit_ms_;
  bool statuses_as_failures_ = true;
  std::shared_ptr<Pool> pool_;
};

// A client whose calls are limited to `timeout_seconds`; with `statuses_as_failures` a status
// of 400 or more is a failure unless a request asks otherwise. Its pool keeps at most 8 idle
// connections, at most 2 per host, each for at most 10 idle seconds.
AiHttpClient build_ai_http_client(int timeout_seconds, bool statuses_as_failures);

// The three shared clients, each built once on first use: 5 seconds (key checks, model
// lists), 30 seconds (cloud chat, embeddings), 120 seconds (local servers, extraction).
const AiHttpClient& ai_http_short();
const AiHttpClient& ai_http_standard();
const AiHttpClient& ai_http_long();

// Test seam: replaces the time limits of the three shared clients (restored by calling it
// with 5 s, 30 s and 120 s). Not for production code.
void set_shared_ai_http_limits_for_test(std::chrono::milliseconds short_limit,
                                        std::chrono::milliseconds standard_limit,
                                        std::chrono::milliseconds long_limit);

// Test seam: closes every idle kept connection of every client, so that a fake server can
// stop at once. Not for production code.
void close_idle_ai_connections_for_test();

}  // namespace kovrin::app
