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

// An index result with the index's failure as the text the search functions answer.
template <class T>
std::expected<T, std::string> index_text_result(std::expected<T, IndexError> r) {
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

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

bool any_alphanumeric(std::string_view word) {
  std::size_t pos = 0;
  while (pos < word.size())
    if (is_alphanumeric(decode_utf8(word, pos))) return true;
  return false;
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

bool needs_docs_filter(const BrowseQuery& q) {
  return q.year || q.score || q.difficulty_min || q.difficulty_max || q.source ||
         q.knowledge_point || !q.knowledge_points.empty() || q.year_min || q.year_max ||
         q.score_min || q.score_max || q.accuracy_min || q.accuracy_max || q.has_answer ||
         q.has_analysis || q.has_image || q.has_table || q.has_media;
}

QuestionMetaFilter meta_filter(const BrowseQuery& q) {
  return {.year = q.year,
          .year_min = q.year_min,
          .year_max = q.year_max,
          .score = q.score,
          .score_min = q.score_min,
          .score_max = q.score_max,
          .difficulty_min = q.difficulty_min,
          .difficulty_max = q.difficulty_max,
          .accuracy_min = q.accuracy_min,
          .accuracy_max = q.accuracy_max,
          .has_answer = q.has_answer,
          .has_analysis = q.has_analysis,
          .has_image = q.has_image,
          .has_table = q.has_table,
          .has_media = q.has_media,
          .source = q.source,
          .knowledge_point = q.knowledge_point,
          .knowledge_points = q.knowledge_points,
          .any_knowledge_point = q.knowledge_point_mode == "any"};
}

QuestionSelection selection_of(std::string_view kind) {
  if (kind == "tag") return QuestionSelection::Tag;
  if (kind == "trash") return QuestionSelection::Trash;
  if (kind == "folder") return QuestionSelection::Folder;
  if (kind == "chapter") return QuestionSelection::Chapter;
  if (kind == "untagged") return QuestionSelection::Untagged;
  if (kind == "unchaptered") return QuestionSelection::Unchaptered;
  return QuestionSelection::All;
}

SearchOrder order_of(const BrowseQuery& q, bool ranked) {
  if (q.sel_kind == "random") return SearchOrder::Random;
  if (q.sort == "time") return SearchOrder::Time;
  if (q.sort == "p_value" || q.sort == "accuracy") return SearchOrder::Accuracy;
  if (q.sort == "difficulty") return SearchOrder::Difficulty;
  if (q.sort == "relevance" && ranked) return SearchOrder::Relevance;
  return SearchOrder::Table;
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
  return index_text_result(std::move(found));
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
    if (!found) return std::unexpected(std::move(found.error().message));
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
        if (!twins) return std::unexpected(std::move(twins.error().message));
        if (*twins) return std::nullopt;
      }
    }
  }
  return index_text_result(like_rows(index, word));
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
    push_trigram_word(sql, params, word);
    return true;
  }
  std::optional<RowSet> substring_rows;
  if (rows) {
    auto found = like_rows(index, word);
    if (!found) return std::unexpected(std::move(found.error().message));
    substring_rows = std::move(*found);
  }
  if (n >= 2 && has_cjk(word)) {
    if (auto expression = segmented_match_expression(word)) {
      auto found = precheck_once(index, *expression, subject, rows ? &rows->prechecks : nullptr);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) {
        if (rows) {
          auto named = jieba_rows(index, *expression);
          if (!named) return std::unexpected(std::move(named.error().message));
          push_named_rows_word(sql, params, *named, word);
          if (substring_rows) rows->narrow(row_union(*named, *substring_rows));
        } else {
          push_segmented_word(sql, params, std::move(*expression), word);
        }
        return false;
      }
    }
  }
  if (rows && substring_rows) rows->narrow(std::move(*substring_rows));
  push_like_term(sql, params, word);
  return false;
}

}  // namespace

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
    // A token of punctuation alone ("？", "，") is nothing to the word table's tokenizer: as a
    // phrase it matches no row and would make the whole word unmatchable there.
    if (!any_alphanumeric(token) || !seen.insert(token).second) continue;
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
  SqlStatement st{std::string(kSearchStatementStart), {}};
  std::string& sql = st.sql;
  std::vector<SqlParam>& params = st.params;

  push_subject_filter(sql, params, q.subject);
  push_not_tombstoned_clause(sql);

  push_selection(sql, params, selection_of(q.sel_kind), q.sel_value.value_or(""), q.exclude_ids,
                 q.folder_id);

  if (q.type_filter) push_type_group(sql, params, std::span(&*q.type_filter, 1));
  if (!q.types.empty()) push_type_group(sql, params, q.types);
  if (q.chapter) push_chapter_filter(sql, params, *q.chapter);
  if (needs_docs_filter(q)) push_question_meta_filter(sql, params, meta_filter(q));
  push_tag_conditions(sql, params, q.tags, q.tag_mode == "any", q.exclude_tags);

  bool ranked = false;
  const std::vector<std::string> words =
      q.query ? query_words(*q.query) : std::vector<std::string>{};
  for (const std::string& word : words) {
    auto trigram = append_word(index, sql, params, word, q.subject, rows);
    if (!trigram) return std::unexpected(std::move(trigram.error()));
    ranked = ranked || *trigram;
  }

  if (q.sel_kind != "trash") push_exclude_ids_clause(sql, params, q.exclude_ids);
  push_search_order(sql, params, order_of(q, ranked), q.seed.value_or(0));
  if (q.limit) push_limit(sql, *q.limit);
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
  return index_text_result(run_question_id_query(index, *st));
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
  WordRows rows;
  {
    // First the row index: the same statement over the columns it keeps, the words answered
    // by their exact rows. It cannot rank by the trigram table's score.
    WordRows exact;
    exact.exact = true;
    auto st = build_statement(index, query, &exact);
    if (!st) return std::unexpected(std::move(st.error()));
    rows.prechecks = std::move(exact.prechecks);
    if (!exact.unanswered && !orders_by_relevance(*st)) {
      if (exact.candidates && exact.candidates->empty()) return std::nullopt;
      run_over_row_table(*st, exact.candidates);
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
    bool lead = !matches_trigram_word(*st);
    if (lead) {
      auto rows_held = largest_question_rowid(index);
      if (!rows_held) return std::unexpected(std::move(rows_held.error().message));
      lead = rows.candidates->size() * 4 <
             static_cast<std::uint64_t>(std::max<std::int64_t>(*rows_held, 0));
    }
    limit_to_rows(*st, *rows.candidates, lead);
  }
  return std::move(*st);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> search_questions(LibIndex& index,
                                                                      const BrowseQuery& query) {
  auto st = indexed_statement(index, query);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!*st) return std::vector<std::string>{};
  return index_text_result(run_question_id_query(index, **st));
}

std::expected<std::vector<SubjectHit>, std::string> search_questions_with_subjects(
    LibIndex& index, const BrowseQuery& query) {
  auto st = indexed_statement(index, query);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<SubjectHit> out;
  if (!*st) return out;
  SqlStatement& statement = **st;
  if (!select_subject_too(statement))
    return std::unexpected(std::string("search statement of an unknown form"));
  auto rows = run_question_pair_query(index, statement);
  if (!rows) return std::unexpected(std::move(rows.error().message));
  out.reserve(rows->size());
  for (auto& [qid, subject] : *rows) out.push_back({std::move(qid), std::move(subject)});
  return out;
}

}  // namespace kovrin::app
