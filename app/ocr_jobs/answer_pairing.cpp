/*
 * Writes the answer-pairing figures as one JSON member and picks the cut offset nearest to the
 * middle of a text. The two functions are independent and keep no state.
 */
#include "app/ocr_jobs/answer_pairing.hpp"

namespace kovrin::app {

void serialize_answer_pairing_summary(json::Writer& w, const AnswerPairingSummary& s) {
  w.key("answerPairing");
  w.begin_object();
  // The order of this table is the order of the keys in the output.
  const std::pair<const char*, std::uint64_t> members[] = {
      {"answerItems", s.answer_items},
      {"keyedAnswers", s.keyed_answers},
      {"filled", s.filled},
      {"filledObjective", s.filled_objective},
      {"agreed", s.agreed},
      {"conflicts", s.conflicts},
      {"uncertain", s.uncertain},
      {"answerFragments", s.answer_fragments},
      {"noAnswerInKey", s.no_answer_in_key},
      {"pairedObjectiveAnswered", s.paired_objective_answered},
      {"pairedSubjectiveAnswered", s.paired_subjective_answered},
  };
  for (const auto& [key, value] : members) {
    w.key(key);
    w.unsigned_integer(value);
  }
  w.end_object();
}

std::pair<std::size_t, std::size_t> nearest_split_offset(std::span<const std::size_t> candidates,
                                                         std::size_t text_len, std::size_t middle,
                                                         std::pair<std::size_t, std::size_t> best) {
  for (std::size_t g : candidates) {
    // A cut at 0 or at the end would leave one side empty.
    if (g == 0 || g >= text_len) continue;
    // The larger value comes first because the unsigned difference would otherwise wrap.
    const std::size_t distance = g > middle ? g - middle : middle - g;
    // Strictly less, so a tie keeps the earlier find: with middle 50 and best {20, 30}, offset 70
    // changes nothing.
    if (distance < best.first) best = {distance, g};
  }
  return best;
}

}  // namespace kovrin::app
