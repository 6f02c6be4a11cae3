// Writing the printed answer of the answer section into an AI split question before its
// candidate is built, or comparing it with the answer the question already has. Doubtful
// cases (a near tie, a printed answer handed out twice, an answer that does not fit the
// question) are not written but flagged for the reviewer.
//
//   UsedRecordSet used;
//   for (ParsedSplit& s : splits) {
//     PairingOutcome o = pair_answer_for_split(plan, used, s, 0, 0, 0);
//     CandidateQuestion c = build_candidate_from_split(s, …).first;
//     total += apply_pairing_outcome(std::move(o), c);
//   }
//
// Never fails. The plan is only read; the used set and the split change, so the calls of one
// batch run one after the other.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/answer_pairing/pairing_plan.hpp"
#include "app/import/answer_pairing_summary.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_extract/candidate_builder.hpp"
#include "app/import_store/pattern.hpp"

namespace kovrin::app {

inline constexpr double kPairingSimilarity = 0.55;  // inclusive
inline constexpr double kPairingNearTie = 0.08;     // a smaller difference is a near tie
inline constexpr std::uint32_t kPairingPageMargin = 2;
inline constexpr std::size_t kFragmentKeyChars = 6;  // shortest answer key checked
inline constexpr std::size_t kAnswerPreviewChars = 40;

struct PairingOutcome {
  std::vector<std::string> notes{};
  std::vector<Flag> flags{};  // severity "warn"
  AnswerPairingSummary summary{};
};

// Indices into the plan's questions already handed to a split question of the batch.
using UsedRecordSet = std::set<std::size_t>;

enum class AnswerClass { Choice, Judge, Fill, Other };

// `page` is the split question's page, `first` and `last` those of the range it came from;
// records and answer keys within two pages of them are searched.
PairingOutcome pair_answer_for_split(const AnswerPairingPlan& plan, UsedRecordSet& used,
                                     ParsedSplit& split, std::uint32_t page, std::uint32_t first,
                                     std::uint32_t last);

// Appends the notes and flags to the candidate and gives the counters, with
// `paired_objective_answered` and `paired_subjective_answered` decided from the built candidate.
AnswerPairingSummary apply_pairing_outcome(PairingOutcome&& outcome, CandidateQuestion& candidate);

// "^[A-Ha-h](?:\s*[、,，;；\s]?\s*[A-Ha-h])*$": a printed answer made of choice letters.
const ImportPattern& choice_letters_regex();

Flag make_warn_flag(std::string_view code, std::string reason);

// normalize_choice_answer of every correct choice's label, in order.
std::vector<std::string> correct_choice_labels(const std::vector<SplitChoice>& choices);

// Every ASCII letter, upper-cased, one per string: "a、c" -> {"A", "C"}.
std::vector<std::string> answer_letters(std::string_view text);

}  // namespace kovrin::app
