/*
 * Estimates how many questions a text holds from its numbering, and reports how an import's count
 * compares with that estimate. Each numbering style has a pattern whose matches are filtered by
 * their neighbouring characters, turned into numbers and collected in a set. The longest
 * consecutive run in the set is the style's score, and the best score wins. Reports carry counts
 * only as coarse buckets.
 */
#include "app/import_store/expected_count.hpp"

#include <unicode/uchar.h>

#include <limits>
#include <optional>
#include <set>

#include "app/import_store/pattern.hpp"
#include "base/telemetry.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Wider than the digits the patterns match: letter numbers such as Ⅷ and other numbers such as ²
// count too.
bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

// The character that ends just before `pos`, or none at the start.
std::optional<char32_t> char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  // Steps back over UTF-8 continuation bytes to the lead byte: for 题, bytes E9 A2 98, from 98 to
  // E9.
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return decode_utf8(text, start);
}

std::optional<char32_t> char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  return decode_utf8(text, pos);
}

// The value of a run of ASCII or full-width digits; none for other digits or an overflow.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
  std::uint64_t value = 0;
  for (std::size_t pos = 0; pos < digits.size();) {
    // decode_utf8 moves pos past the character, so the loop has no step of its own.
    const char32_t c = decode_utf8(digits, pos);
    std::uint64_t d = 0;
    if (c >= U'0' && c <= U'9') {
      d = c - U'0';
    } else if (c >= U'\uFF10' && c <= U'\uFF19') {
      d = c - U'\uFF10';
    } else {
      return std::nullopt;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Tested before multiplying, since unsigned overflow would wrap silently: after
    // 1844674407370955161 a 5 still fits, a 6 gives none.
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

enum class Style { Digit, Bracket, Ordinal };

bool accepted(Style style, std::optional<char32_t> before, std::optional<char32_t> after) {
  // Keeps decimals out: in 3.14 the match 3. is followed by 1.
  if (after && is_numeric(*after)) return false;
  if (!before) return true;
  switch (style) {
    case Style::Digit:
      // Numbers in parentheses are left to the bracket style, so the 1) inside (1) is refused
      // here.
      return !is_alphanumeric(*before) && *before != U'(' && *before != U'（';
    case Style::Bracket:
      return !is_alphanumeric(*before);
    case Style::Ordinal:
      // 题 is itself alphabetic; without the exception 第1题第2题 would lose its second number.
      return *before == U'题' || !is_alphanumeric(*before);
  }
  return false;
}

// The set is sorted and free of duplicates, so one pass is enough: 1, 2, 3, 5 gives runs of 3 and
// 1, hence 3. An empty set gives 0.
std::uint64_t longest_run(const std::set<std::uint64_t>& values) {
  std::uint64_t best = 0;
  std::uint64_t run = 0;
  std::optional<std::uint64_t> previous;
  for (std::uint64_t v : values) {
    run = (previous && *previous != std::numeric_limits<std::uint64_t>::max() && v == *previous + 1)
              ? run + 1
              : 1;
    best = std::max(best, run);
    previous = v;
  }
  return best;
}

std::uint64_t style_run(std::string_view text, const ImportPattern& pattern, Style style) {
  std::set<std::uint64_t> values;
  for (std::size_t at = 0; at <= text.size();) {
    auto m = pattern.find(text, at);
    if (!m) break;
    // Neighbours are looked up in the whole text, so a match that starts at the search position
    // still sees the character before it.
    if (accepted(style, char_before(text, m->begin()), char_at(text, m->end()))) {
      if (auto v = digits_value(m->group(text, 1))) values.insert(*v);
    }
    at = m->end() > m->begin() ? m->end() : m->end() + 1;
  }
  return longest_run(values);
}

}  // namespace

std::uint64_t estimate_expected_count(std::string_view text) {
  static const ImportPattern digit(R"((\p{Nd}+)[.)、．）])", "数字题号正则必须有效");
  static const ImportPattern bracket(R"([（(](\p{Nd}+)[）)])", "括号题号正则必须有效");
  static const ImportPattern ordinal(R"(第(\p{Nd}+)题)", "中文题号正则必须有效");
  // Styles are not added up, so a text that mixes them is not counted twice.
  return std::max({style_run(text, digit, Style::Digit), style_run(text, bracket, Style::Bracket),
                   style_run(text, ordinal, Style::Ordinal)});
}

std::string_view count_retry_outcome_text(CountRetryOutcome outcome) noexcept {
  switch (outcome) {
    case CountRetryOutcome::NotNeeded:
      return "not_needed";
    case CountRetryOutcome::Matched:
      return "matched";
    case CountRetryOutcome::Mismatch:
      return "mismatch";
    case CountRetryOutcome::Failed:
      return "failed";
  }
  return "not_needed";
}

std::string_view count_bucket(std::uint64_t x) noexcept {
  // The limits rise and the first hit wins: 50 fails this test and lands in the next bucket.
  if (x < 50) return "<50";
  if (x < 200) return "50-200";
  if (x < 500) return "200-500";
  if (x < 1000) return "500-1k";
  if (x < 3000) return "1k-3k";
  if (x < 10000) return "3k-10k";
  if (x < 30000) return "10k-30k";
  if (x < 100000) return "30k-100k";
  return "100k+";
}

namespace {
// Stops at 0, because the unsigned difference would wrap when more arrived than expected.
std::uint64_t missing(std::uint64_t expected, std::uint64_t actual) {
  return actual < expected ? expected - actual : 0;
}
json::Value text(std::string_view s) { return json::Value(std::string(s)); }
}  // namespace

// A gap of 0 also falls in the <50 bucket, so hasMissing is what tells a full count from a small
// gap.
json::Value count_mismatch_properties(std::uint64_t expected, std::uint64_t actual) {
  return json::Object{
      {"expectedCountBucket", text(count_bucket(expected))},
      {"actualCountBucket", text(count_bucket(actual))},
      {"missingCountBucket", text(count_bucket(missing(expected, actual)))},
      {"hasMissing", json::Value(actual < expected)},
  };
}

void track_import_count_check(std::uint64_t expected, std::uint64_t initial_actual,
                              std::uint64_t final_actual, CountRetryOutcome outcome) {
  // Never true when expected is 0, so a text without numbering reports no mismatch.
  if (initial_actual < expected) {
    emit_telemetry_event("question_import_count_mismatch",
                         count_mismatch_properties(expected, initial_actual));
    if (outcome == CountRetryOutcome::Mismatch) {
      emit_telemetry_event("question_import_count_retry_mismatch",
                           count_mismatch_properties(expected, final_actual));
    }
  }
  emit_telemetry_event(
      "question_import_count_checked",
      json::Object{
          {"checkable", json::Value(expected != 0)},
          {"initialMismatch", json::Value(initial_actual < expected)},
          {"hasMissing", json::Value(final_actual < expected)},
          {"retryOutcome", text(count_retry_outcome_text(outcome))},
          {"expectedCountBucket", text(count_bucket(expected))},
          {"actualCountBucket", text(count_bucket(final_actual))},
          {"missingCountBucket", text(count_bucket(missing(expected, final_actual)))},
      });
}

}  // namespace kovrin::app
