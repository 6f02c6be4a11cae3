// The search query builder: one BrowseQuery becomes one SELECT over the library index
// (selection, question types, metadata, tags, knowledge points, full-text words, order,
// limit), run to give the matching question ids. It chooses the pieces a request takes; their
// SQL is the index's (search_clauses.hpp).
//
//   BrowseQuery q;
//   q.subject = "数学";
//   q.query = "三角函数 x";
//   auto ids = kovrin::app::search_questions(index, q);   // ids in statement order
//
// Statements are built from fixed fragments with anonymous "?" placeholders while the values
// go, in the same order, onto a parameter list: no text of the request ever enters the SQL
// text, only numbers the program formats itself (the limit). A request never fails for its
// content; filters that cannot match become " AND 1=0". Every failure is the database's
// message text.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/index/lib_db.hpp"
#include "app/index/queries.hpp"
#include "app/index/search_clauses.hpp"
#include "app/index/sql.hpp"
#include "app/search/browse_query.hpp"

namespace kovrin::app {

// The words of a query text: the pieces between runs of Unicode white space (U+3000
// included), in order; empty pieces dropped.
std::vector<std::string> query_words(std::string_view query);

// The full-text expression of a word taken through the word-segmented table: the word with
// the characters " ' ( ) * + - : \ ^ replaced by spaces and trimmed, cut as the index text
// is cut, each token trimmed, empty and repeated tokens dropped, every token in double quotes,
// joined with " AND ". None when no token is left.
std::optional<std::string> segmented_match_expression(std::string_view word);

// Builds the statement of `query` (running the pre-check of each segmented word on `index`).
// Relevance order uses the trigram table's score only when some word matched through it;
// otherwise the rows keep the table's order. A limit above the largest signed 64-bit value is
// written as that value. NUL characters separate query words and are dropped from the texts
// matched with LIKE (tags, knowledge points, source, type names, the selected tag), since a
// LIKE pattern ends at its first NUL. Fails with the pre-check's database message.
std::expected<SqlStatement, std::string> build_search_statement(LibIndex& index,
                                                                const BrowseQuery& query);

// The ids of the questions that `query` selects, in statement order: build_search_statement
// run through the connection's statement cache. Fails with the first database message. The
// caller has exclusive use of the connection.
std::expected<std::vector<std::string>, std::string> search_by_statement(LibIndex& index,
                                                                         const BrowseQuery& query);

// The longest query text searched, in characters and in words.
inline constexpr std::size_t kMaxQueryChars = 2000;
inline constexpr std::size_t kMaxQueryWords = 200;
// The most members of each list that becomes a chain of conditions (tags, excludeTags,
// knowledgePoints, types): every member nests the statement's expression one level deeper,
// and the database refuses a thousand levels. With every list and the words at their bounds
// a statement stays well below that.
inline constexpr std::size_t kMaxListMembers = 100;
// The most ids of excludeIds, each one bound value (the database takes 250,000).
inline constexpr std::size_t kMaxExcludeIds = 100000;

// The refusal of a request beyond those sizes (a Chinese message naming what is too long),
// none otherwise.
std::optional<std::string> query_size_refusal(const BrowseQuery& query);

// The refusal of an excludeIds list beyond kMaxExcludeIds, none otherwise.
std::optional<std::string> exclude_ids_refusal(std::size_t count);

// The same ids as search_by_statement, reached through the indexes: the words that the trigram
// table does not answer take their candidate rows from the indexes (row_sets.hpp) and the
// statement tests only those rows. A request beyond the sizes above fails with the refusal.
// The caller has exclusive use of the connection.
std::expected<std::vector<std::string>, std::string> search_questions(LibIndex& index,
                                                                      const BrowseQuery& query);

// One row that search_questions selects: its id and its subject.
struct SubjectHit {
  std::string qid;
  std::string subject;
  friend bool operator==(const SubjectHit&, const SubjectHit&) = default;
};

// search_questions with the subject of each row, in the same order; fails as it does, and with
// the database's message for a subject that is not text.
std::expected<std::vector<SubjectHit>, std::string> search_questions_with_subjects(
    LibIndex& index, const BrowseQuery& query);

}  // namespace kovrin::app
