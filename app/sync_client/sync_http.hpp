// The blocking HTTP exchange of the sync client over libcurl: a fresh handle for each request,
// one time limit over the whole exchange and over connecting, http and https only, no
// redirects followed (the request carries a bearer token), never any verbose tracing (it would
// print the Authorization header), a reply body read up to 8,388,608 bytes plus one so that a
// longer body is told from one of exactly that size, and the reply's header lines kept as the
// bytes that arrived.
//
//   auto reply = send_sync_http({.method = "GET", .url = url, .headers = {"Authorization: …"}});
//   if (!reply) fail(reply.error().text);             // no reply head: transport failure
//   else if (reply->body_error) fail(*reply->body_error);  // head came, body did not
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin::app {

inline constexpr std::size_t kSyncBodyCap = 8 * 1024 * 1024;

struct SyncHttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent for POST
  long time_limit_seconds = 30;
};

struct SyncHttpReply {
  long status = 0;
  // The final response's header lines as received, without their line ends.
  std::vector<std::string> header_lines;
  std::string body;                       // at most kSyncBodyCap bytes
  bool body_over_cap = false;             // more than kSyncBodyCap bytes were sent
  std::optional<std::string> body_error;  // reading the body failed after the head arrived
};

struct SyncHttpFailure {
  std::string text;  // the transport's description
};

std::expected<SyncHttpReply, SyncHttpFailure> send_sync_http(const SyncHttpRequest& request);

// The raw value of the first header line named `name` (ASCII case-insensitive), blanks around
// it removed; none when absent.
std::optional<std::string> raw_header_value(const SyncHttpReply& reply, std::string_view name);

// Test seams, process-wide: a certificate file to trust and "host:port:addr:port" connect-to
// mappings, so that an https base address can be served from loopback. Not for production.
struct SyncHttpTestHooks {
  std::filesystem::path ca_file;
  std::vector<std::string> connect_to;
};
void set_sync_http_test_hooks(SyncHttpTestHooks hooks);
// When set: given the limit a request asks for (seconds), the limit in milliseconds that it is
// sent with, so that a test sees which limit each request asks for without waiting it out.
// An empty function restores the limits as asked.
void set_sync_time_limit_test_hook(std::function<long(long)> to_milliseconds);

}  // namespace kovrin::app
