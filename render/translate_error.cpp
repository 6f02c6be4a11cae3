/*
 * Creates the translator's error values and gives each kind two texts: a Chinese message for users
 * and an English identifier for callers to report. The constructors all go through make, which
 * stores the kind and a payload that is empty unless a name or reason is given. Both lookups
 * switch on the kind, but only the message uses the payload. A new kind therefore needs a
 * constructor and a case in each switch.
 */
#include "render/translate_error.hpp"

namespace kovrin::render {

namespace {

// Copies the payload, so the caller's view need only last for this call. The reference member
// stays empty.
TranslateError make(TranslateErrorKind kind, std::string_view payload = {}) {
  return TranslateError{kind, std::string(payload)};
}

}  // namespace

TranslateError missing_question_error() { return make(TranslateErrorKind::missing_question); }
TranslateError missing_choices_error() { return make(TranslateErrorKind::missing_choices); }
TranslateError invalid_choices_error() { return make(TranslateErrorKind::invalid_choices); }
TranslateError missing_argument_error(std::string_view name) {
  return make(TranslateErrorKind::missing_argument, name);
}
TranslateError unterminated_math_error() { return make(TranslateErrorKind::unterminated_math); }
// An empty name is allowed and leaves the message ending at its colon.
TranslateError unsupported_macro_error(std::string_view name) {
  return make(TranslateErrorKind::unsupported_macro, name);
}
TranslateError malformed_environment_error(std::string_view name) {
  return make(TranslateErrorKind::malformed_environment, name);
}
TranslateError disallowed_typst_block_error(std::string_view reason) {
  return make(TranslateErrorKind::disallowed_typst_block, reason);
}
// Sets only the reason; a caller that wants the picture named must fill in reference on the
// returned value.
TranslateError invalid_asset_reference_error(std::string_view reason) {
  return make(TranslateErrorKind::invalid_asset_reference, reason);
}

std::string fmt_translate_error(const TranslateError& error) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a kind missing here.
  switch (error.kind) {
    case TranslateErrorKind::missing_question:
      return "缺少 question 环境";
    case TranslateErrorKind::missing_choices:
      return "选择题缺少 choices 环境";
    case TranslateErrorKind::invalid_choices:
      return "choices 环境没有有效选项";
    case TranslateErrorKind::missing_argument:
      // The payload is inserted as it is, without quotes or escapes: "emph" gives "宏 emph 缺少完整参数".
      return "宏 " + error.payload + " 缺少完整参数";
    case TranslateErrorKind::unterminated_math:
      return "数学分隔符没有闭合（$ 或 $$）";
    case TranslateErrorKind::unsupported_macro:
      return "不支持的正文宏：" + error.payload;
    case TranslateErrorKind::malformed_environment:
      return "环境没有闭合：" + error.payload;
    case TranslateErrorKind::disallowed_typst_block:
      return "kvqtypst 直通块含禁止的文件/系统访问：" + error.payload;
    case TranslateErrorKind::invalid_asset_reference:
      return "图形资源引用不合法：" + error.payload;
  }
  // Reached only when kind holds a number outside the enumerators, for example after a cast; the
  // message is then empty.
  return {};
}

// The views refer to literals, so they stay valid after the error is gone, and nothing is
// allocated, which suits noexcept.
std::string_view translate_error_kind_name(TranslateErrorKind kind) noexcept {
  switch (kind) {
    case TranslateErrorKind::missing_question:
      return "missing_question";
    case TranslateErrorKind::missing_choices:
      return "missing_choices";
    case TranslateErrorKind::invalid_choices:
      return "invalid_choices";
    case TranslateErrorKind::missing_argument:
      return "missing_argument";
    case TranslateErrorKind::unterminated_math:
      return "unterminated_math";
    case TranslateErrorKind::unsupported_macro:
      return "unsupported_macro";
    case TranslateErrorKind::malformed_environment:
      return "malformed_environment";
    case TranslateErrorKind::disallowed_typst_block:
      return "disallowed_typst_block";
    case TranslateErrorKind::invalid_asset_reference:
      return "invalid_asset_reference";
  }
  // For a number outside the enumerators the view is empty and its data() is null, so do not hand
  // that to C string functions.
  return {};
}

}  // namespace kovrin::render
