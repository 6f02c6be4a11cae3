/*
 * Reads a marked block of `%%` lines into typed values, writes such values back as text, and cuts
 * the block off. parse_meta_block finds the block and hands field lines to read_meta_field_line,
 * which splits key from value; read_value then drops a trailing comment and tries list, bool,
 * integer and float before settling on a string. parse_meta_string removes quotes for plain values
 * and list elements alike. The functions share no mutable state, and bad lines are collected as
 * LintIssue entries without stopping the read.
 */
#include "src/meta_scalar.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/text.hpp"

namespace kovrin {
namespace {

// Both markers are compared as prefixes of a line whose leading white space is cut, so
// `%%END-METAX tail` closes a block and `%%KOVRIN-METAv=3` opens one.
constexpr std::string_view kHeader = "%%KOVRIN-META";
constexpr std::string_view kClosing = "%%END-META";
constexpr std::string_view kZwsp = "\u200B";

bool is_blank_byte(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_end_blanks(std::string_view s) {
  while (!s.empty() && is_blank_byte(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts a trailing "# comment" off a raw value. A quote opens a quoted section only where a
// value or list element can start, so apostrophes inside words stay ordinary.
std::string_view strip_value_comment(std::string_view v) {
  if (v.find('#') == std::string_view::npos) return v;
  char quote = 0;
  // The start of the value counts as following a blank, so `# note` is wholly a comment and leaves
  // an empty value.
  bool prev_blank = true;
  char last_non_blank = ',';
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quote == '"') {
      // The escaped pair is skipped as a unit. In `"x \" # y" # c` the inner quote therefore does
      // not end the section, and the first '#' stays in the value.
      if (c == '\\' && i + 1 < v.size() && (v[i + 1] == '\\' || v[i + 1] == '"')) {
        ++i;
        prev_blank = false;
        last_non_blank = v[i];
        continue;
      }
      if (c == '"') quote = 0;
    } else if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if ((c == '"' || c == '\'') &&
               (last_non_blank == ',' || last_non_blank == ':' || last_non_blank == '[')) {
      // In `it's # c` the apostrophe follows a letter, so no section opens and the '#' still
      // starts a comment.
      quote = c;
    } else if (c == '#' && prev_blank) {
      return trim(trim_end_blanks(v.substr(0, i)));
    }
    prev_blank = is_blank_byte(c);
    if (!prev_blank) last_non_blank = c;
  }
  return trim(v);
}

// Splits at commas outside quotes; pieces keep their quotes and blanks until parse_meta_string
// cleans them. N separating commas give N + 1 elements, so `a, 'b, c', d,` yields "a", "b, c", "d"
// and an empty string.
std::vector<std::string> split_list(std::string_view inner) {
  std::vector<std::string> out;
  char quote = 0;
  bool element_started = false;  // a non-blank character was seen in the current element
  std::size_t piece_start = 0;
  std::size_t i = 0;
  while (i < inner.size()) {
    const std::size_t at = i;
    const char c = inner[i];
    if (quote == '"') {
      if (c == '\\' && i + 1 < inner.size()) {
        ++i;  // the escaped character follows, whatever its length
        decode_utf8(inner, i);
        continue;
      }
      if (c == '"') quote = 0;
      ++i;
      continue;
    }
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      ++i;
      continue;
    }
    const char32_t cp = decode_utf8(inner, i);
    if (c == ',') {
      out.emplace_back(parse_meta_string(inner.substr(piece_start, at - piece_start)));
      piece_start = i;
      element_started = false;
      continue;
    }
    if (is_white_space(cp)) continue;
    // A quote matters only as the first non-blank character of an element. `a'b, c` thus splits
    // into two elements instead of running the quote across the comma.
    if (!element_started && (c == '"' || c == '\'')) quote = c;
    element_started = true;
  }
  // The last piece has no comma after it. An empty inner would give one empty string here, which
  // is why read_value handles the empty list before calling.
  out.emplace_back(parse_meta_string(inner.substr(piece_start)));
  return out;
}

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::int64_t> read_int(std::string_view v) {
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!all_ascii_digits(digits)) return std::nullopt;
  // from_chars takes "-" but not "+".
  std::string_view parse = v[0] == '+' ? v.substr(1) : v;
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), out);
  // A value beyond 64 bits gives none, and read_value then tries read_float: 9223372036854775808
  // ends up as a Float.
  if (ec != std::errc() || ptr != parse.data() + parse.size()) return std::nullopt;
  return out;
}

bool is_float_word(std::string_view s) {
  return ascii_iequals(s, "inf") || ascii_iequals(s, "infinity") || ascii_iequals(s, "nan");
}

// Accepts digits with at most one point, at least one digit in total, and an optional exponent
// that has digits of its own. `.5` and `5.` pass; `.` and `1e` fail, and `1.2.3` stops at its
// second point, which is no exponent letter.
bool matches_decimal_grammar(std::string_view s) {
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      ++mantissa_digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (mantissa_digits == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  std::string_view exp = s.substr(i + 1);
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
  return all_ascii_digits(exp);
}

// Value of a text that already matches the float grammar. Decimal texts beyond the double
// range become an infinity or zero, as a correctly rounding reader gives.
double decimal_value(std::string_view s) {
  // The sign is set aside because from_chars takes no '+'. Applying it at the end also gives -0.0
  // for `-0.0` and a negative infinity for `-1e400`.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars reports overflow and underflow by the same code and leaves out unchanged, so the
  // direction is worked out here. `1e400` has magnitude 1 + 400 = 401 and becomes infinity;
  // `1e-400` has 1 - 400 = -399 and becomes zero.
  if (ec == std::errc::result_out_of_range) {
    // Rough decimal magnitude: integer digits after leading zeros, plus the exponent.
    long magnitude = 0;
    std::size_t e = s.find_first_of("eE");
    std::string_view mant = s.substr(0, e);
    std::size_t first_nonzero = mant.find_first_not_of("0.");
    std::size_t point = mant.find('.');
    if (point == std::string_view::npos) point = mant.size();
    if (first_nonzero != std::string_view::npos)
      magnitude = static_cast<long>(point) - static_cast<long>(first_nonzero);
    if (e != std::string_view::npos) {
      std::string_view exp = s.substr(e + 1);
      bool exp_neg = !exp.empty() && exp[0] == '-';
      if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
      long ev = 0;
      auto r = std::from_chars(exp.data(), exp.data() + exp.size(), ev);
      if (r.ec == std::errc::result_out_of_range) ev = 1L << 40;
      magnitude += exp_neg ? -ev : ev;
    }
    out = magnitude > 0 ? HUGE_VAL : 0.0;
  }
  return negative ? -out : out;
}

std::optional<double> read_float(std::string_view v) {
  std::string_view body = v;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (is_float_word(body)) {
    double w = ascii_lower(body) == "nan" ? std::nan("") : HUGE_VAL;
    return negative ? -w : w;
  }
  if (!matches_decimal_grammar(body)) return std::nullopt;
  return decimal_value(v);
}

// The order of tests decides the type. Quotes are still on at the number tests, so `"12"` fails
// them and becomes the string 12. A list needs both brackets, so `[` alone is a string, and so is
// `True`, since the bool words are matched exactly.
MetaScalar read_value(std::string_view raw) {
  std::string_view v = strip_value_comment(raw);
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') {
    std::string_view inner = trim(v.substr(1, v.size() - 2));
    if (inner.empty()) return MetaScalar{std::vector<std::string>{}};
    return MetaScalar{split_list(inner)};
  }
  if (v == "true") return MetaScalar{true};
  if (v == "false") return MetaScalar{false};
  if (auto i = read_int(v)) return MetaScalar{*i};
  if (auto f = read_float(v)) return MetaScalar{*f};
  return MetaScalar{parse_meta_string(v)};
}

// Written like the quoted form of lint messages, so that no raw control character reaches one.
void append_debug_string(std::string& out, std::string_view s) { out += debug_quoted(s); }

}  // namespace

std::string_view severity_name(Severity s) noexcept {
  switch (s) {
    case Severity::Error:
      return "error";
    case Severity::Warning:
      return "warning";
    case Severity::Info:
      return "info";
  }
  return "error";
}

LintIssue lint_error(std::string_view rule, std::optional<std::uint32_t> line,
                     std::string_view message) {
  LintIssue issue;
  issue.message = std::string(message);
  issue.rule = std::string(rule);
  issue.line = line;
  issue.severity = Severity::Error;
  return issue;
}

// The case numbers are positions in the variant of MetaScalar. Reordering its alternatives means
// changing this switch, meta_scalar_text and the is_ methods together.
std::string meta_scalar_debug(const MetaScalar& v) {
  std::string out;
  switch (v.value.index()) {
    case 0:
      out = "Str(";
      append_debug_string(out, std::get<0>(v.value));
      break;
    case 1:
      out = fmt::format("Int({}", std::get<1>(v.value));
      break;
    case 2:
      out = "Float(" + format_meta_float(std::get<2>(v.value));
      break;
    case 3:
      out = std::get<3>(v.value) ? "Bool(true" : "Bool(false";
      break;
    default: {
      out = "List([";
      const auto& items = std::get<4>(v.value);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        append_debug_string(out, items[i]);
      }
      out += "]";
    }
  }
  out += ")";
  return out;
}

std::optional<std::pair<std::string, MetaScalar>> read_meta_field_line(std::string_view line) {
  const std::string_view t = trim_start(line);
  if (!starts_with(t, "%%")) return std::nullopt;
  const std::string_view b = trim(t.substr(2));
  // The first colon splits the line, so later ones belong to the value: `%% t: 10:30` has key t
  // and value 10:30. Keys are not checked, and `%% : v` gives an empty key.
  const std::size_t colon = b.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair(std::string(trim(b.substr(0, colon))), read_value(trim(b.substr(colon + 1))));
}

ParsedMeta parse_meta_block(std::string_view text) {
  ParsedMeta meta;
  text = strip_utf8_bom(text);
  const std::vector<std::string_view> lines = split_lines(text);
  bool in_block = false;
  for (std::size_t idx = 0; idx < lines.size(); ++idx) {
    const std::string_view line = lines[idx];
    const auto line_no = static_cast<std::uint32_t>(idx + 1);
    const std::string_view t = trim_start(line);
    if (!in_block) {
      if (!starts_with(t, kHeader)) continue;
      meta.header_found = true;
      in_block = true;
      // A version needs `v=` without a blank before the '='. `v=` alone stores an empty string,
      // while a header without it leaves version unset.
      std::string_view rest = trim(t.substr(kHeader.size()));
      if (starts_with(rest, "v=")) meta.version = std::string(trim(rest.substr(2)));
      continue;
    }
    // This test must precede the general `%%` test, which a closing line would also pass, only to
    // be reported as a field without a colon.
    if (starts_with(t, kClosing)) {
      meta.closed = true;
      break;
    }
    if (starts_with(t, "%%")) {
      const std::string_view b = trim(t.substr(2));
      // A bare `%%` is a spacer; a fully blank line in the block is not, and is reported below.
      if (b.empty()) continue;
      auto field = read_meta_field_line(line);
      if (!field) {
        meta.issues.push_back(
            lint_error("V-META", line_no, fmt::format("元数据行无法解析为 `key: value`：{}", b)));
        continue;
      }
      // A repeated key replaces the earlier value without a finding.
      meta.fields.insert_or_assign(std::move(field->first), std::move(field->second));
      continue;
    }
    meta.issues.push_back(
        lint_error("V-META", line_no, fmt::format("元数据块内的行必须以 `%%` 开头：{}", line)));
  }
  if (meta.header_found && !meta.closed)
    meta.issues.push_back(
        lint_error("V-META", std::nullopt, "`%%KOVRIN-META` 块缺少 `%%END-META` 闭合"));
  return meta;
}

std::string format_meta_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then the exponent written out.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // cannot happen with this buffer size
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // digits = d1 d2 ... dn, value = 0.d1...dn * 10^(exp + 1)
  const long point = static_cast<long>(exp) + 1;
  const long n = static_cast<long>(digits.size());
  // -0.0015 gives digits `15` and exponent -3, so point is -2: two zeros after `0.`, then the
  // digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // 1e21 has one digit and point 22, so 21 zeros follow. Zero itself has digit `0` and point 1
    // and gets none.
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::optional<std::string> meta_scalar_text(const MetaScalar& v) {
  switch (v.value.index()) {
    case 0:
      return std::string(trim(std::get<0>(v.value)));
    case 1:
      return fmt::format("{}", std::get<1>(v.value));
    case 2:
      return format_meta_float(std::get<2>(v.value));
    case 3:
      return std::string(std::get<3>(v.value) ? "true" : "false");
    default:
      return std::nullopt;
  }
}

std::string parse_meta_string(std::string_view s) {
  s = trim(s);
  std::string out;
  // The size check keeps a single quote character from serving as both opening and closing quote.
  // Backslashes in this form stay as they are.
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    out = std::string(s.substr(1, s.size() - 2));
  } else if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    const std::string_view inner = s.substr(1, s.size() - 2);
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
      const char c = inner[i];
      // Just these two escapes are undone, so `\n` stays a backslash and an n. A backslash at the
      // very end is kept too.
      if (c == '\\' && i + 1 < inner.size() && (inner[i + 1] == '"' || inner[i + 1] == '\\')) {
        out.push_back(inner[++i]);
      } else {
        out.push_back(c);
      }
    }
  } else {
    out = std::string(s);
  }
  // Markers written with a zero-width space after `%%` get their plain form back, quoted or not.
  // Zero-width spaces elsewhere in the text stay.
  if (out.find(kZwsp) != std::string::npos) {
    out = replace_all(out, "%%\u200BEND-META", "%%END-META");
    out = replace_all(out, "%%\u200BKOVRIN-META", "%%KOVRIN-META");
  }
  return out;
}

std::string quote_meta_scalar(std::string_view value) {
  const bool special = value.empty() || value.find_first_of("\"#,[]") != std::string_view::npos ||
                       trim(value).size() != value.size();
  if (!special) return std::string(value);
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  out += value;
  out += '"';
  return out;
}

// Escapes exactly the two characters that parse_meta_string unescapes; escaping another here needs
// a matching change there. Line breaks are copied as they are.
std::string quote_meta_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string_view strip_meta_block(std::string_view text) {
  // A byte-order mark before the header belongs to the dropped lines, as the reader skips it.
  std::size_t pos = text.size() - strip_utf8_bom(text).size();
  bool in_block = false;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view t = trim_start(text.substr(pos, next - pos));
    if (!in_block) {
      in_block = starts_with(t, kHeader);
    } else if (starts_with(t, kClosing)) {
      // Text in front of the header is dropped along with the block, as is the rest of the closing
      // line.
      return text.substr(next);
    }
    pos = next;
  }
  // Without a closing line the input comes back whole, byte-order mark included.
  return text;
}

}  // namespace kovrin
