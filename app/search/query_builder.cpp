#include "app/search/query_builder.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include "app/index/row_sets.hpp"
#include "app/index/search_queries.hpp"
#include "app/index/segmenter.hpp"
#include "app/index/sql.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kNeverMatches = " AND 1=0";

// Letters of any script (Chinese characters included) and numerals.
bool is_alphanumeric(char32_t cp) {
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool all_alphanumeric(std::string_view word) {
  std::size_t pos = 0;
  while (pos < word.size())
    if (!is_alphanumeric(decode_utf8(word, pos))) return false;
  return true;
}

// CJK punctuation, extension A, unified ideographs and full-width forms.
bool has_cjk(std::string_view word) {
  std::size_t pos = 0;
  while (pos < word.size()) {
    char32_t cp = decode_utf8(word, pos);
    if ((cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x3400 && cp <= 0x4DBF) ||
        (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF))
      return true;
  }
  return false;
}

// A value read as unsigned: negative numbers are huge, so one comparison refuses both ends.
bool within_percent(std::int64_t v) { return static_cast<std::uint64_t>(v) <= 100; }

void push_text(std::vector<SqlParam>& params, std::string v) { params.emplace_back(std::move(v)); }

// SQLite reads a LIKE pattern only up to its first NUL, so "%" + "\0x" + "%" would match
// every row. The texts that become patterns lose their NULs, and a NUL in the query parts
// words like white space.
BrowseQuery without_nul(const BrowseQuery& q) {
  auto strip = [](std::string& s) { std::erase(s, '\0'); };
  auto strip_opt = [&](std::optional<std::string>& s) {
    if (s) strip(*s);
  };
  auto strip_all = [&](std::vector<std::string>& list) {
    for (std::string& s : list) strip(s);
  };
  BrowseQuery r = q;
  if (r.query) std::replace(r.query->begin(), r.query->end(), '\0', ' ');
  strip_opt(r.sel_value);
  strip_opt(r.type_filter);
  strip_all(r.types);
  strip_opt(r.source);
  strip_opt(r.knowledge_point);
  strip_all(r.knowledge_points);
  strip_all(r.tags);
  strip_all(r.exclude_tags);
  return r;
}

bool holds_nul(const BrowseQuery& q) {
  auto in = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  auto in_opt = [&](const std::optional<std::string>& s) { return s && in(*s); };
  auto in_any = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), in);
  };
  return in_opt(q.query) || in_opt(q.sel_value) || in_opt(q.type_filter) || in_any(q.types) ||
         in_opt(q.source) || in_opt(q.knowledge_point) || in_any(q.knowledge_points) ||
         in_any(q.tags) || in_any(q.exclude_tags);
}

void append_type_group(std::string& sql, std::vector<SqlParam>& params,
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

bool needs_docs_filter(const BrowseQuery& q) {
  return q.year || q.score || q.difficulty_min || q.difficulty_max || q.source ||
         q.knowledge_point || !q.knowledge_points.empty() || q.year_min || q.year_max ||
         q.score_min || q.score_max || q.accuracy_min || q.accuracy_max || q.has_answer ||
         q.has_analysis || q.has_image || q.has_table || q.has_media;
}

void append_real_bound(std::string& sql, std::vector<SqlParam>& params,
                       const std::optional<double>& v, std::string_view fragment) {
  if (!v) return;
  if (!std::isfinite(*v)) {
    sql += kNeverMatches;
    return;
  }
  sql += fragment;
  params.emplace_back(*v);
}

void append_accuracy_bound(std::string& sql, std::vector<SqlParam>& params,
                           const std::optional<std::int64_t>& v, std::string_view fragment) {
  if (!v) return;
  if (!within_percent(*v)) {
    sql += kNeverMatches;
    return;
  }
  sql += fragment;
  params.emplace_back(static_cast<double>(*v) / 100.0);
}

constexpr std::string_view kDocsFilter =
    " AND (questions.qid, questions.src_file) IN (SELECT docs.qid, docs.src_file FROM docs "
    "WHERE 1=1";

void append_docs_filter(std::string& sql, std::vector<SqlParam>& params, const BrowseQuery& q) {
  sql += kDocsFilter;
  if (q.year) {
    sql += " AND docs.year=?";
    params.emplace_back(*q.year);
  }
  append_real_bound(sql, params, q.score, " AND docs.score=?");

  bool min_invalid = false;
  if (q.difficulty_min) {
    if (within_percent(*q.difficulty_min)) {
      sql += " AND docs.difficulty>=?";
      params.emplace_back(*q.difficulty_min);
    } else {
      min_invalid = true;
    }
  }
  if (q.difficulty_max) {
    if (within_percent(*q.difficulty_max)) {
      sql += " AND docs.difficulty<=?";
      params.emplace_back(*q.difficulty_max);
      if (q.difficulty_min && (min_invalid || *q.difficulty_min > *q.difficulty_max))
        sql += kNeverMatches;
    } else {
      sql += kNeverMatches;
    }
  } else if (min_invalid) {
    sql += kNeverMatches;
  }

  if (q.year_min) {
    sql += " AND docs.year>=?";
    params.emplace_back(*q.year_min);
  }
  if (q.year_max) {
    sql += " AND docs.year<=?";
    params.emplace_back(*q.year_max);
  }
  append_real_bound(sql, params, q.score_min, " AND docs.score>=?");
  append_real_bound(sql, params, q.score_max, " AND docs.score<=?");
  append_accuracy_bound(sql, params, q.accuracy_min, " AND docs.p_value>=?");
  append_accuracy_bound(sql, params, q.accuracy_max, " AND docs.p_value<=?");

  const std::pair<const std::optional<bool>*, std::int64_t> flags[] = {
      {&q.has_answer, 1}, {&q.has_analysis, 2}, {&q.has_image, 4},
      {&q.has_table, 8},  {&q.has_media, 16},
  };
  for (const auto& [flag, bit] : flags) {
    if (!*flag) continue;
    sql += **flag ? " AND (docs.content_flags & ?)<>0" : " AND (docs.content_flags & ?)=0";
    params.emplace_back(bit);
  }

  if (q.source) {
    std::string_view s = trim(*q.source);
    if (s.empty()) {
      sql += kNeverMatches;
    } else {
      sql += " AND docs.source LIKE ? ESCAPE '\\'";
      push_text(params, "%" + escape_like(s) + "%");
    }
  }
  if (q.knowledge_point) {
    std::string_view s = trim(*q.knowledge_point);
    if (s.empty()) {
      sql += kNeverMatches;
    } else {
      sql += " AND docs.points LIKE ? ESCAPE '\\'";
      push_text(params, "%" + escape_like(s) + "%");
    }
  }
  if (q.knowledge_point_mode == "any") {
    bool emitted = false;
    for (const std::string& item : q.knowledge_points) {
      std::string_view t = trim(item);
      if (t.empty()) continue;
      sql += emitted ? " OR " : " AND (";
      sql += "docs.points LIKE ? ESCAPE '\\'";
      push_text(params, tag_like_pattern(t));
      emitted = true;
    }
    if (emitted)
      sql += ")";
    else if (!q.knowledge_points.empty())
      sql += kNeverMatches;
  } else {
    for (const std::string& item : q.knowledge_points) {
      std::string_view t = trim(item);
      if (t.empty()) {
        sql += kNeverMatches;
        continue;
      }
      sql += " AND docs.points LIKE ? ESCAPE '\\'";
      push_text(params, tag_like_pattern(t));
    }
  }
  sql += ")";
}

void append_tags(std::string& sql, std::vector<SqlParam>& params, const BrowseQuery& q) {
  std::set<std::string_view> seen;
  const bool any = q.tag_mode == "any";
  bool emitted = false;
  for (const std::string& item : q.tags) {
    std::string_view t = trim(item);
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
    else if (!q.tags.empty())
      sql += kNeverMatches;
  }
  for (const std::string& item : q.exclude_tags) {
    std::string_view t = trim(item);
    if (t.empty()) continue;
    sql += " AND tags NOT LIKE ? ESCAPE '\\'";
    push_text(params, tag_like_pattern(t));
  }
}

// The rows that can pass the conditions of the words not answered by the trigram table,
// gathered while the statement is built on the indexed path.
struct WordRows {
  std::optional<RowSet> candidates;  // none while no such word was seen
  // The pre-check results of this search by expression, so that none runs twice.
  std::map<std::string, bool> prechecks;
  // Words are answered by their exact rows alone, the statement holding no condition of them;
  // `unanswered` once a word's exact rows cannot be had.
  bool exact = false;
  bool unanswered = false;
  std::set<std::string> answered;  // a repeated word narrows nothing more

  void narrow(RowSet rows) {
    candidates = candidates ? row_intersection(*candidates, rows) : std::move(rows);
  }
};

// segmented_precheck, answered from `memo` when this search ran it already.
std::expected<bool, std::string> precheck_once(LibIndex& index, const std::string& expression,
                                               const std::optional<std::string>& subject,
                                               std::map<std::string, bool>* memo) {
  if (memo) {
    if (auto it = memo->find(expression); it != memo->end()) return it->second;
  }
  auto found = segmented_match_exists(index, expression, subject);
  if (found && memo) memo->emplace(expression, *found);
  return found;
}

// Characters that the trigram table folds to themselves and that nothing else folds to: for a
// word of these, the rows the trigram table finds for it are exactly the rows LIKE finds.
bool folds_alone(char32_t cp) {
  if (cp < 0x80) return !((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) && cp >= 0x20;
  return (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xFF01 && cp <= 0xFF20) ||
         (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65);
}

bool all_fold_alone(std::string_view word) {
  if (!is_valid_utf8(word)) return false;
  std::size_t pos = 0;
  while (pos < word.size())
    if (!folds_alone(decode_utf8(word, pos))) return false;
  return true;
}

// The exact rows of one word, when the indexes give them exactly; none otherwise.
std::expected<std::optional<RowSet>, std::string> exact_word_rows(
    LibIndex& index, const std::string& word, const std::optional<std::string>& subject,
    std::map<std::string, bool>& prechecks) {
  const std::size_t n = utf8_char_count(word);
  if (n >= 3 && all_alphanumeric(word)) {
    auto found = trigram_phrase_rows(index, word);
    if (!found) return std::unexpected(std::move(found.error()));
    return std::optional<RowSet>(std::move(*found));
  }
  if (!all_fold_alone(word)) return std::nullopt;
  if (n >= 2 && has_cjk(word)) {
    if (auto expression = segmented_match_expression(word)) {
      // The pre-check runs as the statement runs it: its failure is the search's failure.
      // A word-table match of the word itself lies in the rows holding the word, unless a
      // file holds one id twice (the match selects the twin too).
      auto found = precheck_once(index, *expression, subject, &prechecks);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) {
        if (*expression != "\"" + word + "\"") return std::nullopt;
        auto twins = library_has_twins(index);
        if (!twins) return std::unexpected(std::move(twins.error()));
        if (*twins) return std::nullopt;
      }
    }
  }
  return like_rows(index, word);
}

// Appends the condition of one query word; true when it went through the trigram table. With
// `rows`, a segmented word's word-table test becomes a test of the rows it names, and every
// word not matched through the trigram table narrows the candidate rows.
std::expected<bool, std::string> append_word(LibIndex& index, std::string& sql,
                                             std::vector<SqlParam>& params, const std::string& word,
                                             const std::optional<std::string>& subject,
                                             WordRows* rows) {
  const std::size_t n = utf8_char_count(word);
  // Once the candidates are none the search selects nothing whatever the further words: they
  // are not looked up (a long query of words that do not occur together ends early).
  if (rows && rows->candidates && rows->candidates->empty()) return false;
  if (rows && rows->exact) {
    if (rows->unanswered) return false;
    if (!rows->answered.insert(word).second) return n >= 3 && all_alphanumeric(word);
    auto found = exact_word_rows(index, word, subject, rows->prechecks);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found)
      rows->narrow(std::move(**found));
    else
      rows->unanswered = true;
    return n >= 3 && all_alphanumeric(word);
  }
  if (n >= 3 && all_alphanumeric(word)) {
    sql += " AND questions MATCH ?";
    push_text(params, "\"" + word + "\"");
    return true;
  }
  std::optional<RowSet> substring_rows;
  if (rows) {
    auto found = like_rows(index, word);
    if (!found) return std::unexpected(std::move(found.error()));
    substring_rows = std::move(*found);
  }
  if (n >= 2 && has_cjk(word)) {
    if (auto expression = segmented_match_expression(word)) {
      auto found = precheck_once(index, *expression, subject, rows ? &rows->prechecks : nullptr);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) {
        LikeTerm term = like_term_clause(word);
        if (rows) {
          auto named = jieba_rows(index, *expression);
          if (!named) return std::unexpected(std::move(named.error()));
          sql += " AND (+rowid IN (SELECT value FROM json_each(?)) OR ";
          push_text(params, row_set_json(*named));
          if (substring_rows) rows->narrow(row_union(*named, *substring_rows));
        } else {
          sql +=
              " AND ((qid, src_file) IN (SELECT qid, src_file FROM questions_jieba WHERE "
              "questions_jieba MATCH ?) OR ";
          push_text(params, std::move(*expression));
        }
        sql += term.fragment;
        sql += ")";
        push_text(params, term.pattern);
        push_text(params, std::move(term.pattern));
        return false;
      }
    }
  }
  if (rows && substring_rows) rows->narrow(std::move(*substring_rows));
  push_like_term(sql, params, word);
  return false;
}

void append_order(std::string& sql, std::vector<SqlParam>& params, const BrowseQuery& q,
                  bool ranked) {
  if (q.sel_kind == "random") {
    sql += " ORDER BY ((rowid + ?) * 1103515245) % 2147483647";
    const std::int64_t seed = q.seed.value_or(0);
    params.emplace_back(((seed % 1000000) + 1000000) % 1000000);
    return;
  }
  if (q.sort == "time") {
    sql +=
        " ORDER BY COALESCE((SELECT mtime FROM files WHERE files.path = questions.src_file), 0) "
        "DESC, questions.rowid";
  } else if (q.sort == "p_value" || q.sort == "accuracy") {
    sql +=
        " ORDER BY (SELECT p_value FROM docs WHERE docs.qid = questions.qid AND docs.src_file = "
        "questions.src_file) IS NULL, (SELECT p_value FROM docs WHERE docs.qid = questions.qid "
        "AND docs.src_file = questions.src_file) DESC, questions.rowid";
  } else if (q.sort == "difficulty") {
    sql +=
        " ORDER BY (SELECT difficulty FROM docs WHERE docs.qid = questions.qid AND "
        "docs.src_file = questions.src_file) IS NULL, (SELECT difficulty FROM docs WHERE "
        "docs.qid = questions.qid AND docs.src_file = questions.src_file) DESC, "
        "questions.rowid";
  } else if (q.sort == "relevance" && ranked) {
    sql += " ORDER BY bm25(questions)";
  } else {
    sql += " ORDER BY rowid";
  }
}

}  // namespace

// The two LIKEs stay joined by OR: SQLite hands a lone LIKE on an indexed trigram column to
// the full-text index, which finds nothing for a pattern of two characters.
LikeTerm like_term_clause(std::string_view word) {
  if (word.find_first_of("%_\\") != std::string_view::npos)
    return {"(body LIKE ? ESCAPE '\\' OR search_meta LIKE ? ESCAPE '\\')",
            "%" + escape_like(word) + "%"};
  return {"(body LIKE ? OR search_meta LIKE ?)", "%" + std::string(word) + "%"};
}

void push_like_term(std::string& sql, std::vector<SqlParam>& params, std::string_view word) {
  LikeTerm term = like_term_clause(word);
  sql += " AND ";
  sql += term.fragment;
  push_text(params, term.pattern);
  push_text(params, std::move(term.pattern));
}

void push_qtype_filter(std::string& sql, std::vector<SqlParam>& params, std::string_view name) {
  std::string rest = replace_all(name, "题", "");
  if (rest.empty()) return;
  sql += " AND qtype LIKE ? ESCAPE '\\'";
  push_text(params, "%" + escape_like(rest) + "%");
}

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

std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < query.size()) {
    const std::size_t at = pos;
    if (is_white_space(decode_utf8(query, pos))) {
      if (at > start) words.emplace_back(query.substr(start, at - start));
      start = pos;
    }
  }
  if (query.size() > start) words.emplace_back(query.substr(start));
  return words;
}

std::optional<std::string> segmented_match_expression(std::string_view word) {
  std::string cleaned(word);
  for (char& c : cleaned)
    if (std::string_view("\"'()*+-:\\^").find(c) != std::string_view::npos) c = ' ';
  std::string_view text = trim(cleaned);
  if (text.empty()) return std::nullopt;
  std::unordered_set<std::string_view> seen;
  std::string expression;
  for (std::string_view token : cut_for_search(text)) {
    token = trim(token);
    if (token.empty() || !seen.insert(token).second) continue;
    if (!expression.empty()) expression += " AND ";
    expression += '"';
    expression += token;
    expression += '"';
  }
  if (expression.empty()) return std::nullopt;
  return expression;
}

static std::expected<SqlStatement, std::string> build_statement(LibIndex& index,
                                                                const BrowseQuery& query,
                                                                WordRows* rows) {
  if (holds_nul(query)) return build_statement(index, without_nul(query), rows);
  const BrowseQuery& q = query;
  SqlStatement st{"SELECT qid FROM questions WHERE 1=1", {}};
  std::string& sql = st.sql;
  std::vector<SqlParam>& params = st.params;

  push_subject_filter(sql, params, q.subject);
  sql += " AND ";
  sql += kLiveRows;

  if (q.sel_kind == "tag") {
    sql += " AND tags LIKE ? ESCAPE '\\'";
    push_text(params, tag_like_pattern(q.sel_value.value_or("")));
  } else if (q.sel_kind == "trash") {
    if (q.exclude_ids.empty()) {
      sql += kNeverMatches;
    } else {
      sql += " AND qid IN (";
      push_sql_in_list(sql, params, q.exclude_ids);
      sql += ")";
    }
  } else if (q.sel_kind == "folder") {
    if (q.folder_id) {
      sql += " AND qid IN (SELECT qid FROM folder_members WHERE folder_id=?)";
      push_text(params, *q.folder_id);
    } else {
      sql += kNeverMatches;
    }
  } else if (q.sel_kind == "chapter") {
    sql += kNeverMatches;
  } else if (q.sel_kind == "untagged") {
    sql += " AND tags=''";
  } else if (q.sel_kind == "unchaptered") {
    sql += " AND chapter=''";
  }

  if (q.type_filter) append_type_group(sql, params, std::span(&*q.type_filter, 1));
  if (!q.types.empty()) append_type_group(sql, params, q.types);

  if (q.chapter) {
    std::string_view c = trim(*q.chapter);
    if (c.empty()) {
      sql += kNeverMatches;
    } else {
      sql += " AND chapter=?";
      push_text(params, std::string(c));
    }
  }

  if (needs_docs_filter(q)) append_docs_filter(sql, params, q);
  append_tags(sql, params, q);

  bool ranked = false;
  const std::vector<std::string> words =
      q.query ? query_words(*q.query) : std::vector<std::string>{};
  for (const std::string& word : words) {
    auto trigram = append_word(index, sql, params, word, q.subject, rows);
    if (!trigram) return std::unexpected(std::move(trigram.error()));
    ranked = ranked || *trigram;
  }

  if (q.sel_kind != "trash" && !q.exclude_ids.empty()) {
    sql += " AND qid NOT IN (";
    push_sql_in_list(sql, params, q.exclude_ids);
    sql += ")";
  }

  append_order(sql, params, q, ranked);

  if (q.limit) {
    // SQLite reads a larger literal as a real number and refuses it as a limit.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    sql += " LIMIT " + std::to_string(std::min(*q.limit, kMax));
  }
  return st;
}

std::expected<SqlStatement, std::string> build_search_statement(LibIndex& index,
                                                                const BrowseQuery& query) {
  return build_statement(index, query, nullptr);
}

std::expected<std::vector<std::string>, std::string> search_by_statement(LibIndex& index,
                                                                         const BrowseQuery& query) {
  auto st = build_search_statement(index, query);
  if (!st) return std::unexpected(std::move(st.error()));
  return run_question_id_query(index, *st);
}

std::optional<std::string> exclude_ids_refusal(std::size_t count) {
  if (count <= kMaxExcludeIds) return std::nullopt;
  return fmt::format("排除的题目过多：最多 {} 道，请减少后再试", kMaxExcludeIds);
}

std::optional<std::string> query_size_refusal(const BrowseQuery& query) {
  if (query.query && (utf8_char_count(*query.query) > kMaxQueryChars ||
                      query_words(without_nul(query).query.value_or("")).size() > kMaxQueryWords))
    return fmt::format("搜索内容过长：最多 {} 个字符、{} 个词，请缩短后再搜", kMaxQueryChars,
                       kMaxQueryWords);
  const std::pair<const std::vector<std::string>*, std::string_view> lists[] = {
      {&query.tags, "标签"},
      {&query.exclude_tags, "排除的标签"},
      {&query.knowledge_points, "知识点"},
      {&query.types, "题型"},
  };
  for (const auto& [list, name] : lists)
    if (list->size() > kMaxListMembers)
      return fmt::format("筛选条件过多：{}最多 {} 个，请减少后再搜", name, kMaxListMembers);
  return exclude_ids_refusal(query.exclude_ids.size());
}

namespace {

// The statement search_questions runs; none when the indexes show that nothing matches.
std::expected<std::optional<SqlStatement>, std::string> indexed_statement(
    LibIndex& index, const BrowseQuery& query) {
  if (auto refused = query_size_refusal(query)) return std::unexpected(std::move(*refused));
  constexpr std::string_view kStart = "SELECT qid FROM questions WHERE 1=1";
  WordRows rows;
  {
    // First the row index: the same statement over the columns it keeps, the words answered
    // by their exact rows. It cannot rank by the trigram table's score.
    WordRows exact;
    exact.exact = true;
    auto st = build_statement(index, query, &exact);
    if (!st) return std::unexpected(std::move(st.error()));
    rows.prechecks = std::move(exact.prechecks);
    if (!exact.unanswered && st->sql.find("bm25(") == std::string::npos) {
      if (exact.candidates && exact.candidates->empty()) return std::nullopt;
      std::string start = "SELECT qid FROM question_rows AS questions WHERE 1=1";
      if (exact.candidates) {
        start += " AND rowid IN (SELECT value FROM json_each(?))";
        st->params.emplace(st->params.begin(), row_set_json(*exact.candidates));
      }
      st->sql.replace(0, kStart.size(), start);
      // Over the few rows left the metadata is looked up by key rather than gathered whole.
      st->sql = replace_all(st->sql, kDocsFilter,
                            " AND EXISTS (SELECT 1 FROM docs WHERE docs.qid=questions.qid AND "
                            "docs.src_file=questions.src_file");
      return std::move(*st);
    }
  }
  auto st = build_statement(index, query, &rows);
  if (!st) return std::unexpected(std::move(st.error()));
  if (rows.candidates) {
    // Every row the statement can select is a candidate, so none means nothing matches.
    if (rows.candidates->empty()) return std::nullopt;
    // The candidates lead unless a trigram word's full-text match does, or they are so many
    // that reading the table in order is cheaper than looking each one up; then they only test.
    bool lead = st->sql.find(" AND questions MATCH ?") == std::string::npos;
    if (lead) {
      auto rows_held = largest_question_rowid(index);
      if (!rows_held) return std::unexpected(std::move(rows_held.error()));
      lead = rows.candidates->size() * 4 <
             static_cast<std::uint64_t>(std::max<std::int64_t>(*rows_held, 0));
    }
    st->sql.insert(kStart.size(), lead ? " AND rowid IN (SELECT value FROM json_each(?))"
                                       : " AND +rowid IN (SELECT value FROM json_each(?))");
    st->params.emplace(st->params.begin(), row_set_json(*rows.candidates));
  }
  return std::move(*st);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> search_questions(LibIndex& index,
                                                                      const BrowseQuery& query) {
  auto st = indexed_statement(index, query);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!*st) return std::vector<std::string>{};
  return run_question_id_query(index, **st);
}

std::expected<std::vector<SubjectHit>, std::string> search_questions_with_subjects(
    LibIndex& index, const BrowseQuery& query) {
  auto st = indexed_statement(index, query);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<SubjectHit> out;
  if (!*st) return out;
  constexpr std::string_view kSelect = "SELECT qid FROM ";
  SqlStatement& statement = **st;
  if (!statement.sql.starts_with(kSelect))
    return std::unexpected(std::string("search statement of an unknown form"));
  statement.sql.replace(0, kSelect.size(), "SELECT qid, subject FROM ");
  auto rows = run_question_pair_query(index, statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  out.reserve(rows->size());
  for (auto& [qid, subject] : *rows) out.push_back({std::move(qid), std::move(subject)});
  return out;
}

}  // namespace kovrin::app
