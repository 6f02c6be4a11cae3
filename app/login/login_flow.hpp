// The sign-in's flows: starting a sign-in in the system browser, completing it from the
// `kovrin://callback` link, refreshing the session, reading the signed-in user, logging out;
// and the deep-link hand-off that runs a callback on a thread of its own.
//
//   auth_start_login(logins, opener);                      // the browser shows the login page
//   dispatch_login_links(app, logins, {"kovrin://callback?code=…&state=…"});
//   // … auth://login-result reaches the window "main"
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/login/id_token.hpp"
#include "app/login/login_error.hpp"
#include "app/login/oauth_config.hpp"
#include "app/login/session_store.hpp"
#include "app/login_session/login_state.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// Opens an address in the system browser; the opener's failure text.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// The window shell's opener, as a managed service of auth_start_login.
struct LoginOpener {
  UrlOpener open;
};

// The pending sign-in may complete for this long after its start.
inline constexpr std::chrono::seconds kPendingLoginLifetime{600};

// The start of a sign-in: verifier, state and nonce drawn in this order (the first failure of
// `random` stops the process with "系统随机数源不可用"). The address opened is never logged or
// returned.
std::expected<void, AppError> start_login(LoginState& logins, LoginSessionStore& session,
                                          const OAuthClientConfig& config,
                                          const RandomBytes& random, const UrlOpener& opener);
std::expected<void, AppError> auth_start_login(LoginState& logins, const LoginOpener& opener);

// Removes the pending sign-in, if any.
void clear_pending_login(LoginState& logins);

// Verifies a kept identity token.
using IdTokenVerifier =
    std::function<std::expected<Claims, LoginError>(const OAuthClientConfig&, std::string_view)>;
// Verifies the identity token of a sign-in against the pending sign-in's nonce.
using SignInVerifier = std::function<std::expected<Claims, LoginError>(
    const OAuthClientConfig&, std::string_view token, std::string_view nonce)>;

struct CallbackContext {
  LoginSessionStore* session = nullptr;
  OAuthClientConfig config;
  SignInVerifier verify;
  std::function<std::chrono::system_clock::time_point()> now;
};
CallbackContext default_callback_context();

// The parameters of a callback address, read from its query alone (form-decoded; the last
// occurrence of a name counts; the path and the fragment are ignored).
struct LoginCallbackParams {
  std::optional<std::string> code, state, error;
};
LoginCallbackParams login_callback_params(std::string_view url);

// The callback's work up to the commit: the verified claims, or the login error.
std::expected<Claims, LoginError> complete_login_callback(const std::string& url,
                                                          LoginState& logins,
                                                          const CallbackContext& context);

// The session object of the interface: sub, email, name, picture (absent ones null).
json::Value auth_session_json(const Claims& claims);

// Completes the callback and tells the window "main" through auth://login-result.
void handle_login_callback(AppHandle& app, LoginState& logins, const std::string& url,
                           const CallbackContext& context);

// Starts one thread for the first login callback among `urls` (the others are dropped).
// `app` and `logins` must outlive the thread (the shell's live until the process ends). True
// when a thread was started.
bool dispatch_login_links(AppHandle& app, LoginState& logins, const std::vector<std::string>& urls);

// The refresh of auth_refresh_session.
std::expected<void, AppError> refresh_login_session(LoginSessionStore& session,
                                                    const OAuthClientConfig& config);
// The signed-in user of auth_get_session, or none.
std::expected<std::optional<Claims>, AppError> load_current_session(LoginSessionStore& session,
                                                                    const OAuthClientConfig& config,
                                                                    const IdTokenVerifier& verify);

// Runs `work`, turning an exception into E-CMD-IO "<label>后台任务异常终止：<reason>".
template <class F>
auto run_labeled(std::string_view label, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(command_error("E-CMD-IO", "errors.cmd.io",
                                         std::string(label) + "后台任务异常终止：" + e.what()));
  } catch (...) {
    return std::unexpected(command_error("E-CMD-IO", "errors.cmd.io",
                                         std::string(label) + "后台任务异常终止：unknown panic"));
  }
}

}  // namespace kovrin::app
