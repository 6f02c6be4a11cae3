// A page group of an OCR job on its way into the review inbox: its candidates staged into
// `.pending-import/<item id>/` all or nothing, then a checkpoint of its pages in the job
// database, with the seam keys that let the next group drop questions already staged across
// the boundary.
//
//   clean_interrupted_page_group_candidates(gate, root, job_id, claim.page_indices);
//   auto ids = stage_ocr_page_group(ctx, work, store);   // store: the candidate writers
//   if (ids) checkpoint_page_group_completed(root, work);
//   else checkpoint_page_group_failed(ctx, work, "E-CMD-OCR-STAGE", fmt_app_error(ids.error()));
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "app/import/candidate_records.hpp"
#include "app/ocr_jobs/ocr_job_store.hpp"
#include "app/ocr_jobs/ocr_page_cache.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

// The mutual-exclusion lock of the import and OCR commands (the `lock` of an ImportGate).
using ImportGateLock = std::shared_ptr<PoisonMutex<std::monostate>>;

struct OcrRunContext {
  std::filesystem::path library_root;
  std::vector<CachedImageFile> cache_images;
  ImportGateLock import_gate;  // none when the run holds no gate
};

struct StagedOcrCandidate {
  CandidateQuestion candidate;
  std::vector<std::string> image_names;  // page-cache images its text references
  std::string window_json;
  std::string seam_key;  // may be empty
  std::uint64_t window_index = 0;
};

struct OcrPageGroupWork {
  OcrPageClaim claim;
  std::string text;
  std::vector<StagedOcrCandidate> candidates;
};

struct LoadedCacheImage {
  std::string source_path;
  std::string name;
  std::string bytes;
};

struct CandidateImageRefs {
  std::string item_id;
  std::vector<std::string> image_names;
};

struct ImageStagingFailure {
  std::string item_id;
  std::string image_name;
  friend bool operator==(const ImageStagingFailure&, const ImageStagingFailure&) = default;
};

// The candidate store's writers that staging needs, handed in by the caller.
struct CandidateStagingStore {
  // The first id of the list whose staging folder does not exist yet.
  std::function<std::optional<std::string>(const std::vector<std::string>& item_ids)>
      first_missing_candidate_dir;
  std::function<std::expected<void, std::string>(
      std::string_view item_id, std::string_view relative_path, std::string_view bytes)>
      write_candidate_artifact;
  std::function<std::expected<void, std::string>(std::string_view item_id, std::string_view name,
                                                 std::string_view bytes)>
      write_candidate_asset;
  std::function<std::expected<void, std::string>(const CandidateQuestion&)> save_candidate;
  std::function<std::expected<void, std::string>(std::string_view item_id)> delete_candidate;
  std::function<void(std::vector<CandidateQuestion>)> emit_staged_events;
};

// The writers of the library's candidate store (`.pending-import/<item id>/`), with the staged
// candidates announced in the library's import event log.
CandidateStagingStore candidate_staging_store(const std::filesystem::path& library_root);

// "ocr-<job>-p<page>-q<question>".
std::string ocr_candidate_item_id(std::string_view job_id, std::uint32_t page_index,
                                  std::uint32_t question_index);

// Writes every found image of every ref with the store's asset writer; failures are logged and
// listed in the order they happened.
std::vector<ImageStagingFailure> stage_candidate_images(
    const CandidateStagingStore& store, const std::vector<CandidateImageRefs>& refs,
    const std::vector<LoadedCacheImage>& images);

void note_failed_image_staging(std::vector<CandidateQuestion>& candidates,
                               const std::vector<ImageStagingFailure>& failures);

// Stages the group's candidates all or nothing: on a failure the staging folders this call
// created are removed again and the error is E-CMD-OCR-FAILED with "E-CMD-OCR-STAGE: …".
std::expected<std::vector<std::string>, AppError> stage_ocr_page_group(
    const OcrRunContext& ctx, const OcrPageGroupWork& work, const CandidateStagingStore& store);

// Removes the staging folders an interrupted attempt left for these pages (symbolic links and
// plain files are left alone).
std::expected<void, std::string> clean_interrupted_page_group_candidates(
    const ImportGateLock& gate, const std::filesystem::path& library_root, std::string_view job_id,
    const std::vector<std::uint32_t>& page_indices);

// The seam keys of the group: an entry for every claimed page, the keys of its candidates in
// order.
OcrSeamKeys page_group_seam_keys(const OcrPageGroupWork& work);

std::expected<void, AppError> checkpoint_page_group_completed(
    const std::filesystem::path& library_root, const OcrPageGroupWork& work);

// Best effort: every failure is logged.
void checkpoint_page_group_failed(const OcrRunContext& ctx, const OcrPageGroupWork& work,
                                  std::string_view error_code, std::string_view error_message);

// True when this call claimed the pages and failed them with "E-CMD-OCR-AI-BUDGET"; false
// when another worker holds one of them or one is completed.
std::expected<bool, AppError> fail_over_budget_pages(Connection& db, std::string_view job_id,
                                                     const std::vector<std::uint32_t>& pages,
                                                     std::string_view message);

void drop_seen_seam_candidates(std::vector<StagedOcrCandidate>& candidates,
                               const std::set<std::string>& seen_keys);

}  // namespace kovrin::app
