// The blocking HTTP calls to the login service (token endpoint, key set) and to the maker's
// services over libcurl: one request, a time limit for the whole call and for connecting, a
// wait of at most 1 s for "100 Continue", answers of 400 and above as failures that carry the
// status (with at most kErrorBodyCap bytes of their body) unless the caller takes them as
// answers, a capped body otherwise. A call that follows no redirects fails on a redirect
// ("拒绝跟随重定向（HTTP 307）") instead of handing its empty body on as an answer.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kovrin::app {

inline constexpr std::size_t kErrorBodyCap = 64 * 1024;
inline constexpr std::size_t kBodyCap = 10 * 1024 * 1024;

struct HttpCallRequest {
  std::string method;  // "GET", "POST", "PATCH" or "DELETE"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  long time_limit_seconds = 15;
  // At most 10. A request that carries a secret in its body (a code, a verifier, a refresh
  // token) follows none: a 307 or 308 would post it again to wherever the answer points.
  bool follow_redirects = true;
  // False: an answer of 400 and above comes back as an answer, its body capped at kBodyCap.
  bool error_status_fails = true;
};

struct HttpCallFailure {
  enum class Kind { status, timed_out, other } kind = Kind::other;
  long status = 0;   // for Kind::status
  std::string text;  // what went wrong
  std::string body;  // for Kind::status: the first bytes of the answer's body
};

struct HttpCallAnswer {
  long status = 0;
  std::string body;
  bool body_too_large = false;
};

std::expected<HttpCallAnswer, HttpCallFailure> http_call(const HttpCallRequest& request);

}  // namespace kovrin::app
