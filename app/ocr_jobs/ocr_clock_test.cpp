#include "app/ocr_jobs/ocr_clock.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"

namespace kovrin::app {
namespace {

TEST(OcrClock, WholeSecondsAndTheEpochCases) {
  ScopedFakeClock clock(1700000000999);
  EXPECT_EQ(unix_now_secs(), 1700000000);
  clock.set(1000);
  EXPECT_EQ(unix_now_secs(), 1);
  const std::string tail = "）；系统时钟停在 1970-01-01 或更早，请校正系统时间后重试";
  for (std::int64_t ms : {0, 999}) {
    clock.set(ms);
    EXPECT_EQ(unix_now_secs().error(),
              "E-CMD-OCR-CLOCK: 读取系统时间失败（时钟为 Unix 纪元起点" + tail);
  }
  clock.set(-1);
  EXPECT_EQ(unix_now_secs().error(),
            "E-CMD-OCR-CLOCK: 读取系统时间失败（second time provided was later than self" + tail);
  auto app = ocr_clock_now();
  ASSERT_FALSE(app);
  EXPECT_EQ(fmt_app_error(app.error()),
            "E-CMD-OCR-FAILED: OCR 识别失败：" + unix_now_secs().error());
}

TEST(OcrClock, OcrErrorsBecomeExternalErrors) {
  struct Case {
    OcrError error;
    std::string code, key, detail;
    bool retryable;
  };
  const Case cases[] = {
      {{OcrErrorKind::Timeout, ""},
       "E-CMD-OCR-TIMEOUT",
       "errors.ocr.cmd_ocr_timeout",
       "OCR 调用超时，请重试或切换引擎",
       true},
      {{OcrErrorKind::Failed, "x"},
       "E-CMD-OCR-FAILED",
       "errors.ocr.cmd_ocr_failed",
       "OCR 识别失败：x",
       true},
      {{OcrErrorKind::AiSplit, "y"},
       "E-CMD-OCR-AI_SPLIT",
       "errors.ocr.cmd_ocr_ai_split",
       "AI 拆区块失败：y",
       false},
      {{OcrErrorKind::Provider, ""},
       "E-CMD-OCR-PROVIDER",
       "errors.ocr.cmd_ocr_provider",
       "OCR provider 错误：",
       false},
  };
  for (const auto& c : cases) {
    AppError e = app_error_from_ocr_error(c.error);
    const auto& ext = std::get<AppError::External>(e.value);
    EXPECT_EQ(ext.provider, ExternalProvider::Ocr);
    EXPECT_EQ(ext.status, std::nullopt);
    EXPECT_EQ(ext.code, c.code);
    EXPECT_EQ(ext.message_key, c.key);
    EXPECT_EQ(ext.detail, c.detail);
    EXPECT_EQ(ext.retryable, c.retryable);
  }
}

}  // namespace
}  // namespace kovrin::app
