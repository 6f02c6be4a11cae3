// The staged text import: one plain text becomes an ordered list of question candidates in five
// stages, cleaning, structuring (AI split into questions), validating (answer pairing with the
// text's own answer section, and the candidates), the figure step and verifying (the
// independent answer check), each announced to the caller's observer when it begins. Nothing is
// written to disk: the caller de-duplicates, saves and announces the candidates.
//
//   auto progress = [&](std::string_view stage) {
//     emit_import_progress(app, "text-ai", stage, "progress", 0);
//   };
//   auto outcome = kovrin::app::run_text_import_stages(root, text, "ai-text-input", ai, false,
//                                                      false, std::nullopt, progress,
//                                                      text_import_steps());
//   if (!outcome) return fail(app_error_from_message(outcome.error()));   // "E-CMD-IMPORT-…: …"
//
// Blocking for as long as the AI calls take: call it on a worker thread. The AI windows and the
// figure step run on at most four threads of 2 MiB stacks at once, in strict batches; the
// caller's thread runs the stages one after another.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/provider.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_extract/candidate_builder.hpp"
#include "app/import_store/import_conventions.hpp"

namespace kovrin::app {

// Called with a stage name each time a stage begins: "cleaning", "structuring", "validating",
// "verifying".
using StageObserver = std::function<void(std::string_view)>;

// The folders the figure step compiles in; present for the pasted-text structuring and the
// re-split, absent for text staging.
struct FigureContext {
  std::filesystem::path template_dir;
  std::filesystem::path cache_dir;
};

// The steps of the pipeline that other modules own. text_import_steps() gives the real ones;
// a step left empty is skipped (tests hand in their own).
struct TextImportSteps {
  // The figure step of one candidate, with the run's figure context (none: no figure is
  // drawn); returns the candidate, changed or not, and never fails. Runs on up to four
  // threads at once.
  std::function<CandidateQuestion(CandidateQuestion, const std::optional<FigureContext>&,
                                  const std::filesystem::path& library_root, const ImportAiChoice&)>
      finish_candidate;
  // The answer check of the candidates (at most `limit` of them), recorded on each in place;
  // never fails.
  std::function<void(const std::filesystem::path& library_root,
                     std::vector<CandidateQuestion>& candidates, const ImportAiChoice&,
                     std::uint32_t limit)>
      verify_answers;
};

// The figure step and semantic check of the import (finish_text_candidate) and the batched
// answer verification (verify_candidates_batched).
TextImportSteps text_import_steps();

// Per candidate: the image names its structured item named and the item's window position.
struct TextImportImageRefs {
  std::vector<std::string> image_names;
  std::uint64_t page = 0;

  friend bool operator==(const TextImportImageRefs&, const TextImportImageRefs&) = default;
};

struct TextImportOutcome {
  std::vector<CandidateQuestion> candidates;    // structuring order
  std::vector<TextImportImageRefs> image_refs;  // parallel to `candidates`
};

inline constexpr std::uint64_t kTextImportAiCallLimit = 40;
inline constexpr std::uint64_t kTextImportMimoAiCallLimit = 80;
inline constexpr std::uint32_t kTextImportVerificationLimit = 50;
inline constexpr std::size_t kTextImportBatchSize = 4;

// The AI-call limit of a run: 80 for the question-anchored window model, else 40.
std::uint64_t text_import_ai_call_limit(const Provider& provider, std::string_view model);

// The whole run. Fails with the "E-CMD-IMPORT-AI_SPLIT" error "清洗后文本为空" (blank after
// cleaning, before any AI call), "AI 未能从文本中识别出任何题目" (structuring gave nothing) or
// the structuring failure unchanged. A library without a readable
// `.kovrinlib` gives every candidate the subject "待定" and the note that says so. Every
// candidate has the source type "text-ai" and `source_ref`.
std::expected<TextImportOutcome, AppError> run_text_import_stages(
    const std::filesystem::path& library_root, std::string_view text, std::string_view source_ref,
    const ImportAiChoice& ai, bool suppress_count_warnings, bool text_already_clean,
    const std::optional<FigureContext>& figure_context, const StageObserver& observer,
    const TextImportSteps& steps);

}  // namespace kovrin::app
