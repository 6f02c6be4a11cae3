/*
 * Maps the kind of a failed AI call to a stable code and a message for the user, then combines
 * both into the external variant of the application's error. The conversion calls the other two
 * functions, so code, message key and detail come from the same kind. A new kind needs a case in
 * both switches and a decision on whether it is retryable.
 */
#include "app/ai/ai_error.hpp"

namespace kovrin::app {

// The views refer to string literals, so they stay valid after the error object is gone.
std::string_view ai_error_code(const AiError& e) noexcept {
  switch (e.kind) {
    case AiErrorKind::Unauthorized:
      return "E-EXT-AI-401";
    case AiErrorKind::RateLimited:
      return "E-EXT-AI-429";
    case AiErrorKind::ServerError:
      return "E-EXT-AI-500";
    case AiErrorKind::Timeout:
      return "E-EXT-AI-TIMEOUT";
    case AiErrorKind::Quota:
      return "E-EXT-AI-QUOTA";
    case AiErrorKind::ContentFilter:
      return "E-EXT-AI-CONTENT_FILTER";
    case AiErrorKind::EmptyResponse:
      return "E-EXT-AI-EMPTY_RESPONSE";
    case AiErrorKind::OutputTruncated:
      return "E-EXT-AI-OUTPUT_TRUNCATED";
    case AiErrorKind::Network:
      return "E-EXT-AI-NETWORK";
    case AiErrorKind::Disabled:
      return "E-EXT-AI-DISABLED";
    case AiErrorKind::Unimplemented:
      return "E-EXT-AI-UNIMPLEMENTED";
    case AiErrorKind::EndpointChanged:
      return "E-EXT-AI-ENDPOINT_CHANGED";
    case AiErrorKind::Unknown:
      return "E-EXT-AI-UNKNOWN";
  }
  // Reached only if kind holds a value outside the enumerators. The switch has no default, which
  // lets compilers warn when a new kind is left out.
  return "E-EXT-AI-UNKNOWN";
}

std::string ai_error_message(const AiError& e) {
  switch (e.kind) {
    case AiErrorKind::Unauthorized:
      return "API key 无效，请重新填写";
    case AiErrorKind::RateLimited:
      return "provider 速率限制，请稍后重试";
    case AiErrorKind::ServerError:
      return "provider 服务异常，请稍后重试或换 provider";
    case AiErrorKind::Timeout:
      return "调用超时，请检查网络或重试";
    case AiErrorKind::Quota:
      return "provider 额度不足，请检查 API 账户余额或切换到 Ollama 本地";
    case AiErrorKind::ContentFilter:
      return "provider 拒绝处理此内容，建议换 provider";
    case AiErrorKind::EmptyResponse:
      // The carried text is the whole message here, so an error built without text gives an empty
      // message.
      return e.text;
    case AiErrorKind::OutputTruncated:
      return "模型输出已达到本次上限，内容不完整；请缩小导入窗口或提高受控输出预算后重试";
    case AiErrorKind::Network:
      return "网络异常：" + e.text;
    case AiErrorKind::Disabled:
      return "AI 已在设置中关闭";
    case AiErrorKind::Unimplemented:
      return "该 provider 尚未接入，请等待后续版本";
    case AiErrorKind::EndpointChanged:
      return e.text;
    case AiErrorKind::Unknown:
      return "未知错误：" + e.text;
  }
  // Same fallback as in ai_error_code, so an out-of-range kind has matching code and message.
  return "未知错误：" + e.text;
}

AppError app_error_from_ai_error(AiError error) {
  AppError::External e;
  e.provider = ExternalProvider::Ai;
  e.code = std::string(ai_error_code(error));
  // Derived from the code, which therefore has to be set first.
  e.message_key = "errors.ai." + legacy_key_suffix(e.code);
  // Only these four kinds are marked for retry; Quota, for example, is not, although its message
  // also concerns a provider limit.
  e.retryable = error.kind == AiErrorKind::RateLimited || error.kind == AiErrorKind::ServerError ||
                error.kind == AiErrorKind::Timeout || error.kind == AiErrorKind::Network;
  // Carried text reaches the result only through this message, and the token counts are not passed
  // on.
  e.detail = ai_error_message(error);
  return {std::move(e)};
}

}  // namespace kovrin::app
