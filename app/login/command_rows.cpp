/*
 * Binds the session command names to handlers, declaring for each the thread it runs on, the
 * shared state it takes and the error codes it may report. The handlers hold little logic: they
 * hand the login session store and the client config to the login functions, and wrap that work in
 * run_labeled, except in auth_start_login. Logout and update preparation also touch the pending
 * login in LoginState, and clear it before their labeled step.
 */
#include "app/login/command_rows.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "app/login/login_flow.hpp"
#include "base/paths.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using OptS = std::optional<std::string>;
using Login = State<"login", LoginState, "LoginState">;
using Opener = Service<LoginOpener>;

// get_session returns a plain json::Value made by auth_session_json, so no type ties that object
// to these fields: change both together.
constexpr json::FieldDesc kAuthSessionFields[] = {
    shape_field("sub", contract_type<S>),
    shape_field("email", contract_type<OptS>),
    shape_field("name", contract_type<OptS>),
    shape_field("picture", contract_type<OptS>),
};
constexpr json::TypeDesc kAuthSession = shape("AuthSession", kAuthSessionFields);
constexpr json::TypeDesc kOptAuthSession{
    .kind = json::Kind::optional, .name = "option", .inner = &kAuthSession};

// There are three outcomes: a load failure passes on as the error, an absent session becomes JSON
// null, and a session becomes its JSON object. Hence the two checks, first of the expected, then
// of the optional inside it.
std::expected<json::Value, AppError> get_session() {
  return run_labeled("读取登录会话", []() -> std::expected<json::Value, AppError> {
    auto session = load_current_session(
        login_session_store(), oauth_client_config(),
        [](const OAuthClientConfig& c, std::string_view t) { return verify_id_token(c, t); });
    if (!session) return std::unexpected(std::move(session.error()));
    if (!*session) return json::Value(nullptr);
    return auth_session_json(**session);
  });
}

}  // namespace

void register_login_commands(CommandRegistry& r) {
  r.add(command<Login, Opener>(
      "auth_start_login", Runs::main_thread,
      [](LoginState& logins, LoginOpener& opener) { return auth_start_login(logins, opener); },
      Fails{"E-CMD-LOGIN-OPEN"}));
  r.add(command<>(
      "auth_get_session", Runs::async_blocking, &get_session, Returns{&kOptAuthSession},
      Fails{"E-CMD-IO", "E-EXT-LOGTO-NETWORK", "E-EXT-LOGTO-TIMEOUT", "E-EXT-LOGTO-500",
            "E-EXT-LOGTO-PARSE", "E-EXT-LOGTO-SIG", "E-EXT-LOGTO-JWKS", "E-EXT-LOGTO-UNKNOWN"}));
  // A missing session is a declared failure here, while auth_get_session answers null for it.
  r.add(command<>(
      "auth_refresh_session", Runs::async_blocking,
      [] {
        return run_labeled("刷新登录会话", [] {
          return refresh_login_session(login_session_store(), oauth_client_config());
        });
      },
      Fails{"E-CMD-LOGIN-NO-SESSION", "E-CMD-IO", "E-EXT-LOGTO-401", "E-EXT-LOGTO-NETWORK",
            "E-EXT-LOGTO-TIMEOUT", "E-EXT-LOGTO-500", "E-EXT-LOGTO-PARSE", "E-EXT-LOGTO-UNKNOWN"}));
  r.add(command<Login>(
      "auth_logout", Runs::async_blocking,
      [](LoginState& logins) {
        clear_pending_login(logins);
        std::optional<std::filesystem::path> folder;
        // Without a local folder the path stays empty and the logout still runs. The lambda below
        // captures folder by reference, so it has to run before this handler returns.
        if (auto dir = app_local_dir()) folder = *dir;
        return run_labeled("退出登录",
                           [&] { return login_session_store().logout_session(folder); });
      },
      Fails{"E-CMD-IO"}));
  r.add(command<Login>(
      "auth_prepare_for_update", Runs::async_blocking,
      [](LoginState& logins) {
        clear_pending_login(logins);
        // Nothing of the stored credentials needs moving for an update.
        return run_labeled("准备更新凭据迁移",
                           []() -> std::expected<bool, AppError> { return false; });
      },
      Fails{"E-CMD-IO"}));
}

}  // namespace kovrin::app
