#include "app/ocr_jobs/ocr_clock.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"

namespace kovrin::app {
namespace {

// The refusal goes out as the same coded text as ever and is the value that text read back as.
TEST(OcrClock, WholeSecondsAndTheEpochCases) {
  ScopedFakeClock clock(1700000000999);
  EXPECT_EQ(unix_now_secs(), 1700000000);
  clock.set(1000);
  EXPECT_EQ(unix_now_secs(), 1);
  const std::string tail = "）；系统时钟停在 1970-01-01 或更早，请校正系统时间后重试";
  struct Case {
    std::int64_t ms;
    std::string text;
  } cases[] = {
      {0, "E-CMD-OCR-CLOCK: 读取系统时间失败（时钟为 Unix 纪元起点" + tail},
      {999, "E-CMD-OCR-CLOCK: 读取系统时间失败（时钟为 Unix 纪元起点" + tail},
      {-1, "E-CMD-OCR-CLOCK: 读取系统时间失败（second time provided was later than self" + tail},
  };
  for (const Case& c : cases) {
    clock.set(c.ms);
    auto now = unix_now_secs();
    ASSERT_FALSE(now) << c.ms;
    EXPECT_EQ(coded_error_text(now.error()), c.text);
    EXPECT_EQ(debug_app_error(now.error()), debug_app_error(app_error_from_message(c.text)));
    auto app = ocr_clock_now();
    ASSERT_FALSE(app);
    EXPECT_EQ(fmt_app_error(app.error()), "E-CMD-OCR-FAILED: OCR 识别失败：" + c.text);
    EXPECT_EQ(debug_app_error(app.error()), debug_app_error(ocr_failed_app_error(c.text)));
  }
}

// A coded OCR failure is the failure whose message is the code, ": " and the detail, the
// detail kept as it is (leading white space included).
TEST(OcrClock, CodedFailureCarriesTheCodeInItsMessage) {
  for (std::string_view detail : {"页组正在处理", " 前导空格", ""}) {
    const AppError e = ocr_failed_coded_error("E-CMD-OCR-STAGE", detail);
    EXPECT_EQ(debug_app_error(e),
              debug_app_error(ocr_failed_app_error("E-CMD-OCR-STAGE: " + std::string(detail))));
    EXPECT_EQ(fmt_app_error(e),
              "E-CMD-OCR-FAILED: OCR 识别失败：E-CMD-OCR-STAGE: " + std::string(detail));
  }
}

}  // namespace
}  // namespace kovrin::app
