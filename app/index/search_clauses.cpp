/*
 * Builds the conditions, order and limit of a question search by appending SQL text and pushing
 * the bound values beside it. The placeholders are plain question marks filled by position, so
 * text and values must be added in the same order. A filter that is not set adds nothing, while
 * one whose value cannot be met adds a false condition, so a bad value empties the result instead
 * of widening it. The last functions inspect or rewrite a finished statement by its exact text,
 * which ties them to the fragments written here.
 */
#include "app/index/search_clauses.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Begins with AND, like the other conditions here, so the statement must already have a WHERE.
constexpr std::string_view kNeverMatches = " AND 1=0";

// Leaves its parenthesis open: push_question_meta_filter adds its conditions inside and closes it
// at the end. WHERE 1=1 lets each of them start with AND.
constexpr std::string_view kMetaGathered =
    " AND (questions.qid, questions.src_file) IN (SELECT docs.qid, docs.src_file FROM docs "
    "WHERE 1=1";
// Must leave the same single parenthesis open as kMetaGathered, because run_over_row_table swaps
// one for the other after the closing one was written.
constexpr std::string_view kMetaByKey =
    " AND EXISTS (SELECT 1 FROM docs WHERE docs.qid=questions.qid AND "
    "docs.src_file=questions.src_file";

// The alias keeps conditions that name questions.qid or questions.src_file valid over the other
// table.
constexpr std::string_view kRowTableStart = "SELECT qid FROM question_rows AS questions WHERE 1=1";
constexpr std::string_view kRowsLead = " AND rowid IN (SELECT value FROM json_each(?))";
// The unary plus stops SQLite from using the term for a rowid lookup, so it is only tested on rows
// found some other way. Without the plus, as in kRowsLead, the list itself can drive the search.
constexpr std::string_view kRowsTest = " AND +rowid IN (SELECT value FROM json_each(?))";

// A value read as unsigned: negative numbers are huge, so one comparison refuses both ends.
bool within_percent(std::int64_t v) { return static_cast<std::uint64_t>(v) <= 100; }

void push_text(std::vector<SqlParam>& params, std::string v) { params.emplace_back(std::move(v)); }

// The fragment must contain exactly one placeholder. NaN and the infinities are refused before
// binding and match nothing.
void push_real_bound(std::string& sql, std::vector<SqlParam>& params,
                     const std::optional<double>& v, std::string_view fragment) {
  if (!v) return;
  if (!std::isfinite(*v)) {
    sql += kNeverMatches;
    return;
  }
  sql += fragment;
  params.emplace_back(*v);
}

void push_accuracy_bound(std::string& sql, std::vector<SqlParam>& params,
                         const std::optional<std::int64_t>& v, std::string_view fragment) {
  if (!v) return;
  if (!within_percent(*v)) {
    sql += kNeverMatches;
    return;
  }
  sql += fragment;
  // Accuracy arrives in whole percent but is compared as a fraction: 85 becomes 0.85. Values such
  // as -1 or 101 were refused above.
  params.emplace_back(static_cast<double>(*v) / 100.0);
}

void push_substring(std::string& sql, std::vector<SqlParam>& params,
                    const std::optional<std::string>& text, std::string_view fragment) {
  if (!text) return;
  std::string_view s = trim(*text);
  // A blank text would turn into the pattern %%, which matches any text, so it is made to match
  // nothing instead.
  if (s.empty()) {
    sql += kNeverMatches;
    return;
  }
  sql += fragment;
  push_text(params, "%" + escape_like(s) + "%");
}

}  // namespace

void push_never_matches(std::string& sql) { sql += kNeverMatches; }

// The two LIKEs stay joined by OR: SQLite hands a lone LIKE on an indexed trigram column to
// the full-text index, which finds nothing for a pattern of two characters.
LikeTerm like_term_clause(std::string_view word) {
  // Only a word holding a wildcard or a backslash needs the ESCAPE form. Others, such as 函数, go in
  // unchanged as %函数%.
  if (word.find_first_of("%_\\") != std::string_view::npos)
    return {"(body LIKE ? ESCAPE '\\' OR search_meta LIKE ? ESCAPE '\\')",
            "%" + escape_like(word) + "%"};
  return {"(body LIKE ? OR search_meta LIKE ?)", "%" + std::string(word) + "%"};
}

// The fragment has two placeholders, one per column, so the pattern is pushed twice; the copy must
// come before the move.
void push_like_term(std::string& sql, std::vector<SqlParam>& params, std::string_view word) {
  LikeTerm term = like_term_clause(word);
  sql += " AND ";
  sql += term.fragment;
  push_text(params, term.pattern);
  push_text(params, std::move(term.pattern));
}

void push_trigram_word(std::string& sql, std::vector<SqlParam>& params, std::string_view word) {
  // matches_trigram_word looks for exactly this text, so the two must be changed together.
  sql += " AND questions MATCH ?";
  push_text(params, "\"" + std::string(word) + "\"");
}

// A question passes if the segmented table matches the expression or the word occurs as a
// substring, so a word that segmentation cut differently is still found. The values go in as
// expression, pattern, pattern, in the order of the placeholders.
void push_segmented_word(std::string& sql, std::vector<SqlParam>& params, std::string expression,
                         std::string_view word) {
  LikeTerm term = like_term_clause(word);
  sql +=
      " AND ((qid, src_file) IN (SELECT qid, src_file FROM questions_jieba WHERE "
      "questions_jieba MATCH ?) OR ";
  push_text(params, std::move(expression));
  sql += term.fragment;
  sql += ")";
  push_text(params, term.pattern);
  push_text(params, std::move(term.pattern));
}

// Does the work of push_segmented_word with the matching rowids already known: they travel as one
// JSON parameter, so the SQL text is the same for a set of any size.
void push_named_rows_word(std::string& sql, std::vector<SqlParam>& params, const RowSet& named,
                          std::string_view word) {
  LikeTerm term = like_term_clause(word);
  sql += " AND (+rowid IN (SELECT value FROM json_each(?)) OR ";
  push_text(params, row_set_json(named));
  sql += term.fragment;
  sql += ")";
  push_text(params, term.pattern);
  push_text(params, std::move(term.pattern));
}

void push_qtype_filter(std::string& sql, std::vector<SqlParam>& params, std::string_view name) {
  // The character 题 is dropped so that stored names with or without it match: 解答题 searches for
  // %解答%. A name made of nothing else adds no condition.
  std::string rest = replace_all(name, "题", "");
  if (rest.empty()) return;
  sql += " AND qtype LIKE ? ESCAPE '\\'";
  push_text(params, "%" + escape_like(rest) + "%");
}

// Returns no list at all as soon as 全部 appears anywhere among the names, which means no type
// filter. Otherwise there is one parenthesised clause per name: 填空题 gives (1=1 AND kind='fill' AND
// qtype LIKE ? ESCAPE '\') with the value %填空%.
std::optional<std::vector<TypeClause>> type_filter_clauses(std::span<const std::string> names) {
  std::vector<TypeClause> out;
  for (const std::string& name : names) {
    if (name == "全部") return std::nullopt;
    TypeClause c{"(1=1", {}};
    if (name == "单选题") {
      c.sql += " AND kind='choice' AND choice_arity='single'";
    } else if (name == "多选题") {
      c.sql += " AND kind='choice' AND choice_arity='multi'";
    } else if (name == "选择题") {
      // Without a test of choice_arity this takes in both single and multiple choice, and also
      // choice questions whose arity is not known.
      c.sql += " AND kind='choice'";
    } else if (name == "填空题") {
      c.sql += " AND kind='fill'";
      push_qtype_filter(c.sql, c.params, name);
    } else if (name == "计算题") {
      c.sql += " AND kind NOT IN ('choice','material')";
      push_qtype_filter(c.sql, c.params, name);
    } else {
      push_qtype_filter(c.sql, c.params, name);
    }
    c.sql += ")";
    out.push_back(std::move(c));
  }
  return out;
}

// Joins the clauses with OR and moves their values over in the same order. It needs at least one
// name, since the parentheses must hold a clause.
void push_type_group(std::string& sql, std::vector<SqlParam>& params,
                     std::span<const std::string> names) {
  auto clauses = type_filter_clauses(names);
  if (!clauses) return;
  sql += " AND (";
  for (std::size_t i = 0; i < clauses->size(); ++i) {
    if (i > 0) sql += " OR ";
    sql += (*clauses)[i].sql;
    for (auto& p : (*clauses)[i].params) params.push_back(std::move(p));
  }
  sql += ")";
}

void push_selection(std::string& sql, std::vector<SqlParam>& params, QuestionSelection selection,
                    std::string_view tag, std::span<const std::string> trash_ids,
                    const std::optional<std::string>& folder_id) {
  switch (selection) {
    case QuestionSelection::All:
      return;
    case QuestionSelection::Tag:
      sql += " AND tags LIKE ? ESCAPE '\\'";
      push_text(params, tag_like_pattern(tag));
      return;
    case QuestionSelection::Trash:
      // Nothing in the trash means nothing to show, not an unfiltered list.
      if (trash_ids.empty()) {
        sql += kNeverMatches;
      } else {
        sql += " AND qid IN (";
        push_sql_in_list(sql, params, trash_ids);
        sql += ")";
      }
      return;
    case QuestionSelection::Folder:
      if (folder_id) {
        sql += " AND qid IN (SELECT qid FROM folder_members WHERE folder_id=?)";
        push_text(params, *folder_id);
      } else {
        sql += kNeverMatches;
      }
      return;
    case QuestionSelection::Chapter:
      // No chapter name is passed to this function, so this selection matches nothing here.
      // push_chapter_filter is what selects by chapter.
      sql += kNeverMatches;
      return;
    case QuestionSelection::Untagged:
      // A missing tag list is expected as an empty string; a NULL would not pass this test.
      sql += " AND tags=''";
      return;
    case QuestionSelection::Unchaptered:
      sql += " AND chapter=''";
      return;
  }
}

// The trimmed name must equal the stored chapter in full. A blank name matches nothing, and so
// does not stand for questions without a chapter.
void push_chapter_filter(std::string& sql, std::vector<SqlParam>& params,
                         std::string_view chapter) {
  std::string_view c = trim(chapter);
  if (c.empty()) {
    sql += kNeverMatches;
    return;
  }
  sql += " AND chapter=?";
  push_text(params, std::string(c));
}

// With any set, the tags form one OR group; otherwise each is a condition of its own. A blank tag
// fails the search when all are required but is skipped when any will do. With any set, the tags "
// 基础 ", "基础" and "" give a single LIKE with one value. An empty list adds nothing.
void push_tag_conditions(std::string& sql, std::vector<SqlParam>& params,
                         std::span<const std::string> tags, bool any,
                         std::span<const std::string> exclude_tags) {
  std::set<std::string_view> seen;
  // Also tells whether the OR group has been opened and so needs closing.
  bool emitted = false;
  for (const std::string& item : tags) {
    std::string_view t = trim(item);
    // Tags are compared after trimming, so repeats add no further condition. The views point into
    // tags, which outlives the set.
    if (!seen.insert(t).second) continue;
    if (t.empty()) {
      if (!any) sql += kNeverMatches;
      continue;
    }
    if (any) {
      sql += emitted ? " OR " : " AND (";
      sql += "tags LIKE ? ESCAPE '\\'";
    } else {
      sql += " AND tags LIKE ? ESCAPE '\\'";
    }
    push_text(params, tag_like_pattern(t));
    emitted = true;
  }
  if (any) {
    if (emitted)
      sql += ")";
    else if (!tags.empty())
      sql += kNeverMatches;
  }
  // Exclusions come after the OR group is closed, so they hold whichever included tag matched. A
  // blank one excludes nothing.
  for (const std::string& item : exclude_tags) {
    std::string_view t = trim(item);
    if (t.empty()) continue;
    sql += " AND tags NOT LIKE ? ESCAPE '\\'";
    push_text(params, tag_like_pattern(t));
  }
}

// Puts its conditions into one subquery over docs, so they must all hold for the same docs row.
// Even an empty filter requires such a row to exist. A NULL column fails a comparison, so a
// question without a year drops out once a year is asked for.
void push_question_meta_filter(std::string& sql, std::vector<SqlParam>& params,
                               const QuestionMetaFilter& f) {
  sql += kMetaGathered;
  if (f.year) {
    sql += " AND docs.year=?";
    params.emplace_back(*f.year);
  }
  push_real_bound(sql, params, f.score, " AND docs.score=?");

  // Remembered until the upper bound has been looked at, so that a bad minimum adds its false
  // condition once, whichever branch follows.
  bool min_invalid = false;
  if (f.difficulty_min) {
    if (within_percent(*f.difficulty_min)) {
      sql += " AND docs.difficulty>=?";
      params.emplace_back(*f.difficulty_min);
    } else {
      min_invalid = true;
    }
  }
  if (f.difficulty_max) {
    if (within_percent(*f.difficulty_max)) {
      sql += " AND docs.difficulty<=?";
      params.emplace_back(*f.difficulty_max);
      // An inverted range is refused outright: a minimum of 70 with a maximum of 30 matches
      // nothing. So does a minimum of -5, whatever the maximum is.
      if (f.difficulty_min && (min_invalid || *f.difficulty_min > *f.difficulty_max))
        sql += kNeverMatches;
    } else {
      sql += kNeverMatches;
    }
  } else if (min_invalid) {
    sql += kNeverMatches;
  }

  if (f.year_min) {
    sql += " AND docs.year>=?";
    params.emplace_back(*f.year_min);
  }
  if (f.year_max) {
    sql += " AND docs.year<=?";
    params.emplace_back(*f.year_max);
  }
  push_real_bound(sql, params, f.score_min, " AND docs.score>=?");
  push_real_bound(sql, params, f.score_max, " AND docs.score<=?");
  push_accuracy_bound(sql, params, f.accuracy_min, " AND docs.p_value>=?");
  push_accuracy_bound(sql, params, f.accuracy_max, " AND docs.p_value<=?");

  // Each bit must be the one stored for that feature in docs.content_flags. True asks for the bit
  // to be set and false for it to be clear: has_image = true tests content_flags & 4 for not being
  // 0. An unset flag is ignored.
  const std::pair<const std::optional<bool>*, std::int64_t> flags[] = {
      {&f.has_answer, 1}, {&f.has_analysis, 2}, {&f.has_image, 4},
      {&f.has_table, 8},  {&f.has_media, 16},
  };
  for (const auto& [flag, bit] : flags) {
    if (!*flag) continue;
    sql += **flag ? " AND (docs.content_flags & ?)<>0" : " AND (docs.content_flags & ?)=0";
    params.emplace_back(bit);
  }

  push_substring(sql, params, f.source, " AND docs.source LIKE ? ESCAPE '\\'");
  push_substring(sql, params, f.knowledge_point, " AND docs.points LIKE ? ESCAPE '\\'");
  // Blank items follow the same rule as in push_tag_conditions: skipped when any point will do,
  // failing when all are required. Repeats are not removed here.
  if (f.any_knowledge_point) {
    bool emitted = false;
    for (const std::string& item : f.knowledge_points) {
      std::string_view t = trim(item);
      if (t.empty()) continue;
      sql += emitted ? " OR " : " AND (";
      sql += "docs.points LIKE ? ESCAPE '\\'";
      push_text(params, tag_like_pattern(t));
      emitted = true;
    }
    if (emitted)
      sql += ")";
    else if (!f.knowledge_points.empty())
      sql += kNeverMatches;
  } else {
    for (const std::string& item : f.knowledge_points) {
      std::string_view t = trim(item);
      if (t.empty()) {
        sql += kNeverMatches;
        continue;
      }
      sql += " AND docs.points LIKE ? ESCAPE '\\'";
      push_text(params, tag_like_pattern(t));
    }
  }
  // Closes the parenthesis opened by kMetaGathered.
  sql += ")";
}

void push_search_order(std::string& sql, std::vector<SqlParam>& params, SearchOrder order,
                       std::int64_t seed) {
  switch (order) {
    case SearchOrder::Random:
      // Scatters the rows by a formula on rowid and seed, so the same seed gives the same order
      // each time.
      sql += " ORDER BY ((rowid + ?) * 1103515245) % 2147483647";
      // Brings any seed into 0 to 999999, negative ones included: -1 becomes 999999. The small
      // seed also keeps the product within 64 bits for rowids up to about eight billion.
      params.emplace_back(((seed % 1000000) + 1000000) % 1000000);
      return;
    case SearchOrder::Time:
      // Newest file first. A file without a row in files counts as time 0 and sorts behind those
      // with a later time; rowid settles ties.
      sql +=
          " ORDER BY COALESCE((SELECT mtime FROM files WHERE files.path = questions.src_file), 0) "
          "DESC, questions.rowid";
      return;
    case SearchOrder::Accuracy:
      // The first key is 0 where a value exists and 1 where it is NULL, so questions without one
      // come last. The rest run from high to low, as they do for difficulty below.
      sql +=
          " ORDER BY (SELECT p_value FROM docs WHERE docs.qid = questions.qid AND docs.src_file = "
          "questions.src_file) IS NULL, (SELECT p_value FROM docs WHERE docs.qid = questions.qid "
          "AND docs.src_file = questions.src_file) DESC, questions.rowid";
      return;
    case SearchOrder::Difficulty:
      sql +=
          " ORDER BY (SELECT difficulty FROM docs WHERE docs.qid = questions.qid AND "
          "docs.src_file = questions.src_file) IS NULL, (SELECT difficulty FROM docs WHERE "
          "docs.qid = questions.qid AND docs.src_file = questions.src_file) DESC, "
          "questions.rowid";
      return;
    case SearchOrder::Relevance:
      // bm25 gives better matches smaller numbers, so ascending order puts the best first. It
      // works only in a query that has a MATCH on the full-text table.
      sql += " ORDER BY bm25(questions)";
      return;
    case SearchOrder::Table:
      sql += " ORDER BY rowid";
      return;
  }
}

// SQL wants LIMIT after ORDER BY, so this is called after push_search_order.
void push_limit(std::string& sql, std::uint64_t limit) {
  // SQLite reads a larger literal as a real number and refuses it as a limit.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  sql += " LIMIT " + std::to_string(std::min(limit, kMax));
}

// Searching the text is enough because search words are bound as values and do not appear in it.
bool orders_by_relevance(const SqlStatement& statement) {
  return statement.sql.find("bm25(") != std::string::npos;
}

// Does not react to push_segmented_word, whose MATCH names questions_jieba and follows a WHERE.
bool matches_trigram_word(const SqlStatement& statement) {
  return statement.sql.find(" AND questions MATCH ?") != std::string::npos;
}

// Moves a finished statement onto question_rows, limited to the given rows if there are any. The
// text must still begin with kSearchStatementStart, since that many characters are replaced
// without a check.
void run_over_row_table(SqlStatement& statement, const std::optional<RowSet>& rows) {
  std::string start(kRowTableStart);
  if (rows) {
    start += kRowsLead;
    // The new placeholder stands before all others, so its value must be first too: [2020] becomes
    // ["[3,8]", 2020].
    statement.params.emplace(statement.params.begin(), row_set_json(*rows));
  }
  statement.sql.replace(0, kSearchStatementStart.size(), start);
  // Over the few rows left the metadata is looked up by key rather than gathered whole.
  statement.sql = replace_all(statement.sql, kMetaGathered, kMetaByKey);
}

// Inserts the row list right after the statement's start, and its value in front of the others for
// the same reason. It relies on the length of kSearchStatementStart, so it must run before
// anything that changes the start, select_subject_too included.
void limit_to_rows(SqlStatement& statement, const RowSet& rows, bool lead) {
  statement.sql.insert(kSearchStatementStart.size(), lead ? kRowsLead : kRowsTest);
  statement.params.emplace(statement.params.begin(), row_set_json(rows));
}

// Adds subject as a second result column. A statement with another beginning is left unchanged and
// reported as false. The text produced by run_over_row_table begins the same way, so it is
// accepted too.
bool select_subject_too(SqlStatement& statement) {
  constexpr std::string_view kSelect = "SELECT qid FROM ";
  if (!statement.sql.starts_with(kSelect)) return false;
  statement.sql.replace(0, kSelect.size(), "SELECT qid, subject FROM ");
  return true;
}

}  // namespace kovrin::app
