// The WeChat client of the maker's account back end and its seven commands' work: the stored
// access token as bearer, one refresh through the login service's token endpoint when the
// service says the token is no longer valid (then one repeat of the request), the service's
// refusals mapped to E-WECHAT-* codes, and each command's reply record.
//
//   WechatContext ctx = default_wechat_context();
//   auto status = wechat_bind_status(ctx);   // {"bound":…,"categories":…,"unsubscribed":…}
//
// Lock order: the WeChat refresh lock, then the session's token refresh lock (then, inside
// the session store, its own lock). No request is made to the service while either is held;
// the refresh grant is.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/login/oauth_config.hpp"
#include "app/login/session_store.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

struct WechatContext {
  LoginSessionStore* session = nullptr;
  std::function<std::string()> backend_base;
  std::function<OAuthClientConfig()> login_config;
};
// The process's session, backend_api_base and oauth_client_config.
WechatContext default_wechat_context();

std::expected<std::string, AppError> read_wechat_access_token(LoginSessionStore& session);
// The token to use after the service refused `stale_token`: another command's fresher one,
// or a new one from one refresh grant.
std::expected<std::string, AppError> refresh_access_token(const WechatContext& ctx,
                                                          const std::string& stale_token);
// method: GET, POST, PATCH or DELETE; body only for the notify POST and the PATCH.
std::expected<json::Value, AppError> call_wechat_api(const WechatContext& ctx,
                                                     std::string_view method, std::string_view path,
                                                     const std::optional<json::Value>& body);

std::expected<json::Value, AppError> wechat_bind_status(const WechatContext& ctx);
std::expected<json::Value, AppError> wechat_bind_request_qrcode(const WechatContext& ctx);
std::expected<void, AppError> wechat_notify_sync_event(const WechatContext& ctx,
                                                       const std::string& event_type,
                                                       std::optional<std::uint32_t> conflict_count);
std::expected<void, AppError> wechat_set_preferences(const WechatContext& ctx,
                                                     const std::vector<std::string>& categories);
std::expected<void, AppError> wechat_unbind(const WechatContext& ctx);
std::expected<std::string, AppError> wechat_subscribe_authorize(const WechatContext& ctx);
std::expected<json::Value, AppError> wechat_subscribe_status(const WechatContext& ctx);

}  // namespace kovrin::app
