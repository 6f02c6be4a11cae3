// How many questions a text is expected to hold, judged only from its numbering, and the
// telemetry of the check that compares an AI split with that estimate.
//
//   std::uint64_t expected = kovrin::app::estimate_expected_count(window_text);
//   ...                                            // split by AI, re-ask once when short
//   kovrin::app::track_import_count_check(expected, first, final, CountRetryOutcome::Matched);
//
// Both are pure apart from the telemetry events and safe on any number of threads: the three
// numbering patterns are compiled once and only read afterwards.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json/value.hpp"

namespace kovrin::app {

// The longest run of consecutive numbers among the accepted matches of each numbering style
// (a number followed by . ) 、 ． or ）; a number in half- or full-width parentheses; 第N题),
// the largest of the three. A match counts only when the character before it is not a letter,
// digit or Chinese character (nor an opening parenthesis for the first style; 题 is allowed
// before 第) and the character after it is not numeric; only ASCII and full-width digits carry
// values, and values above 2^64-1 are dropped. 0 means no usable numbering.
std::uint64_t estimate_expected_count(std::string_view text);

// What the re-ask of a short AI split gave.
enum class CountRetryOutcome { NotNeeded, Matched, Mismatch, Failed };

// "not_needed", "matched", "mismatch", "failed".
std::string_view count_retry_outcome_text(CountRetryOutcome outcome) noexcept;

// The coarse label under which a count leaves the machine: "<50", "50-200", "200-500",
// "500-1k", "1k-3k", "3k-10k", "10k-30k", "30k-100k", "100k+" (lower bounds inclusive).
std::string_view count_bucket(std::uint64_t count) noexcept;

// {expectedCountBucket, actualCountBucket, missingCountBucket, hasMissing} of a check.
json::Value count_mismatch_properties(std::uint64_t expected, std::uint64_t actual);

// Reports one count check: "question_import_count_mismatch" when the first answer was short,
// then "question_import_count_retry_mismatch" when the re-ask was short too, and always
// "question_import_count_checked". Never fails; without a telemetry sink nothing is sent.
void track_import_count_check(std::uint64_t expected, std::uint64_t initial_actual,
                              std::uint64_t final_actual, CountRetryOutcome outcome);

}  // namespace kovrin::app
