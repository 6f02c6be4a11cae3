/*
 * Supplies the bearer value for sync requests, from a one-slot cache or by trading the stored
 * refresh token for a new access token. A cached token is tied to the session epoch it was
 * obtained under and is not handed out for another. Refreshes run under the session's refresh
 * lock, and a rotated refresh token is stored before the new access token is cached or returned.
 */
#include "app/sync_client/token.hpp"

#include <fmt/format.h>

#include "app/login/token_client.hpp"
#include "app/sync_client/frame.hpp"
#include "base/clock.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kSessionChanged = "登录会话已变化，本次同步凭据已丢弃";

// A clock before 1970 counts as 0; cast directly, -1 would become 18446744073709551615 and make
// cached tokens look expired.
std::uint64_t now_seconds() {
  const std::int64_t s = clock_now_unix_seconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

AppError unauthorized(std::optional<std::uint16_t> status, std::string detail) {
  return sync_external_error("E-EXT-SYNC-UNAUTHORIZED", status, false, std::move(detail));
}

// The cache slot, also when a holder left its mutex poisoned.
template <class F>
auto with_cache(F&& f) {
  auto held = sync_token_cache().lock();
  // Either outcome of lock() carries a guard, and held keeps it alive until f has returned.
  auto& guard = held ? *held : held.error().guard;
  return f(*guard);
}

// The cached token for `epoch`, looked up while the session still has that epoch.
std::optional<std::string> fast_lookup(LoginSessionStore& session, std::uint64_t epoch) {
  std::optional<std::string> hit;
  if (session.invalidated()) return hit;
  session.with_session_epoch(epoch, [&] { hit = cached_sync_access_token(now_seconds(), epoch); });
  return hit;
}

}  // namespace

// Looks for invalid_target in both the error code and the shown text, since either may carry it
// alone. Every other refresh failure becomes unauthorized with 401.
AppError sync_token_refusal(const LoginError& error, std::string_view resource) {
  const std::string shown = fmt_login_error(error);
  // The code is kept beside the displayed text, which does not carry it.
  if (error.oauth_error == "invalid_target" || shown.find("invalid_target") != std::string::npos)
    return sync_external_error(
        "E-EXT-SYNC-RESOURCE-UNREGISTERED", 400, false,
        fmt::format("Logto 未注册 resource {}，需在 Logto Console 添加该 API resource 后重试：{}",
                    resource, shown));
  return unauthorized(401, shown);
}

std::optional<std::string> cached_sync_access_token(std::uint64_t now, std::uint64_t epoch) {
  return with_cache([&](std::optional<CachedSyncToken>& slot) -> std::optional<std::string> {
    // The expiry second itself is too late: with expires_at 1600, the token is given at 1599 but
    // not at 1600.
    if (slot && slot->epoch == epoch && now < slot->expires_at) return slot->token;
    return std::nullopt;
  });
}

std::expected<std::string, AppError> get_sync_access_token() {
  const LoginServiceSettings settings = login_service_settings();
  return get_sync_access_token(login_session_store(), oauth_client_config_from(settings),
                               settings.sync_resource);
}

std::expected<std::string, AppError> get_sync_access_token(LoginSessionStore& session,
                                                           const OAuthClientConfig& config,
                                                           const std::string& resource) {
  const std::uint64_t e1 = session.current_session_epoch();
  if (auto hit = fast_lookup(session, e1)) return "Bearer " + *hit;
  std::lock_guard refresh(session.token_refresh_lock());
  // The epoch may have changed during the wait for the lock, so it is read again. The second
  // lookup can then find a token the previous holder cached, which saves another refresh.
  const std::uint64_t e2 = session.current_session_epoch();
  if (auto hit = fast_lookup(session, e2)) return "Bearer " + *hit;

  auto stored = session.read_session_credentials(e2, kRefreshEntry);
  if (!stored) return std::unexpected(unauthorized(std::nullopt, std::move(stored.error())));
  if (!*stored)
    return std::unexpected(
        unauthorized(std::nullopt, "未登录或缺少 refresh token，请先登录后再同步"));

  // Taken before the request, so the time the refresh takes counts against the lifetime rather
  // than extending it.
  const std::uint64_t t0 = now_seconds();
  auto answer = refresh_oauth_token(config, **stored, resource);
  if (!answer) return std::unexpected(sync_token_refusal(answer.error(), resource));
  if (answer->refresh_token) {
    auto written = session.write_rotated_refresh_token(e2, *answer->refresh_token);
    if (!written)
      return std::unexpected(
          unauthorized(std::nullopt, session.invalidate_login_session(e2, written.error())));
    if (!*written) return std::unexpected(unauthorized(std::nullopt, std::string(kSessionChanged)));
  }
  if (session.invalidated())
    return std::unexpected(unauthorized(std::nullopt, std::string(kSessionChanged)));
  // If the session left epoch e2 during the refresh, the new token is neither cached nor returned.
  const bool cached = session.with_session_epoch(e2, [&] {
    with_cache([&](std::optional<CachedSyncToken>& slot) {
      slot = CachedSyncToken{answer->access_token, t0 + kSyncTokenLifetimeSeconds, e2};
    });
  });
  if (!cached) return std::unexpected(unauthorized(std::nullopt, std::string(kSessionChanged)));
  return "Bearer " + answer->access_token;
}

}  // namespace kovrin::app
