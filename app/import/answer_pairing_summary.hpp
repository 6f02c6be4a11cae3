// The figures of one import's answer pairing: how many printed answers were read and keyed, and
// what became of them. Counted by the pairing of printed answers with split questions and
// written into the OCR import reply under "answerPairing".
#pragma once

#include <cstdint>

namespace kovrin::app {

struct AnswerPairingSummary {
  std::uint64_t answer_items = 0;
  std::uint64_t keyed_answers = 0;
  std::uint64_t filled = 0;
  std::uint64_t filled_objective = 0;
  std::uint64_t agreed = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t uncertain = 0;
  std::uint64_t answer_fragments = 0;
  std::uint64_t no_answer_in_key = 0;
  std::uint64_t paired_objective_answered = 0;
  std::uint64_t paired_subjective_answered = 0;

  friend bool operator==(const AnswerPairingSummary&, const AnswerPairingSummary&) = default;
};

}  // namespace kovrin::app
