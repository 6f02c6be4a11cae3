#include "app/import_xlsx/command_rows.hpp"

#include <string>
#include <vector>

#include "app/import/candidate_records.hpp"
#include "app/import_xlsx/excel_commands.hpp"
#include "app/import_xlsx/excel_rows.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app {

template <>
struct ArgReader<ExcelMapping> : ArgReaderOf<&deserialize_excel_mapping_args> {};

// The mapping argument, read by hand: the sheet's name and one role word per column.
constexpr json::FieldDesc kExcelMappingFields[] = {
    shape_field("sheet", contract_type<std::string>),
    shape_field("roles", contract_type<std::vector<std::string>>),
};
constexpr json::TypeDesc kExcelMappingShape = shape("ExcelMapping", kExcelMappingFields);
template <>
struct ContractType<ExcelMapping> {
  static constexpr const json::TypeDesc* desc = &kExcelMappingShape;
};

namespace {

using S = std::string;
using SearchSt = State<"state", SearchState, "SearchState">;
constexpr Runs kBlocking = Runs::async_blocking;

// Every staged candidate the commit saved, in the candidate's own record form.
constexpr json::TypeDesc kCandidates{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kCandidateQuestionJson.desc};

}  // namespace

// The preview of a workbook and the commit of one sheet read up to 50 MiB of workbook and the
// commit writes every candidate: both on the blocking pool, answered when they end (the commit
// holds the index lock while it stages the rows).
void register_import_xlsx_commands(CommandRegistry& r) {
  r.add(command<Arg<"path", S>>(
      "import_excel_preview", kBlocking, [](S path) { return import_excel_preview(path); },
      Returns{&kImportExcelPreviewType}, Fails{"E-CMD-IMPORT-EXCEL_MAP"}));
  r.add(command<Arg<"libPath", S>, Arg<"path", S>, Arg<"mapping", ExcelMapping>, SearchSt>(
      "import_excel_commit", kBlocking,
      [](S lib_path, S path, ExcelMapping mapping, SearchState& search) {
        return import_excel_commit(lib_path, path, mapping, search);
      },
      Returns{&kCandidates}, Fails{"E-CMD-IMPORT-EXCEL_MAP", "E-CMD-IO", "E-CMD-LOCK"}));
}

}  // namespace kovrin::app
