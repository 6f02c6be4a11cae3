/*
 * Performs one blocking HTTP request on a fresh libcurl handle and sorts the outcome into an
 * answer or a failure. While the transfer runs, on_body collects the body in a Sink on the
 * caller's stack and aborts once a cap is reached. The checks after the transfer depend on their
 * order: error status first, then an unfollowed redirect, then a body cut at the cap, then the
 * remaining transport errors.
 */
#include "app/login/http_call.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kovrin::app {
namespace {

// Passed to on_body as a raw pointer, so it has to stay alive until curl_easy_perform returns.
struct Sink {
  CURL* curl = nullptr;
  std::string body;
  bool too_large = false;
  bool error_status_fails = true;
};

// libcurl calls this for each piece of the body, so the cap applies to the running total. With
// 60000 bytes held and a cap of 65536, a piece of 16384 adds its first 5536 bytes, sets too_large
// and returns 0. As body never exceeds the cap, cap - body.size() cannot wrap around.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  const std::size_t cap = status >= 400 && sink->error_status_fails ? kErrorBodyCap : kBodyCap;
  if (sink->body.size() + n > cap) {
    sink->body.append(data, cap - sink->body.size());
    sink->too_large = true;
    return 0;  // stops the transfer
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

std::expected<HttpCallAnswer, HttpCallFailure> http_call(const HttpCallRequest& request) {
  static std::once_flag once;
  // Global initialisation has to come before the first handle; call_once makes concurrent first
  // callers wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl)
    return std::unexpected(
        HttpCallFailure{HttpCallFailure::Kind::other, 0, "curl_easy_init failed", {}});
  CURL* c = curl.get();
  Sink sink{c, {}, false, request.error_status_fails};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which would be unsuited to calls from several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, request.time_limit_seconds);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.time_limit_seconds);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 10L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.body.empty() && request.method != "POST") {
    // A PATCH or DELETE without a body sends none (no length, no content type).
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body.empty()) {
    // A POST without a body: "Content-Length: 0" (servers refuse a POST without a length),
    // and no form content type.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    header_list.reset(curl_slist_append(header_list.release(), "Content-Type:"));
    // Set again because appending to an empty list creates a new head, while the handle still
    // holds the null pointer given earlier.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the body, so request.body must not change during
    // the transfer. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A write error caused by the cap still counts as a status failure, since the body was cut on
  // purpose. A 500 that times out halfway through its body falls through to the transport errors
  // below.
  if (request.error_status_fails && status >= 400 &&
      (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.too_large))) {
    return std::unexpected(HttpCallFailure{HttpCallFailure::Kind::status, status,
                                           "HTTP status " + std::to_string(status),
                                           std::move(sink.body)});
  }
  // A redirect that was not followed is no answer: its body is not the resource asked for.
  char* location = nullptr;
  // A 3xx without a target leaves location null and is returned as an ordinary answer.
  if (!request.follow_redirects && rc == CURLE_OK &&
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    return std::unexpected(HttpCallFailure{HttpCallFailure::Kind::other,
                                           status,
                                           "拒绝跟随重定向（HTTP " + std::to_string(status) + "）",
                                           {}});
  }
  // The body holds exactly the first kBodyCap bytes here. Callers must look at body_too_large
  // before they parse it.
  if (rc == CURLE_WRITE_ERROR && sink.too_large) {
    return HttpCallAnswer{status, std::move(sink.body), true};
  }
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    const auto kind = rc == CURLE_OPERATION_TIMEDOUT ? HttpCallFailure::Kind::timed_out
                                                     : HttpCallFailure::Kind::other;
    return std::unexpected(HttpCallFailure{kind, 0, std::move(text), {}});
  }
  return HttpCallAnswer{status, std::move(sink.body), false};
}

}  // namespace kovrin::app
