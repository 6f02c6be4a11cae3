// Semantic duplicate detection of import candidates: each candidate is compared, by the cosine
// similarity of embedding vectors, with the first 500 library questions (by id) of its own
// subject, and the best one at or above 0.85 is its match. Library vectors are cached in the
// index and reused while the question's text (its body hash) is unchanged.
//
// Two forms:
//   // three steps: the AI provider is called without the library lock
//   auto snap = kovrin::app::semantic_dedup_prepare(index, inputs, ident, model);   // locked
//   auto out = kovrin::app::semantic_dedup_compute(std::move(*snap), provider, model, key, ep);
//   auto res = kovrin::app::semantic_dedup_commit_cache(index, std::move(*out), inputs);  // locked
//   // or the whole road over the search state: semantic_dedup_unlocked(state, …)
//   // one call, under the caller's lock for the whole run
//   auto res = kovrin::app::semantic_dedup_candidates(index, inputs, provider, model, key, ep);
//
// Texts are embedded in batches of at most 100, library texts before candidate texts, subject
// by subject in byte order. A failed or short embedding batch is logged and marks the
// subject's candidates (or the rest of them) `partial`; it is not an error. Errors are the
// texts of SQLite, of the cache reader, or of a snapshot that does not fit the request.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ai/ai_error.hpp"
#include "app/ai/provider.hpp"
#include "app/ai_providers/embeddings.hpp"
#include "app/index/embedding_cache.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app {

inline constexpr double kSemanticMatchThreshold = 0.85;
inline constexpr std::size_t kEmbeddingBatchSize = 100;

// One embedding request: the vectors of the request's texts, or the provider's failure. The
// default sends it with request_embeddings(request, key, endpoint).
using EmbedBatchFn = std::function<std::expected<std::vector<std::vector<float>>, AiError>(
    const EmbeddingRequest& request)>;

// The best match of `vector` in `library` (qid, vector): cosine similarity in 64-bit floats,
// vectors of another length or empty ones skipped, a zero norm counting as 0, only finite
// values of at least 0.85 kept; among equal similarities the later entry wins.
std::optional<SemanticMatch> best_semantic_match(
    const std::vector<float>& vector,
    const std::vector<std::pair<std::string, std::vector<float>>>& library);

// One embedding request with its checks. A failure or a reply of another length is logged
// ("[import semantic dedup] <purpose> embedding 调用失败（学科=…）：…，<action>" or
// "… embedding 数量不匹配（学科=…）：期望 N，实际 M，<action>"), sets `partial` at every
// position in `positions`, and gives none.
std::optional<std::vector<std::vector<float>>> embed_dedup_batch(
    const Provider& provider, std::string_view model, const std::vector<std::string>& texts,
    std::string_view purpose, std::string_view subject, std::string_view action,
    std::span<const std::size_t> positions, std::vector<bool>& partial, const EmbedBatchFn& embed);

// Step 2, without the lock and without the index: embeds the snapshot's uncached library
// texts and its candidates and fills matches, partial, unavailable and the vectors to cache.
// Fails with "语义查重快照的 provider/model 与锁外请求不一致" (nothing sent) when the provider's
// ident or the model differs from the snapshot's.
std::expected<SemanticDedupOutcome, std::string> semantic_dedup_compute(
    SemanticDedupOutcome snapshot, const Provider& provider, std::string_view model,
    std::string_view api_key, std::optional<std::string_view> endpoint,
    const EmbedBatchFn& embed = {});

// The one-call form; the caller holds the library lock for the whole call. Each new library
// vector is cached at once (a failed write is logged; the vector is still compared).
std::expected<SemanticDedupResult, std::string> semantic_dedup_candidates(
    LibIndex& index, std::span<const SemanticCandidate> inputs, const Provider& provider,
    std::string_view model, std::string_view api_key, std::optional<std::string_view> endpoint,
    const EmbedBatchFn& embed = {});

// The three steps over the search state: step 1 and step 3 each under a lock of their own, the
// AI calls of step 2 with the lock released. None when no index is loaded at the end, or the
// loaded one belongs to another library than at the start (the result would not fit it).
// Fails with "题库尚未加载" when no index is loaded at the start, with the poisoned lock's
// text, or with the steps' errors.
std::expected<std::optional<SemanticDedupResult>, std::string> semantic_dedup_unlocked(
    SearchState& state, std::span<const SemanticCandidate> inputs, const Provider& provider,
    std::string_view model, std::string_view api_key, std::optional<std::string_view> endpoint,
    const EmbedBatchFn& embed = {});

}  // namespace kovrin::app
