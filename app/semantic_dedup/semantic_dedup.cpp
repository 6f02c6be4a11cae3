/*
 * Finds for each import candidate the closest library question of its subject, either in one call
 * or split so that the provider is called between two locks. Both forms go subject by subject:
 * library vectors come from the cache or embed_in_batches, then match_candidates embeds the
 * candidates and gives each vector to best_semantic_match. Results sit in arrays indexed by input
 * position, so groups carry positions, not candidates. A subject's library must be complete before
 * its candidates are sent; if a library batch fails, they are not sent at all.
 */
#include "app/semantic_dedup/semantic_dedup.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>

#include "app/ai_providers/provider_table.hpp"
#include "app/db/sqlite.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kLogTarget = "kovrin_local_lib::index::dedup_scan";
// Applied here by the one-call form alone; a snapshot brings an over_limit flag with each group
// instead.
constexpr std::size_t kSubjectQuestionLimit = 500;
constexpr std::string_view kLibraryPurpose = "语义查重";
constexpr std::string_view kLibraryAction = "本学科候选转人工审核";
constexpr std::string_view kCandidatePurpose = "候选语义查重";
constexpr std::string_view kCandidateAction = "转人工审核";

using Library = std::vector<std::pair<std::string, std::vector<float>>>;

// A function given by the caller wins; otherwise the result sends through request_embeddings and
// keeps just the vectors of the reply. The closure owns copies of the key and endpoint, because
// captured views would dangle once the caller's strings were gone.
EmbedBatchFn default_embed(const EmbedBatchFn& embed, std::string_view api_key,
                           std::optional<std::string_view> endpoint) {
  if (embed) return embed;
  std::string key(api_key);
  std::optional<std::string> ep = endpoint ? std::optional<std::string>(*endpoint) : std::nullopt;
  return [key, ep](const EmbeddingRequest& request)
             -> std::expected<std::vector<std::vector<float>>, AiError> {
    auto batch =
        request_embeddings(request, key, ep ? std::optional<std::string_view>(*ep) : std::nullopt);
    if (!batch) return std::unexpected(batch.error());
    return std::move(batch->vectors);
  };
}

// A missing subject and one made of blanks both give none, so the caller needs a single test.
// Trimming also puts " 数学 " and "数学" in the same group.
std::optional<std::string> trimmed_subject(const std::optional<std::string>& subject) {
  if (!subject) return std::nullopt;
  std::string_view t = trim(*subject);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Embeds `texts` in batches of at most 100; for each batch calls `take(first index, vectors)`.
// Stops at the first batch that yields nothing and returns false.
template <class Take>
bool embed_in_batches(const Provider& provider, std::string_view model,
                      const std::vector<std::string>& texts, std::string_view purpose,
                      std::string_view subject, std::string_view action,
                      std::span<const std::size_t> positions, std::vector<bool>& partial,
                      const EmbedBatchFn& embed, Take take) {
  // For 250 texts the ranges are [0, 100), [100, 200) and [200, 250). With no texts nothing is
  // sent and the result is true, so a fully cached library goes straight on to its candidates.
  for (std::size_t start = 0; start < texts.size(); start += kEmbeddingBatchSize) {
    const std::size_t end = std::min(texts.size(), start + kEmbeddingBatchSize);
    std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                   texts.begin() + static_cast<std::ptrdiff_t>(end));
    // The positions are those of the whole group whichever batch fails, since a gap in the library
    // affects the comparison of every member.
    auto vectors = embed_dedup_batch(provider, model, batch, purpose, subject, action, positions,
                                     partial, embed);
    if (!vectors) return false;
    // Vectors are handed over batch by batch, so those of earlier batches are kept for the cache
    // even when a later one fails.
    take(start, std::move(*vectors));
  }
  return true;
}

// The candidate step of one subject: `texts[i]` belongs to position `owners[i]`. A failed batch
// marks itself and every later batch partial.
void match_candidates(const Provider& provider, std::string_view model, std::string_view subject,
                      const std::vector<std::string>& texts, const std::vector<std::size_t>& owners,
                      const Library& library, std::vector<std::optional<SemanticMatch>>& matches,
                      std::vector<bool>& partial, const EmbedBatchFn& embed) {
  for (std::size_t start = 0; start < texts.size(); start += kEmbeddingBatchSize) {
    const std::size_t end = std::min(texts.size(), start + kEmbeddingBatchSize);
    std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                   texts.begin() + static_cast<std::ptrdiff_t>(end));
    // The span reaches from this batch to the end, because the return below leaves the later
    // batches unsent. With 250 owners and a failure at start 100, positions 100 to 249 of the list
    // are marked and the first 100 keep their results.
    const std::span<const std::size_t> rest(owners.data() + start, owners.size() - start);
    auto vectors = embed_dedup_batch(provider, model, batch, kCandidatePurpose, subject,
                                     kCandidateAction, rest, partial, embed);
    if (!vectors) return;
    // embed_dedup_batch has checked that there is one vector per text, so start + i stays within
    // owners and names the candidate whose text was sent.
    for (std::size_t i = 0; i < vectors->size(); ++i)
      matches[owners[start + i]] = best_semantic_match((*vectors)[i], library);
  }
}

}  // namespace

// Scans the whole library, computing the candidate's norm once and each entry's norm along with
// its dot product. For example, {1, 0} against {17, y} gives 17 / sqrt(289 + y²), which meets the
// threshold of 0.85 when y² is 111, as the root is then 20.
std::optional<SemanticMatch> best_semantic_match(const std::vector<float>& vector,
                                                 const Library& library) {
  if (vector.empty()) return std::nullopt;
  double own = 0;
  for (float x : vector) own += double(x) * double(x);
  const double own_norm = std::sqrt(own);
  std::optional<SemanticMatch> best;
  for (const auto& [qid, other] : library) {
    // The length test also keeps vector[i] in range below, where the loop runs over the other
    // vector's size.
    if (other.empty() || other.size() != vector.size()) continue;
    double dot = 0, sq = 0;
    for (std::size_t i = 0; i < other.size(); ++i) {
      dot += double(vector[i]) * double(other[i]);
      sq += double(other[i]) * double(other[i]);
    }
    const double norms = own_norm * std::sqrt(sq);
    // Dividing by a zero norm would give NaN; the 0.0 used instead falls below the threshold.
    const double similarity = norms == 0 ? 0.0 : dot / norms;
    // The finite test is needed on its own: NaN < threshold is false, so a NaN would pass as the
    // first best, and no later entry could replace it because comparisons with NaN fail too.
    if (!std::isfinite(similarity) || similarity < kSemanticMatchThreshold) continue;
    if (!best || similarity >= best->similarity) best = SemanticMatch{qid, similarity};
  }
  return best;
}

std::optional<std::vector<std::vector<float>>> embed_dedup_batch(
    const Provider& provider, std::string_view model, const std::vector<std::string>& texts,
    std::string_view purpose, std::string_view subject, std::string_view action,
    std::span<const std::size_t> positions, std::vector<bool>& partial, const EmbedBatchFn& embed) {
  // Positions beyond the end of partial are ignored rather than written.
  auto mark = [&] {
    for (std::size_t p : positions)
      if (p < partial.size()) partial[p] = true;
  };
  auto vectors = embed(EmbeddingRequest{std::string(model), texts, provider});
  if (!vectors) {
    log_warn(kLogTarget,
             fmt::format("[import semantic dedup] {} embedding 调用失败（学科={}）：{}，{}",
                         purpose, subject, ai_error_message(vectors.error()), action));
    mark();
    return std::nullopt;
  }
  // Vectors are paired with texts by index alone. If one is missing there is no telling which, so
  // a reply of 99 for 100 texts is dropped whole instead of attaching vectors to the wrong
  // questions.
  if (vectors->size() != texts.size()) {
    log_warn(kLogTarget,
             fmt::format(
                 "[import semantic dedup] {} embedding 数量不匹配（学科={}）：期望 {}，实际 {}，{}",
                 purpose, subject, texts.size(), vectors->size(), action));
    mark();
    return std::nullopt;
  }
  return std::move(*vectors);
}

std::expected<SemanticDedupOutcome, std::string> semantic_dedup_compute(
    SemanticDedupOutcome snapshot, const Provider& provider, std::string_view model,
    std::string_view api_key, std::optional<std::string_view> endpoint,
    const EmbedBatchFn& embed_fn) {
  // Checked before anything is sent: the new vectors are recorded under the snapshot's ident and
  // model, so vectors from another model would be filed under the wrong name.
  if (provider_ident(provider) != snapshot.provider_ident || model != snapshot.model)
    return std::unexpected(std::string("语义查重快照的 provider/model 与锁外请求不一致"));
  const EmbedBatchFn embed = default_embed(embed_fn, api_key, endpoint);
  // The snapshot is reused as the outcome: its groups and candidates stay as input, while the
  // result arrays are reset to one slot per candidate.
  SemanticDedupOutcome out = std::move(snapshot);
  const std::size_t n = out.candidates.size();
  out.matches.assign(n, std::nullopt);
  out.partial.assign(n, false);
  out.unavailable.assign(n, false);
  out.computed.clear();
  for (std::size_t i = 0; i < n; ++i)
    out.unavailable[i] = !out.candidates[i].subject || !out.candidates[i].text;

  for (const SubjectGroup& group : out.subject_groups) {
    // Being over the limit doesn't stop the work; the members are still compared with the
    // questions the group holds, and a match may stand beside the partial flag.
    if (group.over_limit)
      for (std::size_t m : group.members) out.partial[m] = true;
    if (group.questions.empty()) continue;
    Library library;
    // to_embed and texts grow together, so the vector of texts[k] belongs to to_embed[k]. The
    // pointers lead into group.questions, which must not be changed while they are in use.
    std::vector<const SubjectQuestion*> to_embed;
    std::vector<std::string> texts;
    for (const SubjectQuestion& q : group.questions) {
      if (q.cached) {
        library.emplace_back(q.qid, *q.cached);
      } else {
        to_embed.push_back(&q);
        texts.push_back(q.text);
      }
    }
    const bool embedded = embed_in_batches(
        provider, model, texts, kLibraryPurpose, group.subject, kLibraryAction, group.members,
        out.partial, embed, [&](std::size_t start, std::vector<std::vector<float>> vectors) {
          for (std::size_t i = 0; i < vectors.size(); ++i) {
            const SubjectQuestion& q = *to_embed[start + i];
            // The copy for the cache has to be made before the move into the library on the next
            // line, which would leave the vector empty.
            out.computed.push_back({q.qid, out.provider_ident, out.model, q.body_hash, vectors[i]});
            library.emplace_back(q.qid, std::move(vectors[i]));
          }
        });
    // Goes on with the next subject; vectors from this one's successful batches remain in
    // computed.
    if (!embedded) continue;
    std::vector<std::string> cand_texts;
    std::vector<std::size_t> owners;
    for (std::size_t m : group.members) {
      if (!out.candidates[m].text) {
        out.unavailable[m] = true;
        continue;
      }
      cand_texts.push_back(*out.candidates[m].text);
      owners.push_back(m);
    }
    match_candidates(provider, model, group.subject, cand_texts, owners, library, out.matches,
                     out.partial, embed);
  }
  return out;
}

std::expected<SemanticDedupResult, std::string> semantic_dedup_candidates(
    LibIndex& index, std::span<const SemanticCandidate> inputs, const Provider& provider,
    std::string_view model, std::string_view api_key, std::optional<std::string_view> endpoint,
    const EmbedBatchFn& embed_fn) {
  const std::string ident = provider_ident(provider);
  const EmbedBatchFn embed = default_embed(embed_fn, api_key, endpoint);
  const std::size_t n = inputs.size();
  SemanticDedupResult res{std::vector<std::optional<SemanticMatch>>(n), std::vector<bool>(n),
                          std::vector<bool>(n)};
  // Positions are appended in input order, so each group's members are ascending and its
  // candidates are sent in the order they were given.
  std::map<std::string, std::vector<std::size_t>> subjects;  // byte order
  for (std::size_t i = 0; i < n; ++i) {
    if (auto s = trimmed_subject(inputs[i].subject))
      subjects[*s].push_back(i);
    else
      res.unavailable[i] = true;
  }
  for (const auto& [subject, members] : subjects) {
    auto rows = load_subject_questions(index, subject);
    if (!rows) return std::unexpected(rows.error().message);
    // The size must be read before the cut, as it alone shows that something was left out: 501
    // rows become 500 and mark every member partial, while exactly 500 rows leave the flags alone.
    if (rows->size() > kSubjectQuestionLimit) {
      rows->resize(kSubjectQuestionLimit);
      for (std::size_t m : members) res.partial[m] = true;
    }
    if (rows->empty()) continue;
    Library library;
    std::vector<std::pair<std::string, std::string>> to_embed;  // qid, body hash
    std::vector<std::string> texts;
    for (const SubjectRow& row : *rows) {
      std::string text(trim(row.body));
      std::string hash = library_body_hash(row.body);
      // The hash ties a cached vector to the wording it was made from: an edited body hashes
      // differently, misses the cache and is embedded again.
      auto cached = load_cached_embedding(index, row.qid, ident, model, hash);
      // Two levels are tested: a failed read ends the whole call, while an empty optional just
      // sends the text to the provider.
      if (!cached) return std::unexpected(cached.error().message);
      if (*cached) {
        library.emplace_back(row.qid, std::move(**cached));
      } else {
        to_embed.emplace_back(row.qid, std::move(hash));
        texts.push_back(std::move(text));
      }
    }
    const bool embedded = embed_in_batches(
        provider, model, texts, kLibraryPurpose, subject, kLibraryAction, members, res.partial,
        embed, [&](std::size_t start, std::vector<std::vector<float>> vectors) {
          for (std::size_t i = 0; i < vectors.size(); ++i) {
            const auto& [qid, hash] = to_embed[start + i];
            // Writing comes before the vector is moved into the library below, and a failed write
            // costs only a repeated request in a later run.
            if (auto w = cache_embedding(index, qid, ident, model, hash, vectors[i]); !w)
              log_warn(kLogTarget,
                       fmt::format("[import semantic dedup] 缓存 embedding 失败（qid={}）：{}", qid,
                                   w.error().message));
            library.emplace_back(qid, std::move(vectors[i]));
          }
        });
    if (!embedded) continue;
    std::vector<std::string> cand_texts;
    std::vector<std::size_t> owners;
    for (std::size_t m : members) {
      // Candidates without body text are left out of both lists together, so cand_texts and owners
      // keep matching indexes.
      std::string text = embedding_body_text(inputs[m].text);
      if (text.empty()) {
        res.unavailable[m] = true;
        continue;
      }
      cand_texts.push_back(std::move(text));
      owners.push_back(m);
    }
    match_candidates(provider, model, subject, cand_texts, owners, library, res.matches,
                     res.partial, embed);
  }
  return res;
}

std::expected<std::optional<SemanticDedupResult>, std::string> semantic_dedup_unlocked(
    SearchState& state, std::span<const SemanticCandidate> inputs, const Provider& provider,
    std::string_view model, std::string_view api_key, std::optional<std::string_view> endpoint,
    const EmbedBatchFn& embed) {
  // Copied out of the index because it is compared after the first lock has gone, when that index
  // may no longer exist.
  std::filesystem::path root;
  // Declared outside the block so that it outlives the lock; the error is a placeholder until
  // prepare assigns the real result.
  std::expected<SemanticDedupOutcome, IndexError> snapshot = std::unexpected(IndexError());
  {
    // The inner block ends this guard before the provider is called. The index reference is
    // confined to it as well, since it means nothing once another thread can replace the index.
    auto held = state.lock();
    if (!held) return std::unexpected(std::string(kPoisonedLockText));
    if (!(*held)->has_value()) return std::unexpected(std::string("题库尚未加载"));
    LibIndex& index = (*held)->value();
    root = index.root;
    snapshot = semantic_dedup_prepare(index, inputs, provider_ident(provider), model);
  }
  if (!snapshot) return std::unexpected(snapshot.error().message);
  auto outcome =
      semantic_dedup_compute(std::move(*snapshot), provider, model, api_key, endpoint, embed);
  if (!outcome) return std::unexpected(outcome.error());
  auto held = state.lock();
  if (!held) return std::unexpected(std::string(kPoisonedLockText));
  // The state may have changed while unlocked, so the index is looked up afresh. Comparing roots
  // accepts the same library opened again in the meantime, and commit then works on the index
  // loaded now.
  if (!(*held)->has_value() || (*held)->value().root != root)
    return std::optional<SemanticDedupResult>();
  auto result = semantic_dedup_commit_cache((*held)->value(), std::move(*outcome), inputs);
  if (!result) return std::unexpected(result.error().message);
  return std::optional<SemanticDedupResult>(std::move(*result));
}

}  // namespace kovrin::app
