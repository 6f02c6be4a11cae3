// Text staging: one named text (pasted, dropped, or extracted by another import) becomes staged
// candidates in the library's `.pending-import`, where the review inbox shows them. A text
// written in the question language is parsed directly; any other text is structured by AI
// through the staged text import when the caller has an AI choice, and otherwise (or when the
// AI fails) kept whole as one placeholder candidate that the reviewer re-structures later.
//
//   auto staged = kovrin::app::stage_text_candidates(root, "a.txt", text, std::nullopt,
//                                                    std::nullopt, sink, steps);
//   if (!staged) return fail(staged.error());   // "E-CMD-IMPORT-PARSE: 预计需要 41 次 …"
//   annotate_candidate_duplicates(root, index, staged->candidates);
//   save_candidates(root, "import_structure", staged->candidates);
//
// Blocking (AI calls, files); call it on a worker thread. Only run_import_stage_text takes a
// lock (SearchState, for its whole run); the other operations leave locking to their callers.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_pipeline/text_import_stages.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app {

// The semantic de-duplication of new candidates by embeddings: computed on a snapshot of the
// open index outside its lock and applied afterwards, recorded on the candidates as flags or
// notes; never fails.
using EmbeddingGate =
    std::function<void(const std::filesystem::path& library_root, SearchState& search,
                       std::vector<CandidateQuestion>& candidates, const ImportAiChoice& ai)>;

// The steps of other modules that staging runs: those of the text pipeline, and the embedding
// gate of the file staging (skipped when not set).
struct StagingSteps {
  TextImportSteps pipeline;
  EmbeddingGate embedding_gate;
};

// The real steps: text_import_steps() and dedup_candidates_by_embedding_snapshot with the AI
// choice's provider and key.
StagingSteps staging_steps();

struct ImportStageOutput {
  std::vector<CandidateQuestion> candidates;  // not saved yet
  // The image references of the AI pipeline, parallel to `candidates`; none on other paths.
  std::optional<std::vector<TextImportImageRefs>> extra;
  bool ai_structured = false;  // the AI pipeline produced the candidates
};

// "未开启 AI 或未配置 provider，请到「设置 → AI」配置后，在收件箱选中此题点击「重新整理结构」按钮".
extern const std::string_view kNoAiPlaceholderNote;

// "AI 结构化失败（<failure>），已保留原文候选，请到收件箱选中此题点击「重新整理结构」重试".
std::string ai_failed_placeholder_note(std::string_view failure);

// The decision for one text, with `progress` told each stage. Direct path (a "\begin{question}"
// outside TeX comments): "validating", the direct parser, then, when the text has no META
// header and the library's subject can be read, that subject written into every candidate
// whose subject is absent or exactly "TODO" (META line, `subject`, lint again). Otherwise the
// text (line breaks made LF) must fit into the AI-call limit (40; 80 for the question-anchored
// window model of the AI choice), with or without AI: the "E-CMD-IMPORT-PARSE" error "预计需要
// {n} 次 AI 调用，超过单次导入上限（{limit} 次），请手动拆成多个文件后重新拖入"; then the AI
// pipeline with the choice (its failure leaves one placeholder with the failure's text in its
// note), or without a choice "structuring" and one placeholder with kNoAiPlaceholderNote. A
// source-type override replaces every candidate's source type (with "-ai" appended on the AI path).
// Saves nothing.
std::expected<ImportStageOutput, AppError> stage_text_candidates(
    const std::filesystem::path& library_root, std::string_view file_name, std::string_view content,
    const std::optional<std::string>& source_type_override,
    const std::optional<ImportAiChoice>& ai_choice, const StageObserver& progress,
    const TextImportSteps& steps);

// A pending "text-ai" candidate holding the text unchanged, with a new id, the note, the
// subject, `source_ref` = the file name, its lint and confidence 0.
CandidateQuestion placeholder_candidate_from_text(std::string_view content,
                                                  std::string_view file_name, std::string_view note,
                                                  std::string_view subject);

// Fills `duplicates` (source "local", the library question's text when it could be loaded,
// else "") and `dup_hint` (the first hit) of every candidate that has hits in `index`; does
// nothing without an index, or when `index` is not the index of the library at `library_root`
// (another library's questions are no duplicates of these). Problems are logged and leave the
// candidate as it was. The caller holds the index's lock.
void annotate_candidate_duplicates(const std::filesystem::path& library_root, LibIndex* index,
                                   std::vector<CandidateQuestion>& candidates);

// The same under SearchState's lock, released at once; fails only when the lock cannot be had.
std::expected<void, AppError> mark_candidate_duplicates(const std::filesystem::path& library_root,
                                                        SearchState& search,
                                                        std::vector<CandidateQuestion>& candidates);

// A candidate that could not be written.
struct CandidateSaveFailure {
  std::string item_id;
  std::string message;

  friend bool operator==(const CandidateSaveFailure&, const CandidateSaveFailure&) = default;
};

// Writes every candidate (a failure is logged as "[<label>] 保存候选 <id> 失败：<cause>" and the
// others are still written), then one "import.staged" line per source type of the candidates
// that were written. Gives the failures in order; never fails.
std::vector<CandidateSaveFailure> save_candidates(const std::filesystem::path& library_root,
                                                  std::string_view label,
                                                  const std::vector<CandidateQuestion>& candidates);

struct ReplaceOutcome {
  std::vector<CandidateSaveFailure> save_failures;  // new candidates that were not written
  std::vector<std::string> kept_old_ids;            // old candidates still staged
};

// Writes the new candidates, and only when every one of them was written deletes the old ones
// (a failed deletion is logged and its id kept). When a new candidate could not be written no
// old candidate is touched: the teacher's text stays in the inbox and every old id is kept.
ReplaceOutcome replace_candidates(const std::filesystem::path& library_root, std::string_view label,
                                  const std::vector<CandidateQuestion>& new_candidates,
                                  const std::vector<std::string>& old_ids);

// Writes the candidates in order and stops at the first failure, giving its error; those
// written before it stay staged.
std::expected<void, AppError> save_candidates_in_order(
    const std::filesystem::path& library_root, const std::vector<CandidateQuestion>& candidates);

// The `import_stage_text` command's body: the library root of `lib_path`, a snapshot of the
// text, then under SearchState for the rest of the run the staging without AI, the duplicate
// marks from the open index, the candidates saved in order, "import.staged" and the
// `import://progress` events (source type "text", the intent, import_review when none). A
// failure after the lock is logged as "import.failed", reported as "staging"/"failed" and
// answered with app_error_from_message of its text; a poisoned lock gives E-CMD-LOCK.
std::expected<std::vector<CandidateQuestion>, AppError> run_import_stage_text(
    const std::filesystem::path& lib_path, std::string_view file_name, std::string_view content,
    std::optional<ImportIntent> intent, SearchState& search, AppHandle& app);

}  // namespace kovrin::app
