// Answer projection: one question source split into the question as a student sees it and
// its answers as labelled blocks that can be typeset elsewhere.
//
//   auto p = kovrin::project_answers(file_text);
//   if (!p) return fail(p.error());   // "[E_ANSWER_PROJECTION] ..."
//   typeset(p->source); for (const auto& b : p->blocks) typeset(b.label, b.body);
//
// Nothing is expanded. A static scan of the body (`scan_answer_structure`) finds hidden
// analysis blocks, macro definitions, environments, choice items, answer brackets and groups;
// whatever a static reading cannot follow is refused with one error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/parser.hpp"

namespace kovrin {

// An "\iffalse ... \fi" block: [start, end) runs from its backslash to just after "\fi".
struct HiddenBlock {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<std::string> label;  // "解析" or "解析 [label]" for a text analysis
  std::string content;               // empty without a label
  friend bool operator==(const HiddenBlock&, const HiddenBlock&) = default;
};

// A static macro definition, from the backslash of its command to just after its last
// argument.
struct DefinitionRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const DefinitionRange&, const DefinitionRange&) = default;
};

struct EnvironmentRecord {
  std::optional<std::size_t> parent;  // innermost environment open at its "\begin"
  std::string name;
  std::vector<std::uint32_t> problem_path;  // e.g. {2, 1} for the first problem of problem 2
  std::size_t begin = 0;                    // backslash of "\begin"
  std::size_t body_start = 0;               // after "\begin{name}" and any optional argument read
  std::size_t body_end = 0;                 // backslash of "\end"
  std::size_t end = 0;                      // after "\end{name}"
  std::uint32_t child_counter = 0;          // problems numbered directly under this one
};

struct ChoiceItem {
  std::size_t environment = 0;  // index of the innermost `choices`
  bool starred = false;
  std::size_t position = 0;  // just after "\item", where a "*" stands
};

enum class SlotKind { Judge, Fill };

// One "\paren" or "\fillin" inside a question environment.
struct AnswerSlot {
  SlotKind kind = SlotKind::Judge;
  bool has_bracket = false;
  std::size_t bracket_start = 0;               // just after "["
  std::size_t bracket_end = 0;                 // the "]"
  std::vector<std::size_t> environment_stack;  // innermost last
  std::optional<bool> judge_value;
  std::string fill_content;  // trimmed; empty without a bracket
  std::size_t position = 0;  // backslash of the command
  bool in_math = false;
};

// A closed brace group or "\bgroup"/"\begingroup" group.
struct GroupRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const GroupRange&, const GroupRange&) = default;
};

struct AnswerScan {
  std::vector<HiddenBlock> hidden_blocks;
  std::vector<DefinitionRange> definitions;
  std::vector<EnvironmentRecord> environments;  // in order of "\begin"
  std::vector<ChoiceItem> choice_items;
  std::vector<AnswerSlot> slots;
  std::vector<GroupRange> groups;  // in order of closing
};

struct AnswerBlock {
  std::string label;
  std::string body;
  friend bool operator==(const AnswerBlock&, const AnswerBlock&) = default;
};

struct AnswerProjection {
  std::string source;  // the body without META block and answers
  std::vector<AnswerBlock> blocks;
};

// Scans a question body (no META block). Offsets in the result are offsets into `body`.
// Fails with "[E_ANSWER_PROJECTION] " and one reason for constructs a static reading cannot
// follow or for unbalanced structure.
std::expected<AnswerScan, std::string> scan_answer_structure(std::string_view body);

// read_tex_argument (the body toolkit's one argument reader, which lint reads with too) with its
// failures as texts: "[E_ANSWER_PROJECTION] " and "命令缺少完整参数", "参数未闭合" or
// "参数花括号不配对".
std::expected<BracketedArgument, std::string> read_bracketed_argument(std::string_view text,
                                                                      std::size_t pos, char open,
                                                                      char close);

// True for the 19 TeX conditional names ("if", "ifx", ..., "iffalse", "ifdefined").
bool is_tex_conditional(std::string_view name) noexcept;

// True when one of the environments named by `names` is a display-math environment.
bool in_math_environment(const std::vector<std::string_view>& names) noexcept;

// Projects one question source (the whole file text, META block included). Fails with one
// text beginning "[E_ANSWER_PROJECTION] "; never returns a partial result.
std::expected<AnswerProjection, std::string> project_answers(std::string_view source);

// Why project_answers refuses a source: its message without the "[E_ANSWER_PROJECTION] "
// prefix, and the byte offset in the source of the construct it stopped at, when one is to
// blame (none for a META answer or a missing question environment).
struct ProjectionRefusal {
  std::string reason;
  std::optional<std::size_t> offset;
  friend bool operator==(const ProjectionRefusal&, const ProjectionRefusal&) = default;
};

// project_answers with its refusal in parts, for callers that point at the place (the lint).
std::expected<AnswerProjection, ProjectionRefusal> project_answers_located(std::string_view source);

namespace internal {

// The names of all control words of `text` after its comments are blanked.
std::set<std::string> collect_command_names(std::string_view text);

struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
};

// text[from, to) without the given ranges (clipped to it; overlapping ranges merge).
std::string cut_ranges(std::string_view text, std::size_t from, std::size_t to,
                       std::vector<Range> ranges);

}  // namespace internal

}  // namespace kovrin
