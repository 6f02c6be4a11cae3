#include "app/index/dedup.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

#include "app/index/index_internal.hpp"
#include "app/index/sql.hpp"
#include "app/index/storage.hpp"
#include "app/sqlite_util/row_readers.hpp"
#include "base/text.hpp"
#include "src/dedup.hpp"
#include "src/meta_scalar.hpp"
#include "src/parser.hpp"

namespace kovrin::app {
namespace {

constexpr std::size_t kMaxTerms = 12;
constexpr std::int64_t kRowLimit = 257;
constexpr std::size_t kRowsScored = 256;
constexpr double kMinSimilarity = 0.75;

// Up to twelve distinct three-character windows spread evenly over `text`.
std::vector<std::string> sample_terms(std::string_view text) {
  const std::vector<std::size_t> starts = char_offsets(text);
  const std::size_t n = starts.size() - 1;  // characters; starts[n] is the end
  std::vector<std::string> terms;
  if (n < 3) return terms;
  const std::size_t step = std::max<std::size_t>(1, n / kMaxTerms);
  for (std::size_t i = 0; i + 3 <= n && terms.size() < kMaxTerms; i += step) {
    std::string term(text.substr(starts[i], starts[i + 3] - starts[i]));
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(term);
  }
  return terms;
}

std::string fts_query_of(const std::vector<std::string>& terms) {
  std::string q;
  for (const std::string& t : terms) {
    if (!q.empty()) q += " OR ";
    q += '"';
    q += replace_all(t, "\"", "\"\"");
    q += '"';
  }
  return q;
}

}  // namespace

std::expected<std::vector<HashMatch>, std::string> find_same_content_hash(
    LibIndex& index, std::string_view content_hash, std::string_view exclude_qid) {
  auto st = index_internal::conn_of(index).prepare(
      "SELECT qid, src_file FROM docs WHERE content_hash=?1 AND qid<>?2 AND " KOVRIN_LIVE_ROWS(
          "src_file"));
  if (!st) return std::unexpected(st.error().message);
  if (auto b = st->bind_text(1, content_hash); !b) return std::unexpected(b.error().message);
  if (auto b = st->bind_text(2, exclude_qid); !b) return std::unexpected(b.error().message);
  auto rows = collect_string_pair_rows(*st);
  if (!rows) return std::unexpected(rows.error().message);
  std::vector<HashMatch> out;
  for (auto& [qid, src] : *rows) out.push_back({std::move(qid), std::move(src)});
  return out;
}

std::expected<std::vector<DuplicateMatch>, std::string> find_duplicate_candidates(
    LibIndex& index, std::string_view source) {
  // The index keeps every question's text trimmed (and hashes that); a candidate compared
  // untrimmed would miss its exact twin over a final line break.
  const std::string_view text = trim(source);
  const std::string blanked = blank_tex_comments(text);
  const std::string content_hash = fnv1a64_hex(std::string_view(blanked).substr(body_offset(text)));

  std::map<std::string, double> found;
  auto same = find_same_content_hash(index, content_hash, "");
  if (!same) return std::unexpected(same.error());
  for (HashMatch& m : *same) found[std::move(m.qid)] = 1.0;

  std::string subject;
  {
    ParsedMeta meta = parse_meta_block(text);
    if (auto it = meta.fields.find("subject"); it != meta.fields.end())
      subject = meta_scalar_text(it->second).value_or(std::string());
  }
  std::vector<std::string> terms =
      subject.empty() ? std::vector<std::string>() : sample_terms(blanked);
  if (!terms.empty()) {
    auto st = index_internal::conn_of(index).prepare_cached(
        "SELECT qid, body FROM questions WHERE subject=?1 AND body MATCH ?2 AND qid<>?3 "
        "AND " KOVRIN_LIVE_ROWS("src_file") " LIMIT ?4");
    if (!st) return std::unexpected(st.error().message);
    const std::string query = fts_query_of(terms);
    if (auto b = st->bind_text(1, subject); !b) return std::unexpected(b.error().message);
    if (auto b = st->bind_text(2, query); !b) return std::unexpected(b.error().message);
    if (auto b = st->bind_text(3, ""); !b) return std::unexpected(b.error().message);
    if (auto b = st->bind_int(4, kRowLimit); !b) return std::unexpected(b.error().message);
    auto read = collect_string_pair_rows(*st);  // qid, body
    if (!read) return std::unexpected(read.error().message);
    std::vector<std::pair<std::string, std::string>>& rows = *read;
    if (rows.size() > kRowsScored) rows.resize(kRowsScored);

    if (!rows.empty()) {
      const std::string norm = normalize_dedup_text(blanked);
      const std::vector<std::string> a_list = char_trigrams(norm);
      const std::unordered_set<std::string> a(a_list.begin(), a_list.end());
      const std::string sig_a = digit_signature(norm);
      for (const auto& [qid, body] : rows) {
        const std::string norm_b = normalize_dedup_text(body);
        if (digit_signature(norm_b) != sig_a || a.empty()) continue;
        const std::vector<std::string> b = char_trigrams(norm_b);  // already distinct
        if (b.empty()) continue;
        std::size_t common = 0;
        for (const std::string& t : b)
          if (a.contains(t)) ++common;
        const std::size_t uni = a.size() + b.size() - common;
        const double sim = static_cast<double>(common) / static_cast<double>(uni);
        if (sim < kMinSimilarity) continue;
        auto [it, inserted] = found.emplace(qid, sim);
        if (!inserted) it->second = std::max(it->second, sim);
      }
    }
  }

  std::vector<DuplicateMatch> out;
  out.reserve(found.size());
  for (auto& [qid, sim] : found) out.push_back({qid, sim});
  std::stable_sort(out.begin(), out.end(), [](const DuplicateMatch& x, const DuplicateMatch& y) {
    return x.similarity > y.similarity;
  });
  if (out.size() > 3) out.resize(3);
  return out;
}

std::expected<std::vector<std::string>, std::string> find_qids_by_hash(LibIndex& index,
                                                                       std::string_view scheme,
                                                                       std::string_view value) {
  auto st = index_internal::conn_of(index).prepare(
      "SELECT h.qid FROM docs_hashes AS h JOIN docs AS d ON d.qid = h.qid "
      "WHERE h.scheme=?1 AND h.value=?2 AND " KOVRIN_LIVE_ROWS("d.src_file") " ORDER BY h.qid");
  if (!st) return std::unexpected(st.error().message);
  if (auto b = st->bind_text(1, scheme); !b) return std::unexpected(b.error().message);
  if (auto b = st->bind_text(2, value); !b) return std::unexpected(b.error().message);
  auto out = collect_first_string_column(*st);
  if (!out) return std::unexpected(out.error().message);
  return std::move(*out);
}

}  // namespace kovrin::app
