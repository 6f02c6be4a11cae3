/*
 * Keeps `question_rowids` and `question_rows` in step with the full-text tables `questions` and
 * `questions_jieba`. A writer records an entry after inserting a full-text row, updates it after
 * rewriting that row in place, and deletes through here so that entry and row go together. A batch
 * may postpone the full-text deletes in a DeferredRowDeletes and finish them at its end. Most
 * operations are several single statements that stop at the first failure, so the caller's
 * transaction is what undoes a half-done change.
 */
#include "app/index/question_rowids.hpp"

#include <algorithm>

#include "app/db/rows.hpp"
#include "app/index/index_internal.hpp"
#include "app/index/sql.hpp"
#include "base/hash.hpp"

namespace kovrin::app {
namespace {

// Runs one statement with its values bound as parameters, so the SQL text stays the same from call
// to call and the cached statement can be reused. A failure to prepare, bind or execute comes back
// as an IndexError.
std::expected<void, IndexError> run_cached(Connection& conn, std::string_view sql,
                                           std::initializer_list<SqlParam> args) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = bind_sql_params(*st, args); !b) return std::unexpected(IndexError(b.error()));
  if (auto r = st->execute(); !r) return std::unexpected(IndexError(r.error()));
  return {};
}

// A table name cannot be a bound parameter, so each table has its own fixed statement. Removes the
// full-text row alone; its index entries are the caller's business.
std::expected<void, IndexError> delete_full_text_row(Connection& conn, QuestionTable table,
                                                     std::int64_t rid) {
  return run_cached(conn,
                    table == QuestionTable::Questions
                        ? "DELETE FROM questions WHERE rowid=?1"
                        : "DELETE FROM questions_jieba WHERE rowid=?1",
                    {rid});
}

}  // namespace

// Walks back over UTF-8 continuation bytes (10xxxxxx), so the cut falls at the start of a
// character. For the 7 bytes of "a函数" the position goes 7, 4, 1 and "函数" is returned. Shorter
// texts come back whole. The result points into `text` and must not outlive it.
std::string_view last_two_chars(std::string_view text) {
  std::size_t at = text.size();
  for (int chars = 0; chars < 2 && at > 0; ++chars) {
    --at;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  }
  return text.substr(at);
}

// The length in front of each column keeps its borders in the hash: "ab","c" is framed as
// "2:ab1:c" and "a","bc" as "1:a2:bc", which would be the same bytes if merely joined.
std::int64_t question_texts_hash(std::initializer_list<std::string_view> columns) noexcept {
  std::string framed;
  for (std::string_view c : columns) {
    framed += std::to_string(c.size());
    framed += ':';
    framed += c;
  }
  // SQLite integers are signed, so large hashes are stored as negative numbers. That does no harm,
  // as they are compared only for equality.
  return static_cast<std::int64_t>(fnv1a64(framed));
}

// OR REPLACE lets a rowid that already has an entry be recorded again: the new entry takes the old
// one's place instead of failing on the primary key.
std::expected<void, IndexError> record_question_rowid(Connection& conn, QuestionTable table,
                                                      std::int64_t rowid, std::string_view qid,
                                                      std::string_view file,
                                                      const QuestionRowText& text) {
  // Word-table entries keep no tails and have no row in `question_rows`, so one insert is enough.
  if (table == QuestionTable::Jieba)
    return run_cached(conn,
                      "INSERT OR REPLACE INTO question_rowids(tbl, rid, qid, src_file, texts_hash) "
                      "VALUES (1, ?1, ?2, ?3, ?4)",
                      {rowid, qid, file, SqlParam(text.texts_hash)});
  if (auto r = run_cached(conn,
                          "INSERT OR REPLACE INTO question_rowids(tbl, rid, qid, src_file, tail, "
                          "meta_tail, twin, texts_hash) VALUES (0, ?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          {rowid, qid, file, last_two_chars(text.body), last_two_chars(text.meta),
                           text.twin ? 1 : 0, SqlParam(text.texts_hash)});
      !r)
    return r;
  return run_cached(conn,
                    "INSERT OR REPLACE INTO question_rows(rid, qid, subject, qtype, kind, "
                    "choice_arity, chapter, tags, src_file) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                    {rowid, qid, text.subject, text.qtype, text.kind, text.choice_arity,
                     text.chapter, text.tags, file});
}

// Drops both tables first, since the schema's IF NOT EXISTS would otherwise keep old tables and
// their rows. SQLite's substr counts characters in text, so substr(body, -2) gives the same tail
// as last_two_chars.
std::expected<void, IndexError> refill_question_rowids(Connection& conn) {
  // The hashes stay NULL here, so no row counts as unchanged until an update stores one. Twins can
  // be marked only after all entries are in: each group of the same id and file with more than one
  // `questions` row has all its entries set to 1.
  return index_internal::exec_batch(
      conn, "DROP TABLE IF EXISTS question_rowids; DROP TABLE IF EXISTS question_rows;" +
                std::string(kQuestionRowidsSchema) +
                "INSERT INTO question_rowids(tbl, rid, qid, src_file, tail, meta_tail) "
                "SELECT 0, rowid, qid, src_file, substr(body, -2), substr(search_meta, -2) "
                "FROM questions;"
                "INSERT INTO question_rowids(tbl, rid, qid, src_file) "
                "SELECT 1, rowid, qid, src_file FROM questions_jieba;"
                "UPDATE question_rowids SET twin=1 WHERE tbl=0 AND (qid, src_file) IN "
                "(SELECT qid, src_file FROM question_rowids WHERE tbl=0 "
                "GROUP BY qid, src_file HAVING count(*) > 1);"
                "INSERT INTO question_rows(rid, qid, subject, qtype, kind, choice_arity, chapter, "
                "tags, src_file) SELECT rowid, qid, subject, qtype, kind, choice_arity, chapter, "
                "tags, src_file FROM questions;");
}

// Reads both tables' entries in one query and splits them by `tbl`. A file without entries gives
// two empty lists, not an error.
std::expected<FileRowids, IndexError> file_rowids(Connection& conn, std::string_view file) {
  FileRowids out;
  auto st = conn.prepare_cached(
      "SELECT tbl, rid, qid, twin, texts_hash FROM question_rowids WHERE src_file=?1 "
      "ORDER BY tbl, rid");
  if (!st) return std::unexpected(IndexError(st.error()));
  if (auto b = bind_sql_params(*st, {file}); !b) return std::unexpected(IndexError(b.error()));
  auto read =
      for_each_row<IndexError>(*st, [&](const Statement& r) -> std::expected<void, IndexError> {
        std::int64_t tbl = 0, rid = 0, twin = 0;
        RowReader rd(r);
        rd.integer(0, tbl).integer(1, rid).integer(3, twin);
        if (auto ok = rd.finish(true); !ok) return std::unexpected(IndexError(ok.error()));
        auto qid = index_internal::read_text_or_empty(r, 2);
        if (!qid) return std::unexpected(qid.error());
        // A NULL hash stays empty rather than becoming 0, so it cannot be mistaken for the hash of
        // a real text.
        std::optional<std::int64_t> hash;
        if (r.column_type(4) == ColumnType::Integer) {
          auto h = r.read_int(4);
          if (!h) return std::unexpected(IndexError(h.error()));
          hash = *h;
        }
        (tbl == 0 ? out.questions : out.words).push_back({rid, std::move(*qid), twin != 0, hash});
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Finds the entry by table and rowid and leaves `src_file` alone, so it suits only a row that
// stays in its file.
std::expected<void, IndexError> update_question_rowid(Connection& conn, QuestionTable table,
                                                      const QuestionRowid& old,
                                                      std::string_view qid,
                                                      const QuestionRowText& text) {
  const bool same_key = old.qid == qid;
  if (table == QuestionTable::Jieba) {
    // Same id and same hash: the entry is already right and nothing is written. An unknown old
    // hash differs from any known one, so the entry then gets its hash.
    if (same_key && old.texts_hash == text.texts_hash) return {};
    return same_key
               ? run_cached(conn, "UPDATE question_rowids SET texts_hash=?2 WHERE tbl=1 AND rid=?1",
                            {old.rid, SqlParam(text.texts_hash)})
               : run_cached(conn,
                            "UPDATE question_rowids SET qid=?2, texts_hash=?3 "
                            "WHERE tbl=1 AND rid=?1",
                            {old.rid, qid, SqlParam(text.texts_hash)});
  }
  const std::string_view tail = last_two_chars(text.body);
  const std::string_view meta_tail = last_two_chars(text.meta);
  // `qid` and `twin` are part of indexes, so they are set only when one of them changes. A
  // question that keeps its id but gains a twin in its file takes the second, wider statement.
  auto r = same_key && old.twin == text.twin
               ? run_cached(conn,
                            "UPDATE question_rowids SET tail=?2, meta_tail=?3, texts_hash=?4 "
                            "WHERE tbl=0 AND rid=?1",
                            {old.rid, tail, meta_tail, SqlParam(text.texts_hash)})
               : run_cached(
                     conn,
                     "UPDATE question_rowids SET qid=?2, tail=?3, meta_tail=?4, twin=?5, "
                     "texts_hash=?6 WHERE tbl=0 AND rid=?1",
                     {old.rid, qid, tail, meta_tail, text.twin ? 1 : 0, SqlParam(text.texts_hash)});
  // The update below compares with IS NOT because a column may be NULL: NULL <> 'x' is not true in
  // SQL and would skip the row, whereas NULL IS NOT 'x' is true.
  if (!r) return r;
  // Left alone when its columns stay: setting them would rewrite its index entries all the same.
  return run_cached(conn,
                    "UPDATE question_rows SET qid=?2, subject=?3, qtype=?4, kind=?5, "
                    "choice_arity=?6, chapter=?7, tags=?8 WHERE rid=?1 AND (qid IS NOT ?2 OR "
                    "subject IS NOT ?3 OR qtype IS NOT ?4 OR kind IS NOT ?5 OR "
                    "choice_arity IS NOT ?6 OR chapter IS NOT ?7 OR tags IS NOT ?8)",
                    {old.rid, qid, text.subject, text.qtype, text.kind, text.choice_arity,
                     text.chapter, text.tags});
}

// Deletes the entries first and the full-text row last, or leaves that row to
// delete_deferred_rows.
std::expected<void, IndexError> delete_question_row(Connection& conn, QuestionTable table,
                                                    std::int64_t rid,
                                                    DeferredRowDeletes* deferred) {
  // The two full-text tables number their rows separately. A word row's rowid may equal that of an
  // unrelated question, whose `question_rows` entry must survive.
  if (table == QuestionTable::Questions) {
    if (auto r = run_cached(conn, "DELETE FROM question_rows WHERE rid=?1", {rid}); !r) return r;
  }
  // The enum's values are the `tbl` numbers, 0 for `questions` and 1 for `questions_jieba`.
  if (auto r = run_cached(conn, "DELETE FROM question_rowids WHERE tbl=?1 AND rid=?2",
                          {static_cast<int>(table), rid});
      !r)
    return r;
  if (deferred) {
    // With its entries gone, this list is the only record of the full-text row. Dropping the list
    // without running it would leave a row that file_rowids no longer finds.
    deferred->rows.emplace_back(table, rid);
    return {};
  }
  return delete_full_text_row(conn, table, rid);
}

// A file without entries is a success that deletes nothing. On a failure, rows handled earlier
// stay deleted or deferred until the caller rolls back.
std::expected<void, IndexError> delete_question_rows_by_rowid(Connection& conn,
                                                              std::string_view file,
                                                              DeferredRowDeletes* deferred) {
  // The rowids are read into memory first, so no query is still stepping through `question_rowids`
  // while its rows are deleted.
  auto rows = file_rowids(conn, file);
  if (!rows) return std::unexpected(rows.error());
  for (const QuestionRowid& q : rows->questions)
    if (auto r = delete_question_row(conn, QuestionTable::Questions, q.rid, deferred); !r) return r;
  for (const QuestionRowid& w : rows->words)
    if (auto r = delete_question_row(conn, QuestionTable::Jieba, w.rid, deferred); !r) return r;
  return {};
}

std::expected<void, IndexError> delete_deferred_rows(Connection& conn,
                                                     DeferredRowDeletes& deferred) {
  // Pairs sort by table, then rowid: (Jieba, 4), (Questions, 9), (Questions, 2) run as Questions
  // 2, Questions 9, Jieba 4.
  std::sort(deferred.rows.begin(), deferred.rows.end());
  for (const auto& [table, rid] : deferred.rows) {
    // An early return leaves the list uncleared, including rows already deleted, so it no longer
    // tells what remains to be done.
    if (auto r = delete_full_text_row(conn, table, rid); !r) return r;
  }
  // Emptied so that a later call cannot delete these rowids again, as SQLite may have given them
  // to new rows by then.
  deferred.rows.clear();
  return {};
}

}  // namespace kovrin::app
