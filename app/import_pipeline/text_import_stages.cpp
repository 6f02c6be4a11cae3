#include "app/import_pipeline/text_import_stages.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/import_extract/ai_split.hpp"
#include "app/import_extract/ai_windows.hpp"
#include "app/import_extract/bounded_parallel.hpp"
#include "app/import_extract/line_cleaning.hpp"
#include "app/import_extract/structuring_run.hpp"
#include "app/library/descriptor.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kSplitCode = "E-CMD-IMPORT-AI_SPLIT";
constexpr std::string_view kPlaceholderSubject = "待定";

void report(const StageObserver& observer, std::string_view stage) {
  if (observer) observer(stage);
}

}  // namespace

std::uint64_t text_import_ai_call_limit(const Provider& provider, std::string_view model) {
  return is_mimo_window_model(provider, model) ? kTextImportMimoAiCallLimit
                                               : kTextImportAiCallLimit;
}

std::expected<TextImportOutcome, std::string> run_text_import_stages(
    const std::filesystem::path& library_root, std::string_view text, std::string_view source_ref,
    const ImportAiChoice& ai, bool suppress_count_warnings, bool text_already_clean,
    const std::optional<FigureContext>& figure_context, const StageObserver& observer,
    const TextImportSteps& steps) {
  report(observer, "cleaning");
  const std::string working = text_already_clean ? std::string(text) : normalize_line_endings(text);
  if (trim(working).empty()) return std::unexpected(fmt::format("{}: 清洗后文本为空", kSplitCode));

  std::string subject(kPlaceholderSubject);
  bool subject_placeholder = true;
  if (auto meta = library::read_library(library_root)) {
    subject = std::move(meta->subject);
    subject_placeholder = false;
  }

  auto items =
      structure_text_with_ai(working, ai.provider, ai.model, suppress_count_warnings,
                             text_import_ai_call_limit(ai.provider, ai.model), observer,
                             ai_window_splitter(library_root, ai.provider, ai.model, ai.api_key));
  if (!items) return std::unexpected(std::move(items.error()));
  if (items->empty()) {
    return std::unexpected(fmt::format("{}: AI 未能从文本中识别出任何题目", kSplitCode));
  }

  TextImportOutcome out;
  out.image_refs.reserve(items->size());
  for (const SplitItem& item : *items) {
    out.image_refs.push_back({item.split.images, item.window_index});
  }

  report(observer, "validating");
  std::vector<ParsedSplit> splits;
  splits.reserve(items->size());
  for (const SplitItem& item : *items) splits.push_back(item.split);
  std::vector<CandidateAmendment> amendments;
  if (steps.pair_answers) amendments = steps.pair_answers(working, splits);
  out.candidates.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto [candidate, media] =
        build_candidate_from_split(splits[i], "text-ai", source_ref, subject, subject_placeholder,
                                   (*items)[i].count_mismatch_warning, {});
    if (i < amendments.size() && amendments[i]) amendments[i](candidate);
    out.candidates.push_back(std::move(candidate));
  }

  // Without a figure context the figure step hands every candidate back unchanged.
  if (figure_context && steps.finish_candidate) {
    auto finished = bounded_parallel_map<CandidateQuestion, std::string>(
        out.candidates.size(), kTextImportBatchSize,
        [&](std::size_t i) -> std::expected<CandidateQuestion, std::string> {
          return steps.finish_candidate(std::move(out.candidates[i]), *figure_context, library_root,
                                        ai);
        },
        [](std::size_t i, const std::exception_ptr& e) {
          return fmt::format("{}: 第 {} 道题的图形生成出现内部错误：{}", kSplitCode, i + 1,
                             e ? exception_text(e) : "每个批内位置都应在 join 循环中被填充");
        });
    if (!finished) return std::unexpected(std::move(finished.error()));
    out.candidates = std::move(*finished);
  }

  report(observer, "verifying");
  if (steps.verify_answers) {
    steps.verify_answers(library_root, out.candidates, ai, kTextImportVerificationLimit);
  }
  return out;
}

}  // namespace kovrin::app
