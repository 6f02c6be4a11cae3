/*
 * Turns an OCR failure into the text a user reads and into a stable code. Both functions go by the
 * kind: the text comes from a switch that adds the message for the six kinds that carry one, the
 * code from a table lookup. Neither changes the error.
 */
#include "app/ocr/ocr_error.hpp"

#include <array>

namespace kovrin::app {
namespace {

// Indexed by the numeric value of OcrErrorKind, so an entry must stand where its kind stands in
// the enum: Dup is 5 and gives "E-CMD-OCR-DUP".
constexpr std::array<std::string_view, 9> kCodes = {
    "E-CMD-OCR-PROVIDER",    "E-CMD-OCR-TIMEOUT",       "E-CMD-OCR-FAILED",
    "E-CMD-OCR-AI_SPLIT",    "E-CMD-OCR-LINT",          "E-CMD-OCR-DUP",
    "E-CMD-OCR-LOW_QUALITY", "E-CMD-OCR-UNIMPLEMENTED", "E-CMD-OCR-UNKNOWN",
};

}  // namespace

std::string ocr_error_text(const OcrError& e) {
  switch (e.kind) {
    case OcrErrorKind::Provider:
      return "OCR provider 错误：" + e.message;
    case OcrErrorKind::Timeout:
      return "OCR 调用超时，请重试或切换引擎";
    case OcrErrorKind::Failed:
      return "OCR 识别失败：" + e.message;
    case OcrErrorKind::AiSplit:
      return "AI 拆区块失败：" + e.message;
    case OcrErrorKind::Lint:
      return "入库前 lint 未通过：" + e.message;
    case OcrErrorKind::Dup:
      return "题目已存在（hash 命中）";
    case OcrErrorKind::LowQuality:
      return "识别置信度过低（< 0.7），请仔细校对";
    case OcrErrorKind::Unimplemented:
      return "OCR 引擎 `" + e.message + "` 尚未实装";
    case OcrErrorKind::Unknown:
      break;
  }
  // Unknown leaves the switch by its break and gets this text.
  return "OCR 未知错误：" + e.message;
}

std::string_view ocr_error_code(const OcrError& e) noexcept {
  return kCodes[static_cast<std::size_t>(e.kind)];
}

}  // namespace kovrin::app
