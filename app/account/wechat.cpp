#include "app/account/wechat.hpp"

#include <limits>
#include <mutex>

#include "app/account/service_call.hpp"
#include "app/backend_endpoint/backend_endpoint.hpp"
#include "app/login/login_error.hpp"
#include "app/login/token_client.hpp"
#include "base/log.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::wechat";
constexpr std::string_view kKey = "errors.wechat";
constexpr std::string_view kInternal = "E-WECHAT-INTERNAL";
constexpr std::string_view kNotLoggedIn = "E-WECHAT-NOT-LOGGED-IN";
constexpr std::string_view kChangedText = "登录会话已变化";

std::mutex& wechat_refresh_lock() {
  static std::mutex m;
  return m;
}

const ServiceCodes& wechat_codes() {
  static const ServiceCodes codes{
      kKey, kInternal,
      [](std::string_view code) -> std::string_view {
        if (code == "invalid_logto_token") return "E-WECHAT-INVALID-LOGTO-TOKEN";
        if (code == "unauthorized_client") return "E-WECHAT-UNAUTHORIZED";
        if (code == "not_found") return "E-WECHAT-NOT-BOUND";
        if (code == "invalid_request") return "E-WECHAT-INVALID-REQUEST";
        return kInternal;
      },
      [](std::string_view error) {
        log_warn(kTarget, "wechat: 请求 orlenda 网络失败", {{"error", error}});
      },
      [](long status, std::optional<std::string_view> server_code) {
        if (server_code)
          log_warn(kTarget, "wechat: orlenda 返回错误",
                   {{"status", static_cast<std::int64_t>(status)}, {"server_code", *server_code}});
        else
          log_warn(kTarget, "wechat: orlenda 返回错误且响应体无法解析",
                   {{"status", static_cast<std::int64_t>(status)}});
      }};
  return codes;
}

AppError wechat_error(std::string_view code, std::string detail) {
  return command_error(code, kKey, std::move(detail));
}

const std::string& code_of(const AppError& e) {
  static const std::string none;
  if (const auto* c = std::get_if<AppError::Command>(&e.value)) return c->code;
  return none;
}

std::string detail_of(const AppError& e) {
  if (const auto* c = std::get_if<AppError::Command>(&e.value)) return c->detail;
  return {};
}

AppError map_wechat_refresh_error(const LoginError& error) {
  if (error.kind == LoginErrorKind::unauthorized)
    return wechat_error(kNotLoggedIn,
                        "refresh_token 已失效，请重新登录: " + fmt_login_error(error));
  return wechat_error(kInternal, "refresh_tokens: " + fmt_login_error(error));
}

AppError session_changed() {
  log_warn(kTarget, "wechat refresh_access_token: 登录会话已变化（epoch 不匹配），中止刷新");
  return wechat_error(kNotLoggedIn, "登录会话已变化，请重新发起操作");
}

// Reads a reply record; the failure is E-WECHAT-INTERNAL with `prefix` and the reader's text.
template <class F>
auto read_reply(std::string_view prefix, F&& read) -> std::expected<json::Value, AppError> {
  auto v = read();
  if (!v) return std::unexpected(wechat_error(kInternal, std::string(prefix) + v.error()));
  return std::move(*v);
}

}  // namespace

WechatContext default_wechat_context() {
  return WechatContext{&login_session_store(), [] { return backend_api_base(); },
                       [] { return oauth_client_config(); }};
}

std::expected<std::string, AppError> read_wechat_access_token(LoginSessionStore& session) {
  auto token = session.read_login_entry(kAccessEntry);
  if (!token)
    return std::unexpected(wechat_error(kInternal, "read access token: " + token.error()));
  if (!*token)
    return std::unexpected(wechat_error(kNotLoggedIn, "尚未登录（keychain 无 access token）"));
  return std::move(**token);
}

std::expected<std::string, AppError> refresh_access_token(const WechatContext& ctx,
                                                          const std::string& stale_token) {
  LoginSessionStore& s = *ctx.session;
  std::lock_guard wechat_lock(wechat_refresh_lock());
  std::lock_guard refresh_lock(s.token_refresh_lock());
  const std::uint64_t epoch = s.current_session_epoch();
  if (s.invalidated()) return std::unexpected(session_changed());
  auto current = s.read_session_credentials(epoch, kAccessEntry);
  if (!current && current.error() == kChangedText) return std::unexpected(session_changed());
  std::expected<std::string, AppError> token =
      !current    ? std::expected<std::string, AppError>(std::unexpected(
                        wechat_error(kInternal, "read access token: " + current.error())))
      : !*current ? std::expected<std::string, AppError>(std::unexpected(
                        wechat_error(kNotLoggedIn, "尚未登录（keychain 无 access token）")))
                  : std::expected<std::string, AppError>(**current);
  if (!token) {
    log_warn(kTarget, "wechat refresh_access_token: 读取 access token 失败",
             {{"error", detail_of(token.error())}});
    return token;
  }
  if (*token != stale_token) return token;
  auto refresh = s.read_session_credentials(epoch, kRefreshEntry);
  if (!refresh) {
    log_warn(kTarget, "wechat refresh_access_token: 读取 refresh_token 失败",
             {{"error", refresh.error()}});
    return std::unexpected(wechat_error(kNotLoggedIn, refresh.error()));
  }
  if (!*refresh) {
    log_warn(
        kTarget,
        "wechat refresh_access_token: access token 已过期且 keychain 无 refresh_token，需重新登录");
    return std::unexpected(
        wechat_error(kNotLoggedIn, "access token 已过期且无 refresh_token，请重新登录"));
  }
  auto tokens = refresh_oauth_token(ctx.login_config(), **refresh, std::nullopt);
  if (!tokens) {
    log_warn(kTarget, "wechat refresh_access_token: refresh_tokens 调用失败",
             {{"error", fmt_login_error(tokens.error())}});
    return std::unexpected(map_wechat_refresh_error(tokens.error()));
  }
  auto stored = s.store_refreshed_session(epoch, *tokens);
  if (!stored) {
    log_warn(kTarget, "wechat refresh_access_token: 写回刷新后的凭据失败",
             {{"error", stored.error()}});
    return std::unexpected(
        wechat_error(kInternal, "store refreshed login session: " + stored.error()));
  }
  if (!*stored) {
    log_warn(kTarget, "wechat refresh_access_token: 刷新期间登录会话已变化，丢弃结果");
    return std::unexpected(wechat_error(kNotLoggedIn, "登录会话已变化，已丢弃过期刷新结果"));
  }
  return tokens->access_token;
}

std::expected<json::Value, AppError> call_wechat_api(const WechatContext& ctx,
                                                     std::string_view method, std::string_view path,
                                                     const std::optional<json::Value>& body) {
  const std::string base = ctx.backend_base();
  auto token = read_wechat_access_token(*ctx.session);
  if (!token) return std::unexpected(std::move(token.error()));
  auto result = send_service_request(base, method, path, 15, *token, body, wechat_codes());
  if (!result && code_of(result.error()) == "E-WECHAT-INVALID-LOGTO-TOKEN") {
    auto fresh = refresh_access_token(ctx, *token);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    result = send_service_request(base, method, path, 15, *fresh, body, wechat_codes());
  }
  return result;
}

std::expected<json::Value, AppError> wechat_bind_status(const WechatContext& ctx) {
  auto v = call_wechat_api(ctx, "GET", "/wechat/bind/status", std::nullopt);
  if (!v) return v;
  return read_reply("解析绑定状态响应失败：", [&]() -> std::expected<json::Value, std::string> {
    using namespace service_json;
    auto m = members(*v, {"bound", "categories", "unsubscribed"}, "ServerBindStatusResponse");
    if (!m) return std::unexpected(m.error());
    auto bound = bool_of((*m)[0], "bound");
    if (!bound) return std::unexpected(bound.error());
    json::Value categories = nullptr;
    if (const json::Value* c = (*m)[1]; c && !c->is_null()) {
      auto list = strings_of(c, "categories");
      if (!list) return std::unexpected(list.error());
      json::Array a;
      for (auto& s : *list) a.push_back(std::move(s));
      categories = std::move(a);
    }
    bool unsubscribed = false;
    if (const json::Value* u = (*m)[2]) {
      auto b = bool_of(u, "unsubscribed");
      if (!b) return std::unexpected(b.error());
      unsubscribed = *b;
    }
    return json::Object{
        {"bound", *bound}, {"categories", categories}, {"unsubscribed", unsubscribed}};
  });
}

std::expected<json::Value, AppError> wechat_bind_request_qrcode(const WechatContext& ctx) {
  auto v = call_wechat_api(ctx, "POST", "/wechat/bind/qrcode", std::nullopt);
  if (!v) return v;
  return read_reply("解析绑定二维码响应失败：", [&]() -> std::expected<json::Value, std::string> {
    using namespace service_json;
    auto m = members(*v, {"qrcode_url", "scene_id", "expires_in"}, "ServerBindQrcodeResponse");
    if (!m) return std::unexpected(m.error());
    auto url = string_of((*m)[0], "qrcode_url");
    if (!url) return std::unexpected(url.error());
    auto scene = int_of((*m)[1], "scene_id", std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max());
    if (!scene) return std::unexpected(scene.error());
    auto expires = uint_of((*m)[2], "expires_in", std::numeric_limits<std::uint32_t>::max());
    if (!expires) return std::unexpected(expires.error());
    return json::Object{{"qrcodeUrl", *url}, {"sceneId", *scene}, {"expiresIn", *expires}};
  });
}

std::expected<void, AppError> wechat_notify_sync_event(
    const WechatContext& ctx, const std::string& event_type,
    std::optional<std::uint32_t> conflict_count) {
  json::Value count = nullptr;
  if (conflict_count) count = json::Value(static_cast<std::uint64_t>(*conflict_count));
  auto v = call_wechat_api(
      ctx, "POST", "/wechat/notify/me",
      json::Value(json::Object{{"conflict_count", count}, {"event_type", event_type}}));
  if (!v) return std::unexpected(std::move(v.error()));
  return {};
}

std::expected<void, AppError> wechat_set_preferences(const WechatContext& ctx,
                                                     const std::vector<std::string>& categories) {
  json::Array list;
  for (const auto& c : categories) list.push_back(c);
  auto v = call_wechat_api(ctx, "PATCH", "/wechat/bind/preferences",
                           json::Value(json::Object{{"categories", std::move(list)}}));
  if (!v) return std::unexpected(std::move(v.error()));
  return {};
}

std::expected<void, AppError> wechat_unbind(const WechatContext& ctx) {
  auto v = call_wechat_api(ctx, "DELETE", "/wechat/bind", std::nullopt);
  if (!v) return std::unexpected(std::move(v.error()));
  return {};
}

std::expected<std::string, AppError> wechat_subscribe_authorize(const WechatContext& ctx) {
  auto v = call_wechat_api(ctx, "POST", "/wechat/subscribe/authorize", std::nullopt);
  if (!v) return std::unexpected(std::move(v.error()));
  auto url = [&]() -> std::expected<std::string, std::string> {
    auto m = service_json::members(*v, {"authorization_url"}, "ServerSubscribeAuthorizeResponse");
    if (!m) return std::unexpected(m.error());
    return service_json::string_of((*m)[0], "authorization_url");
  }();
  if (!url)
    return std::unexpected(wechat_error(kInternal, "解析订阅授权 URL 响应失败：" + url.error()));
  return std::move(*url);
}

std::expected<json::Value, AppError> wechat_subscribe_status(const WechatContext& ctx) {
  auto v = call_wechat_api(ctx, "GET", "/wechat/subscribe/status", std::nullopt);
  if (!v) return v;
  return read_reply("解析订阅授权状态响应失败：", [&]() -> std::expected<json::Value, std::string> {
    using namespace service_json;
    auto m = members(*v, {"authorized_categories", "configured_categories"},
                     "ServerSubscribeStatusResponse");
    if (!m) return std::unexpected(m.error());
    auto authorized = strings_of((*m)[0], "authorized_categories");
    if (!authorized) return std::unexpected(authorized.error());
    std::vector<std::string> configured;
    if (const json::Value* c = (*m)[1]) {
      auto list = strings_of(c, "configured_categories");
      if (!list) return std::unexpected(list.error());
      configured = std::move(*list);
    }
    json::Array a, b;
    for (auto& s : *authorized) a.push_back(std::move(s));
    for (auto& s : configured) b.push_back(std::move(s));
    return json::Object{{"authorizedCategories", std::move(a)},
                        {"configuredCategories", std::move(b)}};
  });
}

}  // namespace kovrin::app
