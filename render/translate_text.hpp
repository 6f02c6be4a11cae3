// Running question-language text (a stem, a choice, an answer body, a fragment) to Typst
// markup: a small fixed set of text macros, inline and display mathematics with a small fixed
// set of math commands, raw Typst blocks and, where the caller allows them, image references.
// Anything else is refused, so that a question never renders silently wrong.
//
//   auto markup = kovrin::render::translate_text("\\emph{a*b} $x_{ij}$", false);
//   // "#emph[a\\*b] $x_(i j)$"
//
// Failures are TranslateError values; the first one ends the whole translation and no partial
// markup is returned. Nesting (text macros inside text macros, groups and commands inside a
// formula, brackets inside one argument) is bounded by kMaxNestingDepth: deeper input fails
// with missing_argument naming the macro, command or "math group", so a crafted source cannot
// exhaust the stack.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "render/translate_error.hpp"

namespace kovrin::render {

// Deepest accepted nesting of text macros and formula groups (together), and of brackets in
// one macro argument.
inline constexpr std::size_t kMaxNestingDepth = 200;

// Translates prepared text (comments already removed, see translator.hpp). `allow_assets`
// decides whether \includegraphics is accepted.
std::expected<std::string, TranslateError> translate_text(std::string_view text, bool allow_assets);

// Where a caller can place a question's pictures itself (the live preview maps each one to a
// file it hands the typesetting world), it resolves each \includegraphics reference as written
// (trimmed) to the path the markup names instead, a text of lower-case ASCII letters, digits,
// "-", "." and "/" that needs no escaping; or it gives the reason the picture cannot be drawn:
// "missing" (not where the paper looks), "outside" (a path that leaves the question's folders)
// or "format" (a file the typesetting engine cannot draw). The reason becomes an
// invalid_asset_reference that carries the reference.
using PictureResolver =
    std::function<std::expected<std::string, std::string>(std::string_view reference)>;

// translate_text with image references placed by `pictures` (when not null; references are
// then accepted whatever `allow_assets` says). The options keep their rules: only a width.
std::expected<std::string, TranslateError> translate_text(std::string_view text, bool allow_assets,
                                                          const PictureResolver* pictures);

// Appends `c` to `out`, preceded by a backslash when it is one of the 18 characters that mean
// something in Typst markup: " # $ ' * - / < > @ [ \ ] _ ` { } ~.
void escape_typst_char(std::string& out, char c);

struct DelimitedArgument {
  std::string_view text{};  // between the opening and the matching closing character
  std::size_t next = 0;     // just after the closing character
};

// Reads one argument opened by `open` at `pos` (white space before it is skipped) up to its
// matching `close`; a backslash makes the scan step over the next character. Fails with
// missing_argument carrying `macro_name` when `open` is not there, the argument is not closed,
// or its brackets nest deeper than kMaxNestingDepth.
std::expected<DelimitedArgument, TranslateError> read_delimited_argument(
    std::string_view text, std::size_t pos, char open, char close, std::string_view macro_name);

}  // namespace kovrin::render
