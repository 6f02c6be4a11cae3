// Statistics of a library's questions, computed at every call from the statistics fields of
// each question's META block (p_value, attempts, discrimination, last_assessed, points): the
// ten p-value bands of a subject or chapter, the mean p-value over assessment dates, the
// figures of each knowledge point, and the item-analysis matrix of the whole library.
//
//   auto reply = kovrin::app::accuracy_distribution_command(state, "数学", std::nullopt);
//   auto rows = kovrin::app::knowledge_point_aggregation(state, "数学", "函数");
//
// The subject-scoped figures read the live questions whose subject (and chapter, when given)
// equals the argument exactly. Missing or malformed statistics never fail a command; they
// leave the question out of the figures that need them. Dates are compared as text, byte by
// byte.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/search/command_frame.hpp"
#include "base/json/value.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {

using MetaFieldMap = std::map<std::string, MetaScalar>;

// Reading rules of the statistics fields.

// A number: optional "+" or "-", then inf, infinity or nan in any letter case, or a decimal
// numeral (digits with an optional fraction, or "." and digits) with an optional exponent;
// nothing else, no white space. The nearest double; none for any other text.
std::optional<double> parse_stat_number(std::string_view text);

// An integer: optional "+" or "-" and decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_stat_integer(std::string_view text);

// The text form of field `key` (meta_scalar_text); none when absent or a list.
std::optional<std::string> stat_field_text(const MetaFieldMap& fields, std::string_view key);

// `p_value` when it is a number from 0 to 1, both ends included (never NaN).
std::optional<double> valid_p_value(const MetaFieldMap& fields);

// True when `attempts` is absent, not an integer, or below 30.
bool is_low_confidence(const MetaFieldMap& fields);

// `last_assessed` as text; none when absent, a list or empty.
std::optional<std::string> assessment_date(const MetaFieldMap& fields);

// The items of a `points` list, trimmed, empty ones dropped, repeats kept; nothing when
// `points` is absent or not a list.
std::vector<std::string> knowledge_points_of(const MetaFieldMap& fields);

// Records of the replies.

struct AccuracyBucket {
  double lo = 0;
  double hi = 0;
  std::int64_t count = 0;
  std::int64_t low_confidence = 0;
  friend bool operator==(const AccuracyBucket&, const AccuracyBucket&) = default;
};

struct AccuracyDistribution {
  std::array<AccuracyBucket, 10> buckets{};  // band i holds p with trunc(p * 10) == i; 1 in 9
  std::int64_t total = 0;                    // every question of the scope
  std::int64_t with_stats = 0;               // those with a valid p-value
  friend bool operator==(const AccuracyDistribution&, const AccuracyDistribution&) = default;
};

struct TrendPoint {
  std::string date;
  double avg_p_value = 0;
  std::uint32_t count = 0;
  std::uint32_t low_confidence = 0;
  friend bool operator==(const TrendPoint&, const TrendPoint&) = default;
};

struct KnowledgePointStat {
  std::string point;
  std::uint32_t count = 0;       // occurrences in the scope's `points` lists
  std::uint32_t with_stats = 0;  // of those, with a valid p-value
  std::optional<double> avg_p_value;
  std::uint32_t low_confidence = 0;  // of all occurrences, whatever the p-value
  std::optional<std::string> last_assessed;
  friend bool operator==(const KnowledgePointStat&, const KnowledgePointStat&) = default;
};

struct QualityCell {
  std::string id;
  std::optional<double> p_value;          // any number, no range check
  std::optional<double> discrimination;   // any number
  std::optional<std::uint32_t> attempts;  // optional "+" and digits, at most 4294967295
  friend bool operator==(const QualityCell&, const QualityCell&) = default;
};

// The figures on an open index. Each fails with the database message, a stored source that
// cannot be read as text included.

// Bands of the scope's questions; `total` counts every row of the scope.
std::expected<AccuracyDistribution, std::string> compute_accuracy_distribution(
    LibIndex& index, const std::string& subject, const std::optional<std::string>& chapter);

// One point per distinct assessment date of the questions that have a date and a valid
// p-value, in ascending byte order of the date.
std::expected<std::vector<TrendPoint>, std::string> compute_knowledge_point_trend(
    LibIndex& index, const std::string& subject, const std::optional<std::string>& chapter);

// One row per knowledge point, count descending then point in byte order.
std::expected<std::vector<KnowledgePointStat>, std::string> compute_knowledge_point_aggregation(
    LibIndex& index, const std::string& subject, const std::optional<std::string>& chapter);

// One cell per live question with a p-value or a discrimination number, in row order.
std::expected<std::vector<QualityCell>, std::string> compute_quality_matrix(LibIndex& index);

// JSON forms, keys in record order; doubles that are not finite are written as null.
json::Value accuracy_distribution_json(const AccuracyDistribution& d);
json::Value trend_points_json(const std::vector<TrendPoint>& points);
json::Value knowledge_point_stats_json(const std::vector<KnowledgePointStat>& rows);
json::Value quality_cells_json(const std::vector<QualityCell>& cells);

// The commands on the open index in `state`: the lock is held while the rows are read and
// folded, the JSON is built after it is released. Each fails with the lock's error, E-CMD-IO
// "题库尚未加载", or E-CMD-IO with the database message.
std::expected<json::Value, AppError> accuracy_distribution_command(
    SearchState& state, const std::string& subject, const std::optional<std::string>& chapter);
std::expected<json::Value, AppError> knowledge_point_trend_command(
    SearchState& state, const std::string& subject, const std::optional<std::string>& chapter);
// The rows themselves; the dispatcher writes them with knowledge_point_stats_json.
std::expected<std::vector<KnowledgePointStat>, AppError> knowledge_point_aggregation(
    SearchState& state, const std::string& subject, const std::optional<std::string>& chapter);
std::expected<json::Value, AppError> quality_matrix_command(SearchState& state);

}  // namespace kovrin::app
