// The failure of one AI call: a closed set of thirteen kinds, each with a fixed code and a
// user-facing message text, and its conversion into the AppError a command returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"

namespace kovrin::app {

enum class AiErrorKind {
  Unauthorized,  // 401
  RateLimited,   // 429
  ServerError,   // 500
  Timeout,
  Quota,
  ContentFilter,
  EmptyResponse,    // carries text and token counts
  OutputTruncated,  // carries token counts
  Network,          // carries text
  Disabled,
  Unimplemented,
  EndpointChanged,  // carries text
  Unknown,          // carries text
};

struct AiError {
  AiErrorKind kind = AiErrorKind::Unknown;
  std::string text{};  // for the kinds that carry one
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

// "E-EXT-AI-401" ... "E-EXT-AI-UNKNOWN".
std::string_view ai_error_code(const AiError& e) noexcept;

// The message text: fixed per kind; the carried text for EMPTY_RESPONSE and
// ENDPOINT_CHANGED; "网络异常：" / "未知错误：" followed by it for NETWORK / UNKNOWN.
std::string ai_error_message(const AiError& e);

// External from provider ai, status null, code "E-EXT-AI-<kind>", retryable for 429, 500,
// TIMEOUT and NETWORK, detail ai_error_message.
AppError app_error_from_ai_error(AiError error);

}  // namespace kovrin::app
