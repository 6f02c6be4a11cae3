#include "app/index/dedup.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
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

std::expected<std::vector<HashMatch>, IndexError> find_same_content_hash(
    LibIndex& index, std::string_view content_hash, std::string_view exclude_qid) {
  // Kept in the statement cache: staging checks every candidate with it.
  auto st = index_internal::conn_of(index).prepare_cached(
      "SELECT qid, src_file FROM docs WHERE content_hash=?1 AND qid<>?2 AND " KOVRIN_LIVE_ROWS(
          "src_file"));
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = st->bind_text(1, content_hash); !b) return std::unexpected(IndexError(b.error()));
  if (auto b = st->bind_text(2, exclude_qid); !b) return std::unexpected(IndexError(b.error()));
  auto rows = collect_string_pair_rows(*st);
  if (!rows) return std::unexpected(IndexError(rows.error()));
  std::vector<HashMatch> out;
  for (auto& [qid, src] : *rows) out.push_back({std::move(qid), std::move(src)});
  return out;
}

namespace {

// The full-text search among a subject's questions. The full-text table keeps its columns
// other than the text only in its content table, which it reads for every row it tests, so the
// subject (most rows of the matches are of other subjects), the id and the file are tested on
// question_rows, its copy of those columns under the same rowid; the rows still come in the
// full-text table's order (the CROSS JOIN keeps it outside), and only the bodies of the rows
// scored are read, from the full-text table itself.
constexpr std::string_view kSubjectMatchesSql =
    "SELECT r.rid, r.qid FROM questions AS m CROSS JOIN question_rows AS r ON r.rid = m.rowid "
    "WHERE m.body MATCH ?2 AND r.subject=?1 AND r.qid<>?3 AND " KOVRIN_LIVE_ROWS(
        "r.src_file") " LIMIT ?4";
// The same search on the full-text table alone, for an index whose question_rows is behind.
constexpr std::string_view kSubjectMatchesFullTextSql =
    "SELECT qid, body FROM questions WHERE subject=?1 AND body MATCH ?2 AND qid<>?3 "
    "AND " KOVRIN_LIVE_ROWS("src_file") " LIMIT ?4";
constexpr std::string_view kBodyOfRowSql = "SELECT body FROM questions WHERE rowid=?1";
constexpr std::string_view kRowsInStepSql =
    "SELECT (SELECT rowid FROM questions ORDER BY rowid DESC LIMIT 1) IS "
    "(SELECT max(rid) FROM question_rows)";
// Comparison forms kept between checks, at most (about a KiB each), and terms whose rows are
// kept (up to 257 rowids each).
constexpr std::size_t kMaxKeptForms = 16384;
constexpr std::size_t kMaxKeptTerms = 4096;

using Scored = index_internal::DedupForm;

std::vector<std::uint64_t> trigram_codes(std::string_view norm) {
  std::vector<char32_t> chars;
  chars.reserve(norm.size());
  for (std::size_t pos = 0; pos < norm.size();) chars.push_back(decode_utf8(norm, pos));
  std::vector<std::uint64_t> out;
  if (chars.size() < 3) return out;
  out.reserve(chars.size() - 2);
  for (std::size_t i = 0; i + 3 <= chars.size(); ++i) {
    out.push_back((std::uint64_t{chars[i]} << 42) | (std::uint64_t{chars[i + 1]} << 21) |
                  std::uint64_t{chars[i + 2]});
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The comparison form is valid UTF-8 (invalid input became U+FFFD, and no code point passes
// 21 bits), so a trigram's three code points name it exactly: the same set as char_trigrams
// of that form.
Scored scored_of(std::string_view text) {
  const std::string norm = normalize_dedup_text(text);
  return {digit_signature(norm), trigram_codes(norm)};
}

std::size_t common_count(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  std::size_t n = 0;
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++n;
      ++i;
      ++j;
    }
  }
  return n;
}

std::expected<void, IndexError> bind_search(Statement& st, std::string_view subject,
                                            std::string_view query) {
  if (auto b = st.bind_text(1, subject); !b) return std::unexpected(IndexError(b.error()));
  if (auto b = st.bind_text(2, query); !b) return std::unexpected(IndexError(b.error()));
  if (auto b = st.bind_text(3, ""); !b) return std::unexpected(IndexError(b.error()));
  if (auto b = st.bind_int(4, kRowLimit); !b) return std::unexpected(IndexError(b.error()));
  return {};
}

std::expected<std::int64_t, IndexError> single_int(Connection& conn, std::string_view sql) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(IndexError(st.error()));
  auto stepped = st->step();
  if (!stepped) return std::unexpected(IndexError(stepped.error()));
  auto value = *stepped ? st->read_int(0) : std::expected<std::int64_t, DbError>(0);
  st->reset();
  if (!value) return std::unexpected(IndexError(value.error()));
  return *value;
}

using RowHits = std::vector<std::pair<std::int64_t, std::string>>;  // rowid, id

// The first rows of `subject` that the full-text query finds, in the full-text table's order.
std::expected<RowHits, IndexError> subject_matches(Connection& conn, std::string_view subject,
                                                   std::string_view query) {
  auto st = conn.prepare_cached(kSubjectMatchesSql);
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = bind_search(*st, subject, query); !b) return std::unexpected(b.error());
  RowHits hits;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(IndexError(row.error()));
    if (!*row) break;
    auto rid = st->read_int(0);
    if (!rid) return std::unexpected(IndexError(rid.error()));
    auto qid = st->read_text(1);
    if (!qid) return std::unexpected(IndexError(qid.error()));
    hits.emplace_back(*rid, std::move(*qid));
  }
  st->reset();
  return hits;
}

// What subject_matches gives for the query "t1" OR "t2" OR …, made from the rows each term
// finds alone: the search gives rows in rowid order, so the first n rows of the union are the
// first n of the union of each term's first n. A term's rows are kept, so that the terms that
// many candidates share (the markup, a common phrase) are searched for once.
std::expected<RowHits, IndexError> kept_term_matches(Connection& conn,
                                                     index_internal::DedupForms& kept,
                                                     const std::string& subject,
                                                     const std::vector<std::string>& terms) {
  std::vector<std::int64_t> all;
  for (const std::string& term : terms) {
    std::string key = subject;
    key += '\0';
    key += term;
    auto it = kept.term_rows.find(key);
    std::vector<std::int64_t> unkept;
    if (it == kept.term_rows.end()) {
      auto hits = subject_matches(conn, subject, fts_query_of({term}));
      if (!hits) return std::unexpected(hits.error());
      std::vector<std::int64_t> rids;
      rids.reserve(hits->size());
      for (auto& [rid, qid] : *hits) {
        rids.push_back(rid);
        kept.qids.try_emplace(rid, std::move(qid));
      }
      if (kept.term_rows.size() < kMaxKeptTerms) {
        it = kept.term_rows.emplace(std::move(key), std::move(rids)).first;
      } else {
        unkept = std::move(rids);
      }
    }
    const std::vector<std::int64_t>& rows = it != kept.term_rows.end() ? it->second : unkept;
    all.insert(all.end(), rows.begin(), rows.end());
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (all.size() > static_cast<std::size_t>(kRowLimit)) all.resize(kRowLimit);
  RowHits out;
  out.reserve(all.size());
  for (std::int64_t rid : all) out.emplace_back(rid, kept.qids.at(rid));
  return out;
}

// One read transaction around a check, when the caller has none open: the search and the
// bodies read after it see one state of the index, the state the kept forms are checked
// against.
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& conn) : conn_(conn) {
    if (!index_internal::in_transaction(conn_))
      own_ = index_internal::exec_batch(conn_, "BEGIN").has_value();
  }
  ~ReadTransaction() {
    if (own_ && !index_internal::exec_batch(conn_, "COMMIT"))
      index_internal::rollback_if_open(conn_);
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  bool own() const noexcept { return own_; }

 private:
  Connection& conn_;
  bool own_ = false;
};

// The kept forms, when they may serve this check: only in a transaction of the check's own
// (a caller's open transaction could still be rolled back under them), and only while the
// index is as it was when they were made. Any row written through this connection moves its
// change count, a commit by any other connection the data version, and a table dropped or
// made (which counts no rows) the schema version.
std::expected<index_internal::DedupForms*, IndexError> kept_forms(LibIndex& index,
                                                                  bool own_transaction) {
  if (!own_transaction) return nullptr;
  Connection& conn = index_internal::conn_of(index);
  auto version = single_int(conn, "PRAGMA data_version");
  if (!version) return std::unexpected(version.error());
  auto schema = single_int(conn, "PRAGMA schema_version");
  if (!schema) return std::unexpected(schema.error());
  const std::int64_t changes = sqlite3_total_changes64(conn.raw());
  index_internal::DedupForms& kept = index_internal::ConnectionAccess::dedup_forms(index);
  if (kept.data_version != *version || kept.schema_version != *schema || kept.changes != changes) {
    kept.forms.clear();
    kept.term_rows.clear();
    kept.qids.clear();
    kept.data_version = *version;
    kept.schema_version = *schema;
    kept.changes = changes;
  }
  return &kept;
}

}  // namespace

std::expected<std::vector<DuplicateMatch>, IndexError> find_duplicate_candidates(
    LibIndex& index, std::string_view source) {
  Connection& conn = index_internal::conn_of(index);
  const ReadTransaction read(conn);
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
    const std::string query = fts_query_of(terms);
    auto in_step = single_int(conn, kRowsInStepSql);
    if (!in_step) return std::unexpected(in_step.error());
    // The rows scored (id and comparison form), at most 256, in the order SQLite gives them.
    std::vector<std::pair<std::string, const Scored*>> rows;
    std::vector<Scored> unkept;  // forms made for this check alone
    unkept.reserve(kRowsScored);
    if (*in_step != 0) {
      auto kept = kept_forms(index, read.own());
      if (!kept) return std::unexpected(kept.error());
      auto found_rows = *kept ? kept_term_matches(conn, **kept, subject, terms)
                              : subject_matches(conn, subject, query);
      if (!found_rows) return std::unexpected(found_rows.error());
      std::vector<std::pair<std::int64_t, std::string>>& hits = *found_rows;  // rowid, id
      if (hits.size() > kRowsScored) hits.resize(kRowsScored);
      for (auto& [rid, qid] : hits) {
        if (*kept) {
          if (auto it = (*kept)->forms.find(rid); it != (*kept)->forms.end()) {
            rows.emplace_back(std::move(qid), &it->second);
            continue;
          }
        }
        auto body_st = conn.prepare_cached(kBodyOfRowSql);
        if (!body_st) return std::unexpected(IndexError(body_st.error()));
        if (auto b = body_st->bind_int(1, rid); !b) return std::unexpected(IndexError(b.error()));
        auto row = body_st->step();
        if (!row) return std::unexpected(IndexError(row.error()));
        if (!*row) return std::unexpected("全文索引缺少第 " + std::to_string(rid) + " 行");
        auto body = body_st->read_text(0);
        body_st->reset();
        if (!body) return std::unexpected(IndexError(body.error()));
        const Scored* scored = *kept && (*kept)->forms.size() < kMaxKeptForms
                                   ? &(*kept)->forms.emplace(rid, scored_of(*body)).first->second
                                   : &unkept.emplace_back(scored_of(*body));
        rows.emplace_back(std::move(qid), scored);
      }
    } else {
      auto st = conn.prepare_cached(kSubjectMatchesFullTextSql);
      if (!st) return std::unexpected(IndexError(st.error()));
      if (auto b = bind_search(*st, subject, query); !b) return std::unexpected(b.error());
      auto read_rows = collect_string_pair_rows(*st);  // qid, body
      if (!read_rows) return std::unexpected(IndexError(read_rows.error()));
      if (read_rows->size() > kRowsScored) read_rows->resize(kRowsScored);
      for (auto& [qid, body] : *read_rows)
        rows.emplace_back(std::move(qid), &unkept.emplace_back(scored_of(body)));
    }

    if (!rows.empty()) {
      const Scored a = scored_of(blanked);
      for (const auto& [qid, b] : rows) {
        if (b->digits != a.digits || a.trigrams.empty()) continue;
        if (b->trigrams.empty()) continue;
        const std::size_t common = common_count(a.trigrams, b->trigrams);
        const std::size_t uni = a.trigrams.size() + b->trigrams.size() - common;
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

std::expected<std::vector<std::string>, IndexError> find_qids_by_hash(LibIndex& index,
                                                                      std::string_view scheme,
                                                                      std::string_view value) {
  auto st = index_internal::conn_of(index).prepare(
      "SELECT h.qid FROM docs_hashes AS h JOIN docs AS d ON d.qid = h.qid "
      "WHERE h.scheme=?1 AND h.value=?2 AND " KOVRIN_LIVE_ROWS("d.src_file") " ORDER BY h.qid");
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = st->bind_text(1, scheme); !b) return std::unexpected(IndexError(b.error()));
  if (auto b = st->bind_text(2, value); !b) return std::unexpected(IndexError(b.error()));
  auto out = collect_first_string_column(*st);
  if (!out) return std::unexpected(IndexError(out.error()));
  return std::move(*out);
}

}  // namespace kovrin::app
