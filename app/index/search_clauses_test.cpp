/*
 * Checks the search pieces by building statements as the search would and comparing SQL text and
 * parameters, without opening a database. One test takes a subject-and-year statement through the
 * rewrites that change its table, rows or columns. The other covers the word and order markers,
 * the folding of shuffle seeds and the limit's cap.
 */
#include "app/index/search_clauses.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kovrin::app {
namespace {

// The subject value is already in the list when its condition is appended, and the year follows in
// both text and list, so the parameters are "数学", 2024.
SqlStatement statement_with_meta() {
  SqlStatement st{std::string(kSearchStatementStart), {std::string("数学")}};
  st.sql += " AND subject=?";
  QuestionMetaFilter meta;
  meta.year = 2024;
  push_question_meta_filter(st.sql, st.params, meta);
  push_search_order(st.sql, st.params, SearchOrder::Table, 0);
  return st;
}

// The rewrites put the row values first, since their placeholder comes first in the text.
TEST(SearchClauses, RowTableAndRowLimitRewrites) {
  SqlStatement over = statement_with_meta();
  // The row set is bound as one JSON text, "[3,7]", so a single placeholder serves a set of
  // several rows.
  run_over_row_table(over, RowSet{3, 7});
  EXPECT_EQ(over.sql,
            "SELECT qid FROM question_rows AS questions WHERE 1=1 AND rowid IN (SELECT value FROM "
            "json_each(?)) AND subject=? AND EXISTS (SELECT 1 FROM docs WHERE "
            "docs.qid=questions.qid AND docs.src_file=questions.src_file AND docs.year=?) ORDER "
            "BY rowid");
  EXPECT_EQ(over.params, (std::vector<SqlParam>{"[3,7]", "数学", std::int64_t{2024}}));

  SqlStatement whole = statement_with_meta();
  // Without a row set no condition is inserted, so just the subject and the year stay bound.
  run_over_row_table(whole, std::nullopt);
  EXPECT_TRUE(whole.sql.starts_with(
      "SELECT qid FROM question_rows AS questions WHERE 1=1 AND subject=? AND EXISTS"))
      << whole.sql;
  EXPECT_EQ(whole.params.size(), 2u);

  // In SQLite the unary plus keeps a term from driving an index or rowid lookup, so "+rowid"
  // merely tests rows reached another way.
  for (bool lead : {true, false}) {
    SqlStatement limited = statement_with_meta();
    limit_to_rows(limited, RowSet{5}, lead);
    EXPECT_TRUE(limited.sql.starts_with(std::string(kSearchStatementStart) +
                                        (lead ? " AND rowid IN" : " AND +rowid IN") +
                                        " (SELECT value FROM json_each(?)) AND subject=? AND "
                                        "(questions.qid, questions.src_file) IN"))
        << limited.sql;
    EXPECT_EQ(limited.params.front(), SqlParam("[5]"));
  }

  SqlStatement subject = statement_with_meta();
  ASSERT_TRUE(select_subject_too(subject));
  EXPECT_TRUE(subject.sql.starts_with("SELECT qid, subject FROM questions WHERE 1=1"));
  // A statement with a different start is refused and its text left as it was.
  SqlStatement other{"SELECT count(*) FROM questions", {}};
  EXPECT_FALSE(select_subject_too(other));
  EXPECT_EQ(other.sql, "SELECT count(*) FROM questions");
}

TEST(SearchClauses, OrderAndWordMarkers) {
  SqlStatement st{std::string(kSearchStatementStart), {}};
  EXPECT_FALSE(matches_trigram_word(st));
  push_trigram_word(st.sql, st.params, "abc");
  EXPECT_TRUE(matches_trigram_word(st));
  EXPECT_EQ(st.params.back(), SqlParam("\"abc\""));
  EXPECT_FALSE(orders_by_relevance(st));
  push_search_order(st.sql, st.params, SearchOrder::Relevance, 0);
  EXPECT_TRUE(orders_by_relevance(st));

  struct Case {
    std::int64_t seed;
    std::int64_t bound;
  } seeds[] = {{0, 0}, {1000001, 1}, {-1, 999999}, {-2000000, 0}};
  // The bound value is the seed's non-negative remainder by 1000000: 1000001 gives 1, and -1 gives
  // 999999 rather than C++'s -1.
  for (const Case& c : seeds) {
    std::string sql;
    std::vector<SqlParam> params;
    push_search_order(sql, params, SearchOrder::Random, c.seed);
    EXPECT_EQ(sql, " ORDER BY ((rowid + ?) * 1103515245) % 2147483647");
    EXPECT_EQ(params, std::vector<SqlParam>{c.bound}) << c.seed;
  }
  std::string sql;
  push_limit(sql, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(sql, " LIMIT 9223372036854775807");
}

}  // namespace
}  // namespace kovrin::app
