// The META block of a question source: finding it, reading its `key: value` lines into typed
// values, writing values back, and cutting the block away from the body.
//
//   ParsedMeta m = kovrin::parse_meta_block(text);
//   if (auto it = m.fields.find("id"); it != m.fields.end())
//     std::optional<std::string> id = kovrin::meta_scalar_text(it->second);
//
// The reader never fails: whatever it cannot accept becomes a V-META finding in `issues`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kovrin {

enum class Severity { Error, Warning, Info };

// "error", "warning" or "info".
std::string_view severity_name(Severity s) noexcept;

// One finding of the question-format checks.
struct LintIssue {
  std::string message;
  std::string rule;
  std::optional<std::uint32_t> line;  // 1-based; absent for whole-file findings
  std::optional<std::string> detail_code;
  Severity severity = Severity::Error;

  friend bool operator==(const LintIssue&, const LintIssue&) = default;
};

// A plain error finding: severity error, no detail code.
LintIssue lint_error(std::string_view rule, std::optional<std::uint32_t> line,
                     std::string_view message);

// One META value. Alternatives in the order Str, Int, Float, Bool, List.
struct MetaScalar {
  std::variant<std::string, std::int64_t, double, bool, std::vector<std::string>> value;

  bool is_str() const { return value.index() == 0; }
  bool is_int() const { return value.index() == 1; }
  bool is_float() const { return value.index() == 2; }
  bool is_bool() const { return value.index() == 3; }
  bool is_list() const { return value.index() == 4; }

  friend bool operator==(const MetaScalar&, const MetaScalar&) = default;
};

// Debugging form: the variant name and the payload in parentheses, e.g. Int(7), Str("a").
std::string meta_scalar_debug(const MetaScalar& v);

struct ParsedMeta {
  std::vector<LintIssue> issues;
  std::optional<std::string> version;
  std::map<std::string, MetaScalar> fields;  // ascending byte order of keys
  bool header_found = false;
  bool closed = false;
};

// Reads the first META block of a whole question text. Never fails.
ParsedMeta parse_meta_block(std::string_view text);

// One line of a META block as parse_meta_block reads it: the key and value of a "%% key: value"
// line; none for a line that is not "%%" followed by a colon somewhere.
std::optional<std::pair<std::string, MetaScalar>> read_meta_field_line(std::string_view line);

// Text form of a value (Int decimal, Float shortest non-exponent, Bool true/false, Str
// trimmed); none for a List.
std::optional<std::string> meta_scalar_text(const MetaScalar& v);

// Text form of a Float as meta_scalar_text writes it ("2", "0.5", "NaN", "inf", "-inf").
std::string format_meta_float(double v);

// The text a META string value stands for (quotes removed, escapes undone, markers restored).
std::string parse_meta_string(std::string_view s);

// `s` as a double-quoted META string that parse_meta_string reads back to `s`.
std::string quote_meta_string(std::string_view s);

// The form in which a text value follows the key of a META line: unchanged, unless it is
// empty, holds one of `"` `#` `,` `[` `]`, or has Unicode white space at either end; then it is
// wrapped in double quotes with nothing inside escaped.
std::string quote_meta_scalar(std::string_view value);

// The part of `text` after its META block (a view into `text`); the whole text when it has no
// closed block.
std::string_view strip_meta_block(std::string_view text);

}  // namespace kovrin
