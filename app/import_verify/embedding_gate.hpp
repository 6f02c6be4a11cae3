// The embedding de-duplication gate of imported candidates: AI-structured candidates are
// compared with the library's questions of their subject by text embeddings, and the outcome
// lands in their review flags — "SEMANTIC_DUPLICATE" (warn) naming the library question and
// the similarity, "SEMANTIC_DEDUP_PARTIAL" (info) when a subject has more than 500 questions,
// and "SEMANTIC_DEDUP_UNAVAILABLE" (info) with the reason whenever the comparison did not run.
//
//   // the caller has annotated the candidates and released the index lock:
//   kovrin::app::dedup_candidates_by_embedding_snapshot(root, search_state, candidates, choice);
//   save_all(candidates);
//
// The snapshot gate takes SearchState twice, only for the snapshot and for the commit; the
// settings, the key and the embedding requests run with no lock held. The inline gate, for
// callers that hold SearchState, also marks duplicates and saves the candidates under it, and
// lets it go around the same slow steps. At a second lock an index of another library
// (compared by canonical root) counts as closed, so embeddings are never written into the
// wrong lib.db. Nothing fails but the inline gate's saving: every stop is a note on the
// candidates.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/provider.hpp"
#include "app/import/candidate_records.hpp"
#include "app/index/embedding_cache.hpp"
#include "app/index/search_state.hpp"
#include "app/semantic_dedup/semantic_dedup.hpp"
#include "base/credential_store.hpp"

namespace kovrin::app {

// The provider and optional key an import runs with (its chat model is not used here).
struct EmbeddingChoice {
  Provider provider{};
  std::optional<std::string> api_key{};
};

// What the gate preparation settles: the trimmed model, the key, the MiMo endpoint.
struct EmbeddingGatePlan {
  std::string model;
  std::string key;
  std::optional<std::string> endpoint;
};

// The settings, consent, model, provider and key tests in their order; the note of the first
// that stops, e.g. "AI 未启用，未执行 embedding 语义查重".
std::expected<EmbeddingGatePlan, std::string> prepare_embedding_gate(
    const std::filesystem::path& library_root, const EmbeddingChoice& choice,
    CredentialStore& store = system_credential_store());

// Appends the outcome's flags: at most one duplicate flag, then partial, then unavailable.
void apply_semantic_dedup_flags(std::vector<CandidateQuestion>& candidates,
                                const SemanticDedupResult& outcome);

// Gives every candidate without a "SEMANTIC_DEDUP_UNAVAILABLE" flag one with `note` (info).
void mark_semantic_dedup_skipped(std::vector<CandidateQuestion>& candidates, std::string_view note);
void mark_semantic_dedup_failed(std::vector<CandidateQuestion>& candidates, std::string_view note);

// The snapshot gate over `candidates` (changed in place, not saved). The caller must not hold
// `state`. `embed` replaces the embedding requests (tests); empty: the provider is asked.
void dedup_candidates_by_embedding_snapshot(const std::filesystem::path& library_root,
                                            SearchState& state,
                                            std::vector<CandidateQuestion>& candidates,
                                            const EmbeddingChoice& choice,
                                            CredentialStore& store = system_credential_store(),
                                            const EmbedBatchFn& embed = {});

// The inline gate for callers that hold the index lock: `held` is their guard of `state`,
// handed over, and the lock is free again when the gate returns. Under it: "deduplicating",
// `annotate` with the index `state` holds (none when no index is loaded), the comparison when
// a choice is given and the candidates were structured by AI, "staging", then each candidate
// saved in order. The first failed save's text ends it (later candidates unsaved). A missing
// index is noted before any setting is read. The settings, the key and the embedding requests
// run with the lock released, so a search is not held up for the whole network wait; the lock
// is taken again for the snapshot and the commit, and an index closed or switched to another
// library meanwhile drops the result ("题库索引在语义查重期间关闭，结果未采用，需人工审核").
std::expected<void, std::string> dedup_candidates_by_embedding(
    const std::filesystem::path& library_root, SearchState& state, SearchState::Guard held,
    std::vector<CandidateQuestion>& candidates, bool ai_structured,
    const std::optional<EmbeddingChoice>& choice,
    const std::function<void(std::string_view stage)>& progress,
    const std::function<void(LibIndex*, std::vector<CandidateQuestion>&)>& annotate,
    CredentialStore& store = system_credential_store(), const EmbedBatchFn& embed = {});

}  // namespace kovrin::app
