// The pieces of the search statement over the question tables: its start, the conditions on
// the question columns (selection, types, chapter, tags, full-text words), on the question
// metadata table, the orders and the limit, and the rewrites that run it over the row table or
// over given rows. The search decides which pieces a request takes; the index keeps the text of
// its tables' SQL.
//
//   SqlStatement st{std::string(kSearchStatementStart), {}};
//   push_tag_conditions(st.sql, st.params, tags, /*any=*/false, exclude_tags);
//   push_search_order(st.sql, st.params, SearchOrder::Time, 0);
//
// Every piece appends a fixed fragment with anonymous "?" placeholders and pushes its values,
// in the same order, onto the parameter list; conditions that cannot match are " AND 1=0".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/index/row_sets.hpp"
#include "app/index/sql.hpp"

namespace kovrin::app {

// "SELECT qid FROM questions WHERE 1=1": every search statement starts so.
inline constexpr std::string_view kSearchStatementStart = "SELECT qid FROM questions WHERE 1=1";

// Appends the condition that selects nothing.
void push_never_matches(std::string& sql);

// The substring condition of one query word over `body` and `search_meta`, and its pattern
// (bound twice). A word holding "%", "_" or a backslash gets an escaped pattern and ESCAPE
// clauses; any other word is matched with "%" + word + "%" as it is.
struct LikeTerm {
  std::string_view fragment;
  std::string pattern;
};
LikeTerm like_term_clause(std::string_view word);

// Appends " AND " and the fragment of like_term_clause(word); pushes its pattern twice.
void push_like_term(std::string& sql, std::vector<SqlParam>& params, std::string_view word);

// A word matched as a phrase of the trigram full-text table.
void push_trigram_word(std::string& sql, std::vector<SqlParam>& params, std::string_view word);

// A word found through the word-segmented table's `expression`, or as a substring
// (like_term_clause).
void push_segmented_word(std::string& sql, std::vector<SqlParam>& params, std::string expression,
                         std::string_view word);

// The same condition with the word-segmented table's rows already named: the rows `named`, or
// the word as a substring.
void push_named_rows_word(std::string& sql, std::vector<SqlParam>& params, const RowSet& named,
                          std::string_view word);

// Removes every 题 from `name`; when something is left appends " AND qtype LIKE ? ESCAPE '\'"
// and pushes "%" + escape_like(rest) + "%"; otherwise appends nothing.
void push_qtype_filter(std::string& sql, std::vector<SqlParam>& params, std::string_view name);

// One question-type alternative: a parenthesised condition with its own parameters.
struct TypeClause {
  std::string sql;
  std::vector<SqlParam> params;

  friend bool operator==(const TypeClause&, const TypeClause&) = default;
};

// The alternatives of a group of type names, one per name in order (单选题, 多选题, 选择题,
// 填空题 and 计算题 by kind, any other name by its type text); none when a name is exactly
// 全部, which makes the group select every type.
std::optional<std::vector<TypeClause>> type_filter_clauses(std::span<const std::string> names);

// Appends " AND (" with the alternatives of type_filter_clauses(names) joined by " OR " and ")";
// nothing when the group selects every type.
void push_type_group(std::string& sql, std::vector<SqlParam>& params,
                     std::span<const std::string> names);

// The part of the library a search starts from.
enum class QuestionSelection {
  All,
  Tag,          // the questions carrying a tag
  Trash,        // the given ids (none: nothing)
  Folder,       // the members of a folder (none: nothing)
  Chapter,      // nothing: chapters are chosen by the chapter filter
  Untagged,     // no tag
  Unchaptered,  // no chapter
};
void push_selection(std::string& sql, std::vector<SqlParam>& params, QuestionSelection selection,
                    std::string_view tag, std::span<const std::string> trash_ids,
                    const std::optional<std::string>& folder_id);

// The questions of chapter `chapter` (trimmed; an empty one matches nothing).
void push_chapter_filter(std::string& sql, std::vector<SqlParam>& params, std::string_view chapter);

// Each tag (trimmed, repeats once) as a whole member of the tag list: all of them, or with
// `any` at least one; an empty tag matches nothing when all are needed, and when any would do
// a list of empty tags only matches nothing. Then every non-empty excluded tag is absent.
void push_tag_conditions(std::string& sql, std::vector<SqlParam>& params,
                         std::span<const std::string> tags, bool any,
                         std::span<const std::string> exclude_tags);

// The metadata conditions, each met by the question's row of the metadata table. Numbers that
// cannot be met (a score that is not finite, a difficulty or accuracy outside 0..100, a lower
// difficulty above the upper one) and empty texts match nothing.
struct QuestionMetaFilter {
  std::optional<std::int64_t> year, year_min, year_max;
  std::optional<double> score, score_min, score_max;
  std::optional<std::int64_t> difficulty_min, difficulty_max;
  std::optional<std::int64_t> accuracy_min, accuracy_max;  // percent
  std::optional<bool> has_answer, has_analysis, has_image, has_table, has_media;
  std::optional<std::string> source;                // a substring of the source
  std::optional<std::string> knowledge_point;       // a substring of the knowledge points
  std::span<const std::string> knowledge_points{};  // whole members of the list
  bool any_knowledge_point = false;                 // one of them suffices
};
void push_question_meta_filter(std::string& sql, std::vector<SqlParam>& params,
                               const QuestionMetaFilter& filter);

// The orders of a search: a shuffle by seed, newest file first, highest accuracy or difficulty
// first (unknown values last), the trigram table's relevance, or the table's own order.
enum class SearchOrder { Random, Time, Accuracy, Difficulty, Relevance, Table };
void push_search_order(std::string& sql, std::vector<SqlParam>& params, SearchOrder order,
                       std::int64_t seed);

// Appends " LIMIT <n>", a limit above the largest signed 64-bit value written as that value.
void push_limit(std::string& sql, std::uint64_t limit);

// Whether the statement orders by the trigram table's relevance, which only the full-text table
// can answer.
bool orders_by_relevance(const SqlStatement& statement);

// Whether a word of the statement is matched through the trigram table.
bool matches_trigram_word(const SqlStatement& statement);

// A search statement moved onto the row table (the same rows and columns but the text),
// limited to `rows` when given, with the metadata looked up by key rather than gathered whole.
void run_over_row_table(SqlStatement& statement, const std::optional<RowSet>& rows);

// The statement limited to `rows`: as the rows it starts from when `lead`, else as a test of
// each row it reads.
void limit_to_rows(SqlStatement& statement, const RowSet& rows, bool lead);

// The statement selecting the subject beside the id; false when it is not a search statement.
bool select_subject_too(SqlStatement& statement);

}  // namespace kovrin::app
