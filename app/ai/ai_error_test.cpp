/*
 * Checks how app_error_from_ai_error turns an AiError into an External app error with its code,
 * message key, retry flag and detail text. A table covers several kinds field by field, and a
 * debug dump pins the whole text for Quota.
 */
#include "app/ai/ai_error.hpp"

#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

TEST(AppErrorFromAi, CodesKeysAndRetryable) {
  // Network and Unknown put the given text behind a fixed prefix, so "connection reset" becomes
  // "网络异常：connection reset"; EndpointChanged uses it unchanged as the detail.
  struct Case {
    AiError error;
    const char* code;
    const char* key;
    bool retryable;
    const char* detail;
  } cases[] = {
      {{AiErrorKind::Unauthorized},
       "E-EXT-AI-401",
       "errors.ai.ext_ai_401",
       false,
       "API key 无效，请重新填写"},
      {{AiErrorKind::RateLimited},
       "E-EXT-AI-429",
       "errors.ai.ext_ai_429",
       true,
       "provider 速率限制，请稍后重试"},
      {{AiErrorKind::Timeout},
       "E-EXT-AI-TIMEOUT",
       "errors.ai.ext_ai_timeout",
       true,
       "调用超时，请检查网络或重试"},
      {{AiErrorKind::Network, "connection reset"},
       "E-EXT-AI-NETWORK",
       "errors.ai.ext_ai_network",
       true,
       "网络异常：connection reset"},
      {{AiErrorKind::EndpointChanged, "地址变了"},
       "E-EXT-AI-ENDPOINT_CHANGED",
       "errors.ai.ext_ai_endpoint_changed",
       false,
       "地址变了"},
      {{AiErrorKind::Unknown, "HTTP 418"},
       "E-EXT-AI-UNKNOWN",
       "errors.ai.ext_ai_unknown",
       false,
       "未知错误：HTTP 418"},
  };
  for (const Case& c : cases) {
    AppError e = app_error_from_ai_error(c.error);
    // std::get throws if the value holds another alternative, so a wrong category ends the test
    // here.
    const auto& x = std::get<AppError::External>(e.value);
    EXPECT_EQ(x.code, c.code);
    EXPECT_EQ(x.message_key, c.key);
    EXPECT_EQ(x.retryable, c.retryable) << c.code;
    EXPECT_EQ(x.detail, c.detail);
    EXPECT_EQ(x.provider, ExternalProvider::Ai);
    // The key must be present with a null value, since the result of find is dereferenced.
    EXPECT_EQ(serialize_app_error(e).find("status")->is_null(), true);
  }
}

TEST(AppErrorFromAi, DiagnosticDump) {
  EXPECT_EQ(debug_app_error(app_error_from_ai_error({AiErrorKind::Quota})),
            "External { provider: Ai, status: None, code: \"E-EXT-AI-QUOTA\", message_key: "
            "\"errors.ai.ext_ai_quota\", retryable: false, detail: \"provider 额度不足，请检查 "
            "API 账户余额或切换到 Ollama 本地\" }");
}

}  // namespace
}  // namespace kovrin::app
