// TranslateError: the one failure of the question-to-Typst translator. Every translator
// operation returns it as a value and never logs, shows or retries anything itself.
//
//   if (!typst) show(kovrin::render::fmt_translate_error(typst.error()));
//
// The kind names ("missing_argument", …) are stable identifiers that callers report; the
// message is the user-facing Chinese text, with no prefix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovrin::render {

enum class TranslateErrorKind : std::uint8_t {
  missing_question,         // no payload
  missing_choices,          // no payload
  invalid_choices,          // no payload
  missing_argument,         // payload: the macro or construct name
  unterminated_math,        // no payload
  unsupported_macro,        // payload: macro name without backslash, or one character, or empty
  malformed_environment,    // payload: the environment name
  disallowed_typst_block,   // payload: a fixed reason ("empty", "too_long", "#read", …)
  invalid_asset_reference,  // payload: a fixed reason ("prefix", "extension", …)
};

struct TranslateError {
  TranslateErrorKind kind = TranslateErrorKind::missing_question;
  std::string payload{};  // empty for the kinds that carry nothing
  // The picture as written (trimmed) when an invalid_asset_reference is of a picture the caller
  // resolves (PictureResolver), so that the caller can name it; not part of the message.
  std::string reference{};

  friend bool operator==(const TranslateError&, const TranslateError&) = default;
};

// Constructors for each kind, so call sites read as the failure they report.
TranslateError missing_question_error();
TranslateError missing_choices_error();
TranslateError invalid_choices_error();
TranslateError missing_argument_error(std::string_view name);
TranslateError unterminated_math_error();
TranslateError unsupported_macro_error(std::string_view name);
TranslateError malformed_environment_error(std::string_view name);
TranslateError disallowed_typst_block_error(std::string_view reason);
TranslateError invalid_asset_reference_error(std::string_view reason);

// The message of the error, exactly: no prefix, no trailing line feed. For instance
// "宏 emph 缺少完整参数" or "不支持的正文宏：" (a trailing backslash: empty payload).
std::string fmt_translate_error(const TranslateError& error);

// The kind's stable identifier: "missing_question", "unsupported_macro", ….
std::string_view translate_error_kind_name(TranslateErrorKind kind) noexcept;

}  // namespace kovrin::render
