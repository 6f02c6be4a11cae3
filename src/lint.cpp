/*
 * Checks the source text of one question and collects findings, each with a rule, a severity and
 * sometimes a line. The text is first copied with its TeX comments blanked, and that copy is
 * scanned once into a BlankedScan of counts and offsets that the later checks share. Rules about
 * markers, metadata and line ends read the raw source, while rules about TeX commands read the
 * blanked copy. Checks append to one issue list in a fixed order, and the answer projection runs
 * last because it looks at what the others found. File system checks run only for a question that
 * is on disk.
 */
#include "src/lint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "base/folder_listing.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"
#include "src/answer_projection.hpp"
#include "src/ids.hpp"
#include "src/lint_internal.hpp"
#include "src/mediaref.hpp"
#include "src/parser.hpp"
#include "src/picture_files.hpp"

namespace kovrin {
namespace fs = std::filesystem;

namespace lint_internal {

// Finds the next real use of a command at or after `from`. An odd run of backslashes before the
// match means its own backslash is escaped: in `\\fi` the text `\fi` matches at offset 1 with one
// backslash before it, so it is a line break followed by "fi" and is passed over.
std::optional<std::size_t> find_tex_command(std::string_view text, std::string_view command,
                                            std::size_t from) {
  // A command that ends in a letter must not run on into another letter, or `\fi` would match
  // inside `\fill`. One that ends in `}` is already complete, so any character may follow it.
  const bool check_letter = !command.empty() && command.back() != '}';
  while (from <= text.size()) {
    const std::size_t pos = text.find(command, from);
    if (pos == std::string_view::npos) return std::nullopt;
    std::size_t slashes = 0;
    while (slashes < pos && text[pos - 1 - slashes] == '\\') ++slashes;
    bool ok = slashes % 2 == 0;
    if (ok && check_letter) {
      const std::size_t after = pos + command.size();
      if (after < text.size()) {
        const char c = text[after];
        ok = !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
      }
    }
    if (ok) return pos;
    // The search resumes after the rejected match. The minimum step of 1 keeps the loop moving
    // even for an empty command.
    from = pos + std::max<std::size_t>(command.size(), 1);
  }
  return std::nullopt;
}

// Returns the first use of the command that lies in none of the ranges. The ranges must be
// ascending and must not overlap, because `next` only moves forward as the positions grow. The
// command must not be empty, since its length is what moves the search on.
std::optional<std::size_t> find_tex_command_outside(std::string_view text, std::string_view command,
                                                    std::span<const ByteRange> ranges) {
  std::size_t from = 0;
  std::size_t next = 0;  // the first range that does not end before the occurrence
  while (auto pos = find_tex_command(text, command, from)) {
    while (next < ranges.size() && ranges[next].end <= *pos) ++next;
    // Ranges are half-open: a match exactly at `end` has already been stepped past above and
    // counts as outside, while one at `begin` is inside.
    if (next == ranges.size() || *pos < ranges[next].begin) return pos;
    from = *pos + command.size();
  }
  return std::nullopt;
}

// Accepts an integer value or a string that spells one, such as "+7" or "-3". Floats, lists, empty
// strings, a lone sign and values beyond 64 bits all give nullopt.
std::optional<std::int64_t> meta_scalar_int(const MetaScalar& value) {
  if (value.is_int()) return std::get<std::int64_t>(value.value);
  if (!value.is_str()) return std::nullopt;
  std::string_view s = std::get<std::string>(value.value);
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Checking the characters after the first sign also stops "+-5", which would otherwise lose its
  // plus below and be read as -5.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes "-" but not "+": hand it the digits with a minus sign only.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Checks the spelling by hand before converting, so that the accepted forms are those listed here
// and not whatever from_chars allows. The sign is taken off first and put back at the end. Forms
// such as ".5" and "5." pass, while ".", "1e" and "0.5x" give nullopt.
std::optional<double> parse_float_text(std::string_view text) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (ascii_iequals(t, "inf") || ascii_iequals(t, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (ascii_iequals(t, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  std::int64_t magnitude = 0;  // decimal exponent of the leading significant digit, roughly
  bool seen_nonzero = false;
  // Counts integer digits from the first nonzero one on, so "0012" counts 2. Together with the
  // zeros after the point it gives the size of a number that from_chars cannot represent.
  std::int64_t int_digits_after_nonzero = 0;
  std::int64_t leading_frac_zeros = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    if (t[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits_after_nonzero;
    ++i, ++mantissa_digits;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (t[i] != '0') seen_nonzero = true;
      if (!seen_nonzero) ++leading_frac_zeros;
      ++i, ++mantissa_digits;
    }
  }
  // Also turns away a second sign: "+-1" reaches this point as "-1", where no digit has been read.
  if (mantissa_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
    const std::size_t exp_start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Growth stops once the exponent reaches 100000, so a very long run of digits cannot
      // overflow the integer. The exact value no longer matters there, as only the sign of the
      // total is used.
      if (exponent < 100000) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  // Anything left over, including a trailing space, makes the whole text invalid.
  if (i != t.size()) return std::nullopt;

  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // On this error from_chars leaves `v` unchanged and does not say in which direction the value
  // was out of range, so the direction is worked out from the digits.
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity and too small zero, as a correctly rounded reader gives.
    magnitude =
        exponent + (int_digits_after_nonzero > 0 ? int_digits_after_nonzero : -leading_frac_zeros);
    // "1e400" has one integer digit, so 400 + 1 is positive and gives infinity. "0.001e-400" has
    // two zeros after the point, so -400 - 2 is negative and gives zero.
    v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{} || ptr != t.data() + t.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Warns when a statistic lies outside [lower, 1]. An absent key passes, and a string is parsed as
// a number first. With a lower bound of -1 the value -0.4 passes, while with 0 it is reported.
void check_stat_range(const std::map<std::string, MetaScalar>& fields, std::string_view key,
                      double lower, std::vector<LintIssue>& issues) {
  const auto it = fields.find(std::string(key));
  if (it == fields.end()) return;
  const MetaScalar& value = it->second;
  double number = 0;
  if (value.is_int()) {
    number = static_cast<double>(std::get<std::int64_t>(value.value));
  } else if (value.is_float()) {
    number = std::get<double>(value.value);
  } else if (value.is_str()) {
    const std::string& text = std::get<std::string>(value.value);
    auto parsed = parse_float_text(text);
    if (!parsed) {
      issues.push_back(lint_warning("V-STAT", std::nullopt,
                                    fmt::format("{} 应为数值，当前值 `{}` 无法解析", key, text)));
      return;
    }
    number = *parsed;
  } else {
    // A value that is neither a number nor a string, such as a list, is passed over without a
    // finding.
    return;
  }
  // NaN needs its own test, because both comparisons are false for it and it would pass as in
  // range. Infinities are caught by the comparisons.
  if (std::isnan(number) || number < lower || number > 1.0) {
    issues.push_back(
        lint_warning("V-STAT", std::nullopt,
                     fmt::format("{}={}，应在 [{}, {}] 范围内", key, format_meta_float(number),
                                 format_meta_float(lower), format_meta_float(1.0))));
  }
}

// An empty result means that the warning has already been added, so the caller can stop without
// reporting again.
std::optional<double> parse_ci95_bound(std::string_view text, std::string_view label,
                                       std::vector<LintIssue>& issues) {
  auto v = parse_float_text(text);
  if (!v)
    issues.push_back(lint_warning("V-STAT", std::nullopt,
                                  fmt::format("ci95 {} `{}` 无法解析为数值", label, text)));
  return v;
}

std::string quoted_form(std::string_view text) { return debug_quoted(text); }

std::string quoted_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_form(items[i]);
  }
  out += ']';
  return out;
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". The needle must not be empty, or
// the search would stay at one position forever.
std::size_t count_occurrences(std::string_view text, std::string_view needle) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// Builds the issue through lint_error and changes only the severity, so errors and warnings are
// filled in the same way.
LintIssue lint_warning(std::string_view rule, std::optional<std::uint32_t> line,
                       std::string_view message) {
  LintIssue issue = lint_error(rule, line, message);
  issue.severity = Severity::Warning;
  return issue;
}

// Gathers in one pass the counts and offsets that several checks need. The input must have its
// comments blanked already, or delimiters and environments inside comments would be counted too.
// All offsets, and the line index, refer to this blanked text.
BlankedScan scan_blanked(std::string_view b) {
  BlankedScan s;
  s.lines = LineIndex(b);
  bool escaped = false;  // the previous character is a backslash that is not itself escaped
  const std::size_t n = b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = b[i];
    if (c == '$') {
      if (!escaped) ++s.unescaped_dollars;
      escaped = false;
      continue;
    }
    if (c != '\\') {
      escaped = false;
      continue;
    }
    // Each backslash in a run flips the state. In `\$` the dollar is escaped and not counted,
    // while in `\\$` the two backslashes cancel out and the dollar counts.
    escaped = !escaped;
    if (i + 1 >= n) continue;
    const std::string_view rest = b.substr(i + 1);
    switch (rest[0]) {
      case '(':
        ++s.open_paren;
        break;
      case ')':
        ++s.close_paren;
        break;
      case '[':
        ++s.open_bracket;
        break;
      case ']':
        ++s.close_bracket;
        break;
      case 'b':
        if (starts_with(rest, "begin{")) {
          // This total covers every environment name, including names outside the checked list and
          // names whose closing brace is missing. The counters per name below are stricter.
          ++s.begin_count;
          s.begin_positions.push_back(i);
          const std::string_view name = rest.substr(6);
          // The slot `k` in the counters stands for the same place in kCheckedEnvironments. The
          // brace must follow the name directly, so `\begin{questions}` is not counted as
          // "question".
          for (std::size_t k = 0; k < std::size(kCheckedEnvironments); ++k) {
            const std::string_view env = kCheckedEnvironments[k];
            if (starts_with(name, env) && name.size() > env.size() && name[env.size()] == '}')
              ++s.env_begin[k];
          }
          // This flag is only a cheap hint that a closer search is worth doing. It is set even for
          // a command inside an `\iffalse` block or for a longer command name; check_preamble
          // decides which uses count.
          if (starts_with(name, "document}")) s.has_preamble_text = true;
        }
        break;
      case 'e':
        if (starts_with(rest, "end{")) {
          ++s.end_count;
          const std::string_view name = rest.substr(4);
          for (std::size_t k = 0; k < std::size(kCheckedEnvironments); ++k) {
            const std::string_view env = kCheckedEnvironments[k];
            if (starts_with(name, env) && name.size() > env.size() && name[env.size()] == '}')
              ++s.env_end[k];
          }
          if (starts_with(name, "document}")) s.has_preamble_text = true;
        }
        break;
      case 'd':
        if (starts_with(rest, "documentclass")) s.has_preamble_text = true;
        break;
      case 'u':
        if (starts_with(rest, "usepackage")) s.has_preamble_text = true;
        break;
      default:
        break;
    }
  }
  return s;
}

}  // namespace lint_internal

namespace {
using namespace lint_internal;

using Fields = std::map<std::string, MetaScalar>;

// The returned pointer leads into `fields` and is null for an absent key. The map compares
// std::string keys only, so the view has to be copied for the lookup.
const MetaScalar* field(const Fields& fields, std::string_view key) {
  const auto it = fields.find(std::string(key));
  return it == fields.end() ? nullptr : &it->second;
}

// Text form of a key, empty for an absent key or a list.
std::string field_text(const Fields& fields, std::string_view key) {
  const MetaScalar* v = field(fields, key);
  if (!v) return {};
  return meta_scalar_text(*v).value_or(std::string());
}

// The "media" entries: list elements, or the text form of a single value.
struct MediaEntries {
  // When this is set, the parsed fields must outlive this object.
  const std::vector<std::string>* list = nullptr;  // into the parsed META fields
  std::vector<std::string> single;

  // Chooses the source at each call and stores no span, so a moved MediaEntries does not keep a
  // view into the old object. The span is valid only while this object and the parsed fields live.
  std::span<const std::string> entries() const {
    return list ? std::span<const std::string>(*list) : std::span<const std::string>(single);
  }
};

MediaEntries media_entries(const Fields& fields) {
  MediaEntries out;
  const MetaScalar* v = field(fields, "media");
  if (!v) return out;
  if (v->is_list())
    out.list = &std::get<std::vector<std::string>>(v->value);
  else if (auto t = meta_scalar_text(*v))
    out.single.push_back(std::move(*t));
  return out;
}

// Trimmed, with backslashes as "/".
std::string normalize_entry(std::string_view entry) {
  std::string out(trim(entry));
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Only "/" separates here, so callers pass the path through normalize_entry first. A path that
// ends in "/" gives an empty name, which the callers skip. The result is a view into the argument.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Uses the overload that reports errors through a code, so a path that cannot be examined counts
// as absent and does not throw out of the lint.
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

bool is_directory_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && !ec;
}

// `fixed` is set only when there is a carriage return, so a caller can tell from its presence
// whether a corrected text is offered.
void check_carriage_returns(std::string_view source, std::vector<LintIssue>& issues,
                            std::optional<std::string>& fixed) {
  if (source.find('\r') == std::string_view::npos) return;
  issues.push_back(lint_warning("V-ENC", std::nullopt, "含 CR/CRLF 换行，应为 LF（可自动修复）"));
  fixed = to_lf(source);
}

// Detects a file that holds several questions. The markers begin with "%" and are TeX comments, so
// they are looked for in the raw source, line by line. One metadata header is normal; a second
// one, a marker line that is exactly `%%KOVRIN-Q`, or two question environments each give the same
// single error.
void check_single_question(std::string_view source, const BlankedScan& scan,
                           std::vector<LintIssue>& issues) {
  std::size_t headers = 0;
  bool q_marker = false;
  std::size_t start = 0;
  while (start < source.size()) {
    std::size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) nl = source.size();
    std::size_t end = nl;
    if (end > start && source[end - 1] == '\r') --end;
    const std::string_view line = trim(source.substr(start, end - start));
    if (starts_with(line, "%%KOVRIN-")) {
      if (starts_with(line, "%%KOVRIN-META")) ++headers;
      if (line == "%%KOVRIN-Q") q_marker = true;
    }
    // Steps over the line feed. For a last line without one, `nl` is the text size, so this moves
    // past the end and the loop stops.
    start = nl + 1;
  }
  // Two "\begin{question}" outside comments: the multiple-question test, on the copy that
  // is already blanked.
  const bool multiple = scan.env_begin[0] >= 2;
  if (headers >= 2 || q_marker || multiple)
    issues.push_back(lint_error("V-SINGLE-Q", std::nullopt,
                                "多题文件格式已移除（BREAKING-01），请手动拆分为单题文件"));
}

void check_analysis_blocks(std::string_view source, std::vector<LintIssue>& issues) {
  // The line of the first block of each kind and label.
  std::map<std::pair<std::string, std::optional<std::string>>, std::size_t> first_line;
  // The kind and label are moved into the key even when the pair is already known, so the message
  // reads them from the stored key and not from `block`. The map keeps the first line, so a third
  // copy is also reported against the first.
  for (AnalysisBlock& block : parse_analysis_blocks(source)) {
    const auto [earlier, inserted] =
        first_line.try_emplace({std::move(block.kind), std::move(block.label)}, block.line);
    if (!inserted) {
      const auto& [kind, label] = earlier->first;
      issues.push_back(lint_error(
          "V-ANALYSIS-DUP", static_cast<std::uint32_t>(block.line),
          fmt::format("解析块 {}:{} 与第 {} 行重复，同一题内 type:label 组合不可重复", kind,
                      label ? std::string_view(*label) : "（无标签）", earlier->second)));
    }
  }
}

// Reports document-level commands in a question, ignoring those inside `\iffalse` blocks. The flag
// from the scan lets most of the work be skipped for an ordinary question. Only the earliest
// command found is reported.
void check_preamble(std::string_view blanked, const BlankedScan& scan,
                    std::vector<LintIssue>& issues) {
  if (!scan.has_preamble_text) return;
  std::vector<ByteRange> ranges;  // ascending: each search resumes after the last "\fi"
  std::size_t from = 0;
  // The next "\else" is searched for again only once a block starts after it, so a text
  // without any is read once, not once per block.
  std::optional<std::size_t> els;
  bool els_searched = false;
  while (auto p = find_tex_command(blanked, "\\iffalse", from)) {
    // The 8 is the length of `\iffalse`, and the 3 added to `*fi` below is the length of `\fi`.
    const auto fi = find_tex_command(blanked, "\\fi", *p + 8);
    // A block that is never closed hides nothing: no range is added for it, so commands after it
    // are still reported.
    if (!fi) break;
    if (!els_searched || (els && *els < *p + 8)) {
      els = find_tex_command(blanked, "\\else", *p + 8);
      els_searched = true;
    }
    // Text after `\else` is live again, so the range ends at an `\else` that comes before the
    // `\fi`. Otherwise it ends just after the `\fi`.
    ranges.push_back({*p, (els && *els < *fi) ? *els : *fi + 3});
    from = *fi + 3;
  }
  // Sorted by bytes, so that equal positions keep the first in this order.
  constexpr std::string_view kCommands[] = {"\\begin{document}", "\\documentclass",
                                            "\\end{document}", "\\usepackage"};
  std::optional<std::size_t> best_pos;
  std::string_view best;
  for (std::string_view cmd : kCommands) {
    auto pos = find_tex_command_outside(blanked, cmd, ranges);
    if (pos && (!best_pos || *pos < *best_pos)) {
      best_pos = pos;
      best = cmd;
    }
  }
  if (best_pos)
    issues.push_back(lint_error(
        "V-PREAMBLE", line_at(scan.lines, *best_pos),
        fmt::format("题文件不应包含导言区命令 `{}`：文档类与宏包由排版模板集中管理，题文件只写正文",
                    best)));
}

// Unsigned 32-bit decimal, one leading "+" allowed.
std::optional<std::uint32_t> parse_version_part(std::string_view s) {
  // Leading zeros pass, so "01" reads as 1. An empty part, any other character and a value over 32
  // bits give nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Passes on the parser's own issues first, then reports at most one problem of the header: no
// header, no version, or an unsupported version. The early returns keep a missing header from also
// being reported as a missing version.
void check_meta_header(const ParsedMeta& meta, std::vector<LintIssue>& issues) {
  issues.insert(issues.end(), meta.issues.begin(), meta.issues.end());
  if (!meta.header_found) {
    issues.push_back(lint_error("V-META", std::nullopt, "缺少 `%%KOVRIN-META` 元数据块"));
    return;
  }
  if (!meta.version) {
    issues.push_back(lint_error("V-SCHEMA", std::nullopt,
                                "`%%KOVRIN-META` 行缺少版本声明（应为 `%%KOVRIN-META v=0.1`）"));
    return;
  }
  const std::string_view v = *meta.version;
  const std::size_t dot = v.find('.');
  // Requires exactly one dot, so "0.1.0" and "1" fail before any part is parsed.
  bool ok = dot != std::string_view::npos && v.find('.', dot + 1) == std::string_view::npos;
  if (ok) {
    const auto major = parse_version_part(v.substr(0, dot));
    const auto minor = parse_version_part(v.substr(dot + 1));
    // A part that could not be parsed is an empty optional, which never equals a number, so it
    // fails here with no separate test.
    ok = major == 0u && minor == 1u;
  }
  if (!ok)
    issues.push_back(
        lint_error("V-SCHEMA", std::nullopt,
                   fmt::format("不支持的 schema 版本 v={}（当前支持：{}）", v, "0.1")));
}

void check_required(const Fields& fields, std::vector<LintIssue>& issues) {
  for (std::string_view key : {"id", "type", "subject"}) {
    const MetaScalar* v = field(fields, key);
    if (!v) {
      issues.push_back(lint_error("V-REQ", std::nullopt, fmt::format("缺少必填字段：`{}`", key)));
      continue;
    }
    // A list has no text form, so it is told apart from a value that is present but blank.
    const auto text = meta_scalar_text(*v);
    if (!text)
      issues.push_back(lint_error("V-REQ", std::nullopt,
                                  fmt::format("必填字段必须是标量（不能是数组）：`{}`", key)));
    else if (trim(*text).empty())
      issues.push_back(lint_error("V-REQ", std::nullopt, fmt::format("必填字段为空：`{}`", key)));
  }
}

LintIssue id_issue(std::string message, std::string_view detail) {
  LintIssue issue = lint_error("V-ID", std::nullopt, message);
  issue.detail_code = std::string(detail);
  return issue;
}

// Checks the form of the id and then, for files on disk, that it has not been seen before. At most
// one form error is given, in the order characters, length, reserved name. The untrimmed text is
// tested, so a space around the id counts as a bad character.
void check_id(const Fields& fields, std::string_view file, SeenIds& seen_ids, bool on_disk,
              std::vector<LintIssue>& issues) {
  const std::string id = field_text(fields, "id");
  // check_required already reports a missing or blank id. Leaving here also keeps blank ids out of
  // `seen_ids`, where two of them would be called duplicates.
  if (trim(id).empty()) return;
  constexpr std::size_t kMaxLen = 64;
  const bool charset_ok = std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  if (!charset_ok)
    issues.push_back(id_issue(fmt::format("id 仅允许 [a-z0-9-]：`{}`", id), "charset"));
  else if (id.size() > kMaxLen)
    issues.push_back(
        id_issue(fmt::format("id 长度上限 {}（实际 {}）：`{}`", kMaxLen, id.size(), id), "len"));
  else if (is_windows_reserved_name(id))
    issues.push_back(id_issue(
        fmt::format("id 不能是 Windows 保留设备名（con/prn/aux/nul/com1-9/lpt1-9）：`{}`", id),
        "reserved"));
  // An id with a form error is still recorded, so a duplicate is reported as well.
  if (on_disk) {
    auto [it, inserted] = seen_ids.try_emplace(id, file);
    if (!inserted) {
      issues.push_back(id_issue(fmt::format("id 重复：`{}`（另见 {}）", id, it->second), "dup"));
      // The newest file replaces the stored one, after the message has used the old name. With the
      // same id in files A, B and C, B is reported against A and C against B.
      it->second.assign(file);
    }
  }
}

void check_type_vocabulary(std::string_view type, std::vector<LintIssue>& issues) {
  // The type is empty when the key is absent, is a list or has no text, and check_required reports
  // each of those.
  if (type.empty()) return;
  const auto& words = question_type_keywords();
  if (std::find(words.begin(), words.end(), type) == words.end())
    issues.push_back(
        lint_warning("V-TYPE", std::nullopt, fmt::format("type `{}` 不在推荐词表内", type)));
}

// Needs a whole number from 0 to 100, as an integer or as its text. A float such as 85.5 is not
// converted and is reported as unreadable; a list is reported with an empty value.
void check_difficulty(const Fields& fields, std::vector<LintIssue>& issues) {
  const MetaScalar* v = field(fields, "difficulty");
  if (!v) return;
  if (auto n = meta_scalar_int(*v)) {
    if (*n < 0 || *n > 100)
      issues.push_back(lint_warning("V-DIFF", std::nullopt,
                                    fmt::format("difficulty={}，应在 0–100 范围内", *n)));
  } else {
    issues.push_back(lint_warning("V-DIFF", std::nullopt,
                                  fmt::format("difficulty 应为整数 0–100，当前值 `{}` 无法解析",
                                              meta_scalar_text(*v).value_or(std::string()))));
  }
}

void check_statistics(const Fields& fields, std::vector<LintIssue>& issues) {
  check_stat_range(fields, "p_value", 0.0, issues);
  check_stat_range(fields, "discrimination", -1.0, issues);
  if (const MetaScalar* v = field(fields, "attempts")) {
    // Only a negative count is reported; a value that is not an integer is passed over here.
    if (auto n = meta_scalar_int(*v); n && *n < 0)
      issues.push_back(
          lint_warning("V-STAT", std::nullopt, fmt::format("attempts={}，不应为负", *n)));
  }
  const MetaScalar* ci = field(fields, "ci95");
  if (!ci) return;
  if (!ci->is_list()) {
    issues.push_back(lint_warning("V-STAT", std::nullopt, "ci95 应为 [下界, 上界] 两值数组"));
    return;
  }
  const auto& items = std::get<std::vector<std::string>>(ci->value);
  if (items.size() != 2) {
    issues.push_back(
        lint_warning("V-STAT", std::nullopt,
                     fmt::format("ci95 应为两值数组 [下界, 上界]，当前长度 {}", items.size())));
    return;
  }
  // Both bounds are parsed before the test for failure, so two bad bounds give two warnings in one
  // run.
  const auto lo = parse_ci95_bound(items[0], "下界", issues);
  const auto hi = parse_ci95_bound(items[1], "上界", issues);
  if (!lo || !hi) return;
  // At most one of the three findings below is given. NaN comes first because every comparison
  // with it is false. [0.6, 0.4] is inside the range and is reported for its order; equal bounds
  // pass.
  if (std::isnan(*lo) || std::isnan(*hi)) {
    issues.push_back(
        lint_warning("V-STAT", std::nullopt,
                     fmt::format("ci95 含 NaN，下界=`{}` 上界=`{}`", items[0], items[1])));
  } else if (!(*lo >= 0 && *lo <= 1 && *hi >= 0 && *hi <= 1)) {
    issues.push_back(lint_warning("V-STAT", std::nullopt,
                                  fmt::format("ci95 两值应在 [0, 1] 范围内，当前 [{}, {}]",
                                              format_meta_float(*lo), format_meta_float(*hi))));
  } else if (*hi < *lo) {
    issues.push_back(lint_warning("V-STAT", std::nullopt,
                                  fmt::format("ci95 下界应 ≤ 上界，当前 [{}, {}]",
                                              format_meta_float(*lo), format_meta_float(*hi))));
  }
}

void check_answer_sources(const Fields& fields, std::vector<LintIssue>& issues) {
  const MetaScalar* names = field(fields, "answer_sources_name");
  const MetaScalar* answers = field(fields, "answer_sources_answer");
  if (!names && !answers) return;
  // The list tests come before std::get, which throws when the value holds another type. The
  // lengths are compared only when both are lists.
  if (names && answers && names->is_list() && answers->is_list() &&
      std::get<std::vector<std::string>>(names->value).size() ==
          std::get<std::vector<std::string>>(answers->value).size())
    return;
  issues.push_back(lint_warning(
      "V-ANS-SRC", std::nullopt,
      "answer_sources_name 与 answer_sources_answer 须同时存在、均为数组，且长度相等"));
}

// Each finding is at the marker the pairing leaves alone, where the author has to look: the
// counts say that an environment is open or closed once too often, not where.
void check_environment_balance(std::string_view blanked, const BlankedScan& scan,
                               std::vector<LintIssue>& issues) {
  // The scan's counts decide cheaply whether the text has to be searched for markers at all. The
  // totals alone are not enough: `\begin{question}` with `\end{center}` gives 1 and 1, while
  // "question" counts 1 and 0.
  bool unbalanced = scan.begin_count != scan.end_count;
  for (std::size_t k = 0; k < std::size(kCheckedEnvironments); ++k)
    unbalanced = unbalanced || scan.env_begin[k] != scan.env_end[k];
  if (!unbalanced) return;
  const std::vector<EnvironmentMarkers> markers = environment_markers(blanked);
  const auto line_of = [&](const EnvironmentMarkers& m) -> std::optional<std::uint32_t> {
    if (!m.unpaired) return std::nullopt;
    return line_at(scan.lines, *m.unpaired);
  };
  if (scan.begin_count != scan.end_count) {
    // Of the names opened and closed a different number of times, the first marker left alone.
    const EnvironmentMarkers* first = nullptr;
    // Names that balance are left out, and the smallest offset wins, so the line does not depend
    // on the order of `markers`.
    for (const EnvironmentMarkers& m : markers)
      if (m.begins != m.ends && m.unpaired && (!first || *m.unpaired < *first->unpaired))
        first = &m;
    issues.push_back(lint_error(
        "V-ENV", first ? line_of(*first) : std::nullopt,
        fmt::format("\\begin 与 \\end 数量不匹配：{} vs {}", scan.begin_count, scan.end_count)));
  }
  // A checked name gets its own finding in addition to the one on the totals. A question that is
  // opened once and never closed therefore gives two.
  for (std::size_t k = 0; k < std::size(kCheckedEnvironments); ++k) {
    const std::size_t b = scan.env_begin[k];
    const std::size_t e = scan.env_end[k];
    if (b == e) continue;
    std::optional<std::uint32_t> line;
    for (const EnvironmentMarkers& m : markers)
      if (m.name == kCheckedEnvironments[k]) line = line_of(m);
    issues.push_back(lint_error("V-ENV", line,
                                fmt::format("\\begin{{{0}}} 与 \\end{{{0}}} 数量不匹配：{1} vs {2}",
                                            kCheckedEnvironments[k], b, e)));
  }
}

// Compares totals for the whole text, so the findings carry no line. A display `$$` counts as two
// dollars and leaves the parity unchanged.
void check_math_delimiters(const BlankedScan& scan, std::vector<LintIssue>& issues) {
  if (scan.unescaped_dollars % 2 != 0)
    issues.push_back(lint_warning(
        "V-MATH", std::nullopt,
        fmt::format("未转义的 $ 数量为奇数（{}），行内公式可能未配对", scan.unescaped_dollars)));
  if (scan.open_paren != scan.close_paren)
    issues.push_back(lint_warning(
        "V-MATH", std::nullopt,
        fmt::format("\\( 与 \\) 数量不匹配：{} vs {}", scan.open_paren, scan.close_paren)));
  if (scan.open_bracket != scan.close_bracket)
    issues.push_back(lint_warning(
        "V-MATH", std::nullopt,
        fmt::format("\\[ 与 \\] 数量不匹配：{} vs {}", scan.open_bracket, scan.close_bracket)));
}

// Judges only the last part of each path and gives one warning with all reasons that apply. For
// "Figs/Plan A.png" the name is "Plan A.png", reported for the space and the capitals; "Figs" is
// not examined.
void check_media_names(std::span<const std::string> entries, std::vector<LintIssue>& issues) {
  for (const std::string& entry : entries) {
    const std::string norm = normalize_entry(entry);
    const std::string_view name = last_component(norm);
    if (name.empty()) continue;
    bool non_ascii = false, space_or_control = false, upper = false;
    for (char ch : name) {
      // Plain char may be signed, and then a byte from 0x80 up would be negative and pass for a
      // control character.
      const auto c = static_cast<unsigned char>(ch);
      non_ascii |= c >= 0x80;
      space_or_control |= c <= 0x20 || c == 0x7F;
      upper |= c >= 'A' && c <= 'Z';
    }
    std::string reasons;
    auto add = [&](std::string_view r) {
      if (!reasons.empty()) reasons += "、";
      reasons += r;
    };
    if (non_ascii) add("含非 ASCII 字符（如中文）");
    if (space_or_control) add("含空格或控制字符");
    if (upper) add("含大写字母");
    if (!reasons.empty())
      issues.push_back(
          lint_warning("V-ASSET-NAME", std::nullopt,
                       fmt::format("文件名 {} 不符合命名约定（{}）", quoted_form(name), reasons)));
  }
}

// Looks for each declared file beside the question and in its assets folder. Either the file or
// its sidecar, in either place, is enough.
void check_media_present(std::string_view file, std::span<const std::string> entries,
                         std::vector<LintIssue>& issues) {
  if (entries.empty()) return;
  const fs::path folder = fs::path(file).parent_path();
  // A bare file name has no parent path, so there is no folder to look in and the check does
  // nothing.
  if (folder.empty() || !is_directory_quietly(folder)) return;
  for (const std::string& entry : entries) {
    const std::string norm = normalize_entry(entry);
    if (norm.empty()) continue;
    // Tested before the joins below: joining an absolute path with `/` would replace the folder
    // and look elsewhere on the disk.
    if (is_unsafe_media_path(norm)) {
      issues.push_back(
          lint_warning("V-ASSET-EXIST", std::nullopt,
                       fmt::format("media 声明的路径含 `..` / 绝对路径 / NUL：`{}`", entry)));
      continue;
    }
    const fs::path direct = folder / norm;
    const fs::path in_assets = folder / "assets" / norm;
    if (exists_quietly(direct) || exists_quietly(in_assets) ||
        exists_quietly(mediaref_sidecar_path(direct)) ||
        exists_quietly(mediaref_sidecar_path(in_assets)))
      continue;
    issues.push_back(lint_warning(
        "V-ASSET-EXIST", std::nullopt,
        fmt::format("media 声明的文件缺失：`{}`（应在题目目录或 assets/ 下）", entry)));
  }
}

// Every picture the paper would refuse: the paper reads a question's pictures from its folder
// and that folder's assets/ only, as every screen shows them, and cannot print one that its
// TeX driver cannot read. A warning, not an error: the picture may be added or replaced after
// the text is saved.
void check_picture_references(std::string_view file, std::string_view blanked,
                              const BlankedScan& scan, std::vector<LintIssue>& issues) {
  const fs::path folder = fs::path(file).parent_path();
  if (folder.empty() || !is_directory_quietly(folder)) return;
  // A graphics path of the question's own moves where TeX looks; the lint cannot follow it.
  if (blanked.find("\\graphicspath") != std::string_view::npos) return;
  // A long source may name one picture many times: the file system is asked once a name.
  struct Found {
    bool there = false;
    std::optional<std::string> unreadable;
  };
  // std::less<> lets the map be searched with a string_view, so a std::string is made only for a
  // new name.
  std::map<std::string, Found, std::less<>> found;
  for (const PictureReference& ref : picture_references(blanked)) {
    // A name built by a macro or a parameter is known only when TeX expands it.
    if (ref.text.find_first_of("\\#") != std::string_view::npos) continue;
    // Trimming and dropping each leading "./" gives "./a.png" and "a.png" one shared entry in
    // `found`.
    std::string_view norm = trim(ref.text);
    while (norm.starts_with("./")) norm.remove_prefix(2);
    if (norm.empty()) continue;
    const std::uint32_t line = line_at(scan.lines, ref.offset);
    if (is_unsafe_media_path(norm)) {
      issues.push_back(lint_warning(
          "V-ASSET-EXIST", line,
          fmt::format(
              "\\includegraphics 引用的图片路径含 `..` / 绝对路径：`{}`（导出试卷时会被拒绝，"
              "图片应在题目目录或 assets/ 下）",
              norm)));
      continue;
    }
    // Only the file system result is remembered. Each reference still gets its own warning, with
    // its own line, so every place that names a missing picture is shown.
    auto known = found.find(norm);
    if (known == found.end()) {
      Found f;
      if (auto picture = find_question_picture(folder, norm)) {
        f.there = true;
        f.unreadable = picture_read_failure(*picture);
      }
      known = found.emplace(std::string(norm), std::move(f)).first;
    }
    if (!known->second.there) {
      issues.push_back(lint_warning(
          "V-ASSET-EXIST", line,
          fmt::format("\\includegraphics 引用的图片缺失：`{}`（应在题目目录或 assets/ 下）",
                      norm)));
    } else if (known->second.unreadable) {
      issues.push_back(lint_warning(
          "V-ASSET-EXIST", line,
          fmt::format("\\includegraphics 引用的图片无法读取：`{}`（{}，导出试卷时无法排版；"
                      "请换成能打开的图片）",
                      norm, *known->second.unreadable)));
    }
  }
}

// Lists files in assets/ that neither the metadata nor a picture command names. The comparison
// uses bare file names, so a reference to "figs/a.png" also covers assets/a.png.
void check_orphan_assets(std::string_view file, std::string_view blanked,
                         std::span<const std::string> entries, std::vector<LintIssue>& issues) {
  if (file.empty()) return;
  const fs::path path(file);
  if (path == path.root_path()) return;  // a bare root has no folder of its own
  // A bare file name lies in the current folder: "" / "assets" is "assets".
  const fs::path assets = path.parent_path() / "assets";
  if (!is_directory_quietly(assets)) return;

  std::set<std::string, std::less<>> referenced;
  for (const std::string& entry : entries) {
    const std::string norm = normalize_entry(entry);
    if (norm.empty() || is_unsafe_media_path(norm)) continue;
    const std::string_view name = last_component(norm);
    if (name.empty()) continue;
    referenced.emplace(name);
    referenced.emplace(std::string(name) + ".mediaref");
  }
  for (const PictureReference& ref : picture_references(blanked)) {
    const std::string norm = normalize_entry(ref.text);
    const std::string_view name = last_component(norm);
    if (!name.empty()) referenced.emplace(name);
  }

  // A read of the listing that fails passes over what it could not read and the listing goes
  // on, where the standard iterator would end there with every name after it.
  auto names = list_folder_names(assets);
  if (!names) return;
  constexpr std::string_view kSidecar = ".mediaref";
  for (const std::string& name : *names) {
    // A name that is not valid UTF-8 is skipped, so it never ends up in a message.
    if (!is_valid_utf8(name)) continue;
    const std::string_view n = name;
    if (referenced.contains(n)) continue;
    // The metadata loop adds sidecar names to the set, but the picture loop does not. This test
    // covers those: "a.png.mediaref" counts as used when only `\includegraphics` names "a.png".
    if (ends_with(n, kSidecar) && referenced.contains(n.substr(0, n.size() - kSidecar.size())))
      continue;
    LintIssue issue = lint_warning("V-ASSET-ORPHAN", std::nullopt,
                                   fmt::format("assets/ 下未被引用的文件：`{}`", name));
    // An unused file does no harm to the question, so the finding is lowered from a warning to
    // information.
    issue.severity = Severity::Info;
    issues.push_back(std::move(issue));
  }
}

// The answer projection takes every paper's answers out of its questions: what it refuses
// would stop an export, so the lint refuses it here, where the author can still mend it. A
// source with an error of its own is refused already, mostly for the same fault in other
// words, so the refusal is added only to a source that would otherwise pass.
void check_answer_projection(std::string_view source, const BlankedScan& scan,
                             std::vector<LintIssue>& issues) {
  // Reads the list as filled so far, so this check has to run after all others that can add an
  // error. Warnings do not stop it.
  if (std::any_of(issues.begin(), issues.end(),
                  [](const LintIssue& i) { return i.severity == Severity::Error; }))
    return;
  auto projected = project_answers_located(source);
  if (projected) return;
  const ProjectionRefusal& r = projected.error();
  std::optional<std::uint32_t> line;
  // The offset belongs to the raw source and the line index to the blanked copy, so blanking must
  // keep the line breaks at the same offsets.
  if (r.offset) line = line_at(scan.lines, *r.offset);
  issues.push_back(
      lint_error("V-STRUCT", line, fmt::format("导出试卷时无法取出本题答案：{}", r.reason)));
}

}  // namespace

// Runs all checks on one question. `seen_ids` is shared by the calls of one run and is how
// duplicates across files are found. Without `on_disk` no id is recorded and no folder is read,
// and `check_assets` then has no effect.
LintOutcome lint_question_source(std::string_view file, std::string_view source, SeenIds& seen_ids,
                                 bool on_disk, bool check_assets) {
  LintOutcome out;
  std::vector<LintIssue>& issues = out.issues;

  // Blanked once and scanned once; the later steps read these.
  const std::string blanked = blank_tex_comments(source);
  const BlankedScan scan = scan_blanked(blanked);

  check_carriage_returns(source, issues, out.fixed_source);
  check_single_question(source, scan, issues);
  check_analysis_blocks(source, issues);
  check_preamble(blanked, scan, issues);

  // Parsed from the raw source, since the metadata header is itself a TeX comment and would be
  // gone from the blanked copy. The later checks use `meta.fields` even when the header was
  // reported as faulty.
  const ParsedMeta meta = parse_meta_block(source);
  check_meta_header(meta, issues);
  check_required(meta.fields, issues);
  check_id(meta.fields, file, seen_ids, on_disk, issues);
  const std::string type = field_text(meta.fields, "type");
  check_type_vocabulary(type, issues);
  check_difficulty(meta.fields, issues);
  check_statistics(meta.fields, issues);
  check_answer_sources(meta.fields, issues);
  check_environment_balance(blanked, scan, issues);
  check_math_delimiters(scan, issues);

  // May point into `meta.fields`, so `meta` must stay alive and unchanged while this is in use.
  const MediaEntries media = media_entries(meta.fields);
  check_media_names(media.entries(), issues);
  if (on_disk) {
    check_media_present(file, media.entries(), issues);
    check_picture_references(file, blanked, scan, issues);
    if (check_assets) check_orphan_assets(file, blanked, media.entries(), issues);
  }

  // The structure check adds its own issues and its result decides whether the projection is tried
  // at all. It must come first, because the projection is skipped once the list holds an error.
  if (lint_structure(blanked, scan, meta, type, issues))
    check_answer_projection(source, scan, issues);
  return out;
}

// Lints text that has no file. The name is a placeholder that no folder check reads, the id set is
// local to the call, and any corrected text is dropped.
std::vector<LintIssue> lint_question_snippet(std::string_view source) {
  SeenIds empty;
  return lint_question_source("<snippet>", source, empty, false, false).issues;
}

LintItem to_lint_item(const LintIssue& issue) {
  return LintItem{issue.rule, std::string(severity_name(issue.severity)), issue.line.value_or(0),
                  issue.message};
}

std::string serialize_lint_item_reply(const LintItem& item) {
  std::string out;
  // The 64 is room for the keys, the severity and the line number. It is only an estimate, and the
  // string grows if escaping needs more.
  out.reserve(item.rule.size() + item.message.size() + 64);
  out += "{\"rule\":";
  // Text values go through the JSON writer, since a message can quote anything from the question,
  // including quotes and backslashes. The line is a plain number and is formatted directly.
  json::append_quoted(out, item.rule);
  out += ",\"severity\":";
  json::append_quoted(out, item.severity);
  out += fmt::format(",\"line\":{},\"message\":", item.line);
  json::append_quoted(out, item.message);
  out += '}';
  return out;
}

}  // namespace kovrin
