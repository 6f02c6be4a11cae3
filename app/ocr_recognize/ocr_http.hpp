// The HTTP side of recognition: one agent per recognition call (60 s per request, capped reply
// bodies, proxies from the environment unless told otherwise), the classification of its
// failures into OCR errors, and the guard that vets addresses a service hands back before they
// are requested.
//
//   OcrHttpAgent agent({.no_proxy = false});
//   auto reply = agent.send({.method = "GET", .url = u}, kOcrJsonBodyLimit);
//   if (!reply) return std::unexpected(classify_ocr_http_error(reply.error()));
//   if (auto g = guard_provider_url(archive_url, base_url); !g) return std::unexpected(g.error());
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/http_types.hpp"
#include "app/ocr/ocr_error.hpp"

namespace kovrin::app {

inline constexpr std::size_t kOcrJsonBodyLimit = 10 * 1024 * 1024;
inline constexpr std::size_t kOcrArchiveBodyLimit = 200 * 1024 * 1024;

// A failed request of the agent.
struct OcrHttpError {
  enum class Kind {
    Status,    // the reply carried a status of 400 or above
    Io,        // an I/O failure; `timed_out` tells the timed-out kind
    Timeout,   // the agent's own limit ran out before any reply head arrived
    BodyRead,  // the head arrived but the body could not be read whole (time-out, over the cap)
    Refused,   // the connected address was not allowed for a guarded request
    Other,     // resolution, connection, TLS, protocol
  };
  Kind kind = Kind::Other;
  int status = 0;
  bool timed_out = false;
  std::string text{};  // display text
};

struct OcrHttpReply {
  int status = 0;
  std::string body{};
  bool truncated = false;  // the body was cut at the cap given to send (only with cut_at_limit)
};

struct OcrHttpAgentOptions {
  bool no_proxy = false;  // ignore the proxy environment for every request
  std::chrono::milliseconds limit{60'000};
  // Test seams: fixed name-to-address entries ("host:port:address"), and guarded requests that
  // skip the vetting of the connected address (the text guard still applies).
  std::vector<std::string> internal_resolve{};
  bool internal_skip_peer_vetting = false;
};

// How a request treats a body longer than its cap.
enum class OverLimit { Fail, Cut };

class OcrHttpAgent {
 public:
  explicit OcrHttpAgent(OcrHttpAgentOptions options) : options_(options) {}

  // Sends one request. A body longer than `body_limit` fails as BodyRead, or with
  // OverLimit::Cut ends the transfer and returns what was read with `truncated` set. With
  // `guarded`, the request goes direct (no proxy), follows no redirects, and connects only to a
  // public address unless `allow_private` (the configured service itself is private): every
  // address the client is about to connect to is vetted, so a name that resolves differently
  // the second time cannot reach the local network.
  std::expected<OcrHttpReply, OcrHttpError> send(const HttpRequest& request, std::size_t body_limit,
                                                 OverLimit over = OverLimit::Fail,
                                                 bool guarded = false,
                                                 bool allow_private = false) const;

 private:
  OcrHttpAgentOptions options_;
};

// The OCR error of a failed request (the error is only read).
OcrError classify_ocr_http_error(const OcrHttpError& error);
// The same for an error not needed afterwards.
OcrError ocr_error_from_http_error(OcrHttpError error);

// The OCR error of a failed request to an address the service handed out (`what`: "上传地址",
// "结果 zip 下载地址"). No key is sent there, so a refusal (401, 403) is FAILED "HTTP …：
// {what}拒绝访问…" (the address has expired or is not valid; a new recognition gets a new one)
// instead of blaming the key; a time-out once the reply head has come is TIMEOUT as any other.
OcrError classify_handed_out_url_error(const OcrHttpError& error, std::string_view what);

struct ProviderUrlParts {
  std::string scheme{};
  std::string host{};  // an IPv6 literal keeps its brackets
};

// Scheme and host of an absolute address, normalised (lower case, IDNA, canonical IPv4).
// Fails with PROVIDER "响应返回的 URL 无法解析（…）：…" or "响应返回的 URL 缺少 host：…".
std::expected<ProviderUrlParts, OcrError> parse_provider_response_url(std::string_view url);

// Accepts http and https addresses on public hosts, and private ones only when `base_url` is
// itself on a private host. Fails with PROVIDER texts beginning "SSRF 防护：".
std::expected<void, OcrError> guard_provider_url(std::string_view url, std::string_view base_url);

// True when `base_url` parses and its host is private: the service may hand out private
// addresses, and guarded requests may connect to them.
bool provider_base_is_private(std::string_view base_url);

// The refusal text of a private target.
std::string ssrf_private_text(std::string_view url);

}  // namespace kovrin::app
