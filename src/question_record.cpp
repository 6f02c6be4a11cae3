/*
 * Turns the text of a question source into a flat record of metadata fields, filters and content
 * flags. question_record drives this: it parses the meta block once, hands the fields to small
 * readers that look them up by key, and searches the body for TeX markers. A bad or missing field
 * value becomes an empty string or an unset optional, not an error. The body checks run on a copy
 * with TeX comments blanked, cut at an offset measured on the original text, so blanking must not
 * shift any byte. is_whole_question_source is a separate yes/no check on the same parsers.
 */
#include "src/question_record.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "src/mediaref.hpp"
#include "src/parser.hpp"

namespace kovrin {
namespace {

constexpr std::string_view kUnitSep = "\x1f";

// The result points into `fields`, so it is valid only while that map lives and keeps the entry.
// Null means the key is absent.
const MetaScalar* find_field(const MetaFields& fields, std::string_view key) {
  auto it = fields.find(std::string(key));
  return it == fields.end() ? nullptr : &it->second;
}

// meta(key): the text form, "" when absent or a list.
std::string meta_text(const MetaFields& fields, std::string_view key) {
  const MetaScalar* v = find_field(fields, key);
  if (!v) return {};
  return meta_scalar_text(*v).value_or(std::string());
}

// A decimal float as a whole text: optional sign, digits with an optional fraction and
// exponent, or inf / infinity / nan in any case.
std::optional<double> parse_decimal_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view rest = s;
  bool negative = false;
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // The sign was taken off by hand because from_chars does not accept "+". It would accept a "-"
  // here, so without this test "+-5" would read as -5.
  if (rest.empty() || rest[0] == '+' || rest[0] == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  // Refuses trailing text such as "0.5x". It can come before the range check because from_chars
  // also moves `end` past a number that is out of range, as in "1e999".
  if (end != rest.data() + rest.size()) return std::nullopt;
  // Out of range: a huge exponent reads as infinity, a tiny one as zero.
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves `v` untouched when out of range, so strtod supplies the value. It needs a
    // terminated string, hence the copy.
    std::string text(rest);
    v = std::strtod(text.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Takes an integer, or a string that is wholly an integer once trimmed: " +7 " gives 7, "1.5" and
// "" give none. Other scalar types and lists give none.
std::optional<std::int64_t> meta_int(const MetaFields& fields, std::string_view key) {
  const MetaScalar* v = find_field(fields, key);
  if (!v) return std::nullopt;
  if (v->is_int()) return std::get<std::int64_t>(v->value);
  if (!v->is_str()) return std::nullopt;
  std::string_view s = trim(std::get<std::string>(v->value));
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars reads a leading "-" but not "+", so only the "+" is dropped. `s[0]` exists because
  // `digits` was found non-empty.
  std::string text(s[0] == '+' ? s.substr(1) : s);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A number too large for 64 bits ends here as none; it is not clamped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool meta_has_nonempty(const MetaFields& fields, std::string_view key) {
  const MetaScalar* v = find_field(fields, key);
  if (!v) return false;
  // One non-blank member is enough, so a list of only "" and " " counts as empty.
  if (v->is_list()) {
    for (const auto& item : std::get<std::vector<std::string>>(v->value))
      if (!is_blank(item)) return true;
    return false;
  }
  auto t = meta_scalar_text(*v);
  return t && !is_blank(*t);
}

// A single value is treated as a list of one, so callers handle both forms alike.
std::vector<std::string> media_members(const MetaFields& fields) {
  const MetaScalar* v = find_field(fields, "media");
  if (!v) return {};
  if (v->is_list()) return std::get<std::vector<std::string>>(v->value);
  auto t = meta_scalar_text(*v);
  if (!t) return {};
  return {std::move(*t)};
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

// Works from lengths alone, so it is a true offset only while strip_meta_block cuts from the front
// and leaves the rest unchanged.
std::size_t body_offset(std::string_view text) {
  return text.size() - strip_meta_block(text).size();
}

// Puts a separator on both sides of each member: "a" and "b" become 1F a 1F b 1F, so a search for
// a tag with its separators matches whole tags only. Order and duplicates are kept, and a list
// with nothing left gives "" without a lone separator.
std::string join_tag_list(std::span<const std::string> members) {
  std::string out;
  for (const std::string& m : members) {
    // A separator inside a member would split it in two for a reader, so it is removed first. A
    // member made only of separators then counts as empty.
    std::string clean = replace_all(m, kUnitSep, "");
    if (clean.empty()) continue;
    if (out.empty()) out += kUnitSep;
    out += clean;
    out += kUnitSep;
  }
  return out;
}

std::string tag_list_of(const MetaScalar* value) {
  if (!value) return {};
  if (value->is_list()) return join_tag_list(std::get<std::vector<std::string>>(value->value));
  auto t = meta_scalar_text(*value);
  if (!t) return {};
  // A single value becomes one tag and is not split, so "a, b" stays one member.
  std::string single[1] = {std::move(*t)};
  return join_tag_list(single);
}

std::optional<double> p_value_of_meta(const MetaFields& fields) {
  auto v = parse_decimal_float(meta_text(fields, "p_value"));
  // Written as "not in range" so that NaN is refused too: both comparisons are false for it. 1.2
  // is dropped, not clamped.
  if (!v || !(*v >= 0.0 && *v <= 1.0)) return std::nullopt;
  return v;
}

DocFilters parse_doc_filters(const MetaFields& fields) {
  DocFilters f;
  // Out-of-range values are left unset: 100 is kept, 101 is not.
  if (auto d = meta_int(fields, "difficulty"); d && *d >= 0 && *d <= 100) f.difficulty = d;
  f.year = meta_int(fields, "year");
  // The parser accepts "inf", "nan" and "1e999", so the finite check is what keeps them out of the
  // filter.
  if (auto s = parse_decimal_float(meta_text(fields, "score")); s && std::isfinite(*s)) f.score = s;
  f.source = meta_text(fields, "source");
  f.points = tag_list_of(find_field(fields, "points"));
  return f;
}

std::int64_t content_flags_of(std::string_view text, std::string_view body,
                              const MetaFields& fields) {
  std::int64_t flags = 0;
  if (meta_has_nonempty(fields, "answer") || meta_has_nonempty(fields, "answer_alt") ||
      meta_has_nonempty(fields, "answer_sources_answer") || contains(body, "\\item*") ||
      contains(body, "\\fillin*") || find_paren_answer(body).has_value() ||
      find_environment(body, "solution").has_value())
    flags |= kFlagAnswer;

  // Reads the whole text as passed in, not `body`, so it sees the meta block as well.
  std::vector<AnalysisBlock> analysis = parse_analysis_blocks(text);
  if (!analysis.empty()) flags |= kFlagAnalysis;

  bool media_image = false;
  bool media_av = false;
  for (const std::string& m : media_members(fields)) {
    // The extension is what follows the last dot: "a.b.png" gives "png". A member without a dot
    // sets no flag.
    auto dot = m.rfind('.');
    if (dot == std::string::npos) continue;
    switch (media_kind_for_extension(std::string_view(m).substr(dot + 1))) {
      case MediaKind::Image:
        media_image = true;
        break;
      case MediaKind::Audio:
      case MediaKind::Video:
        media_av = true;
        break;
      case MediaKind::Other:
        break;
    }
  }
  if (contains(body, "\\includegraphics") || media_image) flags |= kFlagImage;
  // The open-ended "\begin{tab" covers each environment whose name begins with "tab", such as
  // tabular and tabularx. The other two names do not begin that way and need their own tests.
  if (contains(body, "\\begin{tab") || contains(body, "\\begin{tblr") ||
      contains(body, "\\begin{longtable"))
    flags |= kFlagTable;
  bool av_analysis = false;
  // Any analysis block of a kind other than "text" counts as audio or video, so one such block
  // sets both this flag and the analysis flag.
  for (const AnalysisBlock& b : analysis)
    if (b.kind != "text") av_analysis = true;
  if (media_av || av_analysis) flags |= kFlagAudioVideo;
  return flags;
}

// Gives none for a missing id, where meta_text would give "", so a caller can tell missing from
// empty.
std::optional<std::string> meta_id_text(const ParsedMeta& meta) {
  const MetaScalar* v = find_field(meta.fields, "id");
  if (!v) return std::nullopt;
  return meta_scalar_text(*v);
}

bool is_whole_question_source(std::string_view text) {
  const ParsedMeta meta = parse_meta_block(text);
  if (!meta.header_found || !meta.closed) return false;
  const std::optional<std::string> id = meta_id_text(meta);
  if (!id || is_blank(*id)) return false;
  // Without blanking, a commented-out "\begin{question}" or "\begin{solution}" would be taken for
  // a real one.
  const std::string blanked = blank_tex_comments(text);
  if (!find_environment(blanked, "question")) return false;
  // A solution is optional, but once opened it must also be found as an environment. A text that
  // breaks off inside its solution is therefore not whole.
  return blanked.find("\\begin{solution}") == std::string::npos ||
         find_environment(blanked, "solution").has_value();
}

QuestionRecord question_record(std::string_view text) {
  ParsedMeta meta = parse_meta_block(text);
  QuestionRecord r;
  r.id = meta_text(meta.fields, "id");
  r.subject = meta_text(meta.fields, "subject");
  r.type = meta_text(meta.fields, "type");
  r.kind = std::string(question_kind_name(detect_question_kind(text)));
  if (auto mode = infer_choice_mode(text)) r.choice_arity = std::string(choice_mode_name(*mode));
  r.chapter = meta_text(meta.fields, "chapter");
  r.tags = tag_list_of(find_field(meta.fields, "tags"));
  r.filters = parse_doc_filters(meta.fields);
  r.p_value = p_value_of_meta(meta.fields);
  const std::string blanked = blank_tex_comments(text);
  // `blanked` must stay a named local, because the view passed here points into it. Only the flags
  // use the blanked copy; kind and choice mode are detected on the original text.
  r.flags =
      content_flags_of(text, std::string_view(blanked).substr(body_offset(text)), meta.fields);
  return r;
}

}  // namespace kovrin
