/*
 * Checks which flags each candidate ends up with, in what order and with what exact text. One
 * group of tests feeds hand-built outcomes to the apply function, including lists of unequal
 * length; the other calls the skip function twice on the same candidates. Expected flags are
 * compared as whole lists, so an extra, missing or reordered flag fails.
 */
#include "app/ocr_pipeline/semantic_flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrin::app {
namespace {

// The wording is spelled out again here, so a change to the text in semantic_flags.cpp has to be
// made in both places.
const Flag kPartial{.code = "SEMANTIC_DEDUP_PARTIAL",
                    .reason =
                        "同学科题目超过 500 道或 embedding 调用未完整执行，本次语义查重覆盖不完整，"
                        "请人工确认",
                    .severity = "info"};
// A whole flag, unlike the constant of the same name in semantic_flags.cpp, which is just the code
// string.
const Flag kUnavailable{
    .code = "SEMANTIC_DEDUP_UNAVAILABLE",
    .reason = "候选或题库在语义查重期间发生变化、缺少必要输入，结果未采用，需人工审核",
    .severity = "info"};

Flag duplicate(std::string reason) {
  return {.code = "SEMANTIC_DUPLICATE", .reason = std::move(reason), .severity = "warn"};
}

std::vector<StagedOcrCandidate> candidates(std::size_t n) {
  return std::vector<StagedOcrCandidate>(n);
}

// Takes the three lists separately so that a test can give them different lengths.
SemanticDedupOutcome outcome(std::vector<std::optional<SemanticMatch>> matches,
                             std::vector<bool> partial, std::vector<bool> unavailable) {
  SemanticDedupOutcome o;
  o.matches = std::move(matches);
  o.partial = std::move(partial);
  o.unavailable = std::move(unavailable);
  return o;
}

TEST(ApplyOcrSemanticDedupFlags, FlagsInTheirOrderWithThreeDecimals) {
  auto cs = candidates(4);
  cs[3].candidate.flags.push_back(kUnavailable);  // existing flags are not looked at
  apply_ocr_semantic_dedup_flags(
      cs, outcome({SemanticMatch{"q-1", 0.91234}, std::nullopt, SemanticMatch{"q-2", 1.0},
                   SemanticMatch{"q-3", 0.5}},
                  {true, false, false, false}, {true, true, false, true}));
  EXPECT_EQ(
      cs[0].candidate.flags,
      (std::vector<Flag>{duplicate("与题库题目 q-1 的 embedding 语义相似度为 0.912，请人工确认"),
                         kPartial, kUnavailable}));
  EXPECT_EQ(cs[1].candidate.flags, std::vector<Flag>{kUnavailable});
  EXPECT_EQ(
      cs[2].candidate.flags,
      std::vector<Flag>{duplicate("与题库题目 q-2 的 embedding 语义相似度为 1.000，请人工确认")});
  // The flag present beforehand stays first, and an equal one is appended after the duplicate flag
  // instead of being merged with it.
  EXPECT_EQ(
      cs[3].candidate.flags,
      (std::vector<Flag>{kUnavailable,
                         duplicate("与题库题目 q-3 的 embedding 语义相似度为 0.500，请人工确认"),
                         kUnavailable}));
}

TEST(ApplyOcrSemanticDedupFlags, StopsAtTheShortestList) {
  auto cs = candidates(4);
  apply_ocr_semantic_dedup_flags(cs, outcome({std::nullopt, std::nullopt, std::nullopt},
                                             {true, true, true}, {false, false, false}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cs[i].candidate.flags, std::vector<Flag>{kPartial});
  EXPECT_TRUE(cs[3].candidate.flags.empty());

  auto two = candidates(2);
  // The one-entry partial list sets the limit to 1, so the second candidate stays without flags
  // although its unavailable entry is true.
  apply_ocr_semantic_dedup_flags(two, outcome({std::nullopt, std::nullopt}, {true}, {true, true}));
  EXPECT_EQ(two[0].candidate.flags, (std::vector<Flag>{kPartial, kUnavailable}));
  EXPECT_TRUE(two[1].candidate.flags.empty());

  std::vector<StagedOcrCandidate> none;
  apply_ocr_semantic_dedup_flags(none, outcome({std::nullopt}, {true}, {true}));
  EXPECT_TRUE(none.empty());
}

TEST(MarkOcrSemanticDedupSkipped, OneUnavailableFlagPerCandidateWithTheFirstReason) {
  auto cs = candidates(3);
  cs[1].candidate.flags.push_back(kUnavailable);
  cs[2].candidate.flags.push_back(kPartial);
  mark_ocr_semantic_dedup_skipped(cs, "AI 未启用，未执行 embedding 语义查重");
  // Finds the flags left by the first call, so this reason must appear nowhere.
  mark_ocr_semantic_dedup_skipped(cs, "另一个理由");
  const Flag skipped{.code = "SEMANTIC_DEDUP_UNAVAILABLE",
                     .reason = "AI 未启用，未执行 embedding 语义查重",
                     .severity = "info"};
  EXPECT_EQ(cs[0].candidate.flags, std::vector<Flag>{skipped});
  EXPECT_EQ(cs[1].candidate.flags, std::vector<Flag>{kUnavailable});
  // A partial flag does not count as an unavailable one, so the skip flag is added behind it.
  EXPECT_EQ(cs[2].candidate.flags, (std::vector<Flag>{kPartial, skipped}));

  std::vector<StagedOcrCandidate> none;
  mark_ocr_semantic_dedup_skipped(none, "x");
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kovrin::app
