/*
 * Turns one plain text into ordered question candidates by running the stages one after another on
 * the caller's thread. The text is cleaned and split by the AI into items, each item is paired
 * with a printed answer and built into a candidate, and the candidates then go through the two
 * replaceable steps. Position ties the data together: entry i of the image references and entry i
 * of the candidates come from the same split item. A failure before the answer check returns an
 * error and drops all partial results.
 */
#include "app/import_pipeline/text_import_stages.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/answer_pairing/pairing_plan.hpp"
#include "app/answer_pairing/split_pairing.hpp"
#include "app/import_extract/ai_split.hpp"
#include "app/import_extract/ai_windows.hpp"
#include "app/import_extract/bounded_parallel.hpp"
#include "app/import_extract/line_cleaning.hpp"
#include "app/import_extract/structuring_run.hpp"
#include "app/import_verify/answer_verify.hpp"
#include "app/import_verify/figure_step.hpp"
#include "app/library/descriptor.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kSplitCode = "E-CMD-IMPORT-AI_SPLIT";
constexpr std::string_view kPlaceholderSubject = "待定";

AppError split_error(std::string detail) { return known_code_error(kSplitCode, std::move(detail)); }

// An empty observer is allowed; the test matters because calling an empty std::function throws
// std::bad_function_call.
void report(const StageObserver& observer, std::string_view stage) {
  if (observer) observer(stage);
}

}  // namespace

TextImportSteps text_import_steps() {
  TextImportSteps steps;
  steps.finish_candidate = [](CandidateQuestion candidate,
                              const std::optional<FigureContext>& figures,
                              const std::filesystem::path& library_root, const ImportAiChoice& ai) {
    FigureStepContext ctx;
    // Without a figure context render_dirs keeps its default, while the library root and the AI
    // choice are still filled in.
    if (figures) ctx.render_dirs = RenderDirs{figures->template_dir, figures->cache_dir};
    ctx.library_root = library_root;
    ctx.provider = ai.provider;
    ctx.model = ai.model;
    ctx.api_key = ai.api_key;
    return finish_text_candidate(std::move(candidate), ctx);
  };
  steps.verify_answers = [](const std::filesystem::path& library_root,
                            std::vector<CandidateQuestion>& candidates, const ImportAiChoice& ai,
                            std::uint32_t limit) {
    std::uint64_t allowance = limit;
    verify_candidates_batched(library_root, candidates, ai.provider, ai.model, ai.api_key,
                              allowance);
  };
  return steps;
}

std::uint64_t text_import_ai_call_limit(const Provider& provider, std::string_view model) {
  return is_mimo_window_model(provider, model) ? kTextImportMimoAiCallLimit
                                               : kTextImportAiCallLimit;
}

std::expected<TextImportOutcome, AppError> run_text_import_stages(
    const std::filesystem::path& library_root, std::string_view text, std::string_view source_ref,
    const ImportAiChoice& ai, bool suppress_count_warnings, bool text_already_clean,
    const std::optional<FigureContext>& figure_context, const StageObserver& observer,
    const TextImportSteps& steps) {
  report(observer, "cleaning");
  const std::string working = text_already_clean ? std::string(text) : normalize_line_endings(text);
  // Whitespace-only text stops here, before any AI call is spent on it.
  if (trim(working).empty()) return std::unexpected(split_error("清洗后文本为空"));

  std::string subject(kPlaceholderSubject);
  bool subject_placeholder = true;
  // An unreadable descriptor does not fail the run: the placeholder stays, and the flag tells the
  // candidate builder that the subject is not a real one.
  if (auto meta = library::read_library(library_root)) {
    subject = std::move(meta->subject);
    subject_placeholder = false;
  }

  // The observer is handed on because this function does not announce "structuring" itself.
  auto items =
      structure_text_with_ai(working, ai.provider, ai.model, suppress_count_warnings,
                             text_import_ai_call_limit(ai.provider, ai.model), observer,
                             ai_window_splitter(library_root, ai.provider, ai.model, ai.api_key));
  if (!items) return std::unexpected(std::move(items.error()));
  if (items->empty()) {
    return std::unexpected(split_error("AI 未能从文本中识别出任何题目"));
  }

  TextImportOutcome out;
  out.image_refs.reserve(items->size());
  for (const SplitItem& item : *items) {
    out.image_refs.push_back({item.split.images, item.window_index});
  }

  report(observer, "validating");
  // The whole text is one page: its answer section pairs with its questions, and no printed
  // answer goes to two of them.
  const AnswerPairingPlan plan = build_answer_pairing_plan({{.text = working, .page = 0}});
  // Declared outside the loop so that a record taken by an earlier question is still marked for
  // later ones; the loop therefore has to stay sequential.
  UsedRecordSet used;
  out.candidates.reserve(items->size());
  for (const SplitItem& item : *items) {
    ParsedSplit split = item.split;
    PairingOutcome paired = pair_answer_for_split(plan, used, split, 0, 0, 0);
    auto [candidate, media] =
        build_candidate_from_split(split, "text-ai", source_ref, subject, subject_placeholder,
                                   item.count_mismatch_warning, {});
    // Pairing ran on the split before the candidate existed, so its outcome is held and applied
    // once the candidate is built.
    apply_pairing_outcome(std::move(paired), candidate);
    out.candidates.push_back(std::move(candidate));
  }

  if (steps.finish_candidate) {
    // Ten candidates run as batches of 4, 4 and 2. Each call moves from its own index only, so the
    // threads need no lock on the vector.
    auto finished = bounded_parallel_map<CandidateQuestion, AppError>(
        out.candidates.size(), kTextImportBatchSize,
        [&](std::size_t i) -> std::expected<CandidateQuestion, AppError> {
          return steps.finish_candidate(std::move(out.candidates[i]), figure_context, library_root,
                                        ai);
        },
        [](std::size_t i, const std::exception_ptr& e) {
          // The index is zero-based, so a failure at i = 0 is reported as question 1. A null
          // exception pointer means the slot was never filled, and gets the fixed text instead.
          return split_error(
              fmt::format("第 {} 道题的图形生成出现内部错误：{}", i + 1,
                          e ? exception_text(e) : "每个批内位置都应在 join 循环中被填充"));
        });
    if (!finished) return std::unexpected(std::move(finished.error()));
    // Results must stay in index order here, since image_refs was filled earlier and is matched by
    // position.
    out.candidates = std::move(*finished);
  }

  // Announced even when the step is empty. Running after the figure step means the check sees the
  // finished candidates; of 60, at most 50 are checked.
  report(observer, "verifying");
  if (steps.verify_answers) {
    steps.verify_answers(library_root, out.candidates, ai, kTextImportVerificationLimit);
  }
  return out;
}

}  // namespace kovrin::app
