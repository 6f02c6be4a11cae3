// The first step of an Excel import: every sheet of a workbook with its header, three sample
// rows, the number of data rows and a guessed role for each column.
//
//   auto sheets = kovrin::app::preview_excel_import("/home/t/题库.xlsx");
//   // (*sheets)[0].guessed == {"stem", "choice-a", ..., "answer"}
//
// The preview only reads. Failures are E-CMD-IMPORT-EXCEL_MAP errors (excel_map_error).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/import/preview_records.hpp"
#include "app/import_xlsx/excel_sheet.hpp"

namespace kovrin::app {

// The role word of a column from its header text: "stem", "answer", "solution", "subject",
// "difficulty", "raw-question", "choice-a".."choice-d" or "ignore", by the first of these
// substring tests that holds (Chinese words on the trimmed text, English words on its ASCII
// lower-cased form).
std::string guess_column_role(std::string_view header);

// "choice-a".."choice-d" for a one-byte header a-d (either case), or for a header holding
// "选项" whose last byte is a-d (either case); otherwise none. `trimmed` is the trimmed header,
// `lower` its ASCII lower-cased form.
std::optional<std::string> guess_choice_role(std::string_view trimmed, std::string_view lower);

// The preview record of one sheet from its text grid.
ExcelSheetPreview sheet_preview(std::string name, const SheetText& text);

// Every sheet of the workbook at `path`, in workbook order (hidden and chart sheets included);
// a worksheet part that several sheets name is parsed once. Fails with the opening and limit
// messages of the reader, with "读 sheet `{}` 失败：{}", when the cells of the sheets so far pass
// 5,000,000 and when their headers and sample rows pass 64 MiB of text; a failure returns no
// sheet at all.
std::expected<std::vector<ExcelSheetPreview>, AppError> preview_excel_import(std::string_view path);

}  // namespace kovrin::app
