// Re-splitting a staged candidate: its text goes through the AI structuring pipeline once more
// and the pictures already staged for it move over to the new candidates, which then take its
// place in the inbox.
//
//   auto fresh = kovrin::app::resplit_pending_candidate(root, old, ai, figures, steps.pipeline);
//   if (!fresh) return fail(app_error_from_message(fresh.error()));   // old one stays as it was
//
//   auto replaced = kovrin::app::run_import_resplit(lib_path, "q-1", ai, tpl, cache, search,
//                                                   gate, app, staging_steps());
//
// Blocking (AI calls, files): call it on the blocking pool. The command body holds the import
// gate for its whole run and SearchState only around the duplicate marks.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_images/image_staging.hpp"
#include "app/import_pipeline/text_import_stages.hpp"
#include "app/import_pipeline/text_staging.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app {

// The pictures staged for a candidate, from `assets` of its staging folder, each under the
// reference "assets/<name>" and its own name; only regular files are read (links are never
// followed, and a named pipe, socket or device is refused without waiting on it). Problems
// are recorded under their reference: "读取旧候选附件目录失败：…", "旧候选附件名非法，未迁移：…",
// "读取旧候选附件属性失败：…", "旧候选附件不是普通文件，拒绝跟随符号链接", "读取旧候选附件失败：…",
// and "旧候选声明的附件在暂存区不存在" for a name of the candidate's META `media` list that is
// not there. A missing folder gives an empty set.
StagedImageSet gather_old_candidate_images(const std::filesystem::path& library_root,
                                           const CandidateQuestion& old_candidate);

// The new candidates of the old one's text (pipeline with the text unchanged and count
// warnings suppressed, progress discarded) with its pictures bound to them. Fails with the
// pipeline's or the binding's error, or with the "E-CMD-IMPORT-ASSET" error "重拆分未替换原候选，
// 附件尚未完整迁移：<message>" when a new candidate carries an asset error. Writes only pictures
// into the new candidates' staging folders; the old candidate is not touched.
std::expected<std::vector<CandidateQuestion>, AppError> resplit_pending_candidate(
    const std::filesystem::path& library_root, const CandidateQuestion& old_candidate,
    const ImportAiChoice& ai, const FigureContext& figures, const TextImportSteps& steps);

// "删除旧候选失败（新候选已生成，可重试或手动清理）：" and the ids joined by ", ".
std::string old_candidates_not_deleted_error(const std::vector<std::string>& ids);

// "新候选未能全部保存，原候选已保留：" and "<id>：<cause>" of every failed save joined by "；".
std::string new_candidates_not_saved_error(const std::vector<CandidateSaveFailure>& failures);

// The `import_resplit` command's body. Holds the gate for the whole run (a poisoned one gives
// E-CMD-LOCK before any event); progress events of source type "text-ai": "collecting"/
// "started", the load (its failure ends the run without a failed event), "structuring"/
// "progress", the re-split (its failure: "staging"/"failed"), "deduplicating"/"progress", the
// duplicate marks under SearchState (a poisoned lock: E-CMD-LOCK), the embedding gate,
// "staging"/"progress" with the count, replace_candidates under "import_resplit", then
// "staging"/"completed" with the count and the new candidates. When a new candidate could not
// be saved the old one is kept and the run fails with the E-CMD-IO error of
// new_candidates_not_saved_error; when an old one could not be deleted, with that of
// old_candidates_not_deleted_error; both after
// "staging"/"failed".
std::expected<std::vector<CandidateQuestion>, AppError> run_import_resplit(
    const std::filesystem::path& lib_path, std::string_view item_id, const ImportAiChoice& ai,
    const std::optional<std::filesystem::path>& template_dir,
    const std::optional<std::filesystem::path>& cache_dir, SearchState& search, ImportGate& gate,
    AppHandle& app, const StagingSteps& steps);

}  // namespace kovrin::app
