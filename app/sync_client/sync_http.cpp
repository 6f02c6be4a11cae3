/*
 * Performs one blocking HTTP request through libcurl and turns what arrived into a reply or a
 * transport failure. While curl_easy_perform runs, two callbacks fill one Exchange on the sender's
 * stack with header lines and body bytes; the sender then judges that record together with the
 * result code. The process-wide test hooks are guarded by one mutex and copied before the
 * transfer.
 */
#include "app/sync_client/sync_http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/text.hpp"

namespace kovrin::app {
namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
SyncHttpTestHooks& hooks() {
  static SyncHttpTestHooks h;
  return h;
}
std::function<long(long)>& time_limit_hook() {
  static std::function<long(long)> f;
  return f;
}

struct Exchange {
  std::vector<std::string> header_lines;
  bool head_done = false;  // the blank line after a final (non-1xx) status arrived
  long last_status = 0;
  std::string body;
  bool over_cap = false;
};

// libcurl calls this once per header line. A status line starts the record afresh, so a 100 head
// is dropped when the final one follows. In "HTTP/1.1 503 Busy" the space is at index 8, and the
// three characters from index 9 give 503.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    x->header_lines.clear();
    x->head_done = false;
    const std::size_t sp = line.find(' ');
    x->last_status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  if (line.empty()) {
    // A 1xx head leaves this false, so a transfer that ends right after it still counts as having
    // no reply.
    if (x->last_status >= 200) x->head_done = true;
    return n;
  }
  x->header_lines.emplace_back(line);
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // The stored body never exceeds the cap, so the subtraction below cannot wrap. With 8,388,600
  // bytes held, a chunk of 8 fits exactly; of a chunk of 16 the first 8 bytes are kept and
  // over_cap is set.
  if (x->body.size() + n > kSyncBodyCap) {
    x->body.append(data, kSyncBodyCap - x->body.size());
    x->over_cap = true;
    return 0;  // stops the transfer: nothing beyond the cap is read
  }
  x->body.append(data, n);
  return n;
}

}  // namespace

void set_sync_http_test_hooks(SyncHttpTestHooks h) {
  std::lock_guard lock(hooks_mutex());
  hooks() = std::move(h);
}

void set_sync_time_limit_test_hook(std::function<long(long)> to_milliseconds) {
  std::lock_guard lock(hooks_mutex());
  time_limit_hook() = std::move(to_milliseconds);
}

std::optional<std::string> raw_header_value(const SyncHttpReply& reply, std::string_view name) {
  for (const std::string& line : reply.header_lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (ascii_lower(trim(std::string_view(line).substr(0, colon))) != ascii_lower(name)) continue;
    std::string_view v = std::string_view(line).substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

std::expected<SyncHttpReply, SyncHttpFailure> send_sync_http(const SyncHttpRequest& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(SyncHttpFailure{"curl_easy_init failed"});
  CURL* c = curl.get();
  SyncHttpTestHooks seams;
  std::function<long(long)> limit_ms;
  {
    // Only the copying happens under the lock; limit_ms runs after its release, so a hook that
    // sets hooks itself does not deadlock.
    std::lock_guard lock(hooks_mutex());
    seams = hooks();
    limit_ms = time_limit_hook();
  }
  Exchange x;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // No "Expect: 100-continue" round trip for larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  // libcurl does not copy these lists, so they must live until curl_easy_perform has returned.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          &curl_slist_free_all);
  curl_slist* connect_to = nullptr;
  for (const std::string& m : seams.connect_to)
    connect_to = curl_slist_append(connect_to, m.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_list(connect_to,
                                                                           &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Matches every host, so proxy settings from the environment are ignored.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (limit_ms) {
    const long ms = limit_ms(request.time_limit_seconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  } else {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, request.time_limit_seconds);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.time_limit_seconds);
  }
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 8L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  if (connect_list) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_list.get());
  if (!seams.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, seams.ca_file.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps the pointer, not the bytes: request.body must stay unchanged until the
    // transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(c);
  const std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // The head, not rc, decides between failure and reply: a timeout halfway through the body still
  // returns the status and the bytes read, with body_error set.
  if (!x.head_done) return std::unexpected(SyncHttpFailure{rc == CURLE_OK ? "no reply" : text});
  SyncHttpReply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.header_lines = std::move(x.header_lines);
  reply.body = std::move(x.body);
  reply.body_over_cap = x.over_cap;
  // The 0 returned by on_body ends the transfer with CURLE_WRITE_ERROR; when the cap caused it,
  // body_over_cap alone reports that.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.over_cap)) reply.body_error = text;
  return reply;
}

}  // namespace kovrin::app
