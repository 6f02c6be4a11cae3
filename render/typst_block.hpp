// The checks behind the two constructs of the question language that reach past plain text:
// raw Typst blocks (the "kvqtypst" environment, copied into the output unchanged) and image
// references to the question's own assets folder (\includegraphics).
//
//   if (auto ok = kovrin::render::check_kvqtypst_block(code); !ok)
//     show(kovrin::render::fmt_translate_error(ok.error()));
//
// Every failure is a TranslateError carrying a fixed reason text: disallowed_typst_block
// ("empty", "too_long", the banned token itself, "budget_loop_count", "budget_int_notation",
// "budget_int_literal", "unbalanced_brackets") or invalid_asset_reference ("prefix",
// "name_too_long", "extension", "name_charset", "option", "width").
//
// What these checks are not: the banned-token list is a plain substring test that refuses the
// obvious ways of reaching files, packages and the system, and it is easily bypassed (an alias
// such as `#let r = read` then `#r(…)`, or `{ import "@preview/…" }`). It catches mistakes and
// gives a clear message early; the guarantee that a question cannot read a file or fetch a
// package is the confined typesetting world every compile runs in, which answers only the
// sources and assets handed to it. Likewise the loop and integer budgets only make a runaway
// script unlikely; the render budget of the worker is what ends one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "render/translate_error.hpp"

namespace kovrin::render {

// Longest accepted raw block, in Unicode characters after trimming.
inline constexpr std::size_t kMaxTypstBlockChars = 12000;
// Deepest accepted nesting of "[" in a raw block (deeper content blocks only strain the
// engine's parser; no question needs them).
inline constexpr std::size_t kMaxTypstBracketDepth = 200;

// Checks the code of a raw block (trimmed here). The first failing rule decides: empty, too
// long, a banned token (tested in a fixed order, "$$" last), more than four "for ", radix or
// exponent notation, an integer literal or chained product of literals of 10000 or more,
// unbalanced or too deeply nested "[" "]". Also used on generated figure code.
std::expected<void, TranslateError> check_kvqtypst_block(std::string_view code);

// The file-name rule of an asset reference ("fig-1.png"): at most 64 characters, extension
// exactly "png" or "jpg", a stem of lower-case ASCII letters, digits and "-" that starts with a
// letter or digit.
std::expected<void, TranslateError> check_asset_file_name(std::string_view name);

// The width of an asset reference ("5cm", "12.5mm"): digits, or digits "." digits, of at most
// 8 characters, then one of "cm", "mm", "pt", "em".
std::expected<void, TranslateError> check_width_value(std::string_view value);

// The running state of the integer-literal budget over one raw block.
struct IntLiteralScan {
  std::string pending{};                   // buffered digits and "_" of the literal being read
  std::optional<std::int64_t> previous{};  // the last literal (or product) still in reach of "*"
  bool multiply = false;                   // a "*" follows `previous`
};

// Ends the pending literal of `scan`: its value (saturated to the largest 64-bit value), times
// `previous` when a "*" joins them, must stay below 10000; it then becomes `previous`. Fails
// with disallowed_typst_block "budget_int_literal". Nothing happens without a pending digit.
std::expected<void, TranslateError> flush_int_literal(IntLiteralScan& scan);

}  // namespace kovrin::render
