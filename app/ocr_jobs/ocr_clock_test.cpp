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

}  // namespace
}  // namespace kovrin::app
