// Pieces of the translator shared between its source files and reached by its tests; not for
// use outside render/.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/translate_error.hpp"
#include "render/translate_text.hpp"

namespace kovrin::render::internal {

using Status = std::expected<void, TranslateError>;

inline constexpr std::string_view kRawBegin = "\\begin{kvqtypst}";
inline constexpr std::string_view kRawEnd = "\\end{kvqtypst}";

// The letters of macro and command names: ASCII only.
constexpr bool is_ascii_letter(char32_t c) noexcept {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// The matching closes of the "{" (or "[") that may open a macro argument, found by one scan of
// the outermost argument that holds them. Nested arguments lie inside the argument that holds
// them and the walk only moves forward, so every byte is scanned once per bracket kind instead
// of once per nesting level.
struct ArgumentMatches {
  std::size_t begin = 0;  // absolute offset of the scanned argument's opening character
  std::size_t end = 0;    // absolute offset of its closing character; begin == end: none
  std::vector<std::pair<std::size_t, std::size_t>> matches{};  // (open, close), sorted
};

// The next occurrence of a word at or after `from` in the whole text (npos: none), reused while
// the walk has not passed it.
struct NextOccurrence {
  std::size_t from = std::string_view::npos;
  std::size_t at = std::string_view::npos;
};

// One translation in progress: the output every step appends to, whether image references
// are allowed, how deep the current nesting is, and what scans of the normalised text `base`
// (of which every nested text is a slice) have already found.
struct TextContext {
  std::string& out;
  bool allow_assets = false;
  const PictureResolver* pictures = nullptr;  // places image references when set
  std::size_t depth = 0;
  std::string_view base{};
  bool memoise = true;  // off only to check that the memoised scans change no result
  ArgumentMatches braces{};
  ArgumentMatches brackets{};
  NextOccurrence next_true{};
  NextOccurrence next_false{};
};

// translate_text, with the memoised scans turned off when `memoise` is false.
std::expected<std::string, TranslateError> translate_text_with(
    std::string_view text, bool allow_assets, bool memoise,
    const PictureResolver* pictures = nullptr);

// Stage 1 of translate_text: "\(" "\)" become "$" and "\[" "\]" become "$$" where they pair;
// unpaired ones and everything inside raw blocks stay as written.
std::string normalise_delimiters(std::string_view text);

// Stage 2 of translate_text over normalised text, appending to ctx.out. Nested macro arguments
// are slices of the same normalised text, which is already normalised, so stage 1 runs once.
Status translate_normalised(std::string_view text, TextContext& ctx);

// One formula (the text between its "$" or "$$" delimiters) appended to ctx.out.
Status translate_formula(std::string_view formula, TextContext& ctx);

// Adds one nesting level for the life of the guard; ok() is false past kMaxNestingDepth.
class DepthGuard {
 public:
  explicit DepthGuard(std::size_t& depth) noexcept;
  ~DepthGuard();
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool ok() const noexcept;

 private:
  std::size_t& depth_;
};

struct FoundEnvironment {
  std::string_view body{};
  std::size_t begin = 0;  // the backslash of "\begin{name}"
  std::size_t end = 0;    // just after "\end{name}"
};

// The first environment `name` of `text`, nesting of the same name counted; none when absent
// or unclosed.
std::optional<FoundEnvironment> find_environment_body(std::string_view text, std::string_view name);

// TeX comments blanked (same byte length) everywhere except inside raw Typst blocks, whose
// "%" characters are Typst code.
std::string blank_comments_outside_kvqtypst(std::string_view text);

struct TranslatedBody {
  std::string typst{};
  std::vector<std::string> answer_letters{};
  std::size_t choice_count = 0;  // the choices of its choice grid, 0 without one
};

// A stem with its optional choices: the labelled stem, then the two-column choice grid. The
// solution is cut out and never rendered. `is_choice` demands a choices environment.
std::expected<TranslatedBody, TranslateError> translate_question_body(
    std::string_view body, std::string_view label, bool is_choice, bool allow_assets,
    const PictureResolver* pictures = nullptr);

// "#block[\n#strong[" + label + "] " + body + "\n]".
std::string labelled_block(std::string_view label, std::string_view body);

}  // namespace kovrin::render::internal
