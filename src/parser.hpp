// The body toolkit of the question language: comment blanking that keeps byte offsets,
// environment search with nesting, choice scans, answer brackets, analysis markers and the
// classification of a body into a question kind.
//
//   std::string blanked = kovrin::blank_tex_comments(text);
//   if (auto q = kovrin::find_environment(blanked, "question")) { ... }
//
// All searches are case-sensitive byte searches; positions are byte offsets into the text
// passed in. Nothing here fails: missing constructs give none, false or "unknown".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin {

struct EnvSpan {
  std::size_t begin = 0;       // the backslash of "\begin{name}"
  std::size_t body_start = 0;  // just after the opening marker
  std::size_t body_end = 0;    // the backslash of the matching "\end{name}"
  friend bool operator==(const EnvSpan&, const EnvSpan&) = default;
};

struct ChoiceScan {
  std::size_t item_count = 0;
  std::vector<std::string> starred_letters;  // "A".."Z", wrapping after 26
};

struct AnalysisBlock {
  std::string kind;  // "text", "audio" or "video"
  std::optional<std::string> label;
  std::size_t line = 0;  // 1-based line of the marker
  friend bool operator==(const AnalysisBlock&, const AnalysisBlock&) = default;
};

enum class QuestionKind { Material, Choice, Judge, Fill, Solve, Unknown };

// "material", "choice", "judge", "fill", "solve", "unknown".
std::string_view question_kind_name(QuestionKind k) noexcept;

enum class ChoiceMode { Single, Multi };

// "single" or "multi".
std::string_view choice_mode_name(ChoiceMode m) noexcept;

// A copy of `text` of the same byte length with every TeX comment overwritten by spaces.
std::string blank_tex_comments(std::string_view text);

// The first environment `name`, matched with nesting; none when absent or unclosed.
std::optional<EnvSpan> find_environment(std::string_view text, std::string_view name);

// Counts "\item" in a choices body and the letters of the starred ones.
ChoiceScan scan_choice_items(std::string_view choices_body);

// True when something other than white space (after an optional "[...]") precedes the first
// "\item" of a choices body.
bool has_text_before_first_item(std::string_view choices_body);

// The judge answer of the first "\paren[...]": true, false or none.
std::optional<bool> find_paren_answer(std::string_view body);

// One entry per "\fillin": its bracket content (line breaks as spaces, trimmed) or empty.
std::vector<std::string> collect_fillin_answers(std::string_view body);

// "single"/"multi" from the starred choices of the question, or none.
std::optional<ChoiceMode> infer_choice_mode(std::string_view text);

QuestionKind detect_question_kind(std::string_view text);

// True when the comment-blanked text holds two or more "\begin{question}".
bool has_multiple_questions(std::string_view text);

// Every "%%ANALYSIS:" marker of the text (comments intact), in text order.
std::vector<AnalysisBlock> parse_analysis_blocks(std::string_view text);

// The recommended values of the META key "type" (28 words), built once.
const std::vector<std::string>& question_type_keywords();

}  // namespace kovrin
