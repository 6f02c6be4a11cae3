/*
 * Sends one local file to an object store as a signed HTTP PUT. Short-lived credentials come from
 * the sync service as JSON; the caller passes them on to the upload, which opens the file, fills
 * bucket and region into an endpoint pattern, signs the request with nested HMAC-SHA1 and streams
 * the file through libcurl. The pattern and the curl handle are process-wide, each behind its own
 * mutex, so uploads run one at a time. Local checks all come before the network is touched, and
 * success means a 2xx status.
 */
#include "app/sync_media/cos_upload.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include "app/net_guard/address_guard.hpp"
#include "app/sync_client/requests.hpp"
#include "app/sync_media/entity_walk.hpp"
#include "base/file_door.hpp"
#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// The service's replies are objects, whatever the record codec would also read.
constexpr json::RecordOptions kServiceReply{.objects_only = true};

using json::field;
constexpr json::FieldDesc kStsFields[] = {
    field<&StsCredentials::tmp_secret_id>("tmpSecretId"),
    field<&StsCredentials::tmp_secret_key>("tmpSecretKey"),
    field<&StsCredentials::token>("token"),
    field<&StsCredentials::expired_time>("expiredTime"),
    field<&StsCredentials::bucket>("bucket"),
    field<&StsCredentials::region>("region"),
};
constexpr auto kSts = json::record<StsCredentials>("StsCredentials", kStsFields, kServiceReply);

// 10 MiB, 10485760 bytes. A reply that grows past it is dropped whole rather than cut, and the
// error message then carries no excerpt.
constexpr std::size_t kErrorBodyCap = 10 * 1024 * 1024;

std::mutex& pattern_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the shared string, so callers hold pattern_mutex() for as long as they
// use it.
std::string& pattern_value() {
  static std::string p(kDefaultCosEndpoint);
  return p;
}

// Writes the high half of each byte first and keeps leading zeros: 0x0f becomes "0f". The output
// is therefore exactly 2 * n characters, as the signature text needs.
std::string lower_hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string sha1_hex(std::string_view s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return lower_hex(md, sizeof md);
}

// For failures without an HTTP status: the status stays empty and the error is marked retryable.
AppError upload_transport_error(std::string_view text) {
  return sync_external_error("E-EXT-SYNC-HTTP", std::nullopt, true,
                             fmt::format("COS 上传请求失败：{}", text));
}

// A DNS label: 1 to 63 of [a-z0-9-].
bool is_dns_label(std::string_view s) {
  // The empty test is needed because all_of is true for an empty range. Upper case is refused, not
  // folded.
  return !s.empty() && s.size() <= 63 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A key that stays the path of one object: no query, fragment, backslash, control character
// or ".." segment.
bool is_safe_key(std::string_view key) {
  // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 names, are not negative and do
  // not fall under the 0x20 test.
  for (unsigned char c : key)
    if (c == '?' || c == '#' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  std::size_t start = 0;
  // Walks whole segments, so "a/.." is refused at its second one while "a..b" passes. Moving start
  // to end + 1 steps past the size after the last segment, which ends the loop. An empty key
  // passes.
  while (start <= key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    if (key.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Whether a request to `host` (lower case, an IPv6 literal in its brackets) stays on this
// machine: an address of 127.0.0.0/8 in dotted decimal, [::1], or "localhost" or a name below
// it, which libcurl answers with a loopback address itself without asking a name server. Any
// other name goes to wherever the name service says, also one that begins like an address
// ("127.0.0.1.evil.example").
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const auto ip = parse_ip_literal(host.substr(1, host.size() - 2));
    // Builds ::1, with just the last of the address bytes set, and compares whole addresses, so
    // any spelling that parses to it matches.
    IpAddress loopback{.v6 = true};
    loopback.bytes[15] = 1;
    return ip && *ip == loopback;
  }
  const auto ip = parse_ip_literal(host);
  return ip && !ip->v6 && ip->bytes[0] == 127;
}

// The host of an authority ("host", "host:port", "[v6]:port"), in lower case.
std::string authority_host(std::string_view authority) {
  // "LocalHost:9000" gives "localhost", and "[::1]:9000" gives "[::1]". A bracketed literal is cut
  // after its bracket, since its own colons would mislead the search for a port; the brackets stay
  // because is_loopback_host looks for them.
  std::string host(authority);
  if (host.empty() || host.front() != '[') {
    if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  } else if (const std::size_t close = host.find(']'); close != std::string::npos) {
    host.resize(close + 1);
  }
  return ascii_lower(host);
}

// Whether the sync service of this session is a stand-in on this machine: the host of
// KOVRIN_SYNC_API_BASE, read as the requests read it, is a loopback one.
bool sync_service_is_on_loopback() {
  const std::string base = sync_api_base_url();
  const std::size_t sep = base.find("://");
  if (sep == std::string::npos) return false;
  std::string_view authority = std::string_view(base).substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  return is_loopback_host(authority_host(authority));
}

struct Endpoint {
  std::string base;       // scheme and authority
  std::string authority;  // host[:port], the signed host and the Host header
};

// Bucket and region are checked as labels before they enter the pattern, so neither can bring in a
// slash, colon or "@" and move the request to another host.
std::expected<Endpoint, std::string> endpoint_for(const StsCredentials& c) {
  if (!is_dns_label(c.bucket)) return std::unexpected(std::string("bucket 不是合法的主机名标签"));
  if (!is_dns_label(c.region)) return std::unexpected(std::string("region 不是合法的主机名标签"));
  std::string base = cos_endpoint_pattern();
  for (auto [hole, value] : {std::pair<std::string_view, std::string_view>{"{bucket}", c.bucket},
                             {"{region}", c.region}}) {
    // Replaces each occurrence of the hole: "{bucket}.{region}.example" with b1 and r2 becomes
    // "b1.r2.example". The loop ends because a label holds no braces, so each pass leaves fewer of
    // them.
    for (std::size_t at; (at = base.find(hole)) != std::string::npos;)
      base.replace(at, hole.size(), value);
  }
  const std::size_t sep = base.find("://");
  if (sep == std::string::npos) return std::unexpected(std::string("上传地址无效"));
  const std::string scheme = ascii_lower(base.substr(0, sep));
  std::string authority = base.substr(sep + 3);
  // The pattern must stop at the authority. A trailing slash is refused too, because the upload
  // adds "/" and the key itself.
  if (authority.empty() || authority.find_first_of("/?#@") != std::string::npos)
    return std::unexpected(std::string("上传地址无效"));
  const bool loopback = is_loopback_host(authority_host(authority));
  // Plain http passes for a loopback host alone; any scheme other than these two is refused even
  // there.
  if (scheme != "https" && !(scheme == "http" && loopback))
    return std::unexpected(std::string("上传地址必须为 https（回环地址除外）"));
  // The credentials of a stand-in sync service are the stand-in's, and so are the files of a
  // session pointed at it: an object store that is not on this machine as well, the built-in
  // public one when KOVRIN_SYNC_COS_ENDPOINT is unset, gets neither.
  if (!loopback && sync_service_is_on_loopback())
    return std::unexpected(
        std::string("同步服务地址在本机（KOVRIN_SYNC_API_BASE），对象存储地址却不在本机：请用 "
                    "KOVRIN_SYNC_COS_ENDPOINT 指定本机的对象存储"));
  // The authority keeps its spelling and port, since the same string goes into the URL, the
  // signature and the Host header.
  return Endpoint{scheme + "://" + authority, authority};
}

// The one upload handle of the process, used under its mutex so connections are reused.
struct UploadAgent {
  // Held from before the handle is reset until the result has been read; a curl easy handle must
  // not be used by two threads at once.
  std::mutex mutex;
  CURL* handle = nullptr;
};
UploadAgent& upload_agent() {
  // Created once, on first use, and never freed, so no destructor runs on it at process exit. If
  // curl_easy_init fails the handle stays null for good, and each upload reports that.
  static UploadAgent* agent = [] {
    auto* a = new UploadAgent;
    a->handle = curl_easy_init();
    return a;
  }();
  return *agent;
}

// State of one upload, reached by both curl callbacks through their user pointer. It lives on the
// uploader's stack, which outlasts the transfer.
struct Transfer {
  int fd = -1;  // the upload's file, owned by the call that runs the transfer
  bool read_failed = false;
  std::string body;
  bool body_over_cap = false;
};

// Returns what one read gives, which may be less than asked; 0 at end of file tells curl the body
// is finished. An interrupted read is tried again. Other errors abort the transfer and set
// read_failed, so the caller can tell a disk error from a network one.
std::size_t read_file_part(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  for (;;) {
    const ssize_t n = ::read(t->fd, buffer, size * count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    t->read_failed = true;
    return CURL_READFUNC_ABORT;
  }
}

// Returning less than n would make curl fail the transfer and hide the server's status, so bytes
// past the cap are still counted as taken.
std::size_t keep_reply(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->body_over_cap) {
    if (t->body.size() + n > kErrorBodyCap) {
      t->body_over_cap = true;
      t->body.clear();
    } else {
      t->body.append(data, n);
    }
  }
  return n;  // drained, also beyond the cap
}

std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace

void set_cos_endpoint_pattern(std::string pattern) {
  std::lock_guard lock(pattern_mutex());
  pattern_value() = std::move(pattern);
}
// The environment override wins over the stored pattern. The result is a copy, so it stays valid
// after the lock is released and another thread sets a new pattern.
std::string cos_endpoint_pattern(const EnvLookup& env) {
  if (auto pattern = sync_cos_endpoint_override(env)) return std::move(*pattern);
  std::lock_guard lock(pattern_mutex());
  return pattern_value();
}

std::expected<StsCredentials, json::Error> deserialize_sts_credentials(std::string_view text) {
  return json::from_text(text, kSts);
}

std::expected<StsCredentials, AppError> fetch_media_sts_credentials(const SyncApiClient& client,
                                                                    std::string_view library_id) {
  // Named as every other request names the library: in canonical form.
  auto path = sync_library_path(library_id, "/media/sts");
  // An id that yields no path ends here, before a request is made.
  if (!path) return std::unexpected(std::move(path.error()));
  return sync_json_call<StsCredentials>(client, "GET", client.base + *path, "媒体 STS 获取失败",
                                        "媒体 STS", {}, 30, deserialize_sts_credentials);
}

std::string cos_url_encode(std::string_view text) { return sync_query_escape(text); }

// Returns hex text, 40 characters for SHA-1, not raw bytes. The signing step uses that text itself
// as the key of its second HMAC.
std::string hmac_sha1_hex(std::string_view key, std::string_view message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &len);
  return lower_hex(md, len);
}

// Chains two HMACs: the secret key over the time window gives a signing key, which then signs a
// digest of the request. Host, key and token must be the very values the request sends, or the
// server computes a different signature.
std::string cos_authorization(std::string_view key_time, std::string_view host,
                              std::string_view key, std::string_view token,
                              std::string_view secret_id, std::string_view secret_key) {
  const std::string signing_key = hmac_sha1_hex(secret_key, key_time);
  // The two signed headers in name order: host, then x-cos-security-token.
  const std::string header_list = ascii_lower(cos_url_encode("host")) + ";" +
                                  ascii_lower(cos_url_encode("x-cos-security-token"));
  const std::string header_string =
      ascii_lower(cos_url_encode("host")) + "=" + cos_url_encode(host) + "&" +
      ascii_lower(cos_url_encode("x-cos-security-token")) + "=" + cos_url_encode(token);
  // Lower-case method, path, an empty line for the absent query parameters, then the headers. For
  // key a/b.png the first two lines are "put" and "/a/b.png". The path goes in unescaped, as it
  // does in the URL.
  const std::string request_text = "put\n/" + std::string(key) + "\n\n" + header_string + "\n";
  const std::string string_to_sign =
      "sha1\n" + std::string(key_time) + "\n" + sha1_hex(request_text) + "\n";
  const std::string signature = hmac_sha1_hex(signing_key, string_to_sign);
  return fmt::format(
      "q-sign-algorithm=sha1&q-ak={}&q-sign-time={}&q-key-time={}&q-header-list={}"
      "&q-url-param-list=&q-signature={}",
      secret_id, key_time, key_time, header_list, signature);
}

// Keeps at most 200 characters, not bytes: 200 characters of three bytes each keep 600 bytes.
// Repairing the text first lets the walk step by whole sequences, so the cut never splits one.
// Exactly 200 characters come back without the ellipsis.
std::string cos_reply_excerpt(std::string_view body) {
  const std::string text = lossy_utf8(body);
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < text.size() && chars < 200) {
    pos += utf8_sequence_length(static_cast<unsigned char>(text[pos]));
    ++chars;
  }
  if (pos >= text.size()) return text;
  return text.substr(0, pos) + "…";
}

std::expected<void, AppError> upload_media_object(const StsCredentials& credentials,
                                                  std::string_view key, const fs::path& file_path,
                                                  std::string_view content_type,
                                                  const fs::path& library) {
  // A medium of a question may be a link to the library's index: never opened, never sent.
  const fs::path libraries[] = {library};
  // An empty library path gives an empty span, so no library is named to the check. Failures here
  // are local ones and are reported as command errors, not as upload errors.
  auto opened =
      open_file(file_path, O_RDONLY,
                {.links = Links::follow,
                 .libraries = std::span<const fs::path>(libraries, library.empty() ? 0 : 1)});
  if (!opened) {
    const FileOpenError& e = opened.error();
    return std::unexpected(
        sync_command_error(e.kind == FileOpenError::Kind::system
                               ? std::error_code(e.err, std::generic_category()).message()
                               : e.message));
  }
  // Owns the descriptor and closes it on every return below; the transfer merely borrows the
  // number.
  const UniqueFd file = std::move(*opened);
  // The signed window opens one second before the local clock. With expired_time 1700000000, a
  // clock of 1700000001 gives start 1700000000 and is refused, as the window would be empty. That
  // error is not retryable, because the same credentials cannot work later.
  const std::int64_t start = unix_now() - 1;
  if (start >= credentials.expired_time)
    return std::unexpected(sync_external_error("E-EXT-SYNC-HTTP", std::nullopt, false,
                                               "COS STS 凭证已过期，请重新同步"));
  auto endpoint = endpoint_for(credentials);
  if (!endpoint) return std::unexpected(upload_transport_error(endpoint.error()));
  if (!is_safe_key(key))
    return std::unexpected(upload_transport_error("对象键含非法字符或上跳路径"));
  const std::string key_time = fmt::format("{};{}", start, credentials.expired_time);
  const std::string authorization =
      cos_authorization(key_time, endpoint->authority, key, credentials.token,
                        credentials.tmp_secret_id, credentials.tmp_secret_key);
  // These values become header lines. A line break would start a further header, and a NUL would
  // cut the line short when it is passed as a C string.
  for (std::string_view v :
       {std::string_view(authorization), std::string_view(credentials.token), content_type})
    if (v.find_first_of("\r\n") != std::string_view::npos || v.find('\0') != std::string_view::npos)
      return std::unexpected(upload_transport_error("请求头含非法字符"));
  // Asks the open descriptor, not the path, so the size belongs to the file being read even if the
  // path is replaced meanwhile.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    return std::unexpected(
        upload_transport_error(std::error_code(errno, std::generic_category()).message()));
  const std::string url = endpoint->base + "/" + std::string(key);

  UploadAgent& agent = upload_agent();
  std::lock_guard hold(agent.mutex);
  CURL* c = agent.handle;
  if (c == nullptr) return std::unexpected(upload_transport_error("curl_easy_init failed"));
  curl_easy_reset(c);  // options only; the connection cache stays
  Transfer t;
  t.fd = file.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary strings may die at once.
  headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
  headers = curl_slist_append(headers, ("x-cos-security-token: " + credentials.token).c_str());
  headers = curl_slist_append(headers, ("Content-Type: " + std::string(content_type)).c_str());
  // Replaces the Host header curl would write, so that it matches the signed host exactly.
  headers = curl_slist_append(headers, ("Host: " + endpoint->authority).c_str());
  // An empty value removes the header; curl would otherwise ask for, and wait on, a 100 Continue
  // before larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The signature covers this host alone, so a redirect is not followed; a 3xx ends below as an
  // error with its status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);  // tracing would print the token
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Matches every host, so proxies set in the environment are bypassed.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Bounds the whole transfer, connecting included, to five minutes.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 300L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 10L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  // Announces the length up front as Content-Length.
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_file_part);
  curl_easy_setopt(c, CURLOPT_READDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &keep_reply);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // Stays 0 when no response arrived, which the code below uses to tell a transport failure from a
  // refusal.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The buffer and the header list end with this call while the handle lives on, so it must not
  // keep pointers to them.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  // A curl error after a 2xx, such as a connection lost while the reply is read, still counts as
  // success unless the file could not be read. With another status, say 403, the code falls
  // through and reports the server's answer; curl's own text is used just when the status is 0.
  if (rc != CURLE_OK && !(status >= 200 && status <= 299 && !t.read_failed)) {
    if (t.read_failed) return std::unexpected(upload_transport_error("读取上传文件失败"));
    const std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (status == 0) return std::unexpected(upload_transport_error(text));
  }
  if (status >= 200 && status <= 299) return {};
  const std::string excerpt = t.body_over_cap ? std::string() : cos_reply_excerpt(t.body);
  // Timeouts, throttling and server errors may pass: 408, 429 and 503 are retryable, while 403 or
  // 301 is not.
  const bool retryable = status == 408 || status == 429 || status >= 500;
  return std::unexpected(
      sync_external_error("E-EXT-SYNC-HTTP", static_cast<std::uint16_t>(status), retryable,
                          fmt::format("COS 上传 {} 失败（HTTP {}）：{}", key, status, excerpt)));
}

}  // namespace kovrin::app
