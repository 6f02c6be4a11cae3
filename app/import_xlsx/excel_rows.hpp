// The column mapping of an Excel import and the assembly of one data row into a staged
// candidate: the cells gathered by role, the question type and answer chosen, the question text
// written (META block, question, choices, solution).
//
//   if (auto bad = kovrin::app::validate_excel_mapping(mapping); !bad) return bad.error();
//   auto fields = kovrin::app::gather_excel_row(mapping.roles, row_texts);
//   auto candidate = kovrin::app::assemble_excel_candidate(fields, "题库.xlsx!Sheet1!R1");
//
// Errors are "E-CMD-IMPORT-EXCEL_MAP: ..." texts.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/import/candidate_records.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// Which sheet to import and one role word per column, in the preview's column order.
struct ExcelMapping {
  std::string sheet;
  std::vector<std::string> roles;
  friend bool operator==(const ExcelMapping&, const ExcelMapping&) = default;
};

// Reads the `mapping` argument: an object with `sheet` (text) and `roles` (list of texts), both
// required and each once; other keys are ignored.
std::expected<ExcelMapping, json::Error> deserialize_excel_mapping_args(const json::Value& value);

// The values of one row by role, each trimmed and not empty.
struct ExcelRowFields {
  std::vector<std::pair<std::size_t, std::string>> choices;  // (0..3 for A..D, text), column order
  std::optional<std::string> stem;
  std::optional<std::string> answer;
  std::optional<std::string> solution;
  std::optional<std::string> subject;
  std::optional<std::string> difficulty;
  std::optional<std::string> raw_question;
  friend bool operator==(const ExcelRowFields&, const ExcelRowFields&) = default;
};

// A mapping needs a `stem` or a `raw-question` column ("列映射不完整——…", tested first) and
// only the eleven role words ("非法列角色 `{}`" for the first other word). The sheet is not
// looked at.
std::expected<void, AppError> validate_excel_mapping(const ExcelMapping& mapping);

// The row's non-blank cells by the role of their column; a later column of a single-value role
// replaces an earlier one, choice cells append. Cells beyond the roles are not read.
ExcelRowFields gather_excel_row(const std::vector<std::string>& roles,
                                const std::vector<std::string>& row);

// The difficulty kept from a cell text: decimal digits only after at most one "+", 0 to 100.
std::optional<std::uint8_t> parse_excel_difficulty(std::string_view text);

// Appends "\begin{solution}\n  <text trimmed>\n\end{solution}\n"; nothing for none or blank.
void push_solution_block(std::string& tex, const std::optional<std::string>& solution);

// The candidate of a row, or none for a row without stem and raw question. A raw question makes
// an unstructured "text-ai" candidate of that text alone; otherwise a structured "excel"
// candidate: with choices a 单选题/多选题 whose answer is the bracketed list of the ASCII
// letters in the answer cell, without choices a 解答题 whose solution block holds the solution,
// preceded by a line "答案：<answer>" when the row has an answer too.
std::optional<CandidateQuestion> assemble_excel_candidate(const ExcelRowFields& fields,
                                                          std::string_view source_ref);

// What a structured row assembles to before it becomes a candidate.
struct AssembledExcelRow {
  std::string tex;
  std::string type;
  std::string subject;
  std::optional<std::string> answer;
};

// The pending "excel" candidate of an assembled row (fresh item id, confidence 1.0, now as
// `created_at`, the snippet lint of its text).
CandidateQuestion candidate_from_excel_row(AssembledExcelRow row, std::string_view source_ref);

}  // namespace kovrin::app
