/*
 * Trims each body once and uses that one string for both the hash and the result, so the cache is
 * asked about exactly the text handed back. The order of the output follows the input, and
 * repeated ids get an entry each.
 */
#include "app/semantic_dedup/body_hashes.hpp"

#include "app/index/embedding_cache.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"

namespace kovrin::app {

std::expected<std::vector<PreparedQuestion>, std::string> semantic_dedup_body_hashes(
    const std::vector<QuestionToPrepare>& questions, Connection& index_db,
    std::string_view provider_ident, std::string_view model) {
  std::vector<PreparedQuestion> out;
  out.reserve(questions.size());
  for (const auto& q : questions) {
    PreparedQuestion p;
    p.question_id = q.question_id;
    p.body = std::string(trim(q.body));
    p.body_hash = fnv1a64_hex(p.body);
    auto cached =
        load_cached_embedding(index_db, q.question_id, provider_ident, model, p.body_hash);
    // Only a failed lookup ends the loop, dropping the entries gathered so far; a plain miss is an
    // empty optional and is kept as such.
    if (!cached) return std::unexpected(std::move(cached.error().message));
    p.embedding = std::move(*cached);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace kovrin::app
