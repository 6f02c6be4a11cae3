/*
 * Turns the outcome of the embedding comparison into review flags, or marks candidates when that
 * comparison was not run. Both functions only append to each candidate's flag list, so earlier
 * flags keep their place. The first appends without looking, while the second searches for the
 * shared unavailable code before it adds one.
 */
#include "app/ocr_pipeline/semantic_flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

namespace kovrin::app {

namespace {
constexpr std::string_view kUnavailable = "SEMANTIC_DEDUP_UNAVAILABLE";
}

void apply_ocr_semantic_dedup_flags(std::vector<StagedOcrCandidate>& candidates,
                                    SemanticDedupOutcome outcome) {
  // Entries are paired by position, so the shortest list sets the limit: 2 candidates with lists
  // of 2, 1 and 2 give n = 1, and the second candidate gets no flag.
  const std::size_t n = std::min({candidates.size(), outcome.matches.size(), outcome.partial.size(),
                                  outcome.unavailable.size()});
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Flag>& flags = candidates[i].candidate.flags;
    // The three checks are independent, so one candidate can receive all three flags, in this
    // order.
    if (const auto& match = outcome.matches[i]) {
      flags.push_back(
          {.code = "SEMANTIC_DUPLICATE",
           .reason = fmt::format("与题库题目 {} 的 embedding 语义相似度为 {:.3f}，请人工确认",
                                 match->qid, match->similarity),
           .severity = "warn"});
    }
    if (outcome.partial[i]) {
      flags.push_back({.code = "SEMANTIC_DEDUP_PARTIAL",
                       .reason =
                           "同学科题目超过 500 道或 embedding 调用未完整执行，本次语义查重覆盖"
                           "不完整，请人工确认",
                       .severity = "info"});
    }
    if (outcome.unavailable[i]) {
      flags.push_back({.code = std::string(kUnavailable),
                       .reason =
                           "候选或题库在语义查重期间发生变化、缺少必要输入，结果未采用，需人工"
                           "审核",
                       .severity = "info"});
    }
  }
}

void mark_ocr_semantic_dedup_skipped(std::vector<StagedOcrCandidate>& candidates,
                                     std::string_view reason) {
  for (StagedOcrCandidate& c : candidates) {
    std::vector<Flag>& flags = c.candidate.flags;
    // An existing flag keeps its reason, which makes a second call with another reason change
    // nothing.
    const bool has = std::any_of(flags.begin(), flags.end(),
                                 [](const Flag& f) { return f.code == kUnavailable; });
    if (!has) {
      flags.push_back(
          {.code = std::string(kUnavailable), .reason = std::string(reason), .severity = "info"});
    }
  }
}

}  // namespace kovrin::app
