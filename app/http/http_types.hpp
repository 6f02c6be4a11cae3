// Plain records of an outgoing HTTP request, its response and a failed call, shared by the
// HTTP clients of the application (the guarded public client, the backend clients).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin::app {

struct HttpHeader {
  std::string name{};
  std::string value{};
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<HttpHeader> headers{};
  std::string body{};
  // The most body bytes a response may have (0: no limit); a longer body is a BodyTooLarge
  // failure, noticed while it arrives, so no more than the limit plus one byte is read.
  std::size_t max_body_bytes = 0;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers{};  // of the final response, in the order received
  std::string body{};
  std::string url{};  // the address that gave this response, after redirects
};

struct HttpError {
  enum class Kind {
    InvalidUrl,        // no host, unknown scheme, or no port for the scheme
    Refused,           // the address guard refused every address (permission denied)
    HttpsRequired,     // a request or redirect target that is not https on an https-only client
    TooManyRedirects,  // more than 10 redirects in one call
    Resolve,           // name resolution failed
    Timeout,           // the call's overall time limit passed
    Status,            // an HTTP error status on a client that treats them as failures
    Connect,           // connection, TLS or transfer failure
    BodyTooLarge,      // the body passed the request's max_body_bytes
  };
  Kind kind = Kind::Connect;
  std::string message{};
  std::optional<int> status{};  // set for Kind::Status, and with `headers` as below
  // When the head of the final response had arrived and its body could not be read (it passed
  // max_body_bytes, the time ran out or the transfer broke): that response's status (above) and
  // headers, so that the caller can still judge the answer by them before the body.
  std::vector<HttpHeader> headers{};
};

// The value of the first header named `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                            std::string_view name);

}  // namespace kovrin::app
