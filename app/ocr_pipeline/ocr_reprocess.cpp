#include "app/ocr_pipeline/ocr_reprocess.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "app/import_extract/ai_split.hpp"
#include "app/import_extract/candidate_builder.hpp"
#include "app/import_extract/line_cleaning.hpp"
#include "app/import_pipeline/resplit.hpp"
#include "app/import_store/candidate_meta.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_store/expected_count.hpp"
#include "app/import_verify/semantic_check.hpp"
#include "app/library/descriptor.hpp"
#include "app/ocr/ocr_app_error.hpp"
#include "app/ocr_jobs/ocr_job_store.hpp"
#include "app/ocr_jobs/page_group.hpp"
#include "app/ocr_pipeline/candidate_pictures.hpp"
#include "app/ocr_pipeline/ocr_runner.hpp"
#include "app/ocr_recognize/ocr_recognize.hpp"
#include "app/ocr_recognize/source_cache.hpp"
#include "app/ocr_settings/ocr_resolution.hpp"
#include "base/atomic_file.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kovrin_local_lib::ocr::pipeline";
constexpr std::string_view kLabel = "ocr_reprocess";
constexpr std::uint32_t kVerificationAllowance = 50;

using Reply = std::expected<OcrReprocessResult, AppError>;

// The interface reads this code in the detail of an "E-CMD-IO" error.
constexpr std::string_view kUnimplemented = "E-CMD-OCR-UNIMPLEMENTED";

AppError ocr_failed(std::string message) {
  return app_error_from_ocr_error({OcrErrorKind::Failed, std::move(message)});
}

std::string import_key_of(std::string_view job_id, std::uint32_t page, std::uint32_t question) {
  return fmt::format("{}:{}:{}", job_id, page, question);
}

bool has_lint_error(const CandidateQuestion& c) {
  return std::any_of(c.lint.begin(), c.lint.end(),
                     [](const LintItem& l) { return l.severity == "error"; });
}

// Saves the new candidates and removes the old ones; a new candidate that could not be saved
// keeps every old one and fails the run (the page's questions must not vanish), a deletion
// that failed was logged by the store and is left for the next cleaning. The failure's text
// names no code: a re-split answers it as the "E-CMD-IO" error, a re-recognition as the OCR
// failure it is the message of.
std::expected<void, std::string> replace(const fs::path& root,
                                         const std::vector<CandidateQuestion>& candidates,
                                         const std::vector<std::string>& old_ids) {
  const ReplaceOutcome replaced = replace_candidates(root, kLabel, candidates, old_ids);
  if (!replaced.save_failures.empty()) {
    return std::unexpected(new_candidates_not_saved_error(replaced.save_failures));
  }
  return {};
}

Reply resplit_ocr_candidate(const fs::path& root, std::string_view item_id,
                            const ImportAiChoice& ai, const FigureContext& figures,
                            SearchState& search, const StagingSteps& steps) {
  auto old = load_candidate(root, item_id);
  if (!old) return std::unexpected(std::move(old.error()));
  if (old->source_type != "ocr") {
    return std::unexpected(detail_coded_error(kUnimplemented, "只有 OCR 候选支持这个操作"));
  }
  auto fresh = resplit_pending_candidate(root, *old, ai, figures, steps.pipeline);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  std::vector<CandidateQuestion>& candidates = *fresh;

  if (old->ocr) {
    const OcrCandidateMeta& meta = *old->ocr;
    auto pending = list_pending_candidates(root);
    if (!pending) return std::unexpected(std::move(pending.error()));
    std::optional<std::uint32_t> highest;
    for (const CandidateQuestion& c : *pending) {
      if (!c.ocr || c.ocr->job_id != meta.job_id || c.ocr->page_index != meta.page_index) continue;
      highest = std::max(highest.value_or(0), c.ocr->question_index);
    }
    const std::uint32_t first = highest ? *highest + 1 : 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto q = static_cast<std::uint32_t>(first + i);
      candidates[i].ocr =
          OcrCandidateMeta{.job_id = meta.job_id,
                           .page_index = meta.page_index,
                           .question_index = q,
                           .import_key = import_key_of(meta.job_id, meta.page_index, q),
                           .tried_providers = meta.tried_providers};
    }
  }

  {
    auto held = lock_state(search);
    if (!held) {
      return std::unexpected(plain_io_error("获取题库索引锁失败：" + fmt_app_error(held.error())));
    }
    annotate_candidate_duplicates(root, (*held)->has_value() ? &(*held)->value() : nullptr,
                                  candidates);
  }
  if (steps.embedding_gate) steps.embedding_gate(root, search, candidates, ai);
  if (auto done = replace(root, candidates, {std::string(item_id)}); !done) {
    return std::unexpected(plain_io_error(std::move(done.error())));
  }
  return OcrReprocessResult{std::move(candidates), {}};
}

// The subject the new candidates get, and whether it is the fallback.
std::pair<std::string, bool> library_subject(const fs::path& root) {
  auto meta = library::read_library(root);
  if (meta) return {meta->subject, false};
  log_warn(kLogTarget,
           "[ocr::pipeline] 读库默认学科失败，subject 兜底为「待定」：" + meta.error().message);
  return {"待定", true};
}

Reply recognize_ocr_candidate(const fs::path& root, std::string_view item_id,
                              const std::optional<OcrProvider>& chosen, const ImportAiChoice& ai,
                              SearchState& search, const StagingSteps& steps,
                              const OcrReprocessSeams& seams) {
  CredentialStore& store =
      seams.recognition.credentials ? *seams.recognition.credentials : system_credential_store();
  auto old = load_candidate(root, item_id);
  if (!old) return std::unexpected(ocr_failed(coded_error_text(old.error())));
  if (old->source_type != "ocr") {
    return std::unexpected(ocr_failed("只有 OCR 来源的候选支持重新识别"));
  }
  if (!old->ocr) {
    return std::unexpected(
        ocr_failed("该候选缺少 OCR job 关联（可能是导入时快照/job "
                   "写入失败的历史候选），无法重新识别，请直接编辑正文或删除后重新导入"));
  }
  const OcrCandidateMeta meta = *old->ocr;

  OcrJobRow job;
  {
    auto db = open_ocr_jobs_db(root);
    if (!db) return std::unexpected(ocr_failed(std::move(db.error())));
    auto found = get_ocr_job(*db, meta.job_id);
    if (!found) return std::unexpected(ocr_failed(std::move(found.error())));
    if (!*found) return std::unexpected(ocr_failed("找不到 OCR job：" + meta.job_id));
    job = std::move(**found);
  }
  auto page_ids = list_page_candidate_ids(root, meta.job_id, meta.page_index);
  if (!page_ids) return std::unexpected(ocr_failed(std::move(page_ids.error())));

  OcrProvider provider;
  if (chosen) {
    provider = *chosen;
  } else {
    auto next = next_untried_ocr_provider(root, meta.tried_providers, job.provider_ident);
    if (!next) return std::unexpected(app_error_from_ocr_error(std::move(next.error())));
    provider = std::move(*next);
  }
  auto config = resolve_ocr_provider_config(root, provider);
  if (!config) return std::unexpected(app_error_from_ocr_error(std::move(config.error())));
  if (seams.adjust_config) seams.adjust_config(*config);
  const std::optional<std::string> key = resolve_ocr_api_key(provider, std::nullopt, store);
  if (auto bound = check_ocr_endpoint_binding(provider, *config, key, store); !bound) {
    return std::unexpected(app_error_from_ocr_error(std::move(bound.error())));
  }

  OcrDocumentInput input{.path = job.snapshot_ref};
  if (job.total_pages >= 2) {
    const std::uint64_t page = std::uint64_t{meta.page_index} + 1;
    input.page_range = std::pair{page, page};
  }
  auto recognized = recognize_document(*config, input, key, seams.recognition.recognize);
  if (!recognized) return std::unexpected(app_error_from_ocr_error(std::move(recognized.error())));

  const std::string text = normalize_line_endings(recognized->text);
  if (trim(text).empty()) {
    return std::unexpected(ocr_failed("OCR 文本清洗后为空，请检查原始文件或更换 OCR provider"));
  }
  auto split =
      ai_split_window(root, text, estimate_expected_count(text), ai.provider, ai.model, ai.api_key);
  if (!split) return std::unexpected(app_error_from_ocr_error(std::move(split.error())));
  if (split->items.empty()) {
    return std::unexpected(
        ocr_failed("重新识别未能拆分出任何题目，请检查图片内容或更换 OCR provider"));
  }

  const auto [subject, subject_fallback] = library_subject(root);
  std::vector<OcrProvider> tried = meta.tried_providers;
  if (std::find(tried.begin(), tried.end(), provider) == tried.end()) tried.push_back(provider);

  std::vector<StagedImage> images;
  std::vector<LoadedCacheImage> loaded;
  for (const MineruImage& image : recognized->images) {
    images.push_back({image.entry_path, image.file_name});
    loaded.push_back({image.entry_path, image.file_name, image.bytes});
  }
  const OcrPictures pictures = sort_ocr_pictures(std::move(images));
  std::vector<CandidateQuestion> candidates;
  std::vector<CandidateImageRefs> refs;
  for (std::size_t i = 0; i < split->items.size(); ++i) {
    std::vector<std::string> picture_notes;
    auto [candidate, media] = build_candidate_from_split(
        without_unusable_pictures(split->items[i], pictures, picture_notes), "ocr", old->source_ref,
        subject, subject_fallback, std::nullopt, pictures.usable);
    for (const std::string& note : picture_notes) append_candidate_note(candidate, note);
    const auto q = static_cast<std::uint32_t>(i);
    candidate.ocr = OcrCandidateMeta{.job_id = meta.job_id,
                                     .page_index = meta.page_index,
                                     .question_index = q,
                                     .import_key = import_key_of(meta.job_id, meta.page_index, q),
                                     .tried_providers = tried};
    refs.push_back({candidate.item_id, std::move(media)});
    candidates.push_back(std::move(candidate));
  }
  note_failed_image_staging(candidates,
                            stage_candidate_images(candidate_staging_store(root), refs, loaded));

  for (CandidateQuestion& c : candidates) {
    if (c.confidence < kOcrLowConfidence &&
        (c.source_type == "ocr" || c.source_type == "text-ai") && !has_lint_error(c)) {
      c.flags = check_semantic(root, c, ai.provider, ai.model, ai.api_key, store);
    }
  }
  if (steps.pipeline.verify_answers) {
    steps.pipeline.verify_answers(root, candidates, ai, kVerificationAllowance);
  }
  {
    auto held = lock_state(search);
    if (!held)
      return std::unexpected(ocr_failed("获取题库索引锁失败：" + fmt_app_error(held.error())));
    annotate_candidate_duplicates(root, (*held)->has_value() ? &(*held)->value() : nullptr,
                                  candidates);
  }
  if (steps.embedding_gate) steps.embedding_gate(root, search, candidates, ai);

  std::vector<std::string> removed;
  for (const std::string& id : *page_ids)
    if (id != item_id) removed.push_back(id);
  if (auto done = replace(root, candidates, *page_ids); !done) {
    return std::unexpected(ocr_failed(std::move(done.error())));
  }

  // The next import of the very same bytes finds this snapshot; a failure only costs a cache hit.
  if (auto bytes = read_file_bytes(job.snapshot_ref)) {
    if (auto cached = write_image_exact_cache(
            root, new_image_exact_cache_entry(blake3_hex(*bytes), job.snapshot_ref));
        !cached) {
      log_warn(kLogTarget, "[ocr::pipeline] 刷新 OCR source cache 失败：" + cached.error());
    }
  }
  return OcrReprocessResult{std::move(candidates), std::move(removed)};
}

}  // namespace

std::string ocr_reprocess_result_text(const OcrReprocessResult& result) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("candidates");
  w.begin_array();
  for (const CandidateQuestion& c : result.candidates) serialize_candidate_question(w, c);
  w.end_array();
  w.key("removedItemIds");
  w.begin_array();
  for (const std::string& id : result.removed_item_ids) w.string(id);
  w.end_array();
  w.end_object();
  return out;
}

Reply run_ocr_reprocess(const fs::path& lib_path, std::string_view item_id, std::string_view action,
                        const std::optional<OcrProvider>& ocr_provider, const ImportAiChoice& ai,
                        const std::optional<fs::path>& template_dir,
                        const std::optional<fs::path>& cache_dir, SearchState& search,
                        ImportGate& gate, const StagingSteps& steps,
                        const OcrReprocessSeams& seams) {
  const fs::path root = resolve_library_root(lib_path);
  return with_import_gate(gate, [&]() -> Reply {
    if (action == "resplit") {
      const FigureContext figures{template_dir.value_or(fs::path()),
                                  cache_dir.value_or(fs::path())};
      return resplit_ocr_candidate(root, item_id, ai, figures, search, steps);
    }
    if (action == "recognize") {
      return recognize_ocr_candidate(root, item_id, ocr_provider, ai, search, steps, seams);
    }
    return std::unexpected(detail_coded_error(kUnimplemented, "OCR 重处理参数非法"));
  });
}

}  // namespace kovrin::app
