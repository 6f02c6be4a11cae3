// The one failure type of the sign-in: its kinds with their stable codes, Chinese texts and
// whether a retry may help, the displayed form and the application error commands return.
//
//   LoginError e{LoginErrorKind::network, "connection refused"};
//   log_warn(target, fmt_login_error(e));       // "[E-EXT-LOGTO-NETWORK] 网络异常：connection
//   refused" return std::unexpected(login_error_to_app_error(std::move(e)));
#pragma once

#include <string>
#include <string_view>

#include "app/error/app_error.hpp"

namespace kovrin::app {

enum class LoginErrorKind {
  unauthorized,  // 401
  network,
  timeout,
  server,  // 500
  state,
  cancelled,
  callback,
  parse,
  sig,
  jwks,
  unknown,
};

struct LoginError {
  LoginErrorKind kind = LoginErrorKind::unknown;
  std::string detail;  // for the kinds that show one
  // The OAuth "error" code of a refused token request (for example "invalid_target"), empty
  // when the answer had none. Never part of the displayed text.
  std::string oauth_error;
};

std::string_view login_error_code(LoginErrorKind kind) noexcept;
// "errors.logto." and the code made into a key suffix.
std::string login_error_message_key(LoginErrorKind kind);
bool login_error_retryable(LoginErrorKind kind) noexcept;
// The Chinese message, with the detail appended where the kind has one.
std::string login_error_message(const LoginError& error);
// "[" code "] " message.
std::string fmt_login_error(const LoginError& error);
// The external application error of provider logto, status none.
AppError login_error_to_app_error(LoginError error);

}  // namespace kovrin::app
