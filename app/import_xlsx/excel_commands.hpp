// The two commands of the Excel import: the preview of a workbook's sheets and the commit of
// one sheet into staged candidates, with the library root chosen, the index lock held and the
// import events recorded.
//
//   auto reply = kovrin::app::import_excel_commit(lib_path, path, mapping, search_state);
//   // the staged candidates, or the application error (after one "import.failed" line)
#pragma once

#include <expected>
#include <string>

#include "app/error/app_error.hpp"
#include "app/import_xlsx/excel_rows.hpp"
#include "app/index/search_state.hpp"
#include "base/json/codec.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// {"sheets": [...]} of preview_excel_import, or its failure as the application error.
std::expected<json::Value, AppError> import_excel_preview(const std::string& path);

// The record form of the preview's reply, each sheet in its own record form.
extern const json::TypeDesc kImportExcelPreviewType;

// Resolves the library root of `lib_path`, locks `search` (E-CMD-LOCK when poisoned, no event)
// and commits the sheet with the open index (none when no library index is open). Success
// records one "import.staged" line per source type and replies the candidates; a failure
// records "import.failed" (source "excel", count 0, the failure text) and replies the
// application error of that text. The lock is released before the reply.
std::expected<json::Value, AppError> import_excel_commit(const std::string& lib_path,
                                                         const std::string& path,
                                                         const ExcelMapping& mapping,
                                                         SearchState& search);

}  // namespace kovrin::app
