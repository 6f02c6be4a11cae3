/*
 * Derives question statistics from the META fields of the live questions in the index: a p-value
 * distribution, averages by date, totals by knowledge point and a per-question quality table. Each
 * compute function reads the raw questions, turns field texts into numbers with the strict parsers
 * here, and accumulates plain result structs. The JSON functions convert those structs, and the
 * commands join the two steps through with_open_index. A field that does not parse counts as
 * absent and never fails the run; only an index error does.
 */
#include "app/search/statistics.hpp"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "app/index/queries.hpp"
#include "app/search/query_builder.hpp"
#include "base/text.hpp"
#include "src/parser.hpp"

namespace kovrin::app {
namespace {

using Fold = std::expected<void, std::string>;

// Compares with ASCII digits directly, so the result depends neither on the locale nor on the sign
// of char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the run of digits at the start of `s`.
std::size_t digit_run(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  return n;
}

// True when `s` is a decimal numeral with an optional exponent, and nothing else.
bool is_decimal_numeral(std::string_view s) {
  const std::size_t whole = digit_run(s);
  s.remove_prefix(whole);
  std::size_t fraction = 0;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    fraction = digit_run(s);
    s.remove_prefix(fraction);
  }
  // One side of the point may be empty, so "5." and ".5" pass, but "." alone does not.
  if (whole == 0 && fraction == 0) return false;
  if (s.empty()) return true;
  if (s[0] != 'e' && s[0] != 'E') return false;
  s.remove_prefix(1);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const std::size_t exponent = digit_run(s);
  // The first test refuses "1e" and "1e+", the second refuses trailing text such as "1e5x".
  return exponent > 0 && exponent == s.size();
}

// strtod reads the decimal point of the current locale; a numeral is read in the C locale.
double read_c_double(const std::string& text) {
  // Created once, on first use, and kept for the life of the process. Under a locale with a
  // decimal comma, plain strtod would stop at the point and read "0.75" as 0.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // No end pointer is needed because the caller has already checked the whole text. A numeral too
  // large for a double, such as "1e999", comes back as infinity.
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Calls `on_fields` with the META fields of each live question of the scope.
template <class F>
Fold for_each_scope_fields(LibIndex& index, const std::string& subject,
                           const std::optional<std::string>& chapter, F&& on_fields) {
  auto done = for_each_live_raw_in_scope(index, subject, chapter, [&](const std::string& raw) {
    // The field map is a temporary that lives only for this call, so a callback must copy whatever
    // it keeps.
    on_fields(parse_meta_block(raw).fields);
  });
  if (!done) return std::unexpected(std::move(done.error().message));
  return {};
}

// JSON has no infinity or NaN, so such values are written as null.
json::Value number_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

json::Value number_or_null(const std::optional<double>& v) {
  return v ? number_or_null(*v) : json::Value();
}

// The text form of a field with an empty text counted as absent.
std::optional<std::string> nonempty_text(const MetaFieldMap& fields, std::string_view key) {
  auto t = stat_field_text(fields, key);
  if (t && t->empty()) return std::nullopt;
  return t;
}

// Unlike parse_stat_integer this refuses a minus sign. A value past the 32-bit range, such as
// 4294967296, gives nullopt instead of wrapping.
std::optional<std::uint32_t> parse_attempts_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || digit_run(s) != s.size()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// The sign is taken off first and applied last, so "-2.5e1" is read as 25 and returned as -25. A
// second sign, surrounding spaces and hexadecimal forms are refused, since what remains must be a
// decimal numeral or one of the named values.
std::optional<double> parse_stat_number(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  if (ascii_iequals(s, "inf") || ascii_iequals(s, "infinity")) {
    // Infinity and NaN are accepted at this stage; callers that need a bounded number must check
    // the range themselves, as valid_p_value does.
    v = HUGE_VAL;
  } else if (ascii_iequals(s, "nan")) {
    v = std::nan("");
  } else if (is_decimal_numeral(s)) {
    v = read_c_double(std::string(s));
  } else {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<std::int64_t> parse_stat_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Also returns for an empty text, which is what makes reading text[0] below valid.
  if (digits.empty() || digit_run(digits) != digits.size()) return std::nullopt;
  // from_chars takes a minus sign but not a plus sign.
  std::string_view s = text[0] == '+' ? text.substr(1) : text;
  std::int64_t v = 0;
  // The minus sign is parsed along with the digits, so the smallest 64-bit value is readable;
  // negating afterwards would overflow on it. Values out of range give nullopt.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Does not filter out an empty text; nonempty_text is the variant that treats it as absent.
std::optional<std::string> stat_field_text(const MetaFieldMap& fields, std::string_view key) {
  auto it = fields.find(std::string(key));
  if (it == fields.end()) return std::nullopt;
  return meta_scalar_text(it->second);
}

std::optional<double> valid_p_value(const MetaFieldMap& fields) {
  auto text = stat_field_text(fields, "p_value");
  if (!text) return std::nullopt;
  auto p = parse_stat_number(*text);
  // The negated form matters: every comparison with NaN is false, so NaN is refused here, while
  // testing for p < 0 or p > 1 would let it through. Both 0 and 1 are valid.
  if (!p || !(*p >= 0.0 && *p <= 1.0)) return std::nullopt;
  return p;
}

bool is_low_confidence(const MetaFieldMap& fields) {
  auto text = stat_field_text(fields, "attempts");
  if (!text) return true;
  auto n = parse_stat_integer(*text);
  // 29 attempts are low confidence and 30 are not; missing or unreadable attempts count as low.
  return !n || *n < 30;
}

// The date is not parsed or checked. Callers group and order it as text, so the order is
// chronological only for forms that sort that way, such as year-month-day with fixed widths.
std::optional<std::string> assessment_date(const MetaFieldMap& fields) {
  return nonempty_text(fields, "last_assessed");
}

std::vector<std::string> knowledge_points_of(const MetaFieldMap& fields) {
  std::vector<std::string> out;
  auto it = fields.find("points");
  // A points field that is not a list counts as no points; the check also keeps std::get below
  // from throwing.
  if (it == fields.end() || !it->second.is_list()) return out;
  for (const std::string& item : std::get<std::vector<std::string>>(it->second.value)) {
    std::string_view t = trim(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Every live question of the scope raises total, but only one with a valid p-value enters a band.
// The band counts therefore add up to with_stats, which may be less than total.
std::expected<AccuracyDistribution, std::string> compute_accuracy_distribution(
    LibIndex& index, const std::string& subject, const std::optional<std::string>& chapter) {
  AccuracyDistribution d;
  for (std::size_t i = 0; i < d.buckets.size(); ++i) {
    // The edges are labels for display only: 3 * 0.1 is slightly above 0.3 in binary, so comparing
    // 0.3 with them would put it in band 2, whereas 0.3 * 10 gives 3.
    d.buckets[i].lo = static_cast<double>(i) * 0.1;
    d.buckets[i].hi = static_cast<double>(i + 1) * 0.1;
  }
  auto done = for_each_scope_fields(index, subject, chapter, [&](const MetaFieldMap& fields) {
    ++d.total;
    auto p = valid_p_value(fields);
    if (!p) return;
    // The band comes from the product, never from comparing with the labels.
    auto band = static_cast<std::size_t>(*p * 10.0);
    // A p-value of exactly 1 yields 10, so it is put in the last band, which thus includes its
    // upper end.
    if (band > 9) band = 9;
    ++d.buckets[band].count;
    if (is_low_confidence(fields)) ++d.buckets[band].low_confidence;
    ++d.with_stats;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return d;
}

std::expected<std::vector<TrendPoint>, std::string> compute_knowledge_point_trend(
    LibIndex& index, const std::string& subject, const std::optional<std::string>& chapter) {
  struct Acc {
    double sum = 0;
    std::uint32_t count = 0;
    std::uint32_t low = 0;
  };
  std::map<std::string, Acc> by_date;
  auto done = for_each_scope_fields(index, subject, chapter, [&](const MetaFieldMap& fields) {
    auto date = assessment_date(fields);
    if (!date) return;
    auto p = valid_p_value(fields);
    if (!p) return;
    // The entry is created only after both the date and the p-value are known, so each date has a
    // count of at least 1 and the division below cannot be by zero.
    Acc& a = by_date[*date];
    a.sum += *p;
    ++a.count;
    if (is_low_confidence(fields)) ++a.low;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  std::vector<TrendPoint> out;
  out.reserve(by_date.size());
  // The map is in byte order of the dates already.
  for (auto& [date, a] : by_date)
    out.push_back({date, a.sum / static_cast<double>(a.count), a.count, a.low});
  return out;
}

// A question adds to every point it lists and is skipped if it lists none. Here count and low also
// include questions without a valid p-value, while the distribution and the trend count low
// confidence only among questions that have one.
std::expected<std::vector<KnowledgePointStat>, std::string> compute_knowledge_point_aggregation(
    LibIndex& index, const std::string& subject, const std::optional<std::string>& chapter) {
  struct Acc {
    double sum = 0;
    std::uint32_t count = 0;
    std::uint32_t with_stats = 0;
    std::uint32_t low = 0;
    std::optional<std::string> last;
  };
  std::map<std::string, Acc> by_point;
  auto done = for_each_scope_fields(index, subject, chapter, [&](const MetaFieldMap& fields) {
    const std::vector<std::string> points = knowledge_points_of(fields);
    if (points.empty()) return;
    const auto p = valid_p_value(fields);
    const bool low = is_low_confidence(fields);
    const auto date = assessment_date(fields);
    for (const std::string& point : points) {
      Acc& a = by_point[point];
      ++a.count;
      if (p) {
        ++a.with_stats;
        a.sum += *p;
      }
      if (low) ++a.low;
      // Keeps the greatest date in byte order; testing for an empty value first avoids
      // dereferencing it.
      if (date && (!a.last || *a.last < *date)) a.last = date;
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  std::vector<KnowledgePointStat> out;
  out.reserve(by_point.size());
  for (auto& [point, a] : by_point) {
    KnowledgePointStat s{point, a.count, a.with_stats, std::nullopt, a.low, std::move(a.last)};
    // The average divides by the questions that have a p-value, not by count: three questions of
    // which two have 0.5 and 0.7 give 0.6. With none it stays empty and becomes null in JSON.
    if (a.with_stats > 0) s.avg_p_value = a.sum / static_cast<double>(a.with_stats);
    out.push_back(std::move(s));
  }
  // Map order is byte order of the points; the stable sort keeps it among equal counts.
  std::stable_sort(
      out.begin(), out.end(),
      [](const KnowledgePointStat& a, const KnowledgePointStat& b) { return a.count > b.count; });
  return out;
}

// Covers the whole index with no subject or chapter, and keeps the order in which
// live_question_raws returns the questions.
std::expected<std::vector<QualityCell>, std::string> compute_quality_matrix(LibIndex& index) {
  std::vector<QualityCell> out;
  auto rows = live_question_raws(index);
  if (!rows) return std::unexpected(std::move(rows.error().message));
  for (auto& [qid, raw] : *rows) {
    const MetaFieldMap fields = parse_meta_block(raw).fields;
    // Applies no range check, unlike valid_p_value, so a p_value of 1.7 stays in the table as
    // written.
    auto number = [&](std::string_view key) -> std::optional<double> {
      auto t = nonempty_text(fields, key);
      return t ? parse_stat_number(*t) : std::nullopt;
    };
    QualityCell cell{std::move(qid), number("p_value"), number("discrimination"), std::nullopt};
    // Either number is enough to keep the question; attempts alone are not.
    if (!cell.p_value && !cell.discrimination) continue;
    if (auto t = nonempty_text(fields, "attempts")) cell.attempts = parse_attempts_u32(*t);
    out.push_back(std::move(cell));
  }
  return out;
}

// Bands without questions are written too, so the reader always gets the full set in ascending
// order.
json::Value accuracy_distribution_json(const AccuracyDistribution& d) {
  json::Array buckets;
  for (const AccuracyBucket& b : d.buckets)
    buckets.emplace_back(json::Object{{"lo", number_or_null(b.lo)},
                                      {"hi", number_or_null(b.hi)},
                                      {"count", b.count},
                                      {"lowConfidence", b.low_confidence}});
  return json::Object{
      {"buckets", std::move(buckets)}, {"total", d.total}, {"withStats", d.with_stats}};
}

json::Value trend_points_json(const std::vector<TrendPoint>& points) {
  json::Array out;
  out.reserve(points.size());
  for (const TrendPoint& p : points)
    out.emplace_back(json::Object{{"date", p.date},
                                  {"avgPValue", number_or_null(p.avg_p_value)},
                                  {"count", p.count},
                                  {"lowConfidence", p.low_confidence}});
  return out;
}

// Keeps the order of the rows, so the sorting by count done in the aggregation reaches the reply.
json::Value knowledge_point_stats_json(const std::vector<KnowledgePointStat>& rows) {
  json::Array out;
  out.reserve(rows.size());
  for (const KnowledgePointStat& r : rows)
    out.emplace_back(json::Object{
        {"point", r.point},
        {"count", r.count},
        {"withStats", r.with_stats},
        {"avgPValue", number_or_null(r.avg_p_value)},
        {"lowConfidence", r.low_confidence},
        {"lastAssessed", r.last_assessed ? json::Value(*r.last_assessed) : json::Value()}});
  return out;
}

json::Value quality_cells_json(const std::vector<QualityCell>& cells) {
  json::Array out;
  out.reserve(cells.size());
  for (const QualityCell& c : cells)
    out.emplace_back(
        json::Object{{"id", c.id},
                     {"pValue", number_or_null(c.p_value)},
                     {"discrimination", number_or_null(c.discrimination)},
                     {"attempts", c.attempts ? json::Value(*c.attempts) : json::Value()}});
  return out;
}

// The JSON is built after with_open_index has returned, from a result that owns its data and no
// longer needs the index.
std::expected<json::Value, AppError> accuracy_distribution_command(
    SearchState& state, const std::string& subject, const std::optional<std::string>& chapter) {
  auto d = with_open_index(state, [&](LibIndex& index) {
    return compute_accuracy_distribution(index, subject, chapter);
  });
  if (!d) return std::unexpected(std::move(d.error()));
  return accuracy_distribution_json(*d);
}

std::expected<json::Value, AppError> knowledge_point_trend_command(
    SearchState& state, const std::string& subject, const std::optional<std::string>& chapter) {
  auto points = with_open_index(state, [&](LibIndex& index) {
    return compute_knowledge_point_trend(index, subject, chapter);
  });
  if (!points) return std::unexpected(std::move(points.error()));
  return trend_points_json(*points);
}

// Returns the typed rows instead of JSON, so a C++ caller can use them directly or pass them to
// knowledge_point_stats_json.
std::expected<std::vector<KnowledgePointStat>, AppError> knowledge_point_aggregation(
    SearchState& state, const std::string& subject, const std::optional<std::string>& chapter) {
  return with_open_index(state, [&](LibIndex& index) {
    return compute_knowledge_point_aggregation(index, subject, chapter);
  });
}

std::expected<json::Value, AppError> quality_matrix_command(SearchState& state) {
  auto cells =
      with_open_index(state, [](LibIndex& index) { return compute_quality_matrix(index); });
  if (!cells) return std::unexpected(std::move(cells.error()));
  return quality_cells_json(*cells);
}

}  // namespace kovrin::app
