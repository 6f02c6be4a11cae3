/*
 * Checks the JSON member byte by byte and the choice of the cut offset against a small table.
 */
#include "app/ocr_jobs/answer_pairing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kovrin::app {
namespace {

TEST(AnswerPairingSummary, ElevenCountersInOrder) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  serialize_answer_pairing_summary(w, {});
  w.end_object();
  EXPECT_EQ(out,
            R"({"answerPairing":{"answerItems":0,"keyedAnswers":0,"filled":0,"filledObjective":0,)"
            R"("agreed":0,"conflicts":0,"uncertain":0,"answerFragments":0,"noAnswerInKey":0,)"
            R"("pairedObjectiveAnswered":0,"pairedSubjectiveAnswered":0}})");
  out.clear();
  json::Writer w2(out);
  w2.begin_object();
  // Different values show a swapped pair of counters, which the zeros above cannot.
  serialize_answer_pairing_summary(w2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  w2.end_object();
  EXPECT_NE(
      out.find(R"("noAnswerInKey":9,"pairedObjectiveAnswered":10,"pairedSubjectiveAnswered":11})"),
      std::string::npos);
}

TEST(NearestSplitOffset, EarliestNearestInsideTheText) {
  struct Case {
    std::vector<std::size_t> rest;
    std::pair<std::size_t, std::size_t> want;
  };
  // The cases share length 100, middle 50 and the starting best {20, 30}. Offsets 45 and 55 are
  // both 5 away, so the first wins; with no candidates the starting pair comes back unchanged.
  const Case cases[] = {
      {{70, 100}, {20, 30}},  // 70 is as near but later; 100 is the end of the text
      {{55}, {5, 55}},       {{0, 100, 200}, {20, 30}}, {{45, 55}, {5, 45}}, {{}, {20, 30}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nearest_split_offset(c.rest, 100, 50, {20, 30}), c.want) << c.rest.size();
}

}  // namespace
}  // namespace kovrin::app
