// The AI side of a page group's structuring: extra AI calls (the halves of a window whose
// answer was cut off) charged to the job's window budget afterwards, capped at the budget, and
// a failure of the structuring turned into the page group's OCR error.
//
//   auto whole = kovrin::app::record_extra_ai_windows(db, job_id, run.extra_calls);
//   if (!whole) warn(whole.error()); else if (!*whole) warn_budget_spent();
//   OcrError e = kovrin::app::ocr_error_from_ai_split_error(structured.error());
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "app/ocr/ocr_error.hpp"

namespace kovrin::app {

// Adds `extra_calls` to `ai_windows_reserved`, never past `max_ai_windows`, in one
// transaction. True when the whole number was charged, false when the charge was cut. Nothing
// is touched for 0. Fails with the clock's or the job database's text (the row then unchanged).
std::expected<bool, std::string> record_extra_ai_windows(Connection& db, std::string_view job_id,
                                                         std::uint32_t extra_calls);

// An AI_SPLIT error whose detail reads "AI 拆区块失败：" once, then the cause: the structuring
// error's detail (the whole display text of an error that is no command error) with a leading
// "AI 拆区块失败：" removed once; provider codes such as "E-EXT-AI-429" stay in the message.
OcrError ocr_error_from_ai_split_error(const AppError& error);

}  // namespace kovrin::app
