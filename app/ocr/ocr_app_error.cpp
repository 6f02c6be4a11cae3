/*
 * Maps an OCR error to the external application error, and turns an index lock's application error
 * into an OCR error.
 */
#include "app/ocr/ocr_app_error.hpp"

#include <string>
#include <utility>

namespace kovrin::app {

AppError app_error_from_ocr_error(OcrError error) {
  const std::string_view code = ocr_error_code(error);
  const bool retryable = error.kind == OcrErrorKind::Timeout || error.kind == OcrErrorKind::Failed;
  AppError::External external{
      .provider = ExternalProvider::Ocr,
      .status = std::nullopt,
      .code = std::string(code),
      .message_key = "errors.ocr." + legacy_key_suffix(code),
      .retryable = retryable,
      .detail = ocr_error_text(error),
  };
  return AppError{std::move(external)};
}

// The Failed kind makes a lock failure retryable once app_error_from_ocr_error converts it; the
// lock's own code survives only inside the message text.
OcrError ocr_error_from_index_lock(AppError error) {
  return OcrError{OcrErrorKind::Failed, "获取题库索引锁失败：" + fmt_app_error(error)};
}

}  // namespace kovrin::app
