// Temporary storage credentials from the synchronisation service, and the signed PUT that
// stores one local file as an object of the cloud's object store (HMAC-SHA1 request
// signature over the method, the key and the two signed headers host and
// x-cos-security-token).
//
//   auto creds = kovrin::app::fetch_media_sts_credentials(client, uuid);
//   if (!creds) return std::unexpected(creds.error());
//   auto put = kovrin::app::upload_media_object(*creds, "media/<lib>/0a1b2c3d4e5f.png", path,
//                                               "image/png");   // streamed from the file
//
// Neither the secret key nor the security token ever enters a message or a log line. The
// bucket and the region go into the host name, so a bucket or region that is not a DNS label
// and a key that could leave its path ("?", "#", "\", control characters, a ".." segment) are
// refused before anything is sent: the signed PUT, token included, must reach only the bucket.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/sync_client/frame.hpp"
#include "base/json/error.hpp"

namespace kovrin::app {

struct StsCredentials {
  std::string tmp_secret_id;   // `tmpSecretId`
  std::string tmp_secret_key;  // `tmpSecretKey`
  std::string token;
  std::int64_t expired_time = 0;  // `expiredTime`, Unix seconds
  std::string bucket;
  std::string region;
  friend bool operator==(const StsCredentials&, const StsCredentials&) = default;
};

// The object store's public endpoint: scheme and authority with {bucket} and {region}.
inline constexpr std::string_view kDefaultCosEndpoint =
    "https://{bucket}.cos.{region}.myqcloud.com";

// The endpoint pattern of every upload of the process (a setting; tests point it at a fake on
// a *.localhost name). KOVRIN_SYNC_COS_ENDPOINT, when set, is read afresh by every upload and
// wins over the setting. Plain http is accepted only for a loopback host (127.0.0.0/8 in dotted
// decimal, [::1], localhost and the names below it), and while the sync service is a stand-in
// on loopback (KOVRIN_SYNC_API_BASE) only a loopback endpoint is: the upload is refused before
// any request rather than sent to the public object store.
void set_cos_endpoint_pattern(std::string pattern);
std::string cos_endpoint_pattern(const EnvLookup& env = process_env);

// The `data` of the credential reply: an object of the six keys or an array of their values.
std::expected<StsCredentials, json::Error> deserialize_sts_credentials(std::string_view text);

// GET /api/sync/<library id>/media/sts through the request frame, the uuid in canonical form
// (E-CMD-SYNC-NO-UUID, nothing sent, for a text that is no uuid).
std::expected<StsCredentials, AppError> fetch_media_sts_credentials(const SyncApiClient& client,
                                                                    std::string_view library_id);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string cos_url_encode(std::string_view text);

// HMAC-SHA1 of `message` under `key`, 40 lower-case hex digits.
std::string hmac_sha1_hex(std::string_view key, std::string_view message);

// The Authorization value of a PUT of `key` to `host` with key time `key_time`
// ("<start>;<end>").
std::string cos_authorization(std::string_view key_time, std::string_view host,
                              std::string_view key, std::string_view token,
                              std::string_view secret_id, std::string_view secret_key);

// Uploads the file at `file_path` under `key` (no leading "/") with `content_type`. A file
// that is a database (one this process has open, or of `library` when one is given) is never
// opened: E-CMD-IO with the reason, and nothing is sent.
std::expected<void, AppError> upload_media_object(const StsCredentials& credentials,
                                                  std::string_view key,
                                                  const std::filesystem::path& file_path,
                                                  std::string_view content_type,
                                                  const std::filesystem::path& library = {});

// The message of an error reply: the body as text (invalid UTF-8 replaced), cut to its first
// 200 characters followed by "…" when longer.
std::string cos_reply_excerpt(std::string_view body);

}  // namespace kovrin::app
