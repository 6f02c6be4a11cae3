/*
 * Checks both conversions between OCR and application errors. A table compares each field of the
 * converted error and its display text, a second test looks at the serialised JSON, and a third at
 * the text wrapped around a lock error.
 */
#include "app/ocr/ocr_app_error.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

TEST(AppErrorFromOcrError, EveryKindHasItsCodeKeyFlagAndText) {
  struct Case {
    OcrErrorKind kind;
    std::string message, code, key;
    bool retryable;
    std::string detail;
  };
  // An empty message shows which kinds have fixed text: Timeout, Dup and LowQuality still give a
  // full sentence, while Provider ends right after its colon. The keys follow from the codes, so
  // "E-CMD-OCR-AI_SPLIT" loses "E-", is lowered and has its hyphens turned into underscores.
  const Case cases[] = {
      {OcrErrorKind::Provider, "", "E-CMD-OCR-PROVIDER", "errors.ocr.cmd_ocr_provider", false,
       "OCR provider 错误："},
      {OcrErrorKind::Timeout, "", "E-CMD-OCR-TIMEOUT", "errors.ocr.cmd_ocr_timeout", true,
       "OCR 调用超时，请重试或切换引擎"},
      {OcrErrorKind::Failed, "x", "E-CMD-OCR-FAILED", "errors.ocr.cmd_ocr_failed", true,
       "OCR 识别失败：x"},
      {OcrErrorKind::AiSplit, "坏回复", "E-CMD-OCR-AI_SPLIT", "errors.ocr.cmd_ocr_ai_split", false,
       "AI 拆区块失败：坏回复"},
      {OcrErrorKind::Lint, "L1", "E-CMD-OCR-LINT", "errors.ocr.cmd_ocr_lint", false,
       "入库前 lint 未通过：L1"},
      {OcrErrorKind::Dup, "", "E-CMD-OCR-DUP", "errors.ocr.cmd_ocr_dup", false,
       "题目已存在（hash 命中）"},
      {OcrErrorKind::LowQuality, "", "E-CMD-OCR-LOW_QUALITY", "errors.ocr.cmd_ocr_low_quality",
       false, "识别置信度过低（< 0.7），请仔细校对"},
      {OcrErrorKind::Unimplemented, "paddle", "E-CMD-OCR-UNIMPLEMENTED",
       "errors.ocr.cmd_ocr_unimplemented", false, "OCR 引擎 `paddle` 尚未实装"},
      {OcrErrorKind::Unknown, "?", "E-CMD-OCR-UNKNOWN", "errors.ocr.cmd_ocr_unknown", false,
       "OCR 未知错误：?"},
  };
  for (const auto& c : cases) {
    AppError e = app_error_from_ocr_error({c.kind, c.message});
    // get_if gives null for another alternative, so the fatal assertion must come before the
    // fields are read.
    const auto* ext = std::get_if<AppError::External>(&e.value);
    ASSERT_NE(ext, nullptr) << c.code;
    EXPECT_EQ(ext->provider, ExternalProvider::Ocr);
    EXPECT_EQ(ext->status, std::nullopt);
    EXPECT_EQ(ext->code, c.code);
    EXPECT_EQ(ext->message_key, c.key);
    EXPECT_EQ(ext->retryable, c.retryable) << c.code;
    EXPECT_EQ(ext->detail, c.detail);
    EXPECT_EQ(fmt_app_error(e), c.code + ": " + c.detail);
  }
}

TEST(AppErrorFromOcrError, JsonFormCarriesProviderAndNullStatus) {
  auto text = json::to_text(serialize_app_error(app_error_from_ocr_error({OcrErrorKind::Timeout})));
  ASSERT_TRUE(text);
  // Substring checks leave the order of the JSON fields open.
  EXPECT_NE(text->find(R"("provider":"ocr")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("status":null)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("retryable":true)"), std::string::npos) << *text;
}

TEST(OcrErrorFromIndexLock, WrapsTheLockErrorsDisplayText) {
  OcrError e = ocr_error_from_index_lock(poisoned_lock_app_error());
  EXPECT_EQ(e.kind, OcrErrorKind::Failed);
  // Only the prefix up to the lock code is fixed here; the wording after it may change.
  EXPECT_TRUE(e.message.starts_with("获取题库索引锁失败：E-CMD-LOCK: ")) << e.message;
}

}  // namespace
}  // namespace kovrin::app
