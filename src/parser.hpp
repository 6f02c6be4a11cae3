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
#include <expected>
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

// The first position at or after `pos` that is not an ASCII blank (tab, line feed, form feed,
// carriage return, space; not vertical tab), as TeX skips them before an argument.
std::size_t skip_tex_blanks(std::string_view text, std::size_t pos);

struct ControlWord {
  std::string_view name;  // letters, or one character, or empty at the end of the text
  std::size_t end = 0;    // just after the name
};

// Reads the control word whose backslash is at `pos`: the run of ASCII letters after it, else
// the single (UTF-8) character after it, else empty at the end of the text.
ControlWord read_control_word(std::string_view text, std::size_t pos);

struct BracketedArgument {
  std::size_t inner_start = 0;
  std::size_t inner_end = 0;  // position of the closing character
  std::size_t end = 0;        // just after it
};

enum class ArgumentFault {
  Missing,     // no opening character after the blanks
  Unclosed,    // the text ends first
  StrayBrace,  // a "}" without its "{" inside a bracket argument
};

struct ArgumentError {
  ArgumentFault fault = ArgumentFault::Missing;
  std::size_t position = 0;  // where the opening was expected, the opening, or the stray "}"
};

// The one reader of a "{...}" or "[...]" argument of the question language, shared by the lint
// and the answer projection so that what one takes the other takes. Skips ASCII blanks from
// `pos`, requires `open` there and finds its close, passing over every control word so that
// "\{", "\}" and "\]" never count. A brace argument ends at its matching "}".
//
// A bracket argument counts "[" and "]" outside braces as nesting, so "\sqrt[3]{8}" inside it
// is taken whole. When that count never closes before the end of the text, or before a "}"
// that closes a group the argument stands in (a half-open interval such as "[0,+\infty)" opens
// a bracket it never closes), the argument ends where TeX ends one: at its first "]" outside
// braces. A "}" without its "{" before that end is a stray brace.
std::expected<BracketedArgument, ArgumentError> read_tex_argument(std::string_view text,
                                                                  std::size_t pos, char open,
                                                                  char close);

// Every bracket argument of one text read in a single pass, for callers that read many of them
// (one per blank of a long question): `read` gives what read_tex_argument gives for "[" and
// "]" at `pos`, in time that does not grow with the rest of the text.
class BracketReader {
 public:
  explicit BracketReader(std::string_view text);
  std::expected<BracketedArgument, ArgumentError> read(std::size_t pos) const;

 private:
  struct Opening {
    std::size_t open = 0;
    std::size_t nested_close = std::string_view::npos;  // where the nesting count closes
    std::size_t first_close = std::string_view::npos;   // the first "]" outside braces
    std::size_t stray_brace = std::string_view::npos;   // the "}" that ends its group first
  };

  // Reads from `from`; with `first_only`, only until the opening there is settled.
  BracketReader(std::string_view text, std::size_t from, bool first_only);
  static std::expected<BracketedArgument, ArgumentError> reading(const Opening& o);
  friend std::expected<BracketedArgument, ArgumentError> read_tex_argument(std::string_view,
                                                                           std::size_t, char, char);

  std::vector<Opening> openings_;  // ascending by `open`
  std::string_view text_;
};

// A copy of `text` of the same byte length with every TeX comment overwritten by spaces.
std::string blank_tex_comments(std::string_view text);

// The first environment `name`, matched with nesting; none when absent or unclosed.
std::optional<EnvSpan> find_environment(std::string_view text, std::string_view name);

// The "\begin{name}" and "\end{name}" markers of one environment name in a text, paired as
// find_environment pairs them (markers of the same name nest).
struct EnvironmentMarkers {
  std::string name;
  std::size_t begins = 0;
  std::size_t ends = 0;
  // The first marker paired with nothing (the position of its backslash): an "\end" outside
  // every environment of the name, else the outermost "\begin" that is never closed.
  std::optional<std::size_t> unpaired;
  friend bool operator==(const EnvironmentMarkers&, const EnvironmentMarkers&) = default;
};

// Every environment name of `text` with its markers, in the order of each name's first
// marker; one pass over the text, however many names and however deep the nesting.
std::vector<EnvironmentMarkers> environment_markers(std::string_view text);

// Counts "\item" in a choices body and the letters of the starred ones.
ChoiceScan scan_choice_items(std::string_view choices_body);

// True when something other than white space (after an optional "[...]", read as
// read_tex_argument reads it) precedes the first "\item" of a choices body.
bool has_text_before_first_item(std::string_view choices_body);

// The judge answer of the first "\paren[...]" (its bracket read as read_tex_argument reads it):
// true, false or none.
std::optional<bool> find_paren_answer(std::string_view body);

// One entry per "\fillin": its bracket content (line breaks as spaces, trimmed) or empty. The
// bracket is read as the answer projection reads it: after "\fillin", an optional "*" and ASCII
// blanks, by read_tex_argument.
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
