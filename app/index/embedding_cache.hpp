// The embedding cache of a library index (`question_embeddings`) and the index side of the
// three-step semantic de-duplication: a snapshot taken under the index lock, the AI work done
// without it, and a commit that re-validates the snapshot under the lock again before it
// applies matches and caches the new vectors.
//
//   auto snap = kovrin::app::semantic_dedup_prepare(index, cands, provider, model);  // locked
//   ... compute matches and vectors without the lock ...
//   auto res = kovrin::app::semantic_dedup_commit_cache(index, std::move(*snap), cands);
//
// A cached vector is valid only for the text it came from: it is looked up by the body hash
// of the question's current embedding text. Failures are plain message texts.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/index/index_error.hpp"
#include "app/index/lib_db.hpp"

namespace kovrin::app {

// One import candidate of the semantic check.
struct SemanticCandidate {
  std::optional<std::string> subject;
  std::string text;  // the candidate's question source
};

// What the snapshot remembers of one candidate.
struct SemanticCandidateKey {
  std::optional<std::string> subject;    // trimmed; absent when missing or empty
  std::optional<std::string> text;       // the embedding text; absent when empty
  std::optional<std::string> body_hash;  // present exactly when `text` is
  friend bool operator==(const SemanticCandidateKey&, const SemanticCandidateKey&) = default;
};

// One library question of a subject group.
struct SubjectQuestion {
  std::string qid;
  std::string text;  // the trimmed body, as it is embedded
  std::string body_hash;
  std::optional<std::vector<float>> cached;  // the cached vector for this text, if any
};

struct SubjectGroup {
  std::string subject;                     // groups come in ascending byte order of the subject
  std::vector<std::size_t> members;        // candidate positions
  std::vector<SubjectQuestion> questions;  // at most 500, ascending id
  bool over_limit = false;                 // the subject has more than 500 questions
};

struct SemanticMatch {
  std::string qid;
  double similarity = 0;
  friend bool operator==(const SemanticMatch&, const SemanticMatch&) = default;
};

// A vector of a library question computed by the AI provider.
struct ComputedEmbedding {
  std::string qid;
  std::string provider_ident;
  std::string model;
  std::string body_hash;
  std::vector<float> vector;
};

struct SemanticDedupOutcome {
  std::string provider_ident;
  std::string model;
  std::vector<SemanticCandidateKey> candidates;
  std::vector<SubjectGroup> subject_groups;
  std::vector<std::optional<SemanticMatch>> matches;  // one per candidate
  std::vector<bool> partial;                          // one per candidate
  std::vector<bool> unavailable;                      // one per candidate
  std::vector<ComputedEmbedding> computed;
};

// What the caller applies to its candidates, one entry per candidate.
struct SemanticDedupResult {
  std::vector<std::optional<SemanticMatch>> matches;
  std::vector<bool> partial;
  std::vector<bool> unavailable;
};

// 4 bytes per value, IEEE-754 single precision, little-endian, in order.
std::string embedding_to_blob(std::span<const float> values);

// The embedding text of a question source: its comment-blanked body after the META block,
// trimmed of white space.
std::string embedding_body_text(std::string_view text);

// The body hash of a library question: fnv1a64_hex of `questions.body` trimmed.
std::string library_body_hash(std::string_view body);

struct SubjectRow {
  std::string qid;
  std::string body;
};

// At most 501 (qid, body) rows of the subject's live questions in ascending id order; a 501st
// row tells that the subject has more than 500.
std::expected<std::vector<SubjectRow>, IndexError> load_subject_questions(LibIndex& index,
                                                                          std::string_view subject);

// The cached vector of the question for this provider, model and body hash; none when there is
// no such row. Fails with SQLite's column-type message for a wrong storage class, or with
// "embedding BLOB 字节数不匹配：期望 <dim*4>（dim=<dim> * 4），实际 <bytes>".
std::expected<std::optional<std::vector<float>>, IndexError> load_cached_embedding(
    Connection& conn, std::string_view qid, std::string_view provider_ident, std::string_view model,
    std::string_view body_hash);

std::expected<std::optional<std::vector<float>>, IndexError> load_cached_embedding(
    LibIndex& index, std::string_view qid, std::string_view provider_ident, std::string_view model,
    std::string_view body_hash);

// Caches the vector of the question for this provider, model and body hash, replacing the row
// of the same four keys. Fails with SQLite's message.
std::expected<void, IndexError> cache_embedding(LibIndex& index, std::string_view qid,
                                                std::string_view provider_ident,
                                                std::string_view model, std::string_view body_hash,
                                                std::span<const float> vector);

// Step 1, under the index lock: the snapshot of the candidates (trimmed subject, body hash)
// and of each candidate subject's first 500 questions with their cached vectors. `matches`,
// `partial` and `unavailable` start empty (none / false) and `computed` empty. A failing query
// or cache read fails the whole preparation.
std::expected<SemanticDedupOutcome, IndexError> semantic_dedup_prepare(
    LibIndex& index, std::span<const SemanticCandidate> candidates, std::string_view provider_ident,
    std::string_view model);

// Step 3, under the index lock again, with the candidate list given to the preparation. Keeps
// only what the index still agrees with: a candidate whose subject or text changed, or every
// candidate of a subject whose first 500 questions or over-500 state changed, loses its match
// and is marked unavailable; a list of another length makes every candidate unavailable and
// writes nothing. Then caches, in one transaction, the computed vectors of the snapshot's
// provider and model whose question is still unchanged; a failed write is logged and does not
// change the result. Fails only when reloading a subject fails.
std::expected<SemanticDedupResult, IndexError> semantic_dedup_commit_cache(
    LibIndex& index, SemanticDedupOutcome outcome, std::span<const SemanticCandidate> candidates);

}  // namespace kovrin::app
