/*
 * Turns one text into unsaved candidates, marks those that resemble questions of the library, and
 * writes them to the store with their events. stage_text_candidates picks the direct parser, the
 * AI pipeline or a placeholder. Duplicate marks have to be set between staging and saving, because
 * saving writes the candidate as it stands. save_candidates carries on past a failure and serves
 * replace_candidates, while save_candidates_in_order stops at the first one and serves
 * run_import_stage_text. That command ties the steps together under one SearchState lock.
 */
#include "app/import_pipeline/text_staging.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "app/import_extract/ai_windows.hpp"
#include "app/import_extract/candidate_notes.hpp"
#include "app/import_extract/line_cleaning.hpp"
#include "app/import_extract/structured_text.hpp"
#include "app/import_store/candidate_meta.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_events.hpp"
#include "app/import_verify/embedding_gate.hpp"
#include "app/index/dedup.hpp"
#include "app/library/descriptor.hpp"
#include "app/search/question_raws.hpp"
#include "base/log.hpp"
#include "src/ids.hpp"
#include "src/meta_edit.hpp"
#include "src/meta_scalar.hpp"
#include "src/parser.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kovrin_local_lib::import";
constexpr std::string_view kQuestionMarker = "\\begin{question}";
// Stands in for the subject when the library's descriptor cannot be read, and only for placeholder
// candidates; the direct path leaves its candidates as they are in that case.
constexpr std::string_view kPlaceholderSubject = "待定";

void report(const StageObserver& progress, std::string_view stage) {
  // An observer may be left unset, and calling an empty std::function would throw.
  if (progress) progress(stage);
}

// The library's subject written into every candidate that has none (or the "TODO" marker).
std::expected<void, std::string> fill_library_subject(const fs::path& library_root,
                                                      std::vector<CandidateQuestion>& candidates) {
  auto meta = library::read_library(library_root);
  // An unreadable descriptor is no error here: the candidates stay as parsed. Only a failed META
  // edit gives an error, and the caller then drops the whole list, including candidates already
  // changed.
  if (!meta) return {};
  for (CandidateQuestion& c : candidates) {
    if (c.subject && *c.subject != "TODO") continue;
    auto tex = upsert_meta_field(c.tex, "subject", quote_meta_scalar(meta->subject));
    if (!tex) return std::unexpected(std::move(tex.error()));
    // TeX, `subject` and lint change together so that they describe the same text. The lint comes
    // last because it reads the new TeX. The library's subject is copied, not moved, since later
    // candidates need it too.
    c.tex = std::move(*tex);
    c.subject = meta->subject;
    c.lint = lint_snippet(c.tex);
  }
  return {};
}

std::string library_subject_or_placeholder(const fs::path& library_root) {
  auto meta = library::read_library(library_root);
  return meta ? std::move(meta->subject) : std::string(kPlaceholderSubject);
}

}  // namespace

StagingSteps staging_steps() {
  StagingSteps steps;
  steps.pipeline = text_import_steps();
  // Adapts the gate to the AI choice: only the provider and the key are handed on, not the model.
  steps.embedding_gate = [](const fs::path& library_root, SearchState& search,
                            std::vector<CandidateQuestion>& candidates, const ImportAiChoice& ai) {
    dedup_candidates_by_embedding_snapshot(library_root, search, candidates,
                                           EmbeddingChoice{ai.provider, ai.api_key});
  };
  return steps;
}

// The settings dialog's AI tab turns AI on and names the provider; once it is set up, the
// inbox's restructuring takes the kept text apart.
const std::string_view kNoAiPlaceholderNote =
    "未开启 AI 或未配置 provider，请到「设置 → "
    "AI」配置后，在收件箱选中此题点击「重新整理结构」按钮";

std::string ai_failed_placeholder_note(std::string_view failure) {
  // The failure goes in as an argument and not as part of the format string, so braces inside it
  // are harmless.
  return fmt::format(
      "AI 结构化失败（{}），已保留原文候选，请到收件箱选中此题点击「重新整理结构」重试", failure);
}

// An AI failure never becomes an error of this function; it ends in a placeholder that keeps the
// text. Errors come only from the direct parser, the META edit and the call limit.
std::expected<ImportStageOutput, AppError> stage_text_candidates(
    const fs::path& library_root, std::string_view file_name, std::string_view content,
    const std::optional<std::string>& source_type_override,
    const std::optional<ImportAiChoice>& ai_choice, const StageObserver& progress,
    const TextImportSteps& steps) {
  ImportStageOutput out;
  // Comments are blanked for this search only, so a commented-out question does not send plain
  // prose to the direct parser. The parser itself still gets the full content.
  if (blank_tex_comments(content).find(kQuestionMarker) != std::string::npos) {
    report(progress, "validating");
    auto parsed = parse_structured_import_text(content, file_name);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out.candidates = std::move(*parsed);
    if (!parse_meta_block(content).header_found) {
      if (auto filled = fill_library_subject(library_root, out.candidates); !filled) {
        // The META editor answers text, which may begin with a code it names.
        return std::unexpected(app_error_from_message(std::move(filled.error())));
      }
    }
  } else {
    // The windows are counted on the same normalized text that the pipeline receives. The
    // placeholders below are built from `content` instead, so they keep the line breaks as they
    // came.
    const std::string text = normalize_line_endings(content);
    std::optional<Provider> provider;
    std::optional<std::string_view> model;
    if (ai_choice) {
      provider = ai_choice->provider;
      model = ai_choice->model;
    }
    const std::uint64_t windows = count_ai_windows(text, provider, model);
    const std::uint64_t limit =
        ai_choice ? text_import_ai_call_limit(ai_choice->provider, ai_choice->model)
                  : kTextImportAiCallLimit;
    // Exactly `limit` windows still pass: with a limit of 40, a text of 40 goes on and one of 41
    // is refused. The check also binds a text staged without AI, although no call would be made
    // for it now.
    if (windows > limit) {
      return std::unexpected(known_code_error(
          "E-CMD-IMPORT-PARSE", fmt::format("预计需要 {} 次 AI 调用，超过单次导入上限（{} 次），"
                                            "请手动拆成多个文件后重新拖入",
                                            windows, limit)));
    }
    const std::string subject = library_subject_or_placeholder(library_root);
    if (ai_choice) {
      auto staged = run_text_import_stages(library_root, text, file_name, *ai_choice, false, false,
                                           std::nullopt, progress, steps);
      if (staged) {
        // Candidates and image references are moved over together, since they are matched by
        // position.
        out.candidates = std::move(staged->candidates);
        out.extra = std::move(staged->image_refs);
        // Set only on success, because the source type below depends on it.
        out.ai_structured = true;
      } else {
        // The same failure text goes to the log and into the candidate's note, so the reviewer
        // sees the cause in the inbox.
        const std::string failure = coded_error_text(staged.error());
        log_warn(kTarget,
                 fmt::format("[import stage] AI 结构化调用失败，退回占位候选：{}", failure));
        out.candidates.push_back(placeholder_candidate_from_text(
            content, file_name, ai_failed_placeholder_note(failure), subject));
      }
    } else {
      report(progress, "structuring");
      out.candidates.push_back(
          placeholder_candidate_from_text(content, file_name, kNoAiPlaceholderNote, subject));
    }
  }
  if (source_type_override) {
    // With the override "pdf", a successful AI run gives "pdf-ai". After a failed run
    // `ai_structured` is still false, so the placeholder's own "text-ai" becomes plain "pdf".
    const std::string type =
        out.ai_structured ? *source_type_override + "-ai" : *source_type_override;
    for (CandidateQuestion& c : out.candidates) c.source_type = type;
  }
  return out;
}

CandidateQuestion placeholder_candidate_from_text(std::string_view content,
                                                  std::string_view file_name, std::string_view note,
                                                  std::string_view subject) {
  CandidateQuestion c;
  c.item_id = new_question_id(false);
  c.tex = std::string(content);
  c.subject = std::string(subject);
  c.confidence = 0;
  c.source_type = "text-ai";
  c.source_ref = std::string(file_name);
  c.status = "pending";
  c.created_at = now_iso8601_utc();
  c.note = std::string(note);
  // Linted from the same content that `tex` holds, so the findings fit the stored text.
  c.lint = lint_snippet(content);
  return c;
}

void annotate_candidate_duplicates(const fs::path& library_root, LibIndex* index,
                                   std::vector<CandidateQuestion>& candidates) {
  // Checked once before the loop, so without a matching index the candidates are not touched at
  // all.
  if (!index || !index_is_of_library(*index, library_root)) return;
  for (CandidateQuestion& c : candidates) {
    auto hits = find_duplicate_candidates(*index, c.tex);
    if (!hits) {
      log_warn(kTarget, fmt::format("[import stage] 候选查重失败：{}", hits.error().message),
               {{"question_id", c.item_id}});
      // One failed lookup costs only this candidate its marks; the others are still checked.
      continue;
    }
    // Without hits, `duplicates` and `dup_hint` keep whatever they held before.
    if (hits->empty()) continue;
    std::vector<std::string> ids;
    ids.reserve(hits->size());
    for (const DuplicateMatch& h : *hits) ids.push_back(h.qid);
    // Keyed by question id, so the order in which the texts are loaded does not matter: the list
    // below follows the order of the hits.
    std::map<std::string, std::string> raws;
    if (auto loaded = load_question_raws(*index, ids)) {
      for (QuestionRaw& r : *loaded) raws.emplace(std::move(r.qid), std::move(r.raw));
    } else {
      // No `continue` here: the hits are still recorded, only with empty texts.
      log_warn(kTarget, fmt::format("[import stage] 读取疑似重复题原文失败：{}", loaded.error()),
               {{"question_id", c.item_id}});
    }
    // Cleared so that marking a candidate again replaces its list instead of adding to it.
    c.duplicates.clear();
    for (const DuplicateMatch& h : *hits) {
      const auto raw = raws.find(h.qid);
      c.duplicates.push_back(
          {h.qid, h.similarity, "local", raw == raws.end() ? std::string() : raw->second});
    }
    // front() is valid because candidates without hits were skipped above.
    c.dup_hint = DupHint{hits->front().qid, hits->front().similarity};
  }
}

std::expected<void, AppError> mark_candidate_duplicates(
    const fs::path& library_root, SearchState& search, std::vector<CandidateQuestion>& candidates) {
  auto held = lock_state(search);
  if (!held) return std::unexpected(std::move(held.error()));
  // The state may hold no open index; the null pointer then makes the marking do nothing, and the
  // call still succeeds. The pointer may be used only while `held` lives, that is until this
  // function returns.
  annotate_candidate_duplicates(library_root, (*held)->has_value() ? &(*held)->value() : nullptr,
                                candidates);
  return {};
}

std::vector<CandidateSaveFailure> save_candidates(
    const fs::path& library_root, std::string_view label,
    const std::vector<CandidateQuestion>& candidates) {
  std::vector<CandidateSaveFailure> failures;
  // Collects copies of the candidates that were written, so the event leaves out those that
  // failed.
  std::vector<CandidateQuestion> saved;
  saved.reserve(candidates.size());
  for (const CandidateQuestion& c : candidates) {
    if (auto ok = save_candidate(library_root, c); !ok) {
      const std::string text = coded_error_text(ok.error());
      log_warn(kTarget, fmt::format("[{}] 保存候选 {} 失败：{}", label, c.item_id, text));
      failures.push_back({c.item_id, text});
      continue;
    }
    saved.push_back(c);
  }
  // Only what reached the inbox counts as staged.
  emit_staged_events(library_root, saved);
  return failures;
}

ReplaceOutcome replace_candidates(const fs::path& library_root, std::string_view label,
                                  const std::vector<CandidateQuestion>& new_candidates,
                                  const std::vector<std::string>& old_ids) {
  ReplaceOutcome out;
  out.save_failures = save_candidates(library_root, label, new_candidates);
  // New candidates written before or after the failed one stay staged, so the inbox may then show
  // them beside the old ones. An empty list of new candidates has no failures, so the old ones are
  // deleted.
  if (!out.save_failures.empty()) {
    // The old candidates hold the teacher's text; they go only once their replacements are safe.
    log_warn(kTarget, fmt::format("[import::replace_candidates] 有 {} 个新候选未能保存，旧候选保留",
                                  out.save_failures.size()));
    out.kept_old_ids = old_ids;
    return out;
  }
  for (const std::string& id : old_ids) {
    if (auto ok = delete_candidate(library_root, id); !ok) {
      log_warn(kTarget,
               fmt::format("[import::replace_candidates] 删除旧候选失败：{}",
                           coded_error_text(ok.error())),
               {{"item_id", id}});
      // A failed deletion does not stop the loop; the other old candidates are still removed.
      out.kept_old_ids.push_back(id);
    }
  }
  return out;
}

// Emits no event itself; the caller does so after success.
std::expected<void, AppError> save_candidates_in_order(
    const fs::path& library_root, const std::vector<CandidateQuestion>& candidates) {
  for (const CandidateQuestion& c : candidates) {
    if (auto ok = save_candidate(library_root, c); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  return {};
}

std::expected<std::vector<CandidateQuestion>, AppError> run_import_stage_text(
    const fs::path& lib_path, std::string_view file_name, std::string_view content,
    std::optional<ImportIntent> intent_arg, SearchState& search, AppHandle& app) {
  const fs::path root = resolve_library_root(lib_path);
  const ImportIntent intent = intent_arg.value_or(ImportIntent::ImportReview);
  const std::string snapshot_id = new_question_id(false);
  // Written before the lock is taken, and a failure is only logged: a missing snapshot does not
  // stop the import.
  if (auto snap = write_import_snapshot(root, snapshot_id, file_name, content); !snap) {
    log_warn(kTarget, fmt::format("[import stage] 快照 {} 失败：{}", file_name, snap.error()));
  }
  auto held = lock_state(search);
  // Returns directly and not through `fail`, so a lock that cannot be had leaves neither a failure
  // event nor any progress event.
  if (!held) return std::unexpected(std::move(held.error()));
  auto progress = [&](std::string_view stage, std::string_view status, std::uint64_t count) {
    emit_import_progress(app, "text", stage, status, count, intent);
  };
  progress("collecting", "started", 0);
  // The event text is taken from the error before the error is moved into the result. The failed
  // stage is reported as "staging" even when the parser was what failed.
  auto fail = [&](AppError error) -> std::expected<std::vector<CandidateQuestion>, AppError> {
    emit_import_event(root, "import.failed", "unknown", 0, coded_error_text(error));
    progress("staging", "failed", 0);
    return std::unexpected(std::move(error));
  };
  // Without an AI choice the pipeline is never entered, so empty steps are enough. Without an
  // override the candidates keep their source type.
  auto staged = stage_text_candidates(
      root, file_name, content, std::nullopt, std::nullopt,
      [&](std::string_view stage) { progress(stage, "progress", 0); }, TextImportSteps{});
  if (!staged) return fail(std::move(staged.error()));
  progress("deduplicating", "progress", 0);
  // `held` is still locked here, as the marking requires.
  annotate_candidate_duplicates(root, (*held)->has_value() ? &(*held)->value() : nullptr,
                                staged->candidates);
  progress("staging", "progress", 0);
  if (auto saved = save_candidates_in_order(root, staged->candidates); !saved) {
    // Candidates saved before the failing one stay in the store, but no "import.staged" event is
    // written for them.
    return fail(std::move(saved.error()));
  }
  emit_staged_events(root, staged->candidates);
  // The count is read before the list is moved out in the return.
  progress("staging", "completed", staged->candidates.size());
  return std::move(staged->candidates);
}

}  // namespace kovrin::app
