// The review inbox and the commands that act on its rows: the listing of staged candidates,
// library questions still tagged `needs_review` and failed OCR pages; approving one candidate
// (with the import event log), approving a batch of OCR candidates for later review, retrying a
// failed row, editing and discarding a candidate, and completing the review of a library
// question.
//
//   auto rows = kovrin::app::inbox_list("/lib", search_state);   // JSON array of InboxItem
//   auto q = kovrin::app::approve_candidate_and_log("/lib", "q-1", false, state, hook, gate);
//
// Every command takes the library path as the import commands read it (resolve_library_root)
// and uses the index the search state holds only when it is the index of that library; any
// other index counts as none ("题库尚未加载"), so that no question is written into one library
// and indexed or checked for clashes in another. Lock order: ImportGate, the search state, the
// question write lock. The bodies block on files and databases: the command rows run them on
// the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_scope/asset_scope.hpp"
#include "app/commands/import_gate.hpp"
#include "app/error/app_error.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_review/approval.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/index/search_state.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// One inbox row; absent values are written as null.
struct InboxItem {
  std::string id;
  std::string origin;  // "pending", "library" or "ocr_page"
  std::string status;  // "ready_to_import", "needs_review" or "failed"
  std::optional<CandidateQuestion> candidate;
  std::optional<std::string> question_id;
  std::optional<std::string> job_id;
  std::optional<std::uint32_t> page_index;
  std::optional<InboxError> error;
  std::string created_at;
  std::string updated_at;
};

// The compact JSON object of a row, every key present, in field order.
json::Value serialize_inbox_item(const InboxItem& item);

// {"item_id", "error"} of a batch item whose approval failed.
json::Value batch_approve_failure_value(std::string_view item_id, std::string_view error);

// The rows of the library at `root` with its open index: library rows by question id, then
// pending rows oldest first (a candidate whose import key a library row carries is left out),
// then failed OCR pages of which no candidate is staged, by job and page. Runs the orphan sweep
// first. Fails with the error of the failing query (its text read as the error it names),
// listing or OCR job database.
std::expected<std::vector<InboxItem>, AppError> collect_inbox_items(
    const std::filesystem::path& root, LibIndex& index);

// The page images the review pane shows beside the rows' OCR candidates: each candidate's
// source when it is itself an image file (an absolute path ending in .png, .jpg, .jpeg, .webp,
// .gif or .bmp, in any case, and, when it is a link, leading to a file so named), once each,
// in row order.
std::vector<std::filesystem::path> ocr_page_images(const std::vector<InboxItem>& rows);

// Command `inbox_list`. With a scope, the window may then load exactly the rows' page images
// (a file that is not there is left out; the pane says it could not load it).
std::expected<json::Value, AppError> inbox_list(const std::string& lib_path, SearchState& state,
                                                AssetScope* scope = nullptr);

// Command `import_approve`: the normal approval of one candidate, with "import.completed" or
// "import.failed" in the import event log.
std::expected<json::Value, AppError> approve_candidate_and_log(const std::string& lib_path,
                                                               const std::string& item_id,
                                                               bool reassign, SearchState& state,
                                                               const PluginTextHook& hook,
                                                               ImportGate& gate);

// Command `inbox_batch_approve_for_review`: {"succeeded": [...], "failed": [...]}; a failing
// item is recorded on its candidate (error with attempts counted up) and never fails the call.
std::expected<json::Value, AppError> approve_candidates_for_review(
    const std::string& lib_path, const std::vector<std::string>& item_ids, SearchState& state,
    ImportGate& gate);

// Command `inbox_retry` on a "pending:", "library:" or "ocr-page:" row id.
std::expected<json::Value, AppError> inbox_retry(const std::string& lib_path,
                                                 const std::string& row_id, ImportGate& gate);

// The job id and page index of the text after "ocr-page:" (split at its last colon; the index
// a decimal 32-bit number, optionally with "+"), or none.
std::optional<std::pair<std::string, std::uint32_t>> parse_ocr_page_row_key(std::string_view key);

// Command `import_update_pending`: the saved candidate.
std::expected<json::Value, AppError> import_update_pending(const std::string& lib_path,
                                                           const std::string& item_id,
                                                           const std::string& tex,
                                                           ImportGate& gate);

// Command `import_check_semantic`: under the gate, the candidate with its semantic flags
// replaced by the AI check's findings (none when the check fails), `updated_at` renewed and
// saved; the store's failures as their "E-CMD-IO" errors.
std::expected<json::Value, AppError> run_import_check_semantic(
    const std::string& lib_path, const std::string& item_id, const Provider& provider,
    const std::string& model, const std::optional<std::string>& api_key, ImportGate& gate);

// Command `import_update_ocr_region`: under the gate, the OCR candidate with its page region
// replaced and saved, nothing else changed; E-CMD-OCR-REGION refusals reach the interface in
// the detail of an E-CMD-IO error.
std::expected<json::Value, AppError> update_candidate_region(const std::string& lib_path,
                                                             const std::string& item_id,
                                                             const OcrRegion& region,
                                                             ImportGate& gate);

// Command `import_discard`: null.
std::expected<json::Value, AppError> import_discard(const std::string& lib_path,
                                                    const std::string& item_id, ImportGate& gate);

// Command `inbox_complete_review`: writes the reviewed source (tag `needs_review` dropped, lint
// gate passed) over the question's file after backing the old text up as saving does, re-indexes
// it (the old bytes put back exactly when that fails) and discards the staged candidates of its
// `ocr_import_key`.
std::expected<json::Value, AppError> inbox_complete_review(const std::string& lib_path,
                                                           const std::string& question_id,
                                                           const std::string& edited_tex,
                                                           SearchState& state);

}  // namespace kovrin::app
