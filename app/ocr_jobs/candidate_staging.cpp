// The staging writers of an OCR run over the library's real candidate store.
#include <system_error>

#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_events.hpp"
#include "app/ocr_jobs/page_group.hpp"

namespace kovrin::app {

// Binds the functions of the candidate store to one library folder. Each closure holds its own
// copy of `library_root`, so the returned store can outlive the argument.
CandidateStagingStore candidate_staging_store(const std::filesystem::path& library_root) {
  CandidateStagingStore s;
  // Checks in the order given and stops at the first id without a folder; an empty list gives
  // none.
  s.first_missing_candidate_dir =
      [library_root](const std::vector<std::string>& item_ids) -> std::optional<std::string> {
    for (const std::string& id : item_ids) {
      // Links are followed; a folder that cannot be inspected counts as missing.
      std::error_code ec;
      // The overload with an error code returns false on failure instead of throwing.
      if (!std::filesystem::exists(pending_import_dir(library_root) / id, ec)) return id;
    }
    return std::nullopt;
  };
  s.write_candidate_artifact = [library_root](
                                   std::string_view item_id, std::string_view relative_path,
                                   std::string_view bytes) -> std::expected<void, std::string> {
    auto written = write_candidate_artifact(library_root, item_id, relative_path, bytes);
    // This error is passed on as it stands, whereas saving and deleting first turn theirs into
    // text.
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  };
  s.write_candidate_asset = [library_root](
                                std::string_view item_id, std::string_view name,
                                std::string_view bytes) -> std::expected<void, std::string> {
    auto written = write_candidate_asset(library_root, item_id, name, bytes);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  };
  // The page group keeps a failure as the text of its stage error.
  s.save_candidate =
      [library_root](const CandidateQuestion& candidate) -> std::expected<void, std::string> {
    auto saved = save_candidate(library_root, candidate);
    // From here on the error is plain text; a caller can no longer branch on its code.
    if (!saved) return std::unexpected(coded_error_text(saved.error()));
    return {};
  };
  s.delete_candidate =
      [library_root](std::string_view item_id) -> std::expected<void, std::string> {
    auto deleted = delete_candidate(library_root, item_id);
    if (!deleted) return std::unexpected(coded_error_text(deleted.error()));
    return {};
  };
  // Returns nothing, so the caller gets no result to check. The list is taken by value and belongs
  // to this call.
  s.emit_staged_events = [library_root](std::vector<CandidateQuestion> candidates) {
    emit_staged_events(library_root, candidates);
  };
  return s;
}

}  // namespace kovrin::app
