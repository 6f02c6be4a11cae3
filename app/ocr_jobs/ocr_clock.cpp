#include "app/ocr_jobs/ocr_clock.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/clock.hpp"

namespace kovrin::app {

std::expected<std::int64_t, AppError> unix_now_secs() {
  const std::int64_t ms = clock_now_unix_ms();
  if (ms >= 1000) return ms / 1000;
  const char* detail = ms < 0 ? "second time provided was later than self" : "时钟为 Unix 纪元起点";
  return std::unexpected(detail_coded_error(
      kOcrClockCode,
      fmt::format("读取系统时间失败（{}）；系统时钟停在 1970-01-01 或更早，请校正系统时间后重试",
                  detail)));
}

AppError ocr_failed_app_error(std::string message) {
  return app_error_from_ocr_error(OcrError{OcrErrorKind::Failed, std::move(message)});
}

AppError ocr_failed_coded_error(std::string_view code, std::string_view detail) {
  std::string message(code);
  message += ": ";
  message += detail;
  return ocr_failed_app_error(std::move(message));
}

std::expected<std::int64_t, AppError> ocr_clock_now() {
  auto now = unix_now_secs();
  if (!now) return std::unexpected(ocr_failed_app_error(coded_error_text(now.error())));
  return *now;
}

}  // namespace kovrin::app
