// The row index of the two full-text tables: for every row of `questions` (table 0) and of
// `questions_jieba` (table 1) its rowid, question id, file and a hash of its texts, and for
// `questions` rows the last two characters of `body` and of `search_meta`. Full-text tables index
// only their text, so this table is what finds a file's rows (re-indexing deletes them by rowid)
// and what maps a word-table row to the question rows of the same id and file. The hash tells a
// rewrite of the file which rows keep their texts without reading them back. The tails let a
// search find the rows holding a one- or two-character text through the trigram table: an
// occurrence that starts no trigram lies within a column's last two characters.
//
//   record_question_rowid(conn, QuestionTable::Questions, rowid, qid, file, body, meta);
//
// Every writer of the two tables keeps it in step; failures are SQLite's message.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/db/sqlite.hpp"
#include "app/index/index_error.hpp"

namespace kovrin::app {

enum class QuestionTable : int { Questions = 0, Jieba = 1 };

// The tables and their indexes (nothing when they exist). `question_rowids` also keeps, for
// `questions` rows, whether the file holds the id twice (then a word-table match of one of the
// two rows selects both). `texts_hash` is question_texts_hash of the row's columns other than
// its file, or NULL when not known (entries made from the full-text tables). `question_rows` holds
// the columns of each `questions` row that are not searched as text, under the same rowid, so that
// a search testing only those columns and the words reads no question text. Counts by subject read
// this index alone.
#define KOVRIN_QUESTION_ROWS_SUBJECT_INDEX \
  "CREATE INDEX IF NOT EXISTS question_rows_subject ON question_rows(subject, src_file);"
inline constexpr std::string_view kQuestionRowsSubjectIndex = KOVRIN_QUESTION_ROWS_SUBJECT_INDEX;

// The rows whose tail is a given two-character text, letters of either case (as LIKE matches
// them), are found through these.
#define KOVRIN_QUESTION_TAIL_INDEXES                                                         \
  "CREATE INDEX IF NOT EXISTS question_rowids_tail ON question_rowids(tail COLLATE NOCASE) " \
  "WHERE tbl=0;"                                                                             \
  "CREATE INDEX IF NOT EXISTS question_rowids_meta_tail ON "                                 \
  "question_rowids(meta_tail COLLATE NOCASE) WHERE tbl=0;"
inline constexpr std::string_view kQuestionTailIndexes = KOVRIN_QUESTION_TAIL_INDEXES;

inline constexpr std::string_view kQuestionRowidsSchema =
    "CREATE TABLE IF NOT EXISTS question_rowids(tbl INTEGER NOT NULL, rid INTEGER NOT NULL, "
    "qid, src_file, tail, meta_tail, twin INTEGER NOT NULL DEFAULT 0, texts_hash INTEGER, "
    "PRIMARY KEY(tbl, rid)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS question_rowids_file ON question_rowids(src_file, tbl);"
    "CREATE INDEX IF NOT EXISTS question_rowids_pair ON question_rowids(qid, src_file, tbl);"
    "CREATE INDEX IF NOT EXISTS question_rowids_twins ON question_rowids(rid) WHERE twin=1;"
    "CREATE TABLE IF NOT EXISTS question_rows(rid INTEGER PRIMARY KEY, qid, subject, qtype, "
    "kind, choice_arity, chapter, tags, src_file);" KOVRIN_QUESTION_ROWS_SUBJECT_INDEX
        KOVRIN_QUESTION_TAIL_INDEXES;

// The last min(2, length) characters of `text` (UTF-8).
std::string_view last_two_chars(std::string_view text);

// The hash of a full-text row's texts (each column's length and bytes, in order), as the row
// index keeps it: equal hashes stand for equal texts, as equal file hashes do for a file.
std::int64_t question_texts_hash(std::initializer_list<std::string_view> columns) noexcept;

// What the row index keeps of a full-text row besides its rowid, id and file. `twin`: the
// file holds another question of the same id. For the word table only `texts_hash` is used.
struct QuestionRowText {
  std::string_view subject, qtype, kind, choice_arity, chapter, tags, body, meta;
  bool twin = false;
  std::optional<std::int64_t> texts_hash;
};

// Records one row just written to `table`.
std::expected<void, IndexError> record_question_rowid(Connection& conn, QuestionTable table,
                                                      std::int64_t rowid, std::string_view qid,
                                                      std::string_view file,
                                                      const QuestionRowText& text = {});

// Makes both tables anew and fills them from the two full-text tables.
std::expected<void, IndexError> refill_question_rowids(Connection& conn);

// Full-text rows whose deletion a batch of re-indexed files puts off to its end. A full-text
// table keeps the rows written in a transaction in memory in rowid order: deleting a row below
// the last one written makes it write them out as a new segment first, so deleting each
// changed file's old rows just after the previous file's new rows cost a segment per file.
struct DeferredRowDeletes {
  std::vector<std::pair<QuestionTable, std::int64_t>> rows;
};

// One entry of the row index, as a rewrite of its file reuses it.
struct QuestionRowid {
  std::int64_t rid = 0;
  std::string qid;
  bool twin = false;
  std::optional<std::int64_t> texts_hash;  // none when not known
};

// The entries of a file's rows in each full-text table, in rowid order.
struct FileRowids {
  std::vector<QuestionRowid> questions, words;
};

std::expected<FileRowids, IndexError> file_rowids(Connection& conn, std::string_view file);

// Brings the entry `old` of a row that was rewritten under its rowid, in the same file, to the
// row's new id and text (for the word table only the text's hash). Writes only the columns of
// indexes that change: a rewrite that keeps a file's ids leaves those indexes as they are.
std::expected<void, IndexError> update_question_rowid(Connection& conn, QuestionTable table,
                                                      const QuestionRowid& old,
                                                      std::string_view qid,
                                                      const QuestionRowText& text = {});

// Deletes one row of `table` and its entries; with `deferred` the full-text row itself is only
// added to it. One statement per row: a statement that may delete several rows runs under a
// statement journal, and opening one makes every full-text table written in the transaction
// write its pending rows out as a segment.
std::expected<void, IndexError> delete_question_row(Connection& conn, QuestionTable table,
                                                    std::int64_t rid,
                                                    DeferredRowDeletes* deferred = nullptr);

// Deletes the full-text rows of `file` through the row index, then their entries. With
// `deferred`, the full-text rows themselves are only added to it (their entries are deleted).
std::expected<void, IndexError> delete_question_rows_by_rowid(
    Connection& conn, std::string_view file, DeferredRowDeletes* deferred = nullptr);

// Deletes the rows of `deferred` in table and rowid order and empties it. Must run in the
// transaction that deferred them.
std::expected<void, IndexError> delete_deferred_rows(Connection& conn,
                                                     DeferredRowDeletes& deferred);

}  // namespace kovrin::app
