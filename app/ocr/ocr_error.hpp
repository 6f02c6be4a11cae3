// The failure of an OCR step: one of nine kinds, six of them carrying a message, each with a
// fixed display text and code.
//
//   kovrin::app::OcrError e{kovrin::app::OcrErrorKind::AiSplit, "AI 已在设置中关闭"};
//   kovrin::app::ocr_error_text(e);   // "AI 拆区块失败：AI 已在设置中关闭"
//   kovrin::app::ocr_error_code(e);   // "E-CMD-OCR-AI_SPLIT"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovrin::app {

// In the order of the code table.
enum class OcrErrorKind : std::uint8_t {
  Provider,
  Timeout,
  Failed,
  AiSplit,
  Lint,
  Dup,
  LowQuality,
  Unimplemented,  // the message is the OCR engine's name
  Unknown,
};

struct OcrError {
  OcrErrorKind kind = OcrErrorKind::Unknown;
  std::string message{};  // empty for Timeout, Dup and LowQuality

  friend bool operator==(const OcrError&, const OcrError&) = default;
};

// The display text, e.g. "OCR 识别失败：<message>" or "OCR 调用超时，请重试或切换引擎".
std::string ocr_error_text(const OcrError& error);

// "E-CMD-OCR-PROVIDER" … "E-CMD-OCR-UNKNOWN" (AI_SPLIT and LOW_QUALITY keep their underscore).
std::string_view ocr_error_code(const OcrError& error) noexcept;

}  // namespace kovrin::app
