// The signed-in user's picture for the interface: the `picture` claim of the verified identity
// token, fetched over https with the public-only client (no proxy, public addresses only,
// redirects https too, 5 s, at most 2 MiB), kept as the one file of the cache folder "avatar",
// and answered as a data URL. A download problem costs only the picture (null and one warning);
// only the session itself (credential store, token verification) fails the command.
//
//   auto url = load_account_avatar(login_session_store(), oauth_client_config(), verify, dir,
//                                  build_public_http_client(5, true, true));
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/login/login_flow.hpp"
#include "app/login/session_store.hpp"
#include "app/net_guard/public_http_client.hpp"

namespace kovrin::app {

inline constexpr std::size_t kAvatarMaxBytes = 2'097'152;
inline constexpr std::size_t kAvatarReadCap = kAvatarMaxBytes + 1;

// "data:<mime>;base64,<standard Base64>"; an unknown ext is application/octet-stream.
std::string avatar_data_url(std::string_view ext, std::string_view bytes);

// The ext of a Content-Type value (cut at ";", trimmed, ASCII lower-cased): png, jpg, gif,
// webp; none for anything else, an empty or missing value or bytes outside tab and 32..126.
std::optional<std::string> avatar_ext(std::optional<std::string_view> content_type);

// The address as it is requested and keyed: scheme and host lower-cased, the default port
// dropped, "/" for an empty path; none when it is not an absolute https address.
std::optional<std::string> normalized_avatar_url(std::string_view picture);

// Lower-case hex SHA-256 of sub, a line feed and the normalised address.
std::string avatar_cache_key(std::string_view sub, std::string_view url);

// The data URL or none; the application error of the credential store or the login error.
std::expected<std::optional<std::string>, AppError> load_account_avatar(
    LoginSessionStore& session, const OAuthClientConfig& config, const IdTokenVerifier& verify,
    const std::optional<std::filesystem::path>& local_dir, const PublicHttpClient& client);

}  // namespace kovrin::app
