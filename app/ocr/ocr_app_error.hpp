// The OCR error as the application error it leaves the pipeline as: the external kind with
// provider "ocr", no status, the kind's code, "errors.ocr." + the code's key suffix, retryable
// only for a time-out or a failed recognition, and the error's text as detail.
//
//   auto e = kovrin::app::app_error_from_ocr_error({kovrin::app::OcrErrorKind::AiSplit, "x"});
//   // code "E-CMD-OCR-AI_SPLIT", key "errors.ocr.cmd_ocr_ai_split", detail "AI 拆区块失败：x"
#pragma once

#include "app/error/app_error.hpp"
#include "app/ocr/ocr_error.hpp"

namespace kovrin::app {

// Consumes the error. Cannot fail.
AppError app_error_from_ocr_error(OcrError error);

// The failed recognition made of a failed library index lock: "获取题库索引锁失败：" followed by
// the lock error's display text (for a poisoned lock "E-CMD-LOCK: …").
OcrError ocr_error_from_index_lock(AppError error);

}  // namespace kovrin::app
