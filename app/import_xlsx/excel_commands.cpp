#include "app/import_xlsx/excel_commands.hpp"

#include <utility>

#include "app/import/preview_records.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/import_store/import_events.hpp"
#include "app/import_xlsx/excel_commit.hpp"
#include "app/import_xlsx/excel_preview.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

namespace {

std::expected<json::Value, AppError> parsed(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(app_error_from_message(value.error().text()));
  return std::move(*value);
}

// The candidates as one compact JSON array.
std::string candidate_list_text(const std::vector<CandidateQuestion>& candidates) {
  std::string out(1, '[');
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i) out += ',';
    out += candidate_compact_text(candidates[i]);
  }
  out += ']';
  return out;
}

constexpr json::TypeDesc kSheets{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kExcelSheetPreviewJson.desc};
constexpr json::FieldDesc kPreviewFields[] = {
    {"sheets", &kSheets, nullptr, false, json::Omit::never}};

}  // namespace

constinit const json::TypeDesc kImportExcelPreviewType{.kind = json::Kind::record,
                                                       .name = "ImportExcelPreview",
                                                       .fields = kPreviewFields,
                                                       .field_count = 1};

std::expected<json::Value, AppError> import_excel_preview(const std::string& path) {
  auto sheets = preview_excel_import(path);
  if (!sheets) return std::unexpected(std::move(sheets.error()));
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("sheets");
  w.begin_array();
  for (const auto& sheet : *sheets) serialize_excel_sheet_preview(w, sheet);
  w.end_array();
  w.end_object();
  return parsed(text);
}

std::expected<json::Value, AppError> import_excel_commit(const std::string& lib_path,
                                                         const std::string& path,
                                                         const ExcelMapping& mapping,
                                                         SearchState& search) {
  const auto root = resolve_library_root(lib_path);
  std::string reply;
  {
    auto held = lock_state(search);
    if (!held) return std::unexpected(std::move(held.error()));
    LibIndex* index = (*held)->has_value() ? &***held : nullptr;
    auto staged = commit_excel_import(root, path, mapping, index);
    if (!staged) {
      emit_import_event(root, "import.failed", "excel", 0, coded_error_text(staged.error()));
      return std::unexpected(std::move(staged.error()));
    }
    emit_staged_events(root, *staged);
    reply = candidate_list_text(*staged);
  }
  return parsed(reply);
}

}  // namespace kovrin::app
