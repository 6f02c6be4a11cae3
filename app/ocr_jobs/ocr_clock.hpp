// The time of the OCR job and import-batch books.
//
//   auto now = kovrin::app::unix_now_secs();           // or the E-CMD-OCR-CLOCK text
//
// The clock comes from base/clock, so tests pin it with ScopedFakeClock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "app/error/app_error.hpp"
#include "app/ocr/ocr_app_error.hpp"
#include "app/ocr/ocr_error.hpp"

namespace kovrin::app {

// Whole seconds since the Unix epoch. A clock at the epoch (or less than a second after it) or
// before it fails with "E-CMD-OCR-CLOCK: 读取系统时间失败（…）；系统时钟停在 1970-01-01 或更早，
// 请校正系统时间后重试".
std::expected<std::int64_t, std::string> unix_now_secs();

// The Failed kind carrying `message`, as an application error.
AppError ocr_failed_app_error(std::string message);

// unix_now_secs with its failure as ocr_failed_app_error.
std::expected<std::int64_t, AppError> ocr_clock_now();

}  // namespace kovrin::app
