// Pieces shared by the lint's two source files (the raw-text, META and media checks in
// lint.cpp; the structure and answer checks in lint_structure.cpp). Not for other modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::lint_internal {

struct ByteRange {
  std::size_t begin = 0;  // included
  std::size_t end = 0;    // excluded
};

// First position at or after `from` where `command` (beginning with a backslash) stands after
// an even number of backslashes and, unless it ends with "}", is not followed by an ASCII
// letter. None when there is no such occurrence.
std::optional<std::size_t> find_tex_command(std::string_view text, std::string_view command,
                                            std::size_t from);

// As find_tex_command from the start, also skipping occurrences that begin inside `ranges`
// (ascending and not overlapping).
std::optional<std::size_t> find_tex_command_outside(std::string_view text, std::string_view command,
                                                    std::span<const ByteRange> ranges);

// Int as is; Str whose whole text is [+-]digits within signed 64 bits; otherwise none.
std::optional<std::int64_t> meta_scalar_int(const MetaScalar& value);

// Reads a decimal floating-point text (sign, fraction, exponent) or inf/infinity/nan in any
// case. None for anything else, white space included.
std::optional<double> parse_float_text(std::string_view text);

// Range check of the statistics field `key` against [lower, 1]; appends V-STAT warnings.
void check_stat_range(const std::map<std::string, MetaScalar>& fields, std::string_view key,
                      double lower, std::vector<LintIssue>& issues);

// One bound of "ci95"; appends a V-STAT warning naming `label` when it is not a number.
std::optional<double> parse_ci95_bound(std::string_view text, std::string_view label,
                                       std::vector<LintIssue>& issues);

// The text in double quotes with \" \\ \t \n \r \0 and \u{hex} escapes for other controls.
std::string quoted_form(std::string_view text);

// "[" + quoted elements joined by ", " + "]".
std::string quoted_list(std::span<const std::string> items);

// 1 plus the number of line feeds before `pos`, as a finding's line.
inline std::uint32_t line_at(const LineIndex& lines, std::size_t pos) noexcept {
  return static_cast<std::uint32_t>(lines.line_of(pos));
}

// Number of non-overlapping occurrences of `needle` (non-empty).
std::size_t count_occurrences(std::string_view text, std::string_view needle) noexcept;

LintIssue lint_warning(std::string_view rule, std::optional<std::uint32_t> line,
                       std::string_view message);

// The environments whose balance is checked one by one, in message order.
inline constexpr std::string_view kCheckedEnvironments[] = {"question", "choices", "solution",
                                                            "problem", "lineto"};

// What one pass over the comment-blanked source finds; every count is of the plain text, and
// since each pattern holds a single backslash, at its start, occurrences never overlap.
struct BlankedScan {
  std::size_t begin_count = 0;  // "\begin{"
  std::size_t end_count = 0;    // "\end{"
  std::size_t env_begin[std::size(kCheckedEnvironments)] = {};
  std::size_t env_end[std::size(kCheckedEnvironments)] = {};
  std::size_t open_paren = 0, close_paren = 0;      // "\(" "\)"
  std::size_t open_bracket = 0, close_bracket = 0;  // "\[" "\]"
  std::size_t unescaped_dollars = 0;
  bool has_preamble_text = false;            // some preamble command's text occurs
  std::vector<std::size_t> begin_positions;  // of every "\begin{", ascending
  LineIndex lines;                           // blanking keeps every line feed in place
};

BlankedScan scan_blanked(std::string_view blanked);

// The last checks: question environment and top level, type against body, answers. Returns
// false when the source has no question environment (the lint then ends).
bool lint_structure(std::string_view blanked, const BlankedScan& scan, const ParsedMeta& meta,
                    std::string_view type, std::vector<LintIssue>& issues);

}  // namespace kovrin::lint_internal
