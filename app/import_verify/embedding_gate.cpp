/*
 * Compares imported candidates with the library's questions by text embedding and turns matches,
 * limits and failures into review flags. Both entry points follow one path: prepare_embedding_gate
 * settles model, key and endpoint, a snapshot is taken from the index under the SearchState lock,
 * the embeddings are computed without it, and the results are committed under the lock again. The
 * index has to be fetched and its library checked anew after a relock, since it may have been
 * closed or swapped in between. Results are matched to candidates by position, so the list must
 * keep its order and length throughout.
 */
#include "app/import_verify/embedding_gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "app/ai_providers/embeddings.hpp"
#include "app/ai_providers/key_pool.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/ai_usage/ai_settings_store.hpp"
#include "app/error/app_error.hpp"
#include "app/import_store/candidate_store.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kovrin_local_lib::import";
// Also the code by which mark_semantic_dedup_skipped recognises a candidate that already has its
// note.
constexpr std::string_view kUnavailable = "SEMANTIC_DEDUP_UNAVAILABLE";
constexpr std::string_view kIndexNotReady = "题库索引尚未就绪，未执行 embedding 语义查重";

// One input per candidate, none filtered out, so that result i belongs to candidate i; those
// without a usable subject or text come back as unavailable.
std::vector<SemanticCandidate> embedding_inputs(const std::vector<CandidateQuestion>& candidates) {
  std::vector<SemanticCandidate> inputs;
  inputs.reserve(candidates.size());
  for (const CandidateQuestion& c : candidates) inputs.push_back({c.subject, c.tex});
  return inputs;
}

// The view points into `plan`, which must outlive the request that uses it.
std::optional<std::string_view> endpoint_of(const EmbeddingGatePlan& plan) {
  if (!plan.endpoint) return std::nullopt;
  return std::string_view(*plan.endpoint);
}

}  // namespace

std::expected<EmbeddingGatePlan, std::string> prepare_embedding_gate(
    const std::filesystem::path& library_root, const EmbeddingChoice& choice,
    CredentialStore& store) {
  auto settings = load_ai_settings(library_root);
  if (!settings)
    return std::unexpected("无法读取 AI 设置，未执行 embedding 语义查重：" + settings.error());
  if (!settings->consented)
    return std::unexpected(std::string("AI 未启用，未执行 embedding 语义查重"));
  // An unset model and one of blanks only both end up empty here. The trimmed view is copied at
  // once into a string that the plan can own.
  const std::string model(settings->embedding_model ? kovrin::trim(*settings->embedding_model)
                                                    : std::string_view());
  if (model.empty())
    return std::unexpected(std::string("未配置 embedding_model，未执行 embedding 语义查重"));
  // Tested before any key is looked up, so a provider without embeddings never causes a read of
  // the key pool.
  if (!provider_has_embeddings(choice.provider.kind)) {
    return std::unexpected("当前 provider " + provider_ident(choice.provider) +
                           " 不支持 embedding，未执行语义查重");
  }
  std::string key;
  // A given key is used as it stands, untrimmed; a blank one counts as not given and the pool is
  // asked.
  if (choice.api_key && !kovrin::is_blank(*choice.api_key)) {
    key = *choice.api_key;
  } else {
    // The result has two layers: an error means the key could not be read, an empty optional that
    // the pool has none. They give different notes.
    auto pooled = next_pool_key(choice.provider, store);
    if (!pooled)
      return std::unexpected("读取 AI key 失败，未执行 embedding 语义查重：" + pooled.error());
    if (!*pooled || kovrin::is_blank(**pooled))
      return std::unexpected(
          std::string("未找到当前 AI provider 的 key，未执行 embedding 语义查重"));
    key = **pooled;
  }
  std::optional<std::string> endpoint;
  if (const std::string_view e = kovrin::trim(settings->milm_endpoint); !e.empty())
    endpoint = std::string(e);
  return EmbeddingGatePlan{model, std::move(key), std::move(endpoint)};
}

void apply_semantic_dedup_flags(std::vector<CandidateQuestion>& candidates,
                                const SemanticDedupResult& outcome) {
  // The shortest of the four lists bounds the loop, so a short result is not read past its end;
  // candidates beyond it get no flag.
  const std::size_t n = std::min({candidates.size(), outcome.matches.size(), outcome.partial.size(),
                                  outcome.unavailable.size()});
  for (std::size_t i = 0; i < n; ++i) {
    auto& flags = candidates[i].flags;
    // The three tests are independent, so a candidate can carry a duplicate and a partial flag
    // together. The similarity is rounded to three places: 0.98765 shows as 0.988.
    if (const auto& match = outcome.matches[i]) {
      flags.push_back({"SEMANTIC_DUPLICATE",
                       fmt::format("与题库题目 {} 的 embedding 语义相似度为 {:.3f}，请人工确认",
                                   match->qid, match->similarity),
                       "warn"});
    }
    if (outcome.partial[i]) {
      flags.push_back({"SEMANTIC_DEDUP_PARTIAL",
                       "同学科题目超过 500 道，本次 embedding 语义查重仅覆盖前 500 道，请人工确认",
                       "info"});
    }
    if (outcome.unavailable[i]) {
      flags.push_back({std::string(kUnavailable),
                       "候选缺少可用于 embedding 语义查重的学科或正文，需人工审核", "info"});
    }
  }
}

void mark_semantic_dedup_skipped(std::vector<CandidateQuestion>& candidates,
                                 std::string_view note) {
  for (CandidateQuestion& c : candidates) {
    // The first note wins: a candidate that already has one keeps its reason, and calling this
    // twice adds nothing.
    const bool noted = std::any_of(c.flags.begin(), c.flags.end(),
                                   [](const Flag& f) { return f.code == kUnavailable; });
    if (!noted) c.flags.push_back({std::string(kUnavailable), std::string(note), "info"});
  }
}

void mark_semantic_dedup_failed(std::vector<CandidateQuestion>& candidates, std::string_view note) {
  mark_semantic_dedup_skipped(candidates, note);
}

void dedup_candidates_by_embedding_snapshot(const std::filesystem::path& library_root,
                                            SearchState& state,
                                            std::vector<CandidateQuestion>& candidates,
                                            const EmbeddingChoice& choice, CredentialStore& store,
                                            const EmbedBatchFn& embed) {
  if (candidates.empty()) return;
  auto plan = prepare_embedding_gate(library_root, choice, store);
  if (!plan) return mark_semantic_dedup_skipped(candidates, plan.error());
  const std::vector<SemanticCandidate> inputs = embedding_inputs(candidates);

  // Declared outside the block so that the snapshot outlives the lock. The initial error is only a
  // filler: the code after the block is reached only once a real snapshot has been assigned.
  std::expected<SemanticDedupOutcome, IndexError> snapshot = std::unexpected(IndexError());
  {
    auto held = lock_state(state);
    if (!held) return mark_semantic_dedup_failed(candidates, fmt_app_error(held.error()));
    // Another library's index is as good as none: its questions are no duplicates of these.
    if (!(*held)->has_value() || !index_is_of_library((*held)->value(), library_root))
      return mark_semantic_dedup_skipped(candidates, kIndexNotReady);
    snapshot = semantic_dedup_prepare((*held)->value(), inputs, provider_ident(choice.provider),
                                      plan->model);
    if (!snapshot)
      return mark_semantic_dedup_failed(candidates,
                                        "创建语义查重快照失败：" + snapshot.error().message);
  }

  // Works from the snapshot, which is moved in, because the index must not be touched without the
  // lock.
  auto computed = semantic_dedup_compute(std::move(*snapshot), choice.provider, plan->model,
                                         plan->key, endpoint_of(*plan), embed);
  if (!computed) {
    return mark_semantic_dedup_failed(candidates,
                                      "embedding 语义查重失败，需人工审核：" + computed.error());
  }

  std::expected<SemanticDedupResult, IndexError> result = std::unexpected(IndexError());
  {
    auto held = lock_state(state);
    if (!held) return mark_semantic_dedup_failed(candidates, fmt_app_error(held.error()));
    // A library opened in the meantime is as good as closed: its lib.db must not receive
    // this library's embeddings.
    if (!(*held)->has_value() || !index_is_of_library((*held)->value(), library_root)) {
      return mark_semantic_dedup_failed(candidates,
                                        "题库索引在语义查重期间关闭，结果未采用，需人工审核");
    }
    result = semantic_dedup_commit_cache((*held)->value(), std::move(*computed), inputs);
    if (!result) {
      return mark_semantic_dedup_failed(
          candidates, "应用语义查重结果失败，需人工审核：" + result.error().message);
    }
  }
  apply_semantic_dedup_flags(candidates, *result);
}

namespace {

constexpr std::string_view kClosedMeanwhile = "题库索引在语义查重期间关闭，结果未采用，需人工审核";

// The index `held` gives when it is the library's own: another library's questions are no
// duplicates of these, and its lib.db must not receive their embeddings.
LibIndex* own_index(const SearchState::Guard& held, const fs::path& library_root) {
  // The pointer is good only while `held` keeps the lock; callers ask again after a relock.
  if (!held->has_value() || !index_is_of_library(held->value(), library_root)) return nullptr;
  return &held->value();
}

// Takes `state` again into `guard`; the lock error's display text when a holder failed
// meanwhile (the lock is then not held).
std::optional<std::string> relock(SearchState& state, std::optional<SearchState::Guard>& guard) {
  auto held = lock_state(state);
  if (!held) return fmt_app_error(held.error());
  guard.emplace(std::move(*held));
  return std::nullopt;
}

void note_inline_failure(std::vector<CandidateQuestion>& candidates, const std::string& failure) {
  log_warn(kTarget, "[import semantic dedup] 候选语义查重失败：" + failure);
  mark_semantic_dedup_failed(candidates, "embedding 语义查重失败，需人工审核：" + failure);
}

// The comparison of the inline gate. `guard` holds the lock of an index of this library on
// entry and is let go for the settings, the key store (which may wait on the desktop's secret
// service) and the embedding requests; on return it holds the lock again unless a holder
// failed meanwhile.
void compare_with_lock_released(const fs::path& library_root, SearchState& state,
                                std::optional<SearchState::Guard>& guard,
                                std::vector<CandidateQuestion>& candidates,
                                const EmbeddingChoice& choice, CredentialStore& store,
                                const EmbedBatchFn& embed) {
  const std::vector<SemanticCandidate> inputs = embedding_inputs(candidates);
  guard.reset();
  auto plan = prepare_embedding_gate(library_root, choice, store);
  // Taken before `plan` is looked at, so that the early return below also hands the lock back to
  // the caller, who goes on to save under it. The plan's note comes first if both failed.
  const std::optional<std::string> lock_failed = relock(state, guard);
  if (!plan) return mark_semantic_dedup_skipped(candidates, plan.error());
  if (lock_failed) return mark_semantic_dedup_failed(candidates, *lock_failed);
  LibIndex* index = own_index(*guard, library_root);
  if (!index) return mark_semantic_dedup_failed(candidates, kClosedMeanwhile);
  auto snapshot =
      semantic_dedup_prepare(*index, inputs, provider_ident(choice.provider), plan->model);
  if (!snapshot) return note_inline_failure(candidates, snapshot.error().message);

  guard.reset();
  auto computed = semantic_dedup_compute(std::move(*snapshot), choice.provider, plan->model,
                                         plan->key, endpoint_of(*plan), embed);
  // The lock comes back before the result is judged, for the same reason as above: a failed
  // computation must not leave the caller without it.
  if (auto failed = relock(state, guard)) return mark_semantic_dedup_failed(candidates, *failed);
  if (!computed) return note_inline_failure(candidates, computed.error());
  // The pointer from before the release may dangle by now, so it is fetched again.
  index = own_index(*guard, library_root);
  if (!index) return mark_semantic_dedup_failed(candidates, kClosedMeanwhile);
  auto result = semantic_dedup_commit_cache(*index, std::move(*computed), inputs);
  if (!result) return note_inline_failure(candidates, result.error().message);
  apply_semantic_dedup_flags(candidates, *result);
}

}  // namespace

std::expected<void, std::string> dedup_candidates_by_embedding(
    const fs::path& library_root, SearchState& state, SearchState::Guard held,
    std::vector<CandidateQuestion>& candidates, bool ai_structured,
    const std::optional<EmbeddingChoice>& choice,
    const std::function<void(std::string_view stage)>& progress,
    const std::function<void(LibIndex*, std::vector<CandidateQuestion>&)>& annotate,
    CredentialStore& store, const EmbedBatchFn& embed) {
  // Held in an optional, the lock can be dropped and retaken midway; whichever guard is there at
  // the end lets go on return.
  std::optional<SearchState::Guard> guard(std::move(held));
  if (progress) progress("deduplicating");
  if (annotate) annotate((*guard)->has_value() ? &(*guard)->value() : nullptr, candidates);
  // Without a choice, or for candidates not structured by AI, nothing is compared and no note is
  // added.
  if (choice && ai_structured && !candidates.empty()) {
    if (!own_index(*guard, library_root))
      mark_semantic_dedup_skipped(candidates, kIndexNotReady);
    else
      compare_with_lock_released(library_root, state, guard, candidates, *choice, store, embed);
  }
  // Reached whatever the comparison did, as its failures are only flags. `guard` may be empty here
  // after a failed relock, so it must not be dereferenced from this point on.
  if (progress) progress("staging");
  for (const CandidateQuestion& c : candidates) {
    // Stops at the first failure without undoing the saves before it: if the third of five fails,
    // the first two stay saved and the last two are not tried.
    if (auto saved = save_candidate(library_root, c); !saved)
      return std::unexpected(coded_error_text(saved.error()));
  }
  return {};
}

}  // namespace kovrin::app
