#include "app/index/embedding_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>

#include "app/index/index_internal.hpp"
#include "app/index/sql.hpp"
#include "app/index/storage.hpp"
#include "app/sqlite_util/row_readers.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/parser.hpp"

namespace kovrin::app {
namespace {

constexpr std::int64_t kSubjectRowLimit = 501;
constexpr std::size_t kSubjectQuestionLimit = 500;

std::optional<std::string> trimmed_subject(const std::optional<std::string>& subject) {
  if (!subject) return std::nullopt;
  std::string_view t = trim(*subject);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

SemanticCandidateKey key_of(const SemanticCandidate& c) {
  SemanticCandidateKey k;
  k.subject = trimmed_subject(c.subject);
  std::string text = embedding_body_text(c.text);
  if (!text.empty()) {
    k.body_hash = fnv1a64_hex(text);
    k.text = std::move(text);
  }
  return k;
}

struct QuestionKey {
  std::vector<std::pair<std::string, std::string>> pairs;  // (qid, body hash), first 500
  std::vector<std::string> texts;                          // the trimmed bodies, same order
  bool over_limit = false;
};

std::expected<QuestionKey, IndexError> current_questions(LibIndex& index,
                                                         std::string_view subject) {
  auto rows = load_subject_questions(index, subject);
  if (!rows) return std::unexpected(rows.error());
  QuestionKey k;
  k.over_limit = rows->size() >= static_cast<std::size_t>(kSubjectRowLimit);
  for (std::size_t i = 0; i < rows->size() && i < kSubjectQuestionLimit; ++i) {
    k.pairs.emplace_back(std::move((*rows)[i].qid), library_body_hash((*rows)[i].body));
    k.texts.emplace_back(trim((*rows)[i].body));
  }
  return k;
}

// Caches the kept vectors in one transaction; a failure is logged and rolled back.
void write_cache(Connection& conn, const std::vector<const ComputedEmbedding*>& rows) {
  std::expected<void, IndexError> r = index_internal::exec_batch(conn, "BEGIN IMMEDIATE");
  if (r) {
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO question_embeddings (qid, provider_ident, model, body_hash, "
        "embedding, dim) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!st) r = std::unexpected(IndexError(st.error()));
    for (std::size_t i = 0; r && i < rows.size(); ++i) {
      const ComputedEmbedding& e = *rows[i];
      const std::string blob = embedding_to_blob(e.vector);
      r = index_internal::bind_args(*st, {e.qid, e.provider_ident, e.model, e.body_hash});
      if (r) {
        if (auto b = st->bind_blob(5, blob); !b) r = std::unexpected(IndexError(b.error()));
      }
      if (r) {
        if (auto b = st->bind_int(6, static_cast<std::int64_t>(e.vector.size())); !b)
          r = std::unexpected(IndexError(b.error()));
      }
      if (r) {
        if (auto x = st->execute(); !x) r = std::unexpected(IndexError(x.error()));
      }
    }
    if (r) r = index_internal::exec_batch(conn, "COMMIT");
  }
  if (!r) {
    index_internal::rollback_if_open(conn);
    log_warn("kovrin_local_lib::index::dedup_scan",
             "[import semantic dedup] 批量写入锁外计算的 embedding 缓存失败：" + r.error().message);
  }
}

}  // namespace

std::string embedding_to_blob(std::span<const float> values) {
  std::string out;
  out.reserve(values.size() * 4);
  for (float f : values) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
  return out;
}

std::string embedding_body_text(std::string_view text) {
  std::string blanked = blank_tex_comments(text);
  return std::string(trim(std::string_view(blanked).substr(body_offset(text))));
}

std::string library_body_hash(std::string_view body) { return fnv1a64_hex(trim(body)); }

std::expected<std::vector<SubjectRow>, IndexError> load_subject_questions(
    LibIndex& index, std::string_view subject) {
  auto st = index_internal::conn_of(index).prepare(
      "SELECT qid, body FROM questions WHERE subject=?1 AND " KOVRIN_LIVE_ROWS(
          "src_file") " ORDER BY qid LIMIT ?2");
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = st->bind_text(1, subject); !b) return std::unexpected(IndexError(b.error()));
  if (auto b = st->bind_int(2, kSubjectRowLimit); !b) return std::unexpected(IndexError(b.error()));
  auto read = collect_string_pair_rows(*st);
  if (!read) return std::unexpected(IndexError(read.error()));
  std::vector<SubjectRow> rows;
  for (auto& [qid, body] : *read) rows.push_back({std::move(qid), std::move(body)});
  return rows;
}

std::expected<std::optional<std::vector<float>>, IndexError> load_cached_embedding(
    Connection& conn, std::string_view qid, std::string_view provider_ident, std::string_view model,
    std::string_view body_hash) {
  using Out = std::optional<std::vector<float>>;
  auto st = conn.prepare_cached(
      "SELECT embedding, dim FROM question_embeddings WHERE qid=?1 AND provider_ident=?2 AND "
      "model=?3 AND body_hash=?4");
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = index_internal::bind_args(*st, {qid, provider_ident, model, body_hash}); !b)
    return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(IndexError(row.error()));
  if (!*row) return Out();
  auto blob = st->read_blob(0);
  if (!blob) return std::unexpected(IndexError(blob.error()));
  auto dim = st->read_int(1);
  if (!dim) return std::unexpected(IndexError(dim.error()));
  // A negative or absurd dimension can match no length; the product wraps rather than
  // overflowing, and the message shows it as computed.
  const auto expected_bytes = static_cast<std::int64_t>(static_cast<std::uint64_t>(*dim) * 4u);
  if (*dim < 0 || *dim > (std::int64_t{1} << 40) ||
      static_cast<std::uint64_t>(expected_bytes) != blob->size())
    return std::unexpected(
        fmt::format("embedding BLOB 字节数不匹配：期望 {}（dim={} * 4），实际 {}", expected_bytes,
                    *dim, blob->size()));
  std::vector<float> v(static_cast<std::size_t>(*dim));
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b)
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>((*blob)[i * 4 + b])) << (8 * b);
    std::memcpy(&v[i], &bits, 4);
  }
  return Out(std::move(v));
}

std::expected<std::optional<std::vector<float>>, IndexError> load_cached_embedding(
    LibIndex& index, std::string_view qid, std::string_view provider_ident, std::string_view model,
    std::string_view body_hash) {
  return load_cached_embedding(index_internal::conn_of(index), qid, provider_ident, model,
                               body_hash);
}

std::expected<void, IndexError> cache_embedding(LibIndex& index, std::string_view qid,
                                                std::string_view provider_ident,
                                                std::string_view model, std::string_view body_hash,
                                                std::span<const float> vector) {
  auto st = index_internal::conn_of(index).prepare_cached(
      "INSERT OR REPLACE INTO question_embeddings (qid, provider_ident, model, body_hash, "
      "embedding, dim) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!st) return std::unexpected(IndexError(st.error()));
  const std::string blob = embedding_to_blob(vector);
  std::expected<void, DbError> b = st->bind_text(1, qid);
  if (b) b = st->bind_text(2, provider_ident);
  if (b) b = st->bind_text(3, model);
  if (b) b = st->bind_text(4, body_hash);
  if (b) b = st->bind_blob(5, blob);
  if (b) b = st->bind_int(6, static_cast<std::int64_t>(vector.size()));
  if (!b) return std::unexpected(IndexError(b.error()));
  if (auto x = st->execute(); !x) return std::unexpected(IndexError(x.error()));
  return {};
}

std::expected<SemanticDedupOutcome, IndexError> semantic_dedup_prepare(
    LibIndex& index, std::span<const SemanticCandidate> candidates, std::string_view provider_ident,
    std::string_view model) {
  SemanticDedupOutcome out;
  out.provider_ident = std::string(provider_ident);
  out.model = std::string(model);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    out.candidates.push_back(key_of(candidates[i]));
    const auto& subject = out.candidates.back().subject;
    if (!subject) continue;
    SubjectGroup* group = nullptr;
    for (SubjectGroup& g : out.subject_groups)
      if (g.subject == *subject) group = &g;
    if (!group) {
      out.subject_groups.push_back({*subject, {}, {}, false});
      group = &out.subject_groups.back();
    }
    group->members.push_back(i);
  }
  std::sort(out.subject_groups.begin(), out.subject_groups.end(),
            [](const SubjectGroup& a, const SubjectGroup& b) { return a.subject < b.subject; });
  for (SubjectGroup& g : out.subject_groups) {
    auto current = current_questions(index, g.subject);
    if (!current) return std::unexpected(current.error());
    g.over_limit = current->over_limit;
    for (std::size_t i = 0; i < current->pairs.size(); ++i) {
      auto& [qid, hash] = current->pairs[i];
      auto cached =
          load_cached_embedding(index_internal::conn_of(index), qid, provider_ident, model, hash);
      if (!cached) return std::unexpected(cached.error());
      g.questions.push_back(
          {std::move(qid), std::move(current->texts[i]), std::move(hash), std::move(*cached)});
    }
  }
  out.matches.assign(candidates.size(), std::nullopt);
  out.partial.assign(candidates.size(), false);
  out.unavailable.assign(candidates.size(), false);
  return out;
}

std::expected<SemanticDedupResult, IndexError> semantic_dedup_commit_cache(
    LibIndex& index, SemanticDedupOutcome outcome, std::span<const SemanticCandidate> candidates) {
  SemanticDedupResult res{std::move(outcome.matches), std::move(outcome.partial),
                          std::move(outcome.unavailable)};
  // The result always has one entry per current candidate, whatever the snapshot held.
  const std::size_t n = candidates.size();
  res.matches.resize(n);
  res.partial.resize(n, false);
  res.unavailable.resize(n, false);

  if (n != outcome.candidates.size()) {
    res.matches.assign(n, std::nullopt);
    res.unavailable.assign(n, true);
    return res;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (key_of(candidates[i]) != outcome.candidates[i]) {
      res.matches[i].reset();
      res.unavailable[i] = true;
    }
  }

  std::set<std::pair<std::string, std::string>> confirmed;
  for (const SubjectGroup& g : outcome.subject_groups) {
    auto current = current_questions(index, g.subject);
    if (!current) return std::unexpected(current.error());
    bool same = current->over_limit == g.over_limit && current->pairs.size() == g.questions.size();
    for (std::size_t k = 0; same && k < g.questions.size(); ++k)
      same = current->pairs[k].first == g.questions[k].qid &&
             current->pairs[k].second == g.questions[k].body_hash;
    if (same) {
      for (const SubjectQuestion& q : g.questions) confirmed.emplace(q.qid, q.body_hash);
    } else {
      for (std::size_t m : g.members) {
        if (m >= n) continue;
        res.matches[m].reset();
        res.unavailable[m] = true;
      }
    }
  }

  std::vector<const ComputedEmbedding*> keep;
  for (const ComputedEmbedding& e : outcome.computed)
    if (e.provider_ident == outcome.provider_ident && e.model == outcome.model &&
        confirmed.contains({e.qid, e.body_hash}))
      keep.push_back(&e);
  if (!keep.empty()) write_cache(index_internal::conn_of(index), keep);
  return res;
}

}  // namespace kovrin::app
