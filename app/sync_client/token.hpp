// The sync access token: an access token for the sync resource, obtained from the stored
// login refresh token, cached process-wide for 3540 seconds under the login session's epoch,
// with a rotated refresh token written back to the credential store.
//
//   auto bearer = get_sync_access_token();   // "Bearer eyJ…", or E-EXT-SYNC-UNAUTHORIZED, …
//
// Lock order: the session's refresh lock, the session lock, the cache's mutex. At most one
// refresh is in flight in the process; the lifetime the login service states is not used, so
// a token it makes shorter-lived than the cache keeps failing until the entry ages out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/login/login_error.hpp"
#include "app/login/oauth_config.hpp"
#include "app/login/session_store.hpp"

namespace kovrin::app {

inline constexpr std::uint64_t kSyncTokenLifetimeSeconds = 3540;

// A copy of the cached token when it was obtained under `epoch` and `now` < its expiry.
std::optional<std::string> cached_sync_access_token(std::uint64_t now, std::uint64_t epoch);

// For the process-wide session and the login configuration in force.
std::expected<std::string, AppError> get_sync_access_token();

// A refused refresh grant as the sync error: the provider's "invalid_target", kept as the
// OAuth code or only in the displayed text, says the sync resource is not registered
// (E-EXT-SYNC-RESOURCE-UNREGISTERED); every other refusal is E-EXT-SYNC-UNAUTHORIZED.
AppError sync_token_refusal(const LoginError& error, std::string_view resource);

// The same over a given session, configuration and sync resource identifier.
std::expected<std::string, AppError> get_sync_access_token(LoginSessionStore& session,
                                                           const OAuthClientConfig& config,
                                                           const std::string& resource);

}  // namespace kovrin::app
