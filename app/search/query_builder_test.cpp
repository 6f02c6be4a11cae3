/*
 * Checks the search query builder at three levels, from the small SQL pieces through the exact
 * statement text to the ids that requests find in a small library. The first tests call the piece
 * functions directly and need no index. The statement tests read JSON requests, build a statement
 * without running it, and compare its text and parameter list, so the order of placeholders and
 * values is checked together. The remaining tests add eight questions in a fixture, delete the
 * file of one, and run searches against that data, so their expected ids depend on the values and
 * the order of adding.
 */
#include "app/search/query_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/search/facets.hpp"
#include "app/search/testing/search_test_util.hpp"

namespace kovrin::app {
namespace {

using searchtest::SearchFixture;
using searchtest::StatementTrace;
using testutil::exec;
using testutil::value;
using Ids = std::vector<std::string>;

// Stored tags stand between these separators, which is what lets a LIKE pattern match a whole tag:
// the pattern for 基 does not find a question tagged 基础.
const std::string kUs = "\x1f";

// ---------------------------------------------------------------------------------------------
// The small building pieces.

TEST(SearchPieces, EscapeLikeAndTagPattern) {
  struct Case {
    std::string in, escaped, tag_pattern;
  };
  // A separator inside the input is kept by escape_like but removed by tag_like_pattern: "a",
  // separator, "b" becomes the pattern for "ab", so a request cannot write a pattern that spans
  // two neighbouring tags. The backslash is escaped as well as % and _, since it is the escape
  // character itself. An empty tag gives two adjacent separators between the wildcards.
  const Case cases[] = {
      {"函数", "函数", "%" + kUs + "函数" + kUs + "%"},
      {"50%", "50\\%", "%" + kUs + "50\\%" + kUs + "%"},
      {"a_b", "a\\_b", "%" + kUs + "a\\_b" + kUs + "%"},
      {"c:\\x", "c:\\\\x", "%" + kUs + "c:\\\\x" + kUs + "%"},
      {"a" + kUs + "b", "a" + kUs + "b", "%" + kUs + "ab" + kUs + "%"},
      {"", "", "%" + kUs + kUs + "%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_like(c.in), c.escaped) << c.in;
    EXPECT_EQ(tag_like_pattern(c.in), c.tag_pattern) << c.in;
  }
}

TEST(SearchPieces, LikeTermEscapesOnlyWhenNeeded) {
  // A plus sign means nothing to LIKE, so the clause for "a+b" carries no ESCAPE. Only terms whose
  // characters had to be escaped get the longer form, and then both halves of the OR need it.
  EXPECT_EQ(like_term_clause("a+b").fragment, "(body LIKE ? OR search_meta LIKE ?)");
  EXPECT_EQ(like_term_clause("a+b").pattern, "%a+b%");
  EXPECT_EQ(like_term_clause("50%").fragment,
            "(body LIKE ? ESCAPE '\\' OR search_meta LIKE ? ESCAPE '\\')");
  EXPECT_EQ(like_term_clause("50%").pattern, "%50\\%%");
  EXPECT_EQ(like_term_clause("a_b").pattern, "%a\\_b%");

  std::string sql;
  std::vector<SqlParam> params;
  push_like_term(sql, params, "x");
  EXPECT_EQ(sql, " AND (body LIKE ? OR search_meta LIKE ?)");
  // The same pattern is pushed twice because the fragment has two placeholders, one for body and
  // one for search_meta. A single push would shift the later values of a statement by one place.
  EXPECT_EQ(params, (std::vector<SqlParam>{std::string("%x%"), std::string("%x%")}));
}

TEST(SearchPieces, SubjectAndQtypeFilters) {
  std::string sql;
  std::vector<SqlParam> params;
  // An absent subject and an empty one differ: absent adds no condition, while empty is a real
  // filter that only rows with an empty subject pass.
  push_subject_filter(sql, params, std::nullopt);
  EXPECT_EQ(sql, "");
  push_subject_filter(sql, params, std::string(""));
  EXPECT_EQ(sql, " AND subject=?");
  EXPECT_EQ(params, (std::vector<SqlParam>{std::string("")}));

  sql.clear();
  params.clear();
  // The trailing 题 is taken off before matching, so 题 alone leaves nothing to look for and adds no
  // condition. 解答题 becomes %解答%, and 100%题 becomes 100% with its percent sign escaped. The two
  // later calls append to the same text and list.
  push_qtype_filter(sql, params, "题");
  EXPECT_EQ(sql, "");
  push_qtype_filter(sql, params, "解答题");
  push_qtype_filter(sql, params, "100%题");
  EXPECT_EQ(sql, " AND qtype LIKE ? ESCAPE '\\' AND qtype LIKE ? ESCAPE '\\'");
  EXPECT_EQ(params, (std::vector<SqlParam>{std::string("%解答%"), std::string("%100\\%%")}));
}

TEST(SearchPieces, TypeClauses) {
  // The clauses come back in the order of the input, one for each type. The three choice names are
  // decided by kind and choice_arity and bind nothing, 填空题 needs both the kind and the name, 计算题
  // shuts out choice and material kinds, and 解答题 goes by the name alone. 题 and the empty text
  // shrink to (1=1), which accepts any row.
  auto c = type_filter_clauses(std::vector<std::string>{"单选题", "多选题", "选择题", "填空题",
                                                        "计算题", "解答题", "题", ""});
  ASSERT_TRUE(c.has_value());
  const std::vector<TypeClause> expected = {
      {"(1=1 AND kind='choice' AND choice_arity='single')", {}},
      {"(1=1 AND kind='choice' AND choice_arity='multi')", {}},
      {"(1=1 AND kind='choice')", {}},
      {"(1=1 AND kind='fill' AND qtype LIKE ? ESCAPE '\\')", {std::string("%填空%")}},
      {"(1=1 AND kind NOT IN ('choice','material') AND qtype LIKE ? ESCAPE '\\')",
       {std::string("%计算%")}},
      {"(1=1 AND qtype LIKE ? ESCAPE '\\')", {std::string("%解答%")}},
      {"(1=1)", {}},
      {"(1=1)", {}},
  };
  EXPECT_EQ(*c, expected);
  // No value means no type filter whatsoever, so 全部 beside 单选题 wins over the narrower type instead
  // of being one more branch of the OR.
  EXPECT_FALSE(type_filter_clauses(std::vector<std::string>{"单选题", "全部"}).has_value());
  EXPECT_FALSE(type_filter_clauses(std::vector<std::string>{"全部"}).has_value());
  // Only the exact text means every type.
  EXPECT_TRUE(type_filter_clauses(std::vector<std::string>{" 全部"}).has_value());
}

TEST(SearchPieces, QueryWords) {
  EXPECT_EQ(query_words(""), Ids{});
  // A text of nothing but white space yields no words and so no condition; the library test for "
  // " accordingly expects the whole live library.
  EXPECT_EQ(query_words(" \t\u3000 "), Ids{});
  EXPECT_EQ(query_words("三角函数 x"), (Ids{"三角函数", "x"}));
  EXPECT_EQ(query_words("\u3000函数\u3000\u3000导数\n"), (Ids{"函数", "导数"}));
  // The no-break space U+00A0 separates words too, although it is often treated as part of a word
  // elsewhere.
  EXPECT_EQ(query_words("a\u00a0b"), (Ids{"a", "b"}));
  // U+200B is not white space.
  EXPECT_EQ(query_words("a\u200bb"), (Ids{"a\u200bb"}));
}

TEST(SearchPieces, SegmentedExpressionRemovesOperatorsAndRepeats) {
  EXPECT_EQ(segmented_match_expression("函数"), "\"函数\"");
  EXPECT_EQ(segmented_match_expression("\"函数\"*"), "\"函数\"");
  // The colon turns into a space, which leaves the token 函数 twice, and the repeat is dropped.
  // Without that the expression would ask for the same token two times.
  EXPECT_EQ(segmented_match_expression("函数:函数"), "\"函数\"");
  EXPECT_EQ(segmented_match_expression("定理-证明"), "\"定理\" AND \"证明\"");
  // Each character here is an operator, so nothing remains after trimming. The result is no
  // expression rather than an empty string, because an empty MATCH expression could not stand for
  // a word.
  EXPECT_EQ(segmented_match_expression("\"'()*+-:\\^"), std::nullopt);
  // Punctuation is no word of the word table: a question mark or comma is left out, and
  // punctuation alone leaves nothing to look up.
  EXPECT_EQ(segmented_match_expression("函数？"), "\"函数\"");
  EXPECT_EQ(segmented_match_expression("定理，证明"), "\"定理\" AND \"证明\"");
  EXPECT_EQ(segmented_match_expression("？！。"), std::nullopt);

  // Whatever the cut gives, no token carries a double quote of its own.
  auto e = segmented_match_expression("NEAR(函数\"^定理)");
  // The even count shows that each opening quote has its closing one, and the absence of two
  // quotes side by side shows that there is neither an empty token nor a doubled quote inside one.
  // Together they hold however the segmenter cuts the text.
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::count(e->begin(), e->end(), '"') % 2, 0);
  EXPECT_EQ(e->find("\"\""), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Statement texts.

using StatementTest = SearchFixture;

// Copies the constant into a std::string so that it can be joined with literals on both sides.
std::string tombstone_sql() { return std::string(kLiveRows); }

TEST_F(StatementTest, EmptyRequest) {
  auto st = build_search_statement(*index, BrowseQuery{});
  ASSERT_TRUE(st.has_value()) << st.error();
  // The condition on deleted files is spelled out here instead of being taken from kLiveRows. The
  // other statement tests follow a change of that constant silently; this one fails.
  EXPECT_EQ(st->sql,
            "SELECT qid FROM questions WHERE 1=1 AND src_file NOT IN (SELECT path FROM files "
            "WHERE tombstoned=1) ORDER BY rowid");
  EXPECT_TRUE(st->params.empty());
}

TEST_F(StatementTest, WorkedExample) {
  // The repeated tag gives one condition. Of the two words, 三角函数 goes through the trigram table
  // and x, too short for a trigram, becomes a LIKE over two columns, so five values are bound. The
  // limit of 50 is written into the text and adds no parameter.
  auto q = read_browse_query_text(
      R"({"subject":"数学","tags":["函数","函数"],"query":"三角函数 x","sort":"difficulty","limit":50})");
  ASSERT_TRUE(q.has_value());
  auto st = build_search_statement(*index, *q);
  ASSERT_TRUE(st.has_value()) << st.error();
  // The first order key is the IS NULL test, which is 0 for rows with a difficulty and 1 for those
  // without, so rows lacking one come last. The rowid at the end settles ties by row order.
  EXPECT_EQ(st->sql,
            "SELECT qid FROM questions WHERE 1=1 AND subject=? AND " + tombstone_sql() +
                " AND tags LIKE ? ESCAPE '\\' AND questions MATCH ? AND (body LIKE ? OR "
                "search_meta LIKE ?) ORDER BY (SELECT difficulty FROM docs WHERE docs.qid = "
                "questions.qid AND docs.src_file = questions.src_file) IS NULL, (SELECT "
                "difficulty FROM docs WHERE docs.qid = questions.qid AND docs.src_file = "
                "questions.src_file) DESC, questions.rowid LIMIT 50");
  EXPECT_EQ(st->params, (std::vector<SqlParam>{std::string("数学"), tag_like_pattern("函数"),
                                               std::string("\"三角函数\""), std::string("%x%"),
                                               std::string("%x%")}));
}

// One request with the parts of its statement that vary. The fixed start of the statement and the
// filter on deleted files are added by the loop, and a case names an order only when it is not
// plain row order.
struct StatementCase {
  std::string request;
  std::string middle;  // what follows the tombstone filter, before the order
  std::vector<SqlParam> params;
  std::string order = " ORDER BY rowid";
};

// Blank list members are treated by mode. When all tags or points must match, a blank one adds AND
// 1=0; in "any" mode it is skipped, and a list of nothing but blanks gives AND 1=0; in excludeTags
// it is simply skipped. Repeated tags are merged after trimming, whereas repeated knowledge points
// stay. The tag of selKind "tag" is not trimmed, unlike members of the tags list.
TEST_F(StatementTest, FragmentsAndParameters) {
  // Metadata conditions share one subquery on docs, joined by qid and src_file together. The
  // parenthesis is left open here, so a case that uses this start must end with the closing one.
  const std::string docs =
      " AND (questions.qid, questions.src_file) IN (SELECT docs.qid, docs.src_file FROM docs "
      "WHERE 1=1";
  // Difficulty bounds 50 and 40 are still bound but add AND 1=0, and 150 lies outside 0 to 100, so
  // it becomes AND 1=0 with nothing bound. Reversed years need no such addition, as year>=2024 and
  // year<=2020 already exclude each other. An accuracy of 60 is compared as 0.6. The flag tests
  // keep a fixed order, answer, image, media, whatever the order in the request. Seeds are reduced
  // to 0 to 999999: -1 gives 999999 and 1234567 gives 234567.
  const StatementCase cases[] = {
      {R"({"selKind":"tag","selValue":" 函数"})",
       " AND tags LIKE ? ESCAPE '\\'",
       {tag_like_pattern(" 函数")}},
      {R"({"selKind":"tag"})", " AND tags LIKE ? ESCAPE '\\'", {tag_like_pattern("")}},
      {R"({"selKind":"trash","excludeIds":["a","b"]})",
       " AND qid IN (?,?)",
       {std::string("a"), std::string("b")}},
      {R"({"selKind":"trash"})", " AND 1=0", {}},
      {R"({"selKind":"folder","folderId":"f"})",
       " AND qid IN (SELECT qid FROM folder_members WHERE folder_id=?)",
       {std::string("f")}},
      {R"({"selKind":"folder"})", " AND 1=0", {}},
      {R"({"selKind":"chapter","selValue":"函数"})", " AND 1=0", {}},
      {R"({"selKind":"untagged"})", " AND tags=''", {}},
      {R"({"selKind":"unchaptered"})", " AND chapter=''", {}},
      {R"({"selKind":"all"})", "", {}},
      {R"({"selKind":"ALL"})", "", {}},
      {R"({"typeFilter":"单选题"})",
       " AND ((1=1 AND kind='choice' AND choice_arity='single'))",
       {}},
      {R"({"typeFilter":"题"})", " AND ((1=1))", {}},
      {R"({"typeFilter":"全部","types":["单选题","全部"]})", "", {}},
      {R"({"types":["解答题","多选题"]})",
       " AND ((1=1 AND qtype LIKE ? ESCAPE '\\') OR (1=1 AND kind='choice' AND "
       "choice_arity='multi'))",
       {std::string("%解答%")}},
      {R"({"typeFilter":"单选题","types":["填空题"]})",
       " AND ((1=1 AND kind='choice' AND choice_arity='single')) AND ((1=1 AND kind='fill' "
       "AND qtype LIKE ? ESCAPE '\\'))",
       {std::string("%填空%")}},
      {R"({"chapter":" 函数\u3000"})", " AND chapter=?", {std::string("函数")}},
      {R"({"chapter":" "})", " AND 1=0", {}},
      {R"({"difficultyMin":50,"difficultyMax":40})",
       docs + " AND docs.difficulty>=? AND docs.difficulty<=? AND 1=0)",
       {std::int64_t{50}, std::int64_t{40}}},
      {R"({"difficultyMin":150})", docs + " AND 1=0)", {}},
      {R"({"difficultyMin":-1,"difficultyMax":40})",
       docs + " AND docs.difficulty<=? AND 1=0)",
       {std::int64_t{40}}},
      {R"({"difficultyMin":10,"difficultyMax":101})",
       docs + " AND docs.difficulty>=? AND 1=0)",
       {std::int64_t{10}}},
      {R"({"difficultyMin":0,"difficultyMax":100})",
       docs + " AND docs.difficulty>=? AND docs.difficulty<=?)",
       {std::int64_t{0}, std::int64_t{100}}},
      {R"({"accuracyMin":60,"accuracyMax":-5})", docs + " AND docs.p_value>=? AND 1=0)", {0.6}},
      {R"({"yearMin":2024,"yearMax":2020,"year":2022})",
       docs + " AND docs.year=? AND docs.year>=? AND docs.year<=?)",
       {std::int64_t{2022}, std::int64_t{2024}, std::int64_t{2020}}},
      {R"({"score":5,"scoreMin":1.5,"scoreMax":0})",
       docs + " AND docs.score=? AND docs.score>=? AND docs.score<=?)",
       {5.0, 1.5, 0.0}},
      {R"({"hasAnswer":true,"hasMedia":false,"hasImage":true})",
       docs + " AND (docs.content_flags & ?)<>0 AND (docs.content_flags & ?)<>0 AND "
              "(docs.content_flags & ?)=0)",
       {std::int64_t{1}, std::int64_t{4}, std::int64_t{16}}},
      {R"({"source":" 5_% "})",
       docs + " AND docs.source LIKE ? ESCAPE '\\')",
       {std::string("%5\\_\\%%")}},
      {R"({"source":""})", docs + " AND 1=0)", {}},
      {R"({"knowledgePoint":"导数"})",
       docs + " AND docs.points LIKE ? ESCAPE '\\')",
       {std::string("%导数%")}},
      {R"({"knowledgePoints":["导数"," ","极值"]})",
       docs + " AND docs.points LIKE ? ESCAPE '\\' AND 1=0 AND docs.points LIKE ? ESCAPE '\\')",
       {tag_like_pattern("导数"), tag_like_pattern("极值")}},
      {R"({"knowledgePoints":["导数"," ","导数"],"knowledgePointMode":"any"})",
       docs + " AND (docs.points LIKE ? ESCAPE '\\' OR docs.points LIKE ? ESCAPE '\\'))",
       {tag_like_pattern("导数"), tag_like_pattern("导数")}},
      {R"({"knowledgePoints":[" "],"knowledgePointMode":"any"})", docs + " AND 1=0)", {}},
      {R"({"tags":["函数"," 函数 "]})", " AND tags LIKE ? ESCAPE '\\'", {tag_like_pattern("函数")}},
      {R"({"tags":["","函数"]})",
       " AND 1=0 AND tags LIKE ? ESCAPE '\\'",
       {tag_like_pattern("函数")}},
      {R"({"tags":["","函数","导数"],"tagMode":"any"})",
       " AND (tags LIKE ? ESCAPE '\\' OR tags LIKE ? ESCAPE '\\')",
       {tag_like_pattern("函数"), tag_like_pattern("导数")}},
      {R"({"tags":[" "],"tagMode":"any"})", " AND 1=0", {}},
      {R"({"excludeTags":[" ","旧题"]})",
       " AND tags NOT LIKE ? ESCAPE '\\'",
       {tag_like_pattern("旧题")}},
      {R"({"query":"abc ab x 50% a+b"})",
       " AND questions MATCH ? AND (body LIKE ? OR search_meta LIKE ?) AND (body LIKE ? OR "
       "search_meta LIKE ?) AND (body LIKE ? ESCAPE '\\' OR search_meta LIKE ? ESCAPE '\\') "
       "AND (body LIKE ? OR search_meta LIKE ?)",
       {std::string("\"abc\""), std::string("%ab%"), std::string("%ab%"), std::string("%x%"),
        std::string("%x%"), std::string("%50\\%%"), std::string("%50\\%%"), std::string("%a+b%"),
        std::string("%a+b%")}},
      {R"({"excludeIds":["a"]})", " AND qid NOT IN (?)", {std::string("a")}},
      {R"({"selKind":"random","seed":-1,"sort":"time"})",
       "",
       {std::int64_t{999999}},
       " ORDER BY ((rowid + ?) * 1103515245) % 2147483647"},
      {R"({"selKind":"random","seed":1234567})",
       "",
       {std::int64_t{234567}},
       " ORDER BY ((rowid + ?) * 1103515245) % 2147483647"},
      {R"({"selKind":"random"})",
       "",
       {std::int64_t{0}},
       " ORDER BY ((rowid + ?) * 1103515245) % 2147483647"},
      {R"({"sort":"time"})",
       "",
       {},
       " ORDER BY COALESCE((SELECT mtime FROM files WHERE files.path = questions.src_file), 0) "
       "DESC, questions.rowid"},
      {R"({"sort":"relevance","query":"abc"})",
       " AND questions MATCH ?",
       {std::string("\"abc\"")},
       " ORDER BY bm25(questions)"},
      {R"({"sort":"relevance"})", "", {}, " ORDER BY rowid"},
      {R"({"sort":"relevance","query":"ab"})",
       " AND (body LIKE ? OR search_meta LIKE ?)",
       {std::string("%ab%"), std::string("%ab%")},
       " ORDER BY rowid"},
      {R"({"limit":0})", "", {}, " ORDER BY rowid LIMIT 0"},
      {R"({"limit":9223372036854775807})", "", {}, " ORDER BY rowid LIMIT 9223372036854775807"},
      {R"({"limit":18446744073709551615})", "", {}, " ORDER BY rowid LIMIT 9223372036854775807"},
  };
  for (const StatementCase& c : cases) {
    // Requests go through the JSON reader, so a case also pins down how the reader passes a field
    // on, such as a limit of 18446744073709551615 that must arrive whole before the builder cuts
    // it to the signed maximum.
    auto q = read_browse_query_text(c.request);
    ASSERT_TRUE(q.has_value()) << c.request << ": " << q.error();
    auto st = build_search_statement(*index, *q);
    ASSERT_TRUE(st.has_value()) << c.request << ": " << st.error();
    EXPECT_EQ(st->sql,
              "SELECT qid FROM questions WHERE 1=1 AND " + tombstone_sql() + c.middle + c.order)
        << c.request;
    // Comparing the whole list catches values in the wrong order, which the statement text alone
    // cannot show because the placeholders are anonymous.
    EXPECT_EQ(st->params, c.params) << c.request;
  }
}

TEST_F(StatementTest, NonFiniteScoresSelectNothing) {
  // The fields are set directly because JSON has no way to write infinity or NaN. Both become AND
  // 1=0 and bind nothing, while the finite maximum keeps its placeholder, so one question mark and
  // one value remain.
  BrowseQuery q;
  q.score = std::numeric_limits<double>::infinity();
  q.score_min = std::nan("");
  q.score_max = 3.0;
  auto st = build_search_statement(*index, q);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->sql,
            "SELECT qid FROM questions WHERE 1=1 AND " + tombstone_sql() +
                " AND (questions.qid, questions.src_file) IN (SELECT docs.qid, docs.src_file "
                "FROM docs WHERE 1=1 AND 1=0 AND 1=0 AND docs.score<=?) ORDER BY rowid");
  EXPECT_EQ(st->params, (std::vector<SqlParam>{3.0}));
}

// ---------------------------------------------------------------------------------------------
// A small library with hand-worked results. Row order is the order of adding: m-func,
// m-trig, m-seq, m-proof, p-newton, m-gone (its file deleted), m-long, m-abc.

const std::string kChoicesOneStar = "\\begin{choices}\n\\item 1\n\\item* 2\n\\end{choices}\n";

// The number at the end of each add is the file time behind the "time" order. m-seq and m-proof
// share 3000, so their order there falls back to row order. m-gone has the highest time, 9000, and
// would lead that list if deleted files were not filtered out.
class BrowseLibrary : public SearchFixture {
 protected:
  void SetUp() override {
    SearchFixture::SetUp();
    // The only live question whose text holds an x or a caret, which the one-character queries
    // rely on. Adding either to another body would change several expected lists.
    add("m-func",
        {"type: 单选题", "subject: 数学", "chapter: 函数", "tags: [函数, 基础]", "difficulty: 30",
         "p_value: 0.8", "year: 2021", "score: 5", "source: 期中考试", "points: [单调性, 导数]"},
        "\\begin{question}\n已知函数 $f(x)=x^2$ 在区间上单调递增，则\n" + kChoicesOneStar +
            "\\end{question}\n",
        1000);
    // Its point 三角函数 contains 函数, which separates the two point filters: knowledgePoint looks for
    // a part of the text and finds this row, while knowledgePoints wants a whole point and finds
    // none.
    add("m-trig",
        {"type: 多选题", "subject: 数学", "chapter: 函数", "tags: [三角]", "difficulty: 70",
         "p_value: 0.4", "year: 2023", "score: 6", "source: 高考真题", "points: [三角函数]"},
        "\\begin{question}\n关于三角函数的图像，正确的是\n\\begin{choices}\n\\item* 周期\n"
        "\\item* 奇偶\n\\item 单调\n\\end{choices}\n\\end{question}\n",
        5000);
    add("m-seq",
        {"type: 填空题", "subject: 数学", "chapter: 数列", "tags: [数列]", "difficulty: 50",
         "year: 2022", "score: 4", "source: 月考", "points: [等差数列]", "answer: 10"},
        "\\begin{question}\n等差数列的前 n 项和为 \\fillin[10]。\n\\end{question}\n", 3000);
    // Without tags, chapter or difficulty, this row answers the untagged and unchaptered
    // selections and sorts behind the rows that have a difficulty. Its p_value of 0.6 sits exactly
    // on the bound of accuracyMin 60, which shows that the bound is inclusive. The percent sign in
    // its source tests escaping.
    add("m-proof",
        {"type: 解答题", "subject: 数学", "p_value: 0.6", "year: 2020", "score: 12",
         "source: 抽样50%"},
        "\\begin{question}\n证明勾股定理。并写出 a+b 的平方。\n\\end{question}\n"
        "\\begin{solution}\n略。\n\\end{solution}\n",
        3000);
    // The body does not contain 力学, so the query for that word can reach this question only
    // through its metadata.
    add("p-newton",
        {"type: 单选题", "subject: 物理", "chapter: 力学", "tags: [力学]", "difficulty: 40",
         "p_value: 0.9"},
        "\\begin{question}\n牛顿第二定律说明加速度与合外力成正比\n\\begin{choices}\n\\item* 对\n"
        "\\item 错\n\\end{choices}\n\\end{question}\n",
        2000);
    // Matches nearly every request below, and must never be listed.
    add("m-gone",
        {"type: 单选题", "subject: 数学", "chapter: 函数", "tags: [函数, 基础, 三角, 100%]",
         "difficulty: 30", "p_value: 0.5", "year: 2021", "score: 5", "source: 抽样50%",
         "points: [导数, 三角函数]"},
        "\\begin{question}\n三角函数与勾股定理的证明 abcabc ab f(x) a+b 勾股定理。\n" +
            kChoicesOneStar + "\\end{question}\n",
        9000);
    // One abc in a long text, against three in the short body of m-abc. Relevance therefore puts
    // m-abc first, the reverse of row order, so the test can tell the two orders apart.
    add("m-long",
        {"type: 解答题", "subject: 数学", "chapter: 几何", "tags: [几何, 基础]", "difficulty: 90",
         "p_value: 0.2"},
        "\\begin{question}\n在平面直角坐标系中，已知两点的坐标，求两点间的距离，并说明 abc "
        "的含义，最后写出完整的推导过程与结论。\n\\end{question}\n",
        4000);
    add("m-abc", {"type: 计算题", "subject: 数学", "tags: [100%]"},
        "\\begin{question}\nabcabcabc\n\\end{question}\n", 1500);
    // The rows of the deleted file stay in the tables, as the later counts of 8 show; only the
    // condition in the statement hides them.
    tombstone({"m-gone"});
    // m-gone is put into F1 on purpose: a folder selection must also leave out questions of
    // deleted files, so F1 answers with two of its three members.
    exec(conn(),
         "INSERT INTO folder_members(folder_id, qid) VALUES ('F1','m-seq'), ('F1','m-gone'), "
         "('F1','m-abc'), ('F2','m-func')");
  }
};

// The request is JSON where ids() runs it, but raw query text in the first table of
// HostileQueryTextIsPlainText.
struct IdsCase {
  std::string request;
  Ids expected;
};

// In order of adding, which is row order. It is the expected answer wherever no filter applies and
// the order falls back to rowid.
const Ids kAllLive = {"m-func", "m-trig", "m-seq", "m-proof", "p-newton", "m-long", "m-abc"};

TEST_F(BrowseLibrary, FiltersSelectionsAndOrders) {
  // The random lists can be worked out from rowid (m-func is 1, m-gone 6, m-abc 8). With seed 0,
  // row 1 gives 1103515245, while row 2 gives 2207030490, which is 59546843 after the remainder by
  // 2147483647, so m-trig comes before m-func. With seed 7, row 1 is computed as 8 and gives
  // 238187372, the smallest value, so m-func leads. Adding a question in the middle would shift
  // these lists.
  const IdsCase cases[] = {
      {"{}", kAllLive},
      {"[]", kAllLive},
      {R"({"subject":"数学"})", {"m-func", "m-trig", "m-seq", "m-proof", "m-long", "m-abc"}},
      {R"({"subject":"物理"})", {"p-newton"}},
      {R"({"subject":""})", {}},
      // selections
      {R"({"selKind":"tag","selValue":"基础"})", {"m-func", "m-long"}},
      {R"({"selKind":"tag","selValue":"基"})", {}},
      {R"({"selKind":"trash","excludeIds":["m-seq","m-gone","nope"]})", {"m-seq"}},
      {R"({"selKind":"trash"})", {}},
      {R"({"selKind":"folder","folderId":"F1"})", {"m-seq", "m-abc"}},
      {R"({"selKind":"folder"})", {}},
      {R"({"selKind":"chapter","selValue":"函数"})", {}},
      {R"({"selKind":"untagged"})", {"m-proof"}},
      {R"({"selKind":"unchaptered"})", {"m-proof", "m-abc"}},
      {R"({"selKind":"all"})", kAllLive},
      // types
      {R"({"typeFilter":"单选题"})", {"m-func", "p-newton"}},
      {R"({"typeFilter":"多选题"})", {"m-trig"}},
      {R"({"typeFilter":"选择题"})", {"m-func", "m-trig", "p-newton"}},
      {R"({"types":["多选题","填空题"]})", {"m-trig", "m-seq"}},
      {R"({"typeFilter":"单选题","types":["填空题"]})", {}},
      {R"({"types":["单选题","全部"]})", kAllLive},
      {R"({"typeFilter":"解答题"})", {"m-proof", "m-long"}},
      {R"({"typeFilter":"计算题"})", {"m-abc"}},
      {R"({"typeFilter":"题"})", kAllLive},
      // chapter and metadata
      {R"({"chapter":" 函数 "})", {"m-func", "m-trig"}},
      {R"({"chapter":"  "})", {}},
      {R"({"difficultyMin":40,"difficultyMax":70})", {"m-trig", "m-seq", "p-newton"}},
      {R"({"difficultyMin":50,"difficultyMax":40})", {}},
      {R"({"difficultyMin":150})", {}},
      {R"({"difficultyMin":-1})", {}},
      {R"({"difficultyMax":30})", {"m-func"}},
      {R"({"accuracyMin":60})", {"m-func", "m-proof", "p-newton"}},
      {R"({"accuracyMax":40})", {"m-trig", "m-long"}},
      {R"({"accuracyMin":101})", {}},
      {R"({"yearMin":2021,"yearMax":2022})", {"m-func", "m-seq"}},
      {R"({"yearMin":2024,"yearMax":2020})", {}},
      {R"({"year":2020})", {"m-proof"}},
      {R"({"score":5})", {"m-func"}},
      {R"({"scoreMin":5,"scoreMax":6})", {"m-func", "m-trig"}},
      {R"({"source":"高考"})", {"m-trig"}},
      {R"({"source":" 50% "})", {"m-proof"}},
      {R"({"source":"5_%"})", {}},
      {R"({"source":" "})", {}},
      {R"({"knowledgePoint":"函数"})", {"m-trig"}},
      {R"({"knowledgePoint":" "})", {}},
      {R"({"knowledgePoints":["导数"]})", {"m-func"}},
      {R"({"knowledgePoints":["函数"]})", {}},
      {R"({"knowledgePoints":["导数","三角函数"]})", {}},
      {R"({"knowledgePoints":["导数","三角函数"],"knowledgePointMode":"any"})",
       {"m-func", "m-trig"}},
      {R"({"knowledgePoints":["导数"," "],"knowledgePointMode":"any"})", {"m-func"}},
      {R"({"knowledgePoints":[" "],"knowledgePointMode":"any"})", {}},
      {R"({"hasAnswer":false})", {"m-long", "m-abc"}},
      {R"({"hasAnswer":true,"subject":"物理"})", {"p-newton"}},
      // tags
      {R"({"tags":["函数"," 函数 "]})", {"m-func"}},
      {R"({"tags":["","函数"]})", {}},
      {R"({"tags":["","函数"],"tagMode":"any"})", {"m-func"}},
      {R"({"tags":["基础","几何"]})", {"m-long"}},
      {R"({"tags":["基础","几何"],"tagMode":"any"})", {"m-func", "m-long"}},
      {R"({"tags":[" "],"tagMode":"any"})", {}},
      {R"({"tags":["100%"]})", {"m-abc"}},
      {R"({"tags":["1%"]})", {}},
      {R"({"tags":["100\u001f%"]})", {"m-abc"}},
      {R"({"excludeTags":["基础"]})", {"m-trig", "m-seq", "m-proof", "p-newton", "m-abc"}},
      {R"({"excludeIds":["m-func","m-trig"],"subject":"数学"})",
       {"m-seq", "m-proof", "m-long", "m-abc"}},
      // words
      {R"({"query":"三角函数"})", {"m-trig"}},
      {R"({"query":"函数"})", {"m-func", "m-trig"}},
      {R"({"query":"函数 x"})", {"m-func"}},
      {R"({"query":"三角函数 x"})", {}},
      {R"({"query":"x"})", {"m-func"}},
      {R"({"query":"X"})", {"m-func"}},
      {R"({"query":"ab"})", {"m-long", "m-abc"}},
      {R"({"query":"abc"})", {"m-long", "m-abc"}},
      {R"({"query":"ABC"})", {"m-long", "m-abc"}},
      {R"({"query":"50%"})", {"m-proof"}},
      {R"({"query":"a+b"})", {"m-proof"}},
      {R"({"query":"定理-证明"})", {"m-proof"}},
      {R"({"query":"定理-证明","subject":"物理"})", {}},
      {R"({"query":"勾股定理。"})", {"m-proof"}},
      // Chinese punctuation in a word does not make it unmatchable.
      {R"({"query":"函数？"})", {"m-func", "m-trig"}},
      {R"({"query":"定理，证明"})", {"m-proof"}},
      {R"({"query":"力学"})", {"p-newton"}},
      {R"({"query":"   "})", kAllLive},
      // orders and limits
      {R"({"sort":"time"})",
       {"m-trig", "m-long", "m-seq", "m-proof", "p-newton", "m-abc", "m-func"}},
      {R"({"sort":"difficulty"})",
       {"m-long", "m-trig", "m-seq", "p-newton", "m-func", "m-proof", "m-abc"}},
      {R"({"sort":"p_value"})",
       {"p-newton", "m-func", "m-proof", "m-trig", "m-long", "m-seq", "m-abc"}},
      {R"({"sort":"accuracy"})",
       {"p-newton", "m-func", "m-proof", "m-trig", "m-long", "m-seq", "m-abc"}},
      {R"({"sort":"other"})", kAllLive},
      {R"({"query":"abc","sort":"relevance"})", {"m-abc", "m-long"}},
      {R"({"query":"ab","sort":"relevance"})", {"m-long", "m-abc"}},
      {R"({"selKind":"random"})",
       {"m-trig", "m-proof", "m-abc", "m-func", "m-seq", "p-newton", "m-long"}},
      {R"({"selKind":"random","seed":7,"sort":"difficulty"})",
       {"m-func", "m-seq", "p-newton", "m-long", "m-trig", "m-proof", "m-abc"}},
      {R"({"limit":2})", {"m-func", "m-trig"}},
      {R"({"limit":0})", {}},
      {R"({"limit":18446744073709551615})", kAllLive},
      {R"({"limit":9223372036854775808})", kAllLive},
      // together
      {R"({"subject":"数学","tags":["基础"],"query":"abc","sort":"difficulty"})", {"m-long"}},
      {R"({"subject":"数学","query":"函数 x","limit":5})", {"m-func"}},
      {R"({"subject":"数学","sort":"time","limit":3,"excludeIds":["m-trig"]})",
       {"m-long", "m-seq", "m-proof"}},
  };
  for (const IdsCase& c : cases) EXPECT_EQ(ids(c.request), c.expected) << c.request;
}

TEST_F(BrowseLibrary, RandomOrderRepeatsForTheSameSeed) {
  const Ids first = ids(R"({"selKind":"random","seed":-1})");
  EXPECT_EQ(ids(R"({"selKind":"random","seed":-1})"), first);
  // The seed -1 is brought into range as 999999, so the two requests must give the same order.
  EXPECT_EQ(ids(R"({"selKind":"random","seed":999999})"), first);
  EXPECT_THAT(first, ::testing::UnorderedElementsAreArray(kAllLive));
}

// Query text is only ever bound: operators, quotes and SQL fragments find what their
// characters find as plain text, and leave the index as it was.
TEST_F(BrowseLibrary, HostileQueryTextIsPlainText) {
  // Queries in the word table lose their operators, so 函数* finds what 函数 finds, and 函数:定理 needs
  // both words in one question. Single signs are looked up literally: * occurs in the starred
  // choices, ^ in x^2, and % in a source and a tag. Spaces still split, so 函数 OR 1=1 is three
  // words that must all be present. The strings with a NUL carry an explicit length, since
  // construction from a bare literal would stop at it.
  const IdsCase cases[] = {
      {"' OR 1=1 --", {}},
      {"'; DROP TABLE docs; --", {}},
      {"\" OR \"\"=\"", {}},
      {"函数 OR 1=1", {}},
      {"AND", {}},
      {"OR", {}},
      {"NOT", {}},
      {"NEAR", {}},
      {"NEAR(函数", {}},
      {R"(NEAR("a" "b", 2))", {}},
      {"函数*", {"m-func", "m-trig"}},
      {"^函数", {"m-func", "m-trig"}},
      {"\"函数\"", {"m-func", "m-trig"}},
      {"(函数)", {"m-func", "m-trig"}},
      {"((函数", {"m-func", "m-trig"}},
      {"函数))", {"m-func", "m-trig"}},
      {"-函数", {"m-func", "m-trig"}},
      {"函数:定理", {}},
      {"body:函数", {}},
      {"\u3000函数\u3000", {"m-func", "m-trig"}},
      {"abc\"", {}},
      {"abc*", {}},
      {"abc OR", {}},
      {"*", {"m-func", "m-trig", "p-newton"}},
      {"^", {"m-func"}},
      {":", {}},
      {"(", {"m-func"}},
      {")", {"m-func"}},
      {"\"", {}},
      {"\"\"", {}},
      {"%", {"m-proof", "m-abc"}},
      {"_", {}},
      // Every source holds a backslash (\begin{question}).
      {"\\", kAllLive},
      {"\\begin{question}", kAllLive},
      // A LIKE pattern would end at the NUL.
      {std::string("函数\0", 7), {"m-func", "m-trig"}},
      {std::string("\0函数", 7), {"m-func", "m-trig"}},
      {std::string("\0", 1), kAllLive},
      {std::string("a\0b", 3), {"m-proof", "m-long", "m-abc"}},
  };
  for (const IdsCase& c : cases) {
    BrowseQuery q;
    // Set on the field directly, so quotes, backslashes and NUL bytes reach the search without
    // JSON escaping in between.
    q.query = c.request;
    auto r = search_questions(*index, q);
    ASSERT_TRUE(r.has_value()) << c.request << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.request;
  }
  // These go through JSON and aim at the other fields. A NUL alone shrinks to a blank value, which
  // selects nothing, whereas one in front of 基础 disappears and leaves the ordinary tag. A sort
  // text that is not a known name falls back to row order and never becomes part of the statement.
  const IdsCase others[] = {
      {R"({"subject":"' OR 1=1 --"})", {}},
      {R"({"chapter":"x' OR '1'='1"})", {}},
      {R"({"source":"' OR ''='"})", {}},
      {R"({"tags":["' OR 1=1 --"]})", {}},
      {R"({"selKind":"tag","selValue":"%"})", {}},
      {R"({"selKind":"folder","folderId":"F1' OR '1'='1"})", {}},
      {R"({"excludeIds":["') OR 1=1 --"],"typeFilter":"多选题"})", {"m-trig"}},
      {R"({"sort":"rowid; DROP TABLE docs"})", kAllLive},
      {R"({"tags":["\u0000"]})", {}},
      {R"({"tags":["\u0000基础"]})", {"m-func", "m-long"}},
      {R"({"source":"\u0000"})", {}},
      {R"({"knowledgePoint":"\u0000"})", {}},
      {R"({"knowledgePoints":["\u0000"]})", {}},
      {R"({"selKind":"tag","selValue":"\u0000"})", {}},
      {R"({"typeFilter":"\u0000多选题"})", {"m-trig"}},
      {R"({"excludeTags":["\u0000基础"]})", {"m-trig", "m-seq", "m-proof", "p-newton", "m-abc"}},
  };
  for (const IdsCase& c : others) EXPECT_EQ(ids(c.request), c.expected) << c.request;
  // Eight is the seven live questions plus m-gone, whose rows are kept.
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM docs"), "8");
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM questions"), "8");
}

TEST_F(BrowseLibrary, OversizedQueryIsRefusedBeforeAnyStatement) {
  BrowseQuery q;
  // The optional needs a string in it before append can be called through the arrow.
  q.query = "";
  // This makes 2400 characters and 1200 words, over both bounds. Each word adds a condition and so
  // a level to the expression, which passes the database's depth of 1000.
  for (int i = 0; i < 1200; ++i) q.query->append("x ");
  // The statement itself is beyond what the database takes.
  auto by_statement = search_by_statement(*index, q);
  ASSERT_FALSE(by_statement.has_value());
  EXPECT_EQ(by_statement.error(), "Expression tree is too large (maximum depth 1000)");
  auto r = search_questions(*index, q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "搜索内容过长：最多 2000 个字符、200 个词，请缩短后再搜");

  EXPECT_EQ(value(conn(), "SELECT count(*) FROM docs"), "8");

  // Long id lists are one statement and still answer.
  BrowseQuery many;
  // A long id list is one IN list, which does not deepen the expression as chained conditions do;
  // it only costs bound values, 40001 here. The generated ids match nothing, so only m-func drops
  // out.
  for (int i = 0; i < 40000; ++i) many.exclude_ids.push_back("id" + std::to_string(i));
  many.exclude_ids.push_back("m-func");
  auto m = search_questions(*index, many);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(*m, (Ids{"m-trig", "m-seq", "m-proof", "p-newton", "m-long", "m-abc"}));
}

// Every list at its bound at once, with the words at theirs, is one statement the database
// takes and answers as the short request it amounts to; one member more in any list is
// refused with a message naming the list, before any statement runs.
TEST_F(BrowseLibrary, ListsAtTheirBoundsAnswerAndOneMoreIsRefused) {
  // Numbers the members, as in id0, id1, id2, so that they are all different and merging of
  // repeats cannot shorten a list below its bound.
  const auto filler = [](std::string_view prefix, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
    return out;
  };
  std::string words;
  // Two hundred words of two characters and a space come to 600 characters, so the word bound is
  // reached while the character bound is not.
  for (std::size_t i = 0; i < kMaxQueryWords; ++i) words += "函数 ";
  BrowseQuery full;
  full.query = words;
  full.tag_mode = "any";
  // One place is left for a real tag, which brings the list to exactly 100. In "any" mode the 99
  // unknown tags change nothing, so the long request must equal the one with 基础 alone. The
  // knowledge points are built the same way.
  full.tags = filler("标签", kMaxListMembers - 1);
  full.tags.push_back("基础");
  full.exclude_tags = filler("无此标签", kMaxListMembers);
  full.knowledge_point_mode = "any";
  full.knowledge_points = filler("无此知识点", kMaxListMembers - 1);
  full.knowledge_points.push_back("导数");
  full.types = std::vector<std::string>(kMaxListMembers, "单选题");
  full.exclude_ids = filler("id", kMaxExcludeIds - 1);
  full.exclude_ids.push_back("m-long");
  // The short equivalent, with an answer that can be worked by hand: 函数 leaves m-func and m-trig,
  // the tag 基础 keeps only m-func of these, and the point 导数 and the type both hold for it.
  BrowseQuery same;
  same.query = "函数";
  same.tag_mode = "any";
  same.tags = {"基础"};
  same.knowledge_point_mode = "any";
  same.knowledge_points = {"导数"};
  same.types = {"单选题"};
  same.exclude_ids = {"m-long"};
  auto expected = search_questions(*index, same);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  EXPECT_EQ(*expected, Ids{"m-func"});
  auto at_bounds = search_questions(*index, full);
  ASSERT_TRUE(at_bounds.has_value()) << at_bounds.error();
  EXPECT_EQ(*at_bounds, *expected);
  // The plain statement serves as the reference for the route through the indexes: both must take
  // the lists at their bounds and agree.
  auto reference = search_by_statement(*index, full);
  ASSERT_TRUE(reference.has_value()) << reference.error();
  EXPECT_EQ(*reference, *expected);
  auto facets = compute_facets(*index, std::nullopt, full.exclude_ids);
  ASSERT_TRUE(facets.has_value()) << facets.error();
  // Of the 100000 ids only m-long exists in the library, so the trash count is 1 and not the
  // length of the list.
  EXPECT_EQ(facets->counts.trash, 1);

  // The pointer to member lets one loop lengthen a different list in each round.
  struct Over {
    std::vector<std::string> BrowseQuery::*list;
    std::string message;
  };
  const Over overs[] = {
      {&BrowseQuery::tags, "筛选条件过多：标签最多 100 个，请减少后再搜"},
      {&BrowseQuery::exclude_tags, "筛选条件过多：排除的标签最多 100 个，请减少后再搜"},
      {&BrowseQuery::knowledge_points, "筛选条件过多：知识点最多 100 个，请减少后再搜"},
      {&BrowseQuery::types, "筛选条件过多：题型最多 100 个，请减少后再搜"},
      {&BrowseQuery::exclude_ids, "排除的题目过多：最多 100000 道，请减少后再试"},
  };
  for (const Over& o : overs) {
    // A fresh copy keeps the other lists at their bounds, so the message can only come from the
    // one list that grew.
    BrowseQuery q = full;
    (q.*o.list).push_back("再一个");
    StatementTrace trace(conn());
    auto r = search_questions(*index, q);
    ASSERT_FALSE(r.has_value()) << o.message;
    EXPECT_EQ(r.error(), o.message);
    // The trace starts before the search, so an empty one proves that the sizes are checked ahead
    // of any lookup or pre-check.
    EXPECT_TRUE(trace.statements.empty()) << o.message;
  }
  std::vector<std::string> too_many = full.exclude_ids;
  too_many.push_back("再一个");
  // The facets apply the same bound to the ids they are given and answer with the same message as
  // the search.
  auto refused = compute_facets(*index, std::nullopt, too_many);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "排除的题目过多：最多 100000 道，请减少后再试");
}

TEST_F(BrowseLibrary, SegmentedWordsRunOnePrecheckEach) {
  BrowseQuery q;
  q.query = "函数 abc x 定理-证明";
  StatementTrace trace(conn());
  auto r = search_questions(*index, q);
  ASSERT_TRUE(r.has_value()) << r.error();
  int prechecks = 0;
  for (const auto& s : trace.statements)
    if (s.starts_with("SELECT EXISTS(")) ++prechecks;
  // 函数 and 定理-证明 are the two words that go through the segmented table. abc is answered by the
  // trigram table and x by LIKE, so neither needs a pre-check.
  EXPECT_EQ(prechecks, 2);
}

// A word no question holds ends the lookups: the words after it cost nothing.
TEST_F(BrowseLibrary, WordsAfterOneThatMatchesNothingAreNotLookedUp) {
  // Returns how many statements a search ran, after checking that it found nothing. A failed
  // search is replaced by a marker id, so it cannot pass for an empty result.
  const auto statements = [&](const std::string& text) {
    BrowseQuery q;
    q.query = text;
    StatementTrace trace(conn());
    auto r = search_questions(*index, q);
    EXPECT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r.value_or(Ids{"<error>"}), Ids{}) << text;
    return trace.statements.size();
  };
  const std::size_t alone = statements("量子");
  // Guards the comparison below: if the trace recorded nothing, both counts would be 0 and the
  // test would hold without proving anything.
  EXPECT_GT(alone, 0u);
  EXPECT_LE(statements("量子 函数 三角 周期 x 的 abc 数列"), alone);
  // The same words in another order look each one up until the first that matches nothing.
  EXPECT_GT(statements("函数 三角 量子 周期"), alone);
}

TEST_F(BrowseLibrary, FailingPrecheckFailsTheSearchWithTheDatabaseMessage) {
  // A plain table in place of the segmented full-text table cannot answer MATCH.
  exec(conn(), "DROP TABLE questions_jieba; CREATE TABLE questions_jieba(qid, subject, src_file);");
  BrowseQuery q;
  q.query = "函数";
  auto r = search_questions(*index, q);
  ASSERT_FALSE(r.has_value());
  // A full-text table can be named on the left of MATCH, but an ordinary table has no column of
  // its own name, hence this message. It must come back unchanged.
  EXPECT_EQ(r.error(), "no such column: questions_jieba");
  // Words that take no segmented path never reach that table.
  q.query = "abc x 50%";
  auto ok = search_questions(*index, q);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // Empty because no question holds all three words. What matters is that the search succeeds
  // although the segmented table is unusable; the query for abc alone then shows that the trigram
  // route still finds rows.
  EXPECT_EQ(*ok, Ids{});
  q.query = "abc";
  EXPECT_EQ(search_questions(*index, q).value_or(Ids{"<error>"}), (Ids{"m-long", "m-abc"}));
}

}  // namespace
}  // namespace kovrin::app
