// The guarded HTTP client for addresses that came from outside the program. Every fetch of
// such an address (plug-in network fetch, OCR result URLs, web import pages and images, the
// avatar) goes through a client built here, never through a plain one.
//
// The client resolves names itself and connects only to public addresses (address_guard.hpp);
// it checks the socket address again when the connection is opened and the connected peer
// before the request is sent; it follows redirects by hand, at most 10, each hop resolved and
// checked the same way; it ignores proxy settings from the environment; every call has an
// overall time limit.
//
//   auto client = kovrin::app::build_public_http_client(30, false, false);
//   auto resp = client.send({.url = image_url});
//   if (!resp) report(resp.error().message);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/http_types.hpp"
#include "app/net_guard/address_guard.hpp"

namespace kovrin::app {

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

namespace internal {
// Test seams: replace the system resolver, drop the public-address filter (to show that the
// socket-level checks hold on their own), trust an extra certificate file, or replace the
// address policy (true: refused) at every check, resolution and connection alike, so that a
// test may allow one loopback address for its own server and still see the others refused.
struct ClientHooks {
  HostResolver resolve;
  bool keep_non_public = false;
  std::filesystem::path ca_file;
  std::function<bool(const IpAddress&)> refuse_ip;
};
}  // namespace internal

// The name resolution of every public client.
struct PublicHttpResolver {
  static constexpr std::string_view kDebugName = "PublicHttpResolver";

  // The public addresses of the request address's host and port (explicit, else 80 for http
  // and 443 for https), in the resolver's order, at most 16. Fails with InvalidUrl (no host,
  // no port), Resolve (the system resolver's failure) or Refused, with the message
  // "<host>:<port> 解析到本机/内网/保留地址，已拒绝连接", when no public address remains.
  static std::expected<std::vector<SocketAddress>, HttpError> resolve(std::string_view url);

  static std::expected<std::vector<SocketAddress>, HttpError> resolve_with(
      std::string_view url, const internal::ClientHooks& hooks);
};

// Judges the head of the final response (status and headers) before its body is read; false
// refuses the body.
using HeadCheck = std::function<bool(int status, const std::vector<HttpHeader>& headers)>;

class PublicHttpClient {
 public:
  // Sends the request, following up to 10 redirects (301, 302 and 303 become GET without a
  // body; 307 and 308 keep method and body; credentials and cookies are dropped when the
  // origin changes). Fails with one HttpError; see HttpError::Kind. A failure while the body of
  // the final response was read (BodyTooLarge, Timeout, Connect) carries its status and headers.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;
  // The same, with the final response's head put to `accept_head` as soon as it has arrived: a
  // head it refuses ends the transfer there, unread, and the call answers that response with
  // its status and headers and an empty body (or the Status failure its status makes).
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                              const HeadCheck& accept_head) const;

  int timeout_seconds() const noexcept { return timeout_seconds_; }
  bool error_for_status() const noexcept { return error_for_status_; }
  bool https_only() const noexcept { return https_only_; }

 private:
  friend PublicHttpClient build_public_http_client(int, bool, bool);
  friend PublicHttpClient build_public_http_client_for_test(int, bool, bool, internal::ClientHooks);
  int timeout_seconds_ = 30;
  bool error_for_status_ = false;
  bool https_only_ = false;
  internal::ClientHooks hooks_;
};

// A client whose calls each end after `timeout_seconds`; with `error_for_status` a response
// of status 400 to 599 is a Status failure; with `https_only` every request and redirect
// target must be https, else the call fails before connecting.
PublicHttpClient build_public_http_client(int timeout_seconds, bool error_for_status,
                                          bool https_only);

// The same with test seams installed. Not for production code.
PublicHttpClient build_public_http_client_for_test(int timeout_seconds, bool error_for_status,
                                                   bool https_only, internal::ClientHooks hooks);

namespace internal {
// The public addresses among `addrs`, in order, at most 16.
std::vector<IpAddress> keep_public(const std::vector<IpAddress>& addrs);

// The request for the next hop after a redirect with `status` from `from` to `target`.
HttpRequest redirected_request(const HttpRequest& from, int status, std::string target);
}  // namespace internal

}  // namespace kovrin::app
