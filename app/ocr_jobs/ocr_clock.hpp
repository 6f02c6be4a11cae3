// The time of the OCR job and import-batch books.
//
//   auto now = kovrin::app::unix_now_secs();           // or the E-CMD-OCR-CLOCK refusal
//
// The clock comes from base/clock, so tests pin it with ScopedFakeClock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/ocr/ocr_app_error.hpp"
#include "app/ocr/ocr_error.hpp"

namespace kovrin::app {

inline constexpr std::string_view kOcrClockCode = "E-CMD-OCR-CLOCK";

// Whole seconds since the Unix epoch. A clock at the epoch (or less than a second after it) or
// before it fails with the E-CMD-OCR-CLOCK refusal, which the interface reads in the detail of
// an "E-CMD-IO" error (detail_coded_error): "读取系统时间失败（…）；系统时钟停在 1970-01-01
// 或更早，请校正系统时间后重试". The books that keep their failures as text take its
// coded_error_text.
std::expected<std::int64_t, AppError> unix_now_secs();

// The Failed kind carrying `message`, as an application error.
AppError ocr_failed_app_error(std::string message);

// The Failed kind whose message begins with a code the interface reads there: `code`, ": "
// and `detail`.
AppError ocr_failed_coded_error(std::string_view code, std::string_view detail);

// unix_now_secs with its failure as the Failed kind carrying the refusal's coded text.
std::expected<std::int64_t, AppError> ocr_clock_now();

}  // namespace kovrin::app
