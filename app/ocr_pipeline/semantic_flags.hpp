// The embedding comparison of a page group's candidates with the library's questions of the
// same subject never blocks a candidate: its outcome becomes review flags that travel with the
// candidates into the inbox.
//
//   kovrin::app::apply_ocr_semantic_dedup_flags(candidates, std::move(outcome));
//   kovrin::app::mark_ocr_semantic_dedup_skipped(candidates, "AI 未启用，未执行 embedding
//   语义查重");
#pragma once

#include <string_view>
#include <vector>

#include "app/index/embedding_cache.hpp"
#include "app/ocr_jobs/page_group.hpp"

namespace kovrin::app {

// Per candidate, in order (side by side with the outcome's lists, up to the shortest):
// SEMANTIC_DUPLICATE (warn) for a match, SEMANTIC_DEDUP_PARTIAL (info), SEMANTIC_DEDUP_UNAVAILABLE
// (info). Existing flags are not looked at.
void apply_ocr_semantic_dedup_flags(std::vector<StagedOcrCandidate>& candidates,
                                    SemanticDedupOutcome outcome);

// A SEMANTIC_DEDUP_UNAVAILABLE flag (info) with `reason` on every candidate that has none yet.
void mark_ocr_semantic_dedup_skipped(std::vector<StagedOcrCandidate>& candidates,
                                     std::string_view reason);

}  // namespace kovrin::app
