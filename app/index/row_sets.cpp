/*
 * Turns words and match expressions into sorted sets of rowids by querying the full-text tables
 * and question_rowids, where tbl=0 marks rows of questions and tbl=1 those of questions_jieba.
 * like_rows chooses the path by word length: long words go to trigram_phrase_rows, short ones are
 * folded by trigram_folded and looked up as a prefix of trigrams and in the stored tails. The set
 * queries end in collect_ids, whose ascending order without repeats is what row_union and
 * row_intersection rely on. row_set_json then packs a set into one bound parameter.
 */
#include "app/index/row_sets.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>

#include "app/index/index_internal.hpp"
#include "app/index/sql.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Reads column 0 of each row until the statement is done. Queries may return rowids in any order
// and more than once: 5, 2, 5 becomes [2, 5].
std::expected<RowSet, IndexError> collect_ids(Statement& st) {
  RowSet out;
  while (true) {
    auto more = st.step();
    if (!more) return std::unexpected(IndexError(more.error()));
    if (!*more) break;
    auto v = st.read_int(0);
    if (!v) {
      // The statement still stands on a row here. It is cached on the connection, so it is reset
      // before being left for its next user.
      st.reset();
      return std::unexpected(IndexError(v.error()));
    }
    out.push_back(*v);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The texts are bound to ?1, ?2 and so on in list order. A query that uses ?1 twice still needs it
// only once in the list.
std::expected<RowSet, IndexError> query_ids(Connection& conn, std::string_view sql,
                                            std::initializer_list<std::string_view> texts) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(IndexError(st.error()));
  int n = 1;
  for (std::string_view t : texts)
    if (auto b = st->bind_text(n++, t); !b) return std::unexpected(IndexError(b.error()));
  return collect_ids(*st);
}

// The one integer of a query of one row (0 without a row).
std::expected<std::int64_t, IndexError> single_int(Connection& conn, std::string_view sql) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(IndexError(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(IndexError(row.error()));
  auto v = *row ? st->read_int(0) : std::expected<std::int64_t, DbError>(0);
  // The integer is already copied out, so the reset can come before the error check and covers
  // both outcomes.
  st->reset();
  if (!v) return std::unexpected(IndexError(v.error()));
  return *v;
}

// The phrase of the trigram table that finds `word` as a substring.
std::string trigram_phrase(std::string_view word) {
  // Inside an FTS5 string a quote is written twice: a"b becomes "a""b". Within the quotes, words
  // such as AND and signs such as * are plain text, not operators.
  return "\"" + replace_all(word, "\"", "\"\"") + "\"";
}

// Gets the FTS5 extension interface in the way SQLite provides for: the address of api is bound as
// a typed pointer, and running the statement fills it in. The result is null when the statement
// cannot be prepared or nothing was filled in.
fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  // The type name must be exactly this one. With another, fts5() would see NULL and api would stay
  // null.
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

// Called by xTokenize once per token. The token is not zero-terminated, hence the length. Later
// tokens are ignored but still answered with SQLITE_OK, because another code would end the run and
// come back as its result.
int keep_first_token(void* ctx, int, const char* token, int n, int, int) {
  auto* out = static_cast<std::string*>(ctx);
  if (out->empty()) out->assign(token, static_cast<std::size_t>(n));
  return SQLITE_OK;
}

}  // namespace

// Needs a word of one or two characters: the padding is 3 minus the length in unsigned arithmetic
// and would wrap for a longer one. "Ab" is padded to "Ab ", comes back as the token "ab " and is
// returned as "ab".
std::expected<std::string, IndexError> trigram_folded(LibIndex& index, std::string_view word) {
  Connection& conn = index_internal::conn_of(index);
  fts5_api* api = fts5_of(conn.raw());
  if (!api) return std::unexpected(std::string("全文检索模块不可用"));
  void* user = nullptr;
  fts5_tokenizer tokenizer{};
  if (api->xFindTokenizer(api, "trigram", &user, &tokenizer) != SQLITE_OK)
    return std::unexpected(std::string("全文检索缺少 trigram 分词器"));
  Fts5Tokenizer* t = nullptr;
  // No arguments are passed, so the tokenizer runs with its defaults, which ignore case.
  if (tokenizer.xCreate(user, nullptr, 0, &t) != SQLITE_OK)
    return std::unexpected(std::string("全文检索缺少 trigram 分词器"));
  // Padded with spaces to one trigram; spaces fold to themselves and are cut off again.
  const std::size_t pad = 3 - utf8_char_count(word);
  const std::string text = std::string(word) + std::string(pad, ' ');
  std::string first;
  const int rc = tokenizer.xTokenize(t, &first, FTS5_TOKENIZE_QUERY, text.data(),
                                     static_cast<int>(text.size()), keep_first_token);
  // Deleted before the result is checked, so the error return below does not leak it.
  tokenizer.xDelete(t);
  if (rc != SQLITE_OK || first.size() < pad)
    return std::unexpected(std::string("trigram 分词失败"));
  first.resize(first.size() - pad);
  return first;
}

// An empty optional and an empty set differ: the first means the word cannot narrow the search,
// the second that no row can match.
std::expected<std::optional<RowSet>, IndexError> like_rows(LibIndex& index, std::string_view word) {
  Connection& conn = index_internal::conn_of(index);
  // The tokenizer and LIKE may read broken UTF-8 apart: such a word narrows nothing.
  if (word.empty() || !is_valid_utf8(word)) return std::nullopt;
  if (utf8_char_count(word) >= 3) return trigram_phrase_rows(index, word);
  auto folded = trigram_folded(index, word);
  if (!folded) return std::unexpected(std::move(folded.error()));
  if (folded->empty()) return std::nullopt;
  std::string after = *folded;
  // Raising the last byte gives the exclusive upper end of a prefix range: "ab" gives "ac", so the
  // range holds each term starting with "ab". The last byte of valid UTF-8 is at most 0xBF, so the
  // addition cannot wrap.
  after.back() = static_cast<char>(static_cast<unsigned char>(after.back()) + 1);
  // An instance table has a row for each occurrence of a term, with the rowid in doc, so one row
  // can come back many times until collect_ids removes the repeats. It lives in the temp schema of
  // this connection and must exist before the next query is prepared.
  if (auto r = conn.execute_batch("CREATE VIRTUAL TABLE IF NOT EXISTS temp.kovrin_trigram_terms "
                                  "USING fts5vocab(main, questions, instance)");
      !r)
    return std::unexpected(IndexError(r.error()));
  auto starts =
      query_ids(conn, "SELECT doc FROM temp.kovrin_trigram_terms WHERE term>=?1 AND term<?2",
                {*folded, after});
  if (!starts) return std::unexpected(std::move(starts.error()));
  // A two-character word lies in a tail of two characters only as the whole of it; the tail
  // indexes fold letters as LIKE does (ASCII only).
  auto tails = utf8_char_count(word) == 2
                   ? query_ids(conn,
                               "SELECT rid FROM question_rowids WHERE tbl=0 AND "
                               "tail=?1 COLLATE NOCASE UNION ALL SELECT rid FROM question_rowids "
                               "WHERE tbl=0 AND meta_tail=?1 COLLATE NOCASE",
                               {word})
                   : query_ids(conn,
                               "SELECT rid FROM question_rowids WHERE tbl=0 AND "
                               "(tail LIKE ?1 ESCAPE '\\' OR meta_tail LIKE ?1 ESCAPE '\\')",
                               {"%" + escape_like(word) + "%"});
  if (!tails) return std::unexpected(std::move(tails.error()));
  // Both parts are needed. In a text "xab" the only trigram is "xab", which does not start with
  // "ab"; the stored tail "ab" finds that row.
  return row_union(*starts, *tails);
}

// The two tables number their rows separately, so a hit is carried over by id and file. Where a
// file holds an id twice, one hit brings in both rows, which keeps the result a superset.
std::expected<RowSet, IndexError> jieba_rows(LibIndex& index, const std::string& expression) {
  Connection& conn = index_internal::conn_of(index);
  return query_ids(conn,
                   "SELECT q.rid FROM question_rowids AS j JOIN question_rowids AS q "
                   "ON q.qid=j.qid AND q.src_file=j.src_file AND q.tbl=0 WHERE j.tbl=1 AND j.rid "
                   "IN (SELECT rowid FROM questions_jieba WHERE questions_jieba MATCH ?1)",
                   {expression});
}

std::expected<std::int64_t, IndexError> largest_question_rowid(LibIndex& index) {
  Connection& conn = index_internal::conn_of(index);
  // max() over no rows is NULL, so COALESCE turns an empty library into 0.
  return single_int(conn, "SELECT COALESCE(max(rid), 0) FROM question_rowids WHERE tbl=0");
}

// The inner LIMIT 1 lets the count stop at the first twin found, so it is 0 or 1.
std::expected<bool, IndexError> library_has_twins(LibIndex& index) {
  Connection& conn = index_internal::conn_of(index);
  auto n =
      single_int(conn, "SELECT count(*) FROM (SELECT 1 FROM question_rowids WHERE twin=1 LIMIT 1)");
  if (!n) return std::unexpected(std::move(n.error()));
  return *n != 0;
}

std::expected<bool, IndexError> segmented_match_exists(LibIndex& index,
                                                       const std::string& expression,
                                                       const std::optional<std::string>& subject) {
  // The parameters are numbered by position: the expression is first, and the subject is second
  // only in the longer text.
  auto st = index_internal::conn_of(index).prepare_cached(
      subject ? "SELECT EXISTS(SELECT 1 FROM questions_jieba WHERE questions_jieba MATCH ? AND "
                "subject=? AND " KOVRIN_LIVE_ROWS("src_file") ")"
              : "SELECT EXISTS(SELECT 1 FROM questions_jieba WHERE questions_jieba MATCH ? "
                "AND " KOVRIN_LIVE_ROWS("src_file") ")");
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = st->bind_text(1, expression); !b) return std::unexpected(IndexError(b.error()));
  if (subject) {
    if (auto b = st->bind_text(2, *subject); !b) return std::unexpected(IndexError(b.error()));
  }
  auto row = st->step();
  if (!row) return std::unexpected(IndexError(row.error()));
  if (!*row) return false;
  auto v = st->read_int(0);
  if (!v) return std::unexpected(IndexError(v.error()));
  st->reset();
  return *v != 0;
}

// A phrase of fewer than three characters contains no trigram and would match nothing, which is
// why like_rows sends shorter words another way.
std::expected<RowSet, IndexError> trigram_phrase_rows(LibIndex& index, std::string_view word) {
  Connection& conn = index_internal::conn_of(index);
  return query_ids(conn, "SELECT rowid FROM questions WHERE questions MATCH ?1",
                   {trigram_phrase(word)});
}

// Both inputs must be sorted without repeats, and the result is too: [1,3] and [3,5] give [1,3,5].
RowSet row_union(const RowSet& a, const RowSet& b) {
  RowSet out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Needs sorted inputs as well: [1,3] and [3,5] give [3].
RowSet row_intersection(const RowSet& a, const RowSet& b) {
  RowSet out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// An empty set gives "[]", from which json_each returns no rows, so an IN test over it selects
// nothing.
std::string row_set_json(const RowSet& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(rows[i]);
  }
  out += ']';
  return out;
}

}  // namespace kovrin::app
