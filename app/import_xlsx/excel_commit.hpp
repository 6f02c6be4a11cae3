// The Excel import commit: one sheet of a workbook, under the column mapping the user
// confirmed, becomes staged candidates in the library's inbox, with a snapshot of the workbook.
//
//   auto staged = kovrin::app::commit_excel_import(root, "/home/t/题库.xlsx", mapping, &index);
//   if (!staged) return std::unexpected(std::move(staged.error()));
//
// Runs on the calling thread; the caller holds the lock of the index it hands in.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/import/candidate_records.hpp"
#include "app/import_xlsx/excel_rows.hpp"

namespace kovrin::app {

struct LibIndex;

// The name the workbook is snapshotted under: `file_name`, or "import.xlsx" when it is empty or
// holds "/", "\" or "..".
std::string excel_snapshot_file_name(std::string_view file_name);

// Validates the mapping, reads the workbook (size, archive and cell limits), snapshots it
// under `.pending-import/.snapshots/<fresh id>/`, assembles every data row (source reference
// "<file>!<sheet>!R<n>", n from 1 below the header), marks duplicates against `index` when
// one of this library is given, saves the candidates in row order and returns them. Fails with an
// excel_map_error, or with the candidate store's error of the first save that fails (the candidates
// saved before it stay).
std::expected<std::vector<CandidateQuestion>, AppError> commit_excel_import(
    const std::filesystem::path& library_root, std::string_view workbook_path,
    const ExcelMapping& mapping, LibIndex* index);

// Fills `dup_hint` and `duplicates` (source "local") of each candidate that the index finds a
// likely duplicate of; failures are logged and leave the candidate as it was. Nothing is marked
// when `index` is not the index of the library at `library_root`.
void annotate_excel_candidate_duplicates(const std::filesystem::path& library_root, LibIndex* index,
                                         std::vector<CandidateQuestion>& candidates);

}  // namespace kovrin::app
