/*
 * Turns a sign-in failure into the forms callers need: code, message key, retry flag, displayed
 * text and application error. One table, info(), feeds them all, so a kind's code and text cannot
 * drift apart between the log line and the error a command returns.
 */
#include "app/login/login_error.hpp"

#include <utility>

namespace kovrin::app {
namespace {

struct KindInfo {
  std::string_view code;
  std::string_view message;
  bool has_detail;
  bool retryable;
};

// The switch has no default label, so a compiler with switch warnings on can point out a kind
// added to the enum but not here.
KindInfo info(LoginErrorKind kind) noexcept {
  switch (kind) {
    case LoginErrorKind::unauthorized:
      return {"E-EXT-LOGTO-401", "登录凭证无效或已过期，请重新登录", false, false};
    case LoginErrorKind::network:
      return {"E-EXT-LOGTO-NETWORK", "网络异常：", true, true};
    case LoginErrorKind::timeout:
      return {"E-EXT-LOGTO-TIMEOUT", "登录请求超时，请检查网络后重试", false, true};
    case LoginErrorKind::server:
      return {"E-EXT-LOGTO-500", "登录服务异常，请稍后重试", false, true};
    case LoginErrorKind::state:
      return {"E-EXT-LOGTO-STATE", "登录回调校验失败，请重新发起登录", false, false};
    case LoginErrorKind::cancelled:
      return {"E-EXT-LOGTO-CANCELLED", "已取消登录", false, false};
    case LoginErrorKind::callback:
      return {"E-EXT-LOGTO-CALLBACK", "登录回调数据异常：", true, false};
    case LoginErrorKind::parse:
      return {"E-EXT-LOGTO-PARSE", "登录数据解析失败：", true, false};
    case LoginErrorKind::sig:
      return {"E-EXT-LOGTO-SIG", "登录凭证签名/发行方校验失败：", true, false};
    case LoginErrorKind::jwks:
      return {"E-EXT-LOGTO-JWKS", "登录凭证信任链暂不可用：", true, true};
    case LoginErrorKind::unknown:
      break;
  }
  // Reached by the unknown kind and by a value outside the enum, so a row is always returned.
  return {"E-EXT-LOGTO-UNKNOWN", "未知登录错误：", true, false};
}

}  // namespace

std::string_view login_error_code(LoginErrorKind kind) noexcept { return info(kind).code; }

std::string login_error_message_key(LoginErrorKind kind) {
  // The key derives from the code: "E-EXT-LOGTO-401" gives "errors.logto.ext_logto_401". Changing
  // a code therefore changes its key too.
  return "errors.logto." + legacy_key_suffix(info(kind).code);
}

bool login_error_retryable(LoginErrorKind kind) noexcept { return info(kind).retryable; }

std::string login_error_message(const LoginError& error) {
  const KindInfo i = info(error.kind);
  std::string out(i.message);
  if (i.has_detail) out += error.detail;
  return out;
}

std::string fmt_login_error(const LoginError& error) {
  return "[" + std::string(login_error_code(error.kind)) + "] " + login_error_message(error);
}

AppError login_error_to_app_error(LoginError error) {
  AppError::External e;
  e.provider = ExternalProvider::Logto;
  e.status = std::nullopt;
  e.code = std::string(login_error_code(error.kind));
  e.message_key = login_error_message_key(error.kind);
  e.retryable = login_error_retryable(error.kind);
  // Carries the displayed text, not the bare detail; oauth_error is not passed on.
  e.detail = login_error_message(error);
  return AppError{std::move(e)};
}

}  // namespace kovrin::app
