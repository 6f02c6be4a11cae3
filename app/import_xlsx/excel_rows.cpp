/*
 * Turns a column mapping and the cell texts of one row into a pending candidate question. The
 * mapping is decoded and validated first; gather_excel_row then files the cells by role, and
 * assemble_excel_candidate chooses between raw text, an open question and a choice question.
 * Structured rows are written as LaTeX and finished by candidate_from_excel_row, raw ones by
 * raw_text_candidate. Validation has to come before gathering, because gathering drops the cells
 * of an unknown role without an error.
 */
#include "app/import_xlsx/excel_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "app/import_extract/candidate_notes.hpp"
#include "app/import_store/candidate_meta.hpp"
#include "app/import_store/import_events.hpp"
#include "app/import_xlsx/excel_sheet.hpp"
#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"

namespace kovrin::app {

namespace {

using json::field;

constexpr json::FieldDesc kMappingFields[] = {
    field<&ExcelMapping::sheet>("sheet"),
    field<&ExcelMapping::roles>("roles"),
};
constexpr auto kMappingJson = json::record<ExcelMapping>("ExcelMapping", kMappingFields);

// Keep in step with the branches of gather_excel_row: a word accepted here without a branch there
// has its cells dropped, which is how "ignore" works.
constexpr std::array<std::string_view, 11> kRoleWords = {
    "stem",   "raw-question", "choice-a", "choice-b",   "choice-c", "choice-d",
    "answer", "solution",     "subject",  "difficulty", "ignore"};

std::string answer_list(const std::vector<char>& letters) {
  std::string out = "[";
  for (std::size_t i = 0; i < letters.size(); ++i) {
    if (i) out += ", ";
    out += letters[i];
  }
  return out + "]";
}

// The distinct ASCII letters of `answer`, upper-cased, in alphabetical order.
std::vector<char> answer_letters(std::string_view answer) {
  // One flag per letter removes duplicates and sorts at once: "c, A c" gives A, C. The bytes of
  // non-ASCII UTF-8 characters lie outside both ranges, so "b、d" gives B, D.
  std::array<bool, 26> seen{};
  for (char c : answer) {
    if (c >= 'a' && c <= 'z') seen[static_cast<std::size_t>(c - 'a')] = true;
    if (c >= 'A' && c <= 'Z') seen[static_cast<std::size_t>(c - 'A')] = true;
  }
  std::vector<char> out;
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (seen[i]) out.push_back(static_cast<char>('A' + i));
  return out;
}

CandidateQuestion raw_text_candidate(std::string_view raw, std::string_view source_ref) {
  CandidateQuestion c;
  c.item_id = new_question_id(false);
  // The text is only trimmed. Type, subject and answer stay unset and no lint is run on this path.
  c.tex = std::string(trim(raw));
  c.confidence = 0.0;
  c.source_type = "text-ai";
  c.source_ref = std::string(source_ref);
  c.status = "pending";
  c.created_at = now_iso8601_utc();
  c.note = "已保留原文，请在审核面板点击「重新整理结构」使用 AI 拆分";
  return c;
}

}  // namespace

std::expected<ExcelMapping, json::Error> deserialize_excel_mapping_args(const json::Value& value) {
  return json::from_args(value, kMappingJson);
}

std::expected<void, AppError> validate_excel_mapping(const ExcelMapping& mapping) {
  const auto& roles = mapping.roles;
  const bool has_text_column = std::any_of(roles.begin(), roles.end(), [](const std::string& r) {
    return r == "stem" || r == "raw-question";
  });
  if (!has_text_column)
    return std::unexpected(
        excel_map_error("列映射不完整——至少需要一个「题干」列或一个「整题文本」列"));
  for (const std::string& role : roles) {
    // The match is exact and case-sensitive, so "Stem" is refused. A role may appear more than
    // once.
    if (std::find(kRoleWords.begin(), kRoleWords.end(), role) == kRoleWords.end())
      return std::unexpected(excel_map_error(fmt::format("非法列角色 `{}`", role)));
  }
  return {};
}

ExcelRowFields gather_excel_row(const std::vector<std::string>& roles,
                                const std::vector<std::string>& row) {
  ExcelRowFields f;
  for (std::size_t k = 0; k < roles.size() && k < row.size(); ++k) {
    const std::string_view text = trim(row[k]);
    // Blank cells are skipped before the role is looked at, so a blank later `stem` column does
    // not erase the text of an earlier one.
    if (text.empty()) continue;
    const std::string& role = roles[k];
    // The length test guards role[7], the letter after the seven bytes of "choice-"; "choice-c"
    // gives index 2.
    if (role.starts_with("choice-") && role.size() == 8 && role[7] >= 'a' && role[7] <= 'd') {
      f.choices.emplace_back(static_cast<std::size_t>(role[7] - 'a'), std::string(text));
    } else if (role == "stem") {
      f.stem = std::string(text);
    } else if (role == "answer") {
      f.answer = std::string(text);
    } else if (role == "solution") {
      f.solution = std::string(text);
    } else if (role == "subject") {
      f.subject = std::string(text);
    } else if (role == "difficulty") {
      f.difficulty = std::string(text);
    } else if (role == "raw-question") {
      f.raw_question = std::string(text);
    }
  }
  return f;
}

std::optional<std::uint8_t> parse_excel_difficulty(std::string_view text) {
  // Only one sign is removed: "++5" then fails on the second plus, and a lone "+" is left empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Leading zeros are part of the number, not of its length: "0007" is 7. The value stops
  // growing once it is past 255, so any run of digits is read without overflow.
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The largest value reachable is 255 * 10 + 9 = 2559. The loop still visits the remaining
    // characters, so a stray letter after many digits is found.
    if (value <= 255) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 100) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

void push_solution_block(std::string& tex, const std::optional<std::string>& solution) {
  if (!solution) return;
  const std::string_view text = trim(*solution);
  if (text.empty()) return;
  tex += "\\begin{solution}\n  ";
  tex += text;
  tex += "\n\\end{solution}\n";
}

std::optional<CandidateQuestion> assemble_excel_candidate(const ExcelRowFields& fields,
                                                          std::string_view source_ref) {
  // A raw question wins over everything else in the row, even a filled stem and choices.
  if (fields.raw_question) return raw_text_candidate(*fields.raw_question, source_ref);
  if (!fields.stem) return std::nullopt;

  CandidateMetaFields meta;
  // This id goes into the META block; candidate_from_excel_row draws another one for the item.
  meta.id = new_question_id(false);
  meta.subject = fields.subject.value_or("未分类");
  if (fields.difficulty) meta.difficulty = parse_excel_difficulty(*fields.difficulty);

  auto choices = fields.choices;
  // Puts the options in A to D order whatever the column order. Stability keeps two columns of the
  // same letter in column order: (3, d), (0, a1), (0, a2) becomes a1, a2, d.
  std::stable_sort(choices.begin(), choices.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  AssembledExcelRow row;
  row.subject = meta.subject;
  const std::string question_head = "\\begin{question}\n  " + *fields.stem + "\n";
  if (choices.empty()) {
    // Type and answer must be in `meta` before the block is rendered, here and in the choice
    // branch.
    meta.type = row.type = "解答题";
    row.tex = render_candidate_meta_block(meta) + question_head + "\\end{question}\n";
    if (fields.solution && fields.answer) {
      // Both columns were filled: the answer stays in front of the solution instead of being
      // dropped without a word.
      push_solution_block(row.tex, "答案：" + *fields.answer + "\n  " + *fields.solution);
    } else {
      // At most one of the two is filled here, so an answer alone becomes the solution; with
      // neither, nothing is appended.
      push_solution_block(row.tex, fields.solution ? fields.solution : fields.answer);
    }
  } else {
    const auto letters = answer_letters(fields.answer.value_or(""));
    // The count includes letters that have no choice column: "b、d、E" with columns B and D is still
    // a 多选题. No letter at all gives a 单选题 without an answer.
    meta.type = row.type = letters.size() >= 2 ? "多选题" : "单选题";
    if (!letters.empty()) meta.answer = row.answer = answer_list(letters);
    row.tex = render_candidate_meta_block(meta) + question_head + "  \\begin{choices}\n";
    for (const auto& [index, text] : choices) {
      // The letter comes from the column's role, not from the position in the list: with only B
      // and D present, answer B stars the first item.
      const char letter = static_cast<char>('A' + index);
      const bool correct = std::find(letters.begin(), letters.end(), letter) != letters.end();
      row.tex += "    \\item";
      if (correct) row.tex += '*';
      row.tex += ' ';
      row.tex += text;
      row.tex += '\n';
    }
    row.tex += "  \\end{choices}\n\\end{question}\n";
    push_solution_block(row.tex, fields.solution);
  }
  return candidate_from_excel_row(std::move(row), source_ref);
}

CandidateQuestion candidate_from_excel_row(AssembledExcelRow row, std::string_view source_ref) {
  CandidateQuestion c;
  c.item_id = new_question_id(false);
  // The lint has to read the text before the next line moves it away.
  c.lint = lint_snippet(row.tex);
  c.tex = std::move(row.tex);
  c.type = std::move(row.type);
  c.subject = std::move(row.subject);
  c.answer = std::move(row.answer);
  c.confidence = 1.0;
  c.source_type = "excel";
  c.source_ref = std::string(source_ref);
  c.status = "pending";
  c.created_at = now_iso8601_utc();
  return c;
}

}  // namespace kovrin::app
