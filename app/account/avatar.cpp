/*
 * Turns the `picture` claim of a verified identity token into a data URL, from the cache folder
 * when possible and over the network otherwise. The claim is first normalised, because the
 * normalised address goes into both the cache key and the request. A cached file is named by key
 * and ext, so the ext is all that is needed to rebuild the MIME type. A successful download
 * replaces the folder's contents before it is answered.
 */
#include "app/account/avatar.hpp"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <iterator>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kovrin_local_lib::avatar";
// Has to list every ext avatar_ext can return: a type added there alone would be stored but not
// found again, and so downloaded on each call.
constexpr std::array<std::string_view, 4> kExts = {"png", "jpg", "gif", "webp"};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A missing file and an unreadable one both give none, so either counts as a cache miss.
std::optional<std::string> read_whole(const fs::path& p) {
  auto bytes = read_file_bytes(p);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The empty optional converts to the success side of load_account_avatar's result, so the caller
// sees "no picture" and not an error.
std::optional<std::string> no_picture(std::string_view reason) {
  log_warn(kTarget, "[avatar] 头像拉取失败：" + std::string(reason));
  return std::nullopt;
}

// Every failure is ignored: the reply carries the downloaded picture all the same.
void store_in_cache(const fs::path& folder, const std::string& key, const std::string& ext,
                    const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // An error is tolerated when the folder exists all the same; the iterator below then sets ec
  // afresh.
  if (ec && !fs::is_directory(folder)) return;
  // Emptying the folder first drops the picture of an earlier address or user, whose key differs,
  // so one file remains after the write.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
  (void)write_file_atomic(folder / (key + "." + ext), bytes);
}

}  // namespace

std::string avatar_data_url(std::string_view ext, std::string_view bytes) {
  std::string_view mime = "application/octet-stream";
  if (ext == "png") mime = "image/png";
  if (ext == "jpg") mime = "image/jpeg";
  if (ext == "gif") mime = "image/gif";
  if (ext == "webp") mime = "image/webp";
  // Base64 makes 4 characters of every 3 bytes begun: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a final NUL, which lands on the string's own terminator and is not
  // counted in n.
  std::string b64(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  b64.resize(static_cast<std::size_t>(n));
  return "data:" + std::string(mime) + ";base64," + b64;
}

std::optional<std::string> avatar_ext(std::optional<std::string_view> content_type) {
  if (!content_type) return std::nullopt;
  // The whole value is checked, parameters included, so a stray byte after the ";" refuses a type
  // that would otherwise match.
  for (char c : *content_type) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return std::nullopt;
  }
  const std::string v = lower(trim(content_type->substr(0, content_type->find(';'))));
  if (v == "image/png") return "png";
  if (v == "image/jpeg" || v == "image/jpg") return "jpg";
  if (v == "image/gif") return "gif";
  if (v == "image/webp") return "webp";
  return std::nullopt;
}

std::optional<std::string> normalized_avatar_url(std::string_view picture) {
  const std::string_view text = trim(picture);
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || lower(text.substr(0, sep)) != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string authority = lower(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty() || authority.find_first_of(" \t\\") != std::string::npos)
    return std::nullopt;
  if (authority.ends_with(":443")) authority.resize(authority.size() - 4);
  if (authority.ends_with(":")) authority.pop_back();
  std::string out = "https://" + authority;
  if (rest.empty() || rest[0] != '/') out += '/';
  out += rest;
  return out;
}

std::string avatar_cache_key(std::string_view sub, std::string_view url) {
  // The line feed keeps the two parts apart: without it "ab" + "c" and "a" + "bc" would share a
  // key.
  return sha256_hex(std::string(sub) + "\n" + std::string(url));
}

std::expected<std::optional<std::string>, AppError> load_account_avatar(
    LoginSessionStore& session, const OAuthClientConfig& config, const IdTokenVerifier& verify,
    const std::optional<fs::path>& local_dir, const PublicHttpClient& client) {
  auto token = session.read_login_entry(kIdEntry);
  if (!token) return std::unexpected(app_error_from_message(token.error()));
  if (!*token) return std::optional<std::string>();
  auto claims = verify(config, **token);
  if (!claims) return std::unexpected(login_error_to_app_error(std::move(claims.error())));
  // Tested after verification, so a bad token is reported even when there is no folder or no
  // picture.
  if (!local_dir || !claims->picture || claims->picture->empty())
    return std::optional<std::string>();
  const auto url = normalized_avatar_url(*claims->picture);
  if (!url) return std::optional<std::string>();

  const fs::path folder = *local_dir / "avatar";
  const std::string key = avatar_cache_key(claims->sub, *url);
  for (std::string_view ext : kExts) {
    auto bytes = read_whole(folder / (key + "." + std::string(ext)));
    if (bytes && !bytes->empty()) return avatar_data_url(ext, *bytes);
  }

  // The status and the type are judged on the head: a refused answer's body is never read.
  auto answer = client.send(
      {.method = "GET", .url = *url, .headers = {}, .body = {}, .max_body_bytes = kAvatarReadCap},
      [](int status, const std::vector<HttpHeader>& headers) {
        return status >= 200 && status <= 299 &&
               avatar_ext(find_header(headers, "Content-Type")).has_value();
      });
  if (!answer) {
    const HttpError& e = answer.error();
    using K = HttpError::Kind;
    if (e.kind == K::Status) return no_picture("HTTP " + std::to_string(e.status.value_or(0)));
    // Headers present mean the answer had begun, so the failure is put down to the body; this
    // comes before the timeout test, and a timeout midway is reported as a body failure.
    if (e.kind == K::BodyTooLarge || !e.headers.empty()) return no_picture("读取响应体失败");
    if (e.kind == K::Timeout) return no_picture("请求超时");
    return no_picture("请求失败（网络或协议错误）");
  }
  if (answer->status < 200 || answer->status > 299)
    return no_picture("HTTP " + std::to_string(answer->status));
  const auto ext = avatar_ext(find_header(answer->headers, "Content-Type"));
  if (!ext) return no_picture("响应不是受支持的图片类型");
  // Exactly 2,097,152 bytes still pass; one more is refused, although the read cap is that one
  // byte higher.
  if (answer->body.empty() || answer->body.size() > kAvatarMaxBytes)
    return no_picture("图片为空或超过大小上限");
  store_in_cache(folder, key, *ext, answer->body);
  return avatar_data_url(*ext, answer->body);
}

}  // namespace kovrin::app
