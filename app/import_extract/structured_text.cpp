/*
 * Turns a text already in the question language into a single pending candidate. A text without a
 * META header but with old header comments is first rewritten: line endings, empty sections and
 * answer letters are converted, the result is migrated, and the header values are written into its
 * META. A text whose META is still absent or unclosed gets one more migration attempt. If that
 * does not help, the candidate is still returned, with zero confidence and a note. The order
 * matters, since each step reads the text the previous one left.
 */
#include "app/import_extract/structured_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "app/import_extract/answer_words.hpp"
#include "app/import_extract/candidate_notes.hpp"
#include "app/import_extract/matches_internal.hpp"
#include "app/import_store/candidate_meta.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_events.hpp"
#include "app/import_store/pattern.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"
#include "src/meta_edit.hpp"
#include "src/meta_scalar.hpp"
#include "src/migrate.hpp"
#include "src/parser.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kParseCode = "E-CMD-IMPORT-PARSE";
// The names go unescaped into the patterns of empty_section_line, so they must hold no regex
// metacharacters.
constexpr std::array<std::string_view, 8> kOldSections = {"analysis",    "hints",      "formula",
                                                          "reference",   "conclusion", "conditions",
                                                          "ProblemType", "script"};

// Needs at least one capital letter, so an already emptied \paren[] does not match. Group 1 holds
// the whole list, such as "A，C", for split_pieces to take apart.
const ImportPattern& old_answer_letters() {
  static const ImportPattern p(R"(\\paren\[\s*([A-Z](?:\s*[,，]\s*[A-Z])*)\s*\])",
                               "固定旧选项字母正则");
  return p;
}

// The \b keeps longer commands such as \itemize from matching.
const ImportPattern& choice_command() {
  static const ImportPattern p(R"(\\item\b\*?)", "固定选项命令正则");
  return p;
}

// Matches a line that holds only an empty environment and blanks, so one followed by other text
// stays. The patterns are built once, on the first call; index is not checked and must be below
// kOldSections.size().
const ImportPattern& empty_section_line(std::size_t index) {
  static const auto patterns = [] {
    std::array<std::unique_ptr<ImportPattern>, kOldSections.size()> all;
    for (std::size_t i = 0; i < kOldSections.size(); ++i) {
      const std::string n(kOldSections[i]);
      all[i] = std::make_unique<ImportPattern>(
          "(?m)^[ \\t]*\\\\begin\\{" + n + "\\}[ \\t]*\\\\end\\{" + n + "\\}[ \\t]*$",
          "固定旧格式空槽正则");
    }
    return all;
  }();
  return *patterns[index];
}

// Continues behind the inserted text, so a replacement that contains the searched string cannot
// loop. The searched string must not be empty.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Copies the gaps between matches, which relies on matches that come in text order and do not
// overlap. For the section patterns the line feed lies outside the match, so a blank line remains.
std::string remove_matches(std::string_view text, const ImportPattern& pattern) {
  std::string out;
  std::size_t copied = 0;
  for (const ImportPattern::Match& m : internal::all_matches(pattern, text)) {
    out.append(text, copied, m.begin() - copied);
    copied = m.end();
  }
  out.append(text, copied);
  return out;
}

// Splits at ASCII and full-width commas, trims each piece and drops empty ones: "函数，导数, 极值" gives
// three pieces. Stepping by single bytes cannot hit a false separator, because neither comma's
// first byte occurs inside another UTF-8 character.
std::vector<std::string> split_pieces(std::string_view value) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= value.size();) {
    std::size_t sep = 0;
    // The end of the value counts as a separator, so the last piece is stored too; adding 1 then
    // ends the loop.
    if (at == value.size()) {
      sep = 1;
    } else if (value[at] == ',') {
      sep = 1;
    } else if (value.substr(at).starts_with("，")) {
      sep = std::string_view("，").size();
    }
    if (sep == 0) {
      ++at;
      continue;
    }
    const std::string_view piece = trim(value.substr(start, at - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    at += sep;
    start = at;
  }
  return pieces;
}

// Stars the choices the stem's old answer letters name and empties that \paren; any doubt
// (not exactly one letters command, an item already starred, item counts that disagree)
// leaves the text as it is.
std::string mark_old_answer_letters(std::string text) {
  // Searching a copy with blanked comments keeps commented-out commands from counting. Offsets
  // found there are applied to the text itself, so blanking must preserve byte positions.
  const std::string blanked = blank_tex_comments(text);
  const auto question = find_environment(blanked, "question");
  if (!question) return text;
  const std::string_view body = std::string_view(blanked).substr(
      question->body_start, question->body_end - question->body_start);
  const auto choices = find_environment(body, "choices");
  if (!choices) return text;
  const std::string_view choices_body =
      body.substr(choices->body_start, choices->body_end - choices->body_start);
  const ChoiceScan scan = scan_choice_items(choices_body);
  if (scan.item_count == 0 || !scan.starred_letters.empty()) return text;
  // The stem ends where the choices begin, so a \paren inside an item is not taken for the answer.
  const std::string_view stem = body.substr(0, choices->begin);
  const auto letters = old_answer_letters().find(stem);
  if (!letters || old_answer_letters().find(stem, letters->end())) return text;
  std::vector<std::size_t> indices;
  // The pattern admits only single capital letters, so the first byte gives the item index: "B"
  // becomes 1.
  for (const std::string& piece : split_pieces(letters->group(stem, 1))) {
    indices.push_back(static_cast<std::size_t>(piece[0] - 'A'));
  }
  std::vector<std::size_t> items;
  for (const ImportPattern::Match& m : internal::all_matches(choice_command(), choices_body)) {
    items.push_back(m.end());
  }
  if (items.size() != scan.item_count) return text;
  const std::size_t choices_offset = question->body_start + choices->body_start;
  // Runs from the last item to the first, so that an inserted star does not shift the positions
  // still to be used. For "A,C" the third item is starred, then the first.
  for (std::size_t i = items.size(); i-- > 0;) {
    if (std::ranges::find(indices, i) != indices.end()) {
      text.insert(choices_offset + items[i], "*");
    }
  }
  // The stem lies before the choices, so the stars inserted above have not moved this offset.
  text.replace(question->body_start + letters->begin(), letters->end() - letters->begin(),
               "\\paren[]");
  return text;
}

// A failed migration and one that yields nothing both come back as nullopt; the callers then keep
// the text they had.
std::optional<std::string> migrated(std::string_view name, std::string_view source) {
  auto result = migrate_question_source(name, source);
  if (!result || !*result) return std::nullopt;
  return std::move((*result)->text);
}

std::optional<std::string> meta_text(const ParsedMeta& meta, const std::string& key) {
  const auto it = meta.fields.find(key);
  if (it == meta.fields.end()) return std::nullopt;
  return meta_scalar_text(it->second);
}

// Compares whole values, so a type not listed here, such as "论述题", passes through unchanged.
std::string legacy_type(const std::string& value) {
  for (std::string_view solve : {"简答题", "计算题", "简答", "计算", "解答"}) {
    if (value == solve) return "解答题";
  }
  if (value == "单选") return "单选题";
  if (value == "多选") return "多选题";
  if (value == "判断") return "判断题";
  if (value == "填空") return "填空题";
  return value;
}

// The META key and value a recognised header field becomes.
std::optional<std::pair<std::string, std::string>> meta_of_header(const std::string& key,
                                                                  const std::string& value) {
  // A field without a value, such as "% !KV subject:", is ignored and so leaves the migrated META
  // as it is.
  if (value.empty()) return std::nullopt;
  if (key == "subject" || key == "chapter") return std::pair{key, quote_meta_scalar(value)};
  if (key == "questionType")
    return std::pair{std::string("type"), quote_meta_scalar(legacy_type(value))};
  if (key == "knowledgePoints") {
    // Each piece is quoted on its own before joining, so the separating commas stay outside the
    // quoted values.
    std::string list = "[";
    const std::vector<std::string> pieces = split_pieces(value);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) list += ", ";
      list += quote_meta_scalar(pieces[i]);
    }
    return std::pair{std::string("points"), list + "]"};
  }
  return std::nullopt;
}

}  // namespace

// The position moves past a line before the line is examined, so skipped lines still make
// progress. Once ended is set, further calls return nullopt at once. The reader holds a view, so
// its text must outlive it unchanged.
std::optional<std::pair<std::string, std::string>> next_legacy_header_field(
    LegacyHeaderReader& reader) {
  while (!reader.ended && reader.position < reader.text.size()) {
    const std::size_t eol = reader.text.find('\n', reader.position);
    std::string_view line =
        reader.text.substr(reader.position, eol == std::string_view::npos ? std::string_view::npos
                                                                          : eol - reader.position);
    reader.position = eol == std::string_view::npos ? reader.text.size() : eol + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("\\begin{question}") != std::string_view::npos) {
      reader.ended = true;
      break;
    }
    line = trim(line);
    // The prefix is six bytes long, which is also where the key starts.
    if (line.size() < 6 || !line.starts_with("% !KV ")) continue;
    const std::string_view rest = line.substr(6);
    // A line with only a full-width colon has no match here and is skipped. "b:2:3" splits into
    // "b" and "2:3".
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    return std::pair{std::string(trim(rest.substr(0, colon))),
                     std::string(trim(rest.substr(colon + 1)))};
  }
  reader.ended = true;
  return std::nullopt;
}

std::expected<std::vector<CandidateQuestion>, AppError> parse_structured_import_text(
    std::string_view text, std::string_view source_name) {
  // A plain substring search: a marker inside a comment is enough to pass.
  if (text.find("\\begin{question}") == std::string_view::npos &&
      text.find("%%KOVRIN-META") == std::string_view::npos) {
    return std::unexpected(known_code_error(kParseCode, "未找到可识别的题目结构"));
  }
  // Counted before trimming, so the reference covers the whole input. Eleven line feeds and an
  // unterminated last line give 12; with a final line feed the count is 12 as well.
  std::size_t last_line = static_cast<std::size_t>(std::ranges::count(text, '\n'));
  if (!text.ends_with('\n')) ++last_line;
  if (last_line == 0) last_line = 1;

  std::string source(trim(text));
  // A text that already has a META header skips the conversion, even if old header comments are
  // present.
  if (!parse_meta_block(source).header_found) {
    std::vector<std::pair<std::string, std::string>> header;
    LegacyHeaderReader reader{source};
    while (auto field = next_legacy_header_field(reader)) header.push_back(std::move(*field));
    if (!header.empty()) {
      // CRLF goes first; otherwise each pair would turn into two line feeds. It also precedes the
      // section patterns, which allow only spaces and tabs before the line end.
      std::string converted = replace_all(replace_all(source, "\r\n", "\n"), "\r", "\n");
      for (std::size_t i = 0; i < kOldSections.size(); ++i) {
        converted = remove_matches(converted, empty_section_line(i));
      }
      converted = mark_old_answer_letters(std::move(converted));
      // Header values are written after migration, so they go into the META it produced. Without a
      // migration result the converted text is dropped and source stays as it was.
      if (auto current = migrated(source_name, converted)) {
        for (const auto& [key, value] : header) {
          const auto field = meta_of_header(key, value);
          if (!field) continue;
          auto updated = upsert_meta_field(*current, field->first, field->second);
          // The META editor answers text, which may begin with a code it names.
          if (!updated) return std::unexpected(app_error_from_message(std::move(updated.error())));
          *current = std::move(*updated);
        }
        source = std::move(*current);
      }
    }
  }

  // Parsed again because the conversion may have replaced source. After a repair the new text is
  // parsed too, so that meta and source agree.
  ParsedMeta meta = parse_meta_block(source);
  if (!meta.header_found || !meta.closed) {
    if (auto repaired = migrated(source_name, source)) {
      source = std::move(*repaired);
      meta = parse_meta_block(source);
    }
  }
  std::optional<std::string> problem;
  if (!meta.header_found) {
    problem = fmt::format("{}: META 缺失且无法自动补齐", kParseCode);
  } else if (!meta.closed) {
    problem = fmt::format("{}: META 块未闭合（缺 %%END-META）", kParseCode);
  }

  CandidateQuestion c;
  c.item_id = new_question_id(false);
  c.type = meta_text(meta, "type");
  c.subject = meta_text(meta, "subject");
  if (const auto it = meta.fields.find("answer"); it != meta.fields.end()) {
    c.answer = meta_value_text(it->second);
  }
  c.confidence = problem ? 0.0 : 1.0;
  c.source_type = "text-direct";
  c.source_ref = fmt::format("{}#L{}-L{}", source_name, 1, last_line);
  c.status = "pending";
  c.created_at = now_iso8601_utc();
  c.note = problem;
  // Must run before the next statement moves source away.
  c.lint = lint_snippet(source);
  c.tex = std::move(source);
  return std::vector<CandidateQuestion>{std::move(c)};
}

}  // namespace kovrin::app
