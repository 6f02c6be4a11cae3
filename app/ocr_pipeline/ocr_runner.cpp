/*
 * Turns a source PDF into question candidates in the library's inbox, in steps that a later run
 * can take up again. run_ocr_pipeline finds or creates the job, gets the recognised pages from the
 * cache or from the OCR service and plans page groups. run_page_groups takes the runner lease and
 * sends the groups one by one through run_group, build_group_candidates and finish_group. Run
 * carries the set-up, RunState what completed groups add. Pages are marked completed only after
 * their candidates are staged, so a broken run resumes at its unfinished pages.
 */
#include "app/ocr_pipeline/ocr_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ai_providers/embeddings.hpp"
#include "app/ai_providers/key_pool.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/ai_usage/ai_settings_store.hpp"
#include "app/answer_pairing/split_pairing.hpp"
#include "app/import_extract/ai_split.hpp"
#include "app/import_extract/line_cleaning.hpp"
#include "app/import_extract/structuring_run.hpp"
#include "app/import_pipeline/page_attribution.hpp"
#include "app/import_pipeline/text_staging.hpp"
#include "app/import_store/candidate_meta.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_verify/answer_verify.hpp"
#include "app/import_verify/semantic_check.hpp"
#include "app/library/descriptor.hpp"
#include "app/ocr/ocr_app_error.hpp"
#include "app/ocr_jobs/answer_pairing.hpp"
#include "app/ocr_jobs/ocr_clock.hpp"
#include "app/ocr_jobs/ocr_job_lock.hpp"
#include "app/ocr_jobs/runner_lease.hpp"
#include "app/ocr_pipeline/ai_windows_budget.hpp"
#include "app/ocr_pipeline/candidate_pictures.hpp"
#include "app/ocr_pipeline/page_groups.hpp"
#include "app/ocr_pipeline/semantic_flags.hpp"
#include "app/ocr_recognize/pdf_page_count.hpp"
#include "app/ocr_recognize/source_cache.hpp"
#include "app/ocr_settings/ocr_ident.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/dedup.hpp"
#include "src/ids.hpp"

namespace kovrin::app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "kovrin_local_lib::ocr::pipeline";
constexpr std::string_view kPlanLog = "kovrin_local_lib::ocr::pipeline::plan";
constexpr std::string_view kSemanticLog = "kovrin_local_lib::ocr::pipeline::semantic";
// Reported when the job's stored pages cannot serve this run: another OCR service, another page
// count, or a page cache that could not be read.
constexpr std::string_view kReocr = "E-CMD-OCR-REOCR-REQUIRED";
// Reported when pages are held by another worker: at the claim of a group, when nothing but busy
// pages was planned, and when busy pages remain at the end.
constexpr std::string_view kPageLease = "E-CMD-OCR-PAGE-LEASE";
// Stands in for the library's subject when its descriptor cannot be read; the candidates are then
// built with subject_fallback set.
constexpr std::string_view kFallbackSubject = "待定";
// The highest budget a caller may ask for; both 1 and 400 are accepted.
constexpr std::uint32_t kMaxPipelineAiWindows = 400;

// Errors that come from the AI service or its settings and not from one group's text. The next
// group would probably meet them too, so they end the run where other structuring failures let it
// go on.
constexpr std::string_view kProviderWideCodes[] = {
    "E-EXT-AI-401",     "E-EXT-AI-429",     "E-EXT-AI-QUOTA",    "E-EXT-AI-500",
    "E-EXT-AI-TIMEOUT", "E-EXT-AI-NETWORK", "E-EXT-AI-DISABLED", "E-EXT-AI-ENDPOINT_CHANGED"};

// Added to the candidates of a group whose text begins with the end of the page before it.
constexpr std::string_view kContextNote =
    "本题位于 OCR 页组边界，已附带上一页末尾上下文并与相邻页组去重，请人工核对跨页内容。";
// Added instead when that context was left out to stay within the group's window limit.
constexpr std::string_view kOmittedNote =
    "本题位于 OCR 页组边界；为遵守单组窗口上限未加入上一页上下文，请人工核对跨页内容。";

AppError failed(std::string message) { return ocr_failed_app_error(std::move(message)); }

// The failure of a page group, and whether it was the AI structuring (then the run may go on).
struct GroupError {
  AppError error;
  // Set only where structure_text_with_ai failed; run_page_groups ends the run on other group
  // errors.
  bool ai_split = false;
};

std::unexpected<GroupError> group_error(AppError error, bool ai_split = false) {
  return std::unexpected(GroupError{std::move(error), ai_split});
}

// One candidate of a page group on its way to the inbox.
struct CandidateEntry {
  StagedOcrCandidate staged;
  // The zero-based page of the source document, not a position within the group.
  std::uint32_t page = 0;
  // Counts from 0 on each page. It is provisional until finish_group has removed seam duplicates
  // and numbered the rest.
  std::uint32_t question = 0;
};

// Nine pairing counters held by position. The order is set by the array in add_figures and read
// back by the one in summary_of, so a new or moved counter has to change in both.
struct GroupFigures {
  std::uint64_t values[9] = {};
};

// What the groups have added up to so far. Candidates, low_quality and pairing grow only once a
// group's pages are marked completed, so a failed group leaves no trace in them.
struct RunState {
  std::vector<CandidateQuestion> candidates;
  // Pages of groups that were passed over after a structuring failure.
  std::set<std::uint32_t> failed_pages;
  // The latest of those failures. It becomes the run's result only if no candidate was made at
  // all.
  std::optional<AppError> remembered;
  std::uint64_t low_quality = 0;
  GroupFigures pairing;
};

// What the set-up hands to the page-group work.
struct Run {
  // This and the other reference members point at objects of run_ocr_pipeline's caller or at a
  // credential store, so a Run must not outlive the call that built it.
  const OcrPipelineInput& input;
  fs::path root;
  std::string source_path;
  std::string document_hash;
  OcrJobRow job;
  std::vector<CachedPage> pages;
  PageGroupPlan plan;
  AnswerPairingPlan pairing_plan;
  // Owns the import gate's lock, which is therefore held until the Run is destroyed.
  OcrRunContext staging;
  OcrPictures pictures;
  SearchState& search;
  const OcrProgressFn& progress;
  const OcrRunSeams& seams;
  CredentialStore& store;
};

void report(const OcrProgressFn& progress, std::string_view stage) {
  // An empty callback is allowed and means that nobody listens.
  if (progress) progress(stage);
}

std::uint64_t figure_sum(const GroupFigures& f, std::size_t i) { return f.values[i]; }

void add_figures(GroupFigures& into, const AnswerPairingSummary& s) {
  const std::uint64_t v[9] = {s.filled,
                              s.filled_objective,
                              s.agreed,
                              s.conflicts,
                              s.uncertain,
                              s.answer_fragments,
                              s.no_answer_in_key,
                              s.paired_objective_answered,
                              s.paired_subjective_answered};
  for (std::size_t i = 0; i < 9; ++i) into.values[i] += v[i];
}

void add_figures(GroupFigures& into, const GroupFigures& more) {
  for (std::size_t i = 0; i < 9; ++i) into.values[i] += more.values[i];
}

// ---- statements of the runner lease and the budgets ----

std::expected<int, DbError> take_runner_lease(Connection& db, std::string_view job_id,
                                              std::string_view token, std::int64_t until,
                                              std::int64_t now) {
  // Test and change are one statement, so two runs cannot both find the lease free. One changed
  // row means it was taken, none that someone holds it or the job row is gone. The end time itself
  // still belongs to the holder: with until = 100 the lease is refused at 100 and free at 101.
  auto st = db.prepare(
      "UPDATE ocr_jobs\n"
      "SET runner_lease_token=?2, runner_lease_until=?3, updated_at=?4\n"
      "WHERE job_id=?1\n"
      "AND (runner_lease_token IS NULL OR runner_lease_until < ?4)");
  if (!st) return std::unexpected(std::move(st.error()));
  // The binds all run while the list is built; the loop then reports the first that failed.
  for (auto b : {st->bind_text(1, job_id), st->bind_text(2, token), st->bind_int(3, until),
                 st->bind_int(4, now)})
    if (!b) return std::unexpected(std::move(b.error()));
  return st->execute();
}

std::expected<int, DbError> reserve_windows(Connection& db, std::string_view job_id,
                                            std::uint64_t windows, std::int64_t now) {
  // Reserves the whole number or nothing. With a maximum of 10 and 7 reserved, 3 more pass (7 <=
  // 10 - 3) and bring the count to 10, while 4 fail (7 <= 6 is false) and change no row.
  auto st = db.prepare(
      "UPDATE ocr_jobs\n"
      "SET ai_windows_reserved=ai_windows_reserved + ?2, updated_at=?3\n"
      "WHERE job_id=?1\n"
      "AND ai_windows_reserved <= max_ai_windows - ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  for (auto b : {st->bind_text(1, job_id), st->bind_int(2, static_cast<std::int64_t>(windows)),
                 st->bind_int(3, now)})
    if (!b) return std::unexpected(std::move(b.error()));
  return st->execute();
}

// The verifications this group may still make: one BEGIN IMMEDIATE transaction, so two runs of
// the job never reserve more than 50 together.
std::expected<std::uint64_t, std::string> reserve_answer_verifications(Connection& db,
                                                                       std::string_view job_id,
                                                                       std::size_t entries) {
  return in_immediate_transaction(db, [&]() -> std::expected<std::uint64_t, std::string> {
    // The count is read and raised in the same transaction, because the grant depends on the value
    // read and another run could change it in between.
    auto read = db.prepare("SELECT answer_verifications_reserved FROM ocr_jobs WHERE job_id=?1");
    if (!read) return std::unexpected(ocr_job_db_error(read.error()));
    if (auto b = read->bind_text(1, job_id); !b)
      return std::unexpected(ocr_job_db_error(b.error()));
    auto row = read->step();
    if (!row) return std::unexpected(ocr_job_db_error(row.error()));
    // A missing job row and a negative count are reported alike: in both cases there is no usable
    // figure to grant from.
    if (!*row) return std::unexpected(std::string("OCR 任务已预留答案核验数无效"));
    auto value = read->read_int(0);
    if (!value) return std::unexpected(ocr_job_db_error(value.error()));
    const std::int64_t reserved = *value;
    if (reserved < 0) return std::unexpected(std::string("OCR 任务已预留答案核验数无效"));
    const std::uint64_t grant =
        answer_verification_grant(static_cast<std::uint64_t>(reserved), entries);
    // Once the job's allowance is used up the row is left alone, updated_at included.
    if (static_cast<std::uint64_t>(reserved) < kOcrAnswerVerificationsPerJob) {
      auto now = unix_now_secs();
      if (!now) return std::unexpected(coded_error_text(now.error()));
      auto up = db.prepare(
          "UPDATE ocr_jobs\n"
          "SET answer_verifications_reserved=answer_verifications_reserved + ?2,\n"
          "updated_at=?3\n"
          "WHERE job_id=?1");
      if (!up) return std::unexpected(ocr_job_db_error(up.error()));
      for (auto b : {up->bind_text(1, job_id), up->bind_int(2, static_cast<std::int64_t>(grant)),
                     up->bind_int(3, *now)})
        if (!b) return std::unexpected(ocr_job_db_error(b.error()));
      if (auto done = up->execute(); !done) return std::unexpected(ocr_job_db_error(done.error()));
    }
    return grant;
  });
}

// The seam keys of the completed page before a group; every problem gives an empty set.
std::set<std::string> previous_seam_keys(const fs::path& root, std::string_view job_id,
                                         std::uint32_t page) {
  auto db = open_ocr_jobs_db(root);
  if (!db) {
    log_warn(kSemanticLog,
             "[ocr::pipeline] 打开相邻页 seam checkpoint 失败，保守不复用 key：" + db.error());
    return {};
  }
  // The lambda is called at once. It gathers the different read and parse failures into one
  // result, so a single warning below covers them.
  auto read = [&]() -> std::expected<std::set<std::string>, std::string> {
    // A page that is not completed gives no row and so no keys: its candidates are not settled yet
    // and must not cause a question of this group to be dropped.
    auto st = db->prepare(
        "SELECT seam_keys_json FROM ocr_pages WHERE job_id=?1 AND page_index=?2 AND "
        "status='completed'");
    if (!st) return std::unexpected(ocr_job_db_error(st.error()));
    for (auto b : {st->bind_text(1, job_id), st->bind_int(2, page)})
      if (!b) return std::unexpected(ocr_job_db_error(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(ocr_job_db_error(row.error()));
    if (!*row) return std::set<std::string>{};
    auto text = st->read_opt_text(0);
    if (!text) return std::unexpected(ocr_job_db_error(text.error()));
    // NULL means that no keys were recorded, which is not an error and is not logged.
    if (!*text) return std::set<std::string>{};
    auto value = json::parse(**text);
    if (!value)
      return std::unexpected("解析 OCR 页 seam key checkpoint 失败：" + value.error().text());
    if (!value->is_array())
      return std::unexpected(std::string("解析 OCR 页 seam key checkpoint 失败：不是字符串数组"));
    std::set<std::string> keys;
    for (const json::Value& e : value->as_array()) {
      if (!e.is_string())
        return std::unexpected(std::string("解析 OCR 页 seam key checkpoint 失败：不是字符串数组"));
      // Blank keys are left out, since they say nothing about which question they came from.
      if (!kovrin::is_blank(e.as_string())) keys.insert(e.as_string());
    }
    return keys;
  }();
  if (!read) {
    log_warn(kSemanticLog, "[ocr::pipeline] 读取相邻完成页 seam checkpoint 失败，保守不复用 key：" +
                               read.error());
    // Without keys finish_group drops nothing, so the worst outcome is a question staged twice at
    // the page boundary, not one that is lost.
    return {};
  }
  return std::move(*read);
}

// Findings of a lower severity do not count; finish_group spares candidates with an error the
// semantic check.
bool has_lint_error(const CandidateQuestion& c) {
  return std::any_of(c.lint.begin(), c.lint.end(),
                     [](const LintItem& l) { return l.severity == "error"; });
}

// Two spellings of one folder, for instance through a symbolic link, give the same result and can
// be compared. weakly_canonical also accepts a path whose last parts do not exist; if it fails,
// the path is used as given.
fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(p, ec);
  return ec ? p : canonical;
}

// Copies, so the entries keep their candidates until put_back overwrites them.
std::vector<CandidateQuestion> candidates_of(const std::vector<CandidateEntry>& entries) {
  std::vector<CandidateQuestion> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.staged.candidate);
  return out;
}

// Matches by position: the step in between has to keep the order and number of the candidates, or
// a candidate would end up with another entry's page, pictures and seam key.
void put_back(std::vector<CandidateEntry>& entries, std::vector<CandidateQuestion> candidates) {
  for (std::size_t i = 0; i < entries.size() && i < candidates.size(); ++i)
    entries[i].staged.candidate = std::move(candidates[i]);
}

// The group's pages failed with a code and text, then the run ends with `cause`.
std::unexpected<GroupError> fail_group(const Run& run, const OcrPageGroupWork& work,
                                       std::string_view code, std::string_view text,
                                       AppError cause) {
  // The page rows get the short text meant for resuming, while the caller receives the real cause.
  checkpoint_page_group_failed(run.staging, work, code, text);
  return group_error(std::move(cause));
}

// The embedding comparison with the library (steps in the order the reasons are tested). A
// skipped comparison only flags the candidates; a failing one fails the group.
std::expected<void, GroupError> compare_by_embedding(const Run& run, const OcrPageGroupWork& work,
                                                     std::vector<CandidateEntry>& entries) {
  std::vector<StagedOcrCandidate> staged;
  // The staged parts are moved out of the entries, so each way out of this function has to call
  // restore; otherwise finish_group would go on with emptied candidates.
  for (auto& e : entries) staged.push_back(std::move(e.staged));
  auto restore = [&] {
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].staged = std::move(staged[i]);
  };
  // Returns success: the group goes on, and its candidates carry the reason why no comparison was
  // made.
  auto skip = [&](std::string_view reason) -> std::expected<void, GroupError> {
    mark_ocr_semantic_dedup_skipped(staged, reason);
    restore();
    return {};
  };
  constexpr std::string_view kCode = "E-CMD-OCR-SEMANTIC-DEDUP";
  constexpr std::string_view kText = "页组语义查重状态无法安全完成；OCR 页缓存已保留，可恢复";
  // Restores before the pages are marked, then hands the cause on; run_page_groups ends the run
  // with it.
  auto fail = [&](AppError cause) -> std::expected<void, GroupError> {
    restore();
    return fail_group(run, work, kCode, kText, std::move(cause));
  };

  auto settings = load_ai_settings(run.root);
  if (!settings) return skip("无法读取 AI 设置，未执行 embedding 语义查重：" + settings.error());
  // Tested before a key is fetched or a request made, so without consent no question text goes out
  // for embeddings.
  if (!settings->consented) return skip("AI 未启用，未执行 embedding 语义查重");
  // An unset model and one of blanks only are treated alike.
  const std::string model(settings->embedding_model ? kovrin::trim(*settings->embedding_model)
                                                    : std::string_view());
  if (model.empty()) return skip("未配置 embedding_model，未执行 embedding 语义查重");
  const Provider& provider = run.input.ai_provider;
  if (!provider_has_embeddings(provider.kind)) {
    return skip(fmt::format("当前 provider {} 不支持 embedding，未执行 embedding 语义查重",
                            provider_ident(provider)));
  }
  std::string key;
  // A key given with the input wins; the provider's key pool is asked only when that key is
  // missing or blank.
  if (run.input.ai_api_key && !kovrin::is_blank(*run.input.ai_api_key)) {
    key = *run.input.ai_api_key;
  } else {
    auto pooled = next_pool_key(provider, run.store);
    if (!pooled) return skip("读取 AI key 失败，未执行 embedding 语义查重：" + pooled.error());
    if (!*pooled || kovrin::is_blank(**pooled))
      return skip("未找到当前 AI provider 的 key，未执行 embedding 语义查重");
    key = **pooled;
  }
  std::optional<std::string_view> endpoint;
  const std::string_view milm = kovrin::trim(settings->milm_endpoint);
  // A view into settings, which lives until the function returns and so outlasts the embedding
  // calls.
  if (!milm.empty()) endpoint = milm;

  std::vector<SemanticCandidate> inputs;
  // Built in the order of staged, so the results can be matched with the candidates by position.
  for (const auto& s : staged) inputs.push_back({s.candidate.subject, s.candidate.tex});
  const fs::path library = canonical_or_self(run.root);

  // The error is only a starting value; the locked block below either replaces it or leaves the
  // function.
  std::expected<SemanticDedupOutcome, IndexError> snapshot = std::unexpected(IndexError());
  {
    // SearchState is locked for the preparation only. The embedding calls in
    // semantic_dedup_compute then run without it, so a slow service does not hold up searches.
    auto held = lock_state(run.search);
    if (!held) return fail(std::move(held.error()));
    if (!(*held)->has_value()) return skip("题库索引尚未就绪，未执行 embedding 语义查重");
    snapshot = semantic_dedup_prepare((*held)->value(), inputs, provider_ident(provider), model);
  }
  if (!snapshot) return fail(failed(std::move(snapshot.error().message)));

  auto computed =
      semantic_dedup_compute(std::move(*snapshot), provider, model, key, endpoint, run.seams.embed);
  if (!computed) return fail(failed(std::move(computed.error())));

  std::expected<SemanticDedupResult, IndexError> committed = std::unexpected(IndexError());
  {
    // The lock was free during the embedding calls, so the index may have been closed or switched;
    // its state has to be tested again before the vectors are stored.
    auto held = lock_state(run.search);
    if (!held) return fail(std::move(held.error()));
    // An index of another library counts as closed: its lib.db must not get these vectors.
    if (!(*held)->has_value() || canonical_or_self((*held)->value().root) != library)
      return skip("题库索引在语义查重期间关闭，结果未采用，需人工审核");
    committed = semantic_dedup_commit_cache((*held)->value(), *computed, inputs);
  }
  if (!committed) return fail(failed(std::move(committed.error().message)));
  // The outcome is moved only now because the commit above still read it. Its matches, partial and
  // unavailable parts are then replaced by those of the commit, while the rest comes from the
  // computation.
  SemanticDedupOutcome outcome = std::move(*computed);
  outcome.matches = std::move(committed->matches);
  outcome.partial = std::move(committed->partial);
  outcome.unavailable = std::move(committed->unavailable);
  apply_ocr_semantic_dedup_flags(staged, std::move(outcome));
  restore();
  return {};
}

// Seam duplicates, final numbering, checks, staging and the completion of the group's pages.
std::expected<void, GroupError> finish_group(const Run& run, RunnerLease& lease,
                                             const OcrPageGroup& group, const OcrPageClaim& claim,
                                             const std::set<std::string>& seam_keys,
                                             std::vector<CandidateEntry> entries,
                                             const GroupFigures& figures, RunState& state) {
  const std::string& job_id = run.job.job_id;
  const Provider& provider = run.input.ai_provider;
  const std::string& model = run.input.ai_model;
  const std::optional<std::string>& key = run.input.ai_api_key;

  // With the previous page's end in its text, the group can produce a question that was already
  // staged with that page. Equal normalised question text marks it as the same one. Without
  // attached context nothing is dropped, so a question that really recurs is kept.
  if (group.context_attached) {
    std::erase_if(entries, [&](const CandidateEntry& e) {
      return !e.staged.seam_key.empty() && seam_keys.contains(e.staged.seam_key);
    });
  }
  // Numbered anew after the removal, so that a page's indexes run from 0 without a gap. If the
  // first of three items on page 4 was dropped, the other two change from 1 and 2 to 0 and 1; item
  // id, question index and import key change together.
  std::map<std::uint32_t, std::uint32_t> per_page;
  for (CandidateEntry& e : entries) {
    const std::uint32_t q = per_page[e.page]++;
    e.question = q;
    CandidateQuestion& c = e.staged.candidate;
    c.item_id = ocr_candidate_item_id(job_id, e.page, q);
    if (c.ocr) {
      c.ocr->question_index = q;
      c.ocr->import_key = fmt::format("{}:{}:{}", job_id, e.page, q);
    }
  }

  for (CandidateEntry& e : entries) {
    CandidateQuestion& c = e.staged.candidate;
    // The check costs an AI call, so it is kept for doubtful candidates, and one with a lint error
    // is already marked for the user.
    if (c.confidence < kOcrLowConfidence &&
        (c.source_type == "ocr" || c.source_type == "text-ai") && !has_lint_error(c)) {
      std::vector<Flag> found = check_semantic(run.root, c, provider, model, key, run.store);
      // Flags of an earlier check are removed before the new ones are added, so the same finding
      // does not appear twice.
      strip_semantic_check_flags(c.flags);
      for (Flag& f : found) c.flags.push_back(std::move(f));
    }
  }
  // Counted into a local and added to the state at the end, so a group that fails below does not
  // raise the run's figure.
  std::uint64_t low_quality = 0;
  for (const CandidateEntry& e : entries)
    if (e.staged.candidate.confidence < kOcrLowConfidence) ++low_quality;

  OcrPageGroupWork work{.claim = claim, .text = group.text, .candidates = {}};
  // work holds copies, and it is work that fail_group and stage_ocr_page_group receive. A step
  // that changes the entries has to be followed by sync_work before the next exit that uses work,
  // or an older state of the candidates would be written.
  auto sync_work = [&] {
    work.candidates.clear();
    for (const auto& e : entries) work.candidates.push_back(e.staged);
  };
  sync_work();

  std::uint64_t grant = 0;
  // An empty group reserves nothing and goes on with a grant of 0.
  if (!entries.empty()) {
    // Reserved before the AI is asked, so a run that breaks off during the verification has
    // already counted it against the job.
    auto reserved = reserve_answer_verifications(lease.connection(), job_id, entries.size());
    if (!reserved) {
      return fail_group(run, work, "E-CMD-OCR-ANSWER-VERIFY",
                        "答案核验预算无法安全预留；页面不会标记完成，可从页缓存恢复",
                        failed(std::move(reserved.error())));
    }
    grant = *reserved;
  }
  {
    std::vector<CandidateQuestion> cands = candidates_of(entries);
    // The grant limits how many verifications may be made here, which can be fewer than there are
    // candidates.
    verify_candidates_batched(run.root, cands, provider, model, key, grant, &run.store);
    put_back(entries, std::move(cands));
  }

  // The verification can take long, so the lease is renewed before the next slow step. If that
  // fails the run ends, and this function does not mark the pages failed.
  if (auto renewed = renew_runner_lease(lease); !renewed) return group_error(renewed.error());
  sync_work();
  if (!entries.empty()) {
    if (auto compared = compare_by_embedding(run, work, entries); !compared) return compared;
  }
  // The embedding calls have passed since the last renewal. This one comes before anything is
  // staged, so a run that lost its lease writes no candidates.
  if (auto renewed = renew_runner_lease(lease); !renewed) return group_error(renewed.error());
  sync_work();

  {
    std::vector<CandidateQuestion> cands = candidates_of(entries);
    // Needs the SearchState lock, which compare_by_embedding has released by now. If it cannot be
    // had, the group fails rather than being staged without duplicate marks.
    if (auto marked = mark_candidate_duplicates(run.root, run.search, cands); !marked) {
      return fail_group(run, work, "E-CMD-OCR-STAGE",
                        "无法取得题库索引锁，页面不会标记完成；可从页缓存恢复",
                        std::move(marked.error()));
    }
    put_back(entries, std::move(cands));
  }
  sync_work();

  // Staging has to come before the completed mark. A break between the two leaves the pages
  // unfinished, and the next run removes the staged candidates and does the group again. The other
  // way round, a break would leave pages marked completed whose questions were not staged.
  if (auto staged = stage_ocr_page_group(run.staging, work, candidate_staging_store(run.root));
      !staged) {
    return fail_group(run, work, "E-CMD-OCR-STAGE",
                      "候选或图片尚未可靠暂存，页面不会标记完成；可从页缓存恢复",
                      std::move(staged.error()));
  }
  if (auto done = checkpoint_page_group_completed(run.root, work); !done)
    return group_error(std::move(done.error()));

  // From here on the group is complete, so its figures and candidates may count for the run.
  state.low_quality += low_quality;
  add_figures(state.pairing, figures);
  for (auto& e : entries) state.candidates.push_back(std::move(e.staged.candidate));
  return {};
}

// The candidates of a structured group: page attribution, answer pairing, the OCR record and
// the boundary note of every item.
std::expected<std::vector<CandidateEntry>, GroupError> build_group_candidates(
    const Run& run, const OcrPageGroup& group, std::vector<SplitItem>& items,
    std::string_view subject, bool subject_fallback, GroupFigures& figures) {
  std::vector<ParsedSplit> splits;
  splits.reserve(items.size());
  for (const auto& item : items) splits.push_back(item.split);
  // The results are positions in group.entry_pages, not page numbers; the loop below translates
  // them.
  const std::vector<std::uint32_t> positions =
      attribute_candidates_to_pages(splits, group.cached_pages, group.context_attached);
  // For an empty list minmax_element returns end, which must not be read; 0 is used then.
  const auto [lo, hi] = std::minmax_element(group.entry_pages.begin(), group.entry_pages.end());
  const std::uint32_t lowest = lo == group.entry_pages.end() ? 0 : *lo;
  const std::uint32_t highest = hi == group.entry_pages.end() ? 0 : *hi;
  // With context attached the text starts on the page before the group, so the range for the
  // answer pairing starts there too: entry pages 4 and 5 give low 3 and highest 5. Page 0 stays 0,
  // since an unsigned 0 - 1 would wrap to the largest number.
  const std::uint32_t low = group.context_attached && lowest > 0 ? lowest - 1 : lowest;

  std::vector<CandidateEntry> entries;
  std::map<std::uint32_t, std::uint32_t> per_page;
  // One set is handed to the pairing of all items of this group, so a later item can be paired
  // with regard to the records taken by earlier ones. It starts empty for the next group.
  UsedRecordSet used;
  const std::string& job_id = run.job.job_id;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SplitItem& item = items[i];
    // An item without a position falls back to the group's first entry page; a position beyond the
    // list fails the group instead of putting a question on a wrong page.
    const std::uint32_t position = i < positions.size() ? positions[i] : 0;
    if (position >= group.entry_pages.size()) return group_error(page_attribution_error());
    const std::uint32_t page = group.entry_pages[position];
    const std::uint32_t q = per_page[page];
    // The pairing is decided on the split itself and applied further down, once there is a
    // candidate to change.
    PairingOutcome outcome =
        pair_answer_for_split(run.pairing_plan, used, item.split, page, low, highest);
    // Pictures that cannot be used are taken out of the split before the candidate is built, and
    // the notes collected on the way are added to it, so the user can see why one is missing.
    std::vector<std::string> picture_notes;
    auto [candidate, media] = build_candidate_from_split(
        without_unusable_pictures(item.split, run.pictures, picture_notes), "ocr", run.source_path,
        subject, subject_fallback, item.count_mismatch_warning, run.pictures.usable);
    for (const std::string& note : picture_notes) append_candidate_note(candidate, note);
    // Changes the candidate according to the outcome and returns the counts of what it did.
    add_figures(figures, apply_pairing_outcome(std::move(outcome), candidate));
    candidate.item_id = ocr_candidate_item_id(job_id, page, q);
    candidate.count_mismatch_warning = item.count_mismatch_warning;
    // tried_providers starts with the service that read this page; a later "recognize" without a
    // named service goes by this list to choose another one.
    candidate.ocr = OcrCandidateMeta{.job_id = job_id,
                                     .page_index = page,
                                     .question_index = q,
                                     .import_key = fmt::format("{}:{}:{}", job_id, page, q),
                                     .tried_providers = {run.input.ocr_provider}};
    if (group.context_attached) {
      append_candidate_note(candidate, kContextNote);
    } else if (group.context_omitted) {
      append_candidate_note(candidate, kOmittedNote);
    }
    ++per_page[page];
    CandidateEntry entry;
    entry.staged.candidate = std::move(candidate);
    entry.staged.image_names = std::move(media);
    // The AI reply that the item came from travels with the candidate to the staging.
    entry.staged.window_json = item.reply_json;
    // Normalised in the same way for each group, because finish_group compares it for equality
    // with the keys stored for the previous page.
    entry.staged.seam_key = kovrin::normalize_dedup_text(item.split.question);
    entry.staged.window_index = item.window_index;
    entry.page = page;
    entry.question = q;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// One page group from the renewal of the lease to its completion.
std::expected<void, GroupError> run_group(const Run& run, RunnerLease& lease,
                                          const OcrPageGroup& group, RunState& state) {
  const std::string& job_id = run.job.job_id;
  // Renewed at the start of each group, because the lease has a fixed length and the groups before
  // may have used up much of it.
  if (auto renewed = renew_runner_lease(lease); !renewed) return group_error(renewed.error());
  const std::uint32_t first = group.pages.front();
  // Page 0 has no page before it, and first - 1 would wrap around. A group holds at least one
  // page, or front() above would not be valid.
  const std::set<std::string> seam_keys =
      first > 0 ? previous_seam_keys(run.root, job_id, first - 1) : std::set<std::string>{};

  auto opened = open_ocr_jobs_db(run.root);
  if (!opened) return group_error(failed(std::move(opened.error())));
  Connection& db = *opened;
  auto now = ocr_clock_now();
  if (!now) return group_error(std::move(now.error()));

  // The group's pages are claimed together. No claim means that another worker has them; the claim
  // that comes back is needed later to write the pages' result.
  auto claimed = claim_ocr_page(db, job_id, group.pages, *now);
  if (!claimed) return group_error(failed(std::move(claimed.error())));
  if (!*claimed)
    return group_error(ocr_failed_coded_error(kPageLease, "页组正在由另一个恢复 worker 处理"));
  const OcrPageClaim claim = std::move(**claimed);

  // Has to follow the claim, since before it the candidates found could belong to another worker
  // still at it, and has to precede the structuring, so that leftovers of a broken run do not
  // stand beside the new ones.
  if (auto cleaned = clean_interrupted_page_group_candidates(run.staging.import_gate, run.root,
                                                             job_id, group.pages);
      !cleaned) {
    (void)finish_ocr_page(db, claim, *now, "failed", std::string("E-CMD-OCR-STAGE"),
                          std::string("未能清理上次中断留下的页组暂存候选；页面不会继续处理"),
                          std::nullopt);
    return group_error(failed(std::move(cleaned.error())));
  }

  std::vector<SplitItem> items;
  // A group without windows asks the AI nothing and goes through the remaining steps with no
  // items, so its pages still get completed.
  if (group.window_count > 0) {
    // Charged before the AI is called. The planned windows stay charged if the call then fails,
    // and a resumed group reserves them again.
    auto reserved = reserve_windows(db, job_id, group.window_count, *now);
    if (!reserved) return group_error(failed(ocr_job_db_error(reserved.error())));
    // No changed row: the remaining budget is smaller than the group's windows. The pages are
    // marked failed here, and run_page_groups recognises the code in the error and closes the
    // later groups too.
    if (*reserved != 1) {
      (void)finish_ocr_page(db, claim, *now, "failed", std::string("E-CMD-OCR-AI-BUDGET"),
                            std::string("已达到本 OCR job 首次确认的结构化窗口上限；缓存已保留，"
                                        "需新建明确预算的重新 OCR job"),
                            std::nullopt);
      return group_error(ocr_failed_coded_error(
          "E-CMD-OCR-AI-BUDGET",
          fmt::format("本页组预计 {} 个结构化窗口，超过 job 剩余预算", group.window_count)));
    }
    report(run.progress, "cleaning");
    // Shared with the splitter, which counts the additional calls made when a cut-off reply forces
    // it to halve a window. Those calls were not part of the reservation above.
    auto extra = std::make_shared<std::atomic<std::uint32_t>>(0);
    const WindowSplitter splitter = ai_window_splitter(
        run.root, run.input.ai_provider, run.input.ai_model, run.input.ai_api_key, extra);
    auto structured = structure_text_with_ai(group.text, run.input.ai_provider, run.input.ai_model,
                                             false, kMaxPageGroupWindows, run.progress, splitter);
    const std::uint32_t extra_calls = extra->load();
    // Recorded before the result is looked at, so the additional calls count also when the
    // structuring failed. A failure here, or a budget now used up, only gives a warning: the reply
    // is already paid for and is still used.
    if (auto charged = record_extra_ai_windows(db, job_id, extra_calls); !charged) {
      log_warn(kPlanLog, "[ocr::pipeline] 补记额外 AI 调用失败：" + charged.error());
    } else if (!*charged) {
      log_warn(kPlanLog,
               fmt::format("[ocr::pipeline] 截断二分额外调用 {} 次，job AI 窗口预算已用尽",
                           extra_calls));
    }
    if (!structured) {
      OcrError e = ocr_error_from_ai_split_error(structured.error());
      AppError error = app_error_from_ocr_error(e);
      const std::string message = fmt::format(
          "本页组 AI 结构化失败：{}；OCR 页缓存已保留，可从此页组恢复", fmt_app_error(error));
      // The AI call may have lasted minutes, so the time is read again; if the clock fails, the
      // time of the claim has to do.
      const std::int64_t at = unix_now_secs().value_or(*now);
      (void)finish_ocr_page(db, claim, at, "failed", std::string("E-CMD-OCR-AI-SPLIT"), message,
                            std::nullopt);
      // The flag tells run_page_groups that it may go on with the next group unless the error
      // concerns the whole provider.
      return group_error(std::move(error), true);
    }
    items = std::move(*structured);
  } else {
    (void)record_extra_ai_windows(db, job_id, 0);
  }

  std::string subject(kFallbackSubject);
  bool subject_fallback = false;
  // A descriptor that cannot be read does not stop the import: the candidates get the placeholder
  // subject and are marked as having it.
  if (auto meta = library::read_library(run.root)) {
    subject = meta->subject;
  } else {
    log_warn(kPlanLog,
             "[ocr::pipeline] 读库默认学科失败，subject 兜底为待定：" + meta.error().message);
    subject_fallback = true;
  }

  GroupFigures figures;
  auto entries = build_group_candidates(run, group, items, subject, subject_fallback, figures);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return finish_group(run, lease, group, claim, seam_keys, std::move(*entries), figures, state);
}

// Looks for the code anywhere in the displayed error, so it is also found when other text
// surrounds it: a message containing "E-EXT-AI-429" ends the run, one without a listed code does
// not.
bool provider_wide(std::string_view display) {
  return std::any_of(
      std::begin(kProviderWideCodes), std::end(kProviderWideCodes),
      [&](std::string_view code) { return display.find(code) != std::string::npos; });
}

OcrImportSummary summary_of(RunState& state, std::uint64_t page_count,
                            const AnswerPairingPlan& plan) {
  OcrImportSummary s;
  // Moves the candidates out, so the state must not be used for them afterwards.
  s.candidates = std::move(state.candidates);
  s.ocr_pages = page_count;
  s.source_page_count = page_count;
  // Lists the zero-based pages that were not passed over: of 5 pages with page 2 failed it gives
  // 0, 1, 3 and 4.
  for (std::uint64_t i = 0; i < page_count; ++i) {
    const auto page = static_cast<std::uint32_t>(i);
    if (!state.failed_pages.contains(page)) s.content_page_indices.push_back(page);
  }
  s.low_quality_count = state.low_quality;
  s.failed_page_count = state.failed_pages.size();
  // The printed answers of the answer section, and those keyed to a question of the document.
  s.answer_pairing.answer_items = plan.answer_keys.size();
  s.answer_pairing.keyed_answers = plan.paired;
  // In the order of the array in add_figures; a swap here would report one counter under another's
  // name without an error.
  std::uint64_t* sums[9] = {&s.answer_pairing.filled,
                            &s.answer_pairing.filled_objective,
                            &s.answer_pairing.agreed,
                            &s.answer_pairing.conflicts,
                            &s.answer_pairing.uncertain,
                            &s.answer_pairing.answer_fragments,
                            &s.answer_pairing.no_answer_in_key,
                            &s.answer_pairing.paired_objective_answered,
                            &s.answer_pairing.paired_subjective_answered};
  for (std::size_t i = 0; i < 9; ++i) *sums[i] = figure_sum(state.pairing, i);
  return s;
}

// Steps 19 to 30: the runner lease, the page groups, the end of the run.
std::expected<OcrImportSummary, AppError> run_page_groups(const Run& run) {
  const std::string& job_id = run.job.job_id;
  auto opened = open_ocr_jobs_db(run.root);
  if (!opened) return std::unexpected(failed(std::move(opened.error())));
  Connection& db = *opened;
  auto now = ocr_clock_now();
  if (!now) return std::unexpected(std::move(now.error()));
  std::int64_t until = 0;
  // The builtin returns true when the sum does not fit, in which case no lease is written; a
  // wrapped end time would lie in the past and leave the lease open to others.
  if (__builtin_add_overflow(*now, kRunnerLeaseSecs, &until))
    return std::unexpected(failed(runner_lease_overflow_error()));
  // A new token for each run, so the holder of the lease can be told from an earlier run of the
  // same job.
  std::string token = new_question_id(false);
  auto taken = take_runner_lease(db, job_id, token, until, *now);
  if (!taken) return std::unexpected(failed(ocr_job_db_error(taken.error())));
  if (*taken != 1) {
    return std::unexpected(ocr_failed_coded_error(
        "E-CMD-OCR-RUNNER-LEASE", "此 OCR job 正在由另一个导入任务处理，请等它完成后再试"));
  }
  // Built only after the lease was taken, so the early returns above have no lease object to clean
  // up. It works on db, which is declared earlier and therefore destroyed later.
  RunnerLease lease(db, job_id, std::move(token));

  // A page that needs more windows than one group may have cannot be processed at all. It is
  // marked failed before the groups start, so that it does not hold up the other pages.
  for (const OverLimitPage& page : run.plan.over_limit_pages) {
    const std::string message = fmt::format(
        "第 {} 页预计需要 {} 个结构化窗口，超过单页 {} 窗上限；其它页可继续处理，缓存已保留",
        page.page_index + 1, page.window_count, kMaxPageGroupWindows);
    auto wrote = fail_over_budget_pages(db, job_id, {page.page_index}, message);
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    // False means that another worker has claimed the page; its state is left alone and the run
    // goes on.
    if (!*wrote) {
      log_warn(kLog, fmt::format("[ocr::pipeline] 超限页 {} 已被另一个 worker 领取，本 worker "
                                 "不覆盖其 checkpoint",
                                 page.page_index + 1));
    }
  }
  // Nothing but pages held elsewhere: an error is returned, as an empty summary would look like a
  // finished import.
  if (run.plan.groups.empty() && run.plan.over_limit_pages.empty() &&
      !run.plan.busy_pages.empty()) {
    return std::unexpected(ocr_failed_coded_error(
        kPageLease, fmt::format("{} 页正在由另一个恢复 worker 处理，本轮未启动重复 AI",
                                run.plan.busy_pages.size())));
  }

  RunState state;
  // One group after the other and in the plan's order, because a group compares its first
  // questions with the seam keys that the page before it left when it was completed.
  for (std::size_t g = 0; g < run.plan.groups.size(); ++g) {
    const OcrPageGroup& group = run.plan.groups[g];
    auto done = run_group(run, lease, group, state);
    if (done) continue;
    GroupError& e = done.error();
    const std::string display = fmt_app_error(e.error);
    if (e.ai_split && !provider_wide(display)) {
      log_warn(kLog,
               fmt::format("[ocr::pipeline] 页组（首页 {}）AI 结构化失败，继续处理后续页组：{}",
                           group.pages.front() + 1, display));
      // The pages were already marked failed in the database by run_group; this set is for the
      // summary.
      state.failed_pages.insert(group.pages.begin(), group.pages.end());
      state.remembered = std::move(e.error);
      continue;
    }
    // The budget belongs to the job, so the remaining groups are given up as well. If the second
    // of four groups meets the limit, the pages of the third and fourth are marked here; those of
    // the second were marked in run_group.
    if (display.find("E-CMD-OCR-AI-BUDGET") != std::string::npos) {
      std::vector<std::uint32_t> later;
      for (std::size_t h = g + 1; h < run.plan.groups.size(); ++h)
        later.insert(later.end(), run.plan.groups[h].pages.begin(), run.plan.groups[h].pages.end());
      if (!later.empty()) {
        (void)fail_over_budget_pages(db, job_id, later,
                                     "本 OCR job 的结构化窗口预算已耗尽；缓存已保留，需新建明确"
                                     "预算的重新 OCR job");
      }
    }
    return std::unexpected(std::move(e.error));
  }

  // A run in which some groups failed still succeeds if it has candidates, and the summary counts
  // the failed pages. Only without a candidate is the remembered failure returned.
  if (state.candidates.empty() && state.remembered)
    return std::unexpected(std::move(*state.remembered));
  // Read from the database and not from the state, so pages failed or held by others are seen too.
  auto unfinished = list_unfinished_ocr_pages(db, job_id);
  if (!unfinished) return std::unexpected(failed(std::move(unfinished.error())));
  // The cache entry makes a later import of the same file return at once as already imported. It
  // may therefore be written only when no page is left, or the open pages would not be taken up
  // again.
  if (unfinished->empty()) {
    (void)write_image_exact_cache(run.root,
                                  new_image_exact_cache_entry(run.document_hash, run.source_path));
  } else if (!run.plan.busy_pages.empty()) {
    // An error although groups may have been completed: their candidates stay in the inbox, and
    // the caller learns that the document is not finished.
    const std::size_t busy = run.plan.busy_pages.size();
    log_warn(kLog, fmt::format("[ocr::pipeline] {} 页仍被活动 lease 持有，本轮只返回已完成页组，"
                               "不写 ImageExact",
                               busy));
    return std::unexpected(ocr_failed_coded_error(
        kPageLease,
        fmt::format("{} 页仍在其它 worker 中，本轮已保留完成页组但未标记整份完成", busy)));
  }
  return summary_of(state, run.job.total_pages, run.pairing_plan);
}

// The snapshot's file name: the path's last component when it is text, else "source".
std::string source_name_of(const std::string& file_path) {
  const std::string name = fs::path(file_path).filename().string();
  return name.empty() || !is_valid_utf8(name) ? std::string("source") : name;
}

}  // namespace

std::expected<OcrImportSummary, AppError> run_ocr_pipeline(const OcrPipelineInput& input,
                                                           SearchState& search,
                                                           ImportGateLock import_gate,
                                                           const OcrProgressFn& progress,
                                                           const OcrRunSeams& seams) {
  report(progress, "extracting");
  const fs::path root(input.lib_path);
  // The file is read once, and hash, page count and snapshot are all taken from these bytes, so a
  // change on disk in the meantime cannot mix two versions.
  auto bytes = read_file_bytes(input.file_path, Links::follow);
  if (!bytes) return std::unexpected(failed("读文件失败：" + bytes.error().message()));
  const std::string hash = blake3_hex(*bytes);
  auto counted = pdf_page_count_from_bytes(input.file_path, *bytes);
  if (!counted) return std::unexpected(app_error_from_ocr_error(std::move(counted.error())));
  // Page indexes have 32 bits, so the count is tested before the cast, which would silently drop
  // the higher bits.
  if (*counted > 0xFFFFFFFFull) return std::unexpected(failed("OCR 源页数超出支持范围"));
  const auto page_count = static_cast<std::uint32_t>(*counted);

  auto opened = open_ocr_jobs_db(root);
  if (!opened) return std::unexpected(failed(std::move(opened.error())));
  // Optional so that the connection can be closed before the page groups open their own.
  std::optional<Connection> setup(std::move(*opened));
  auto unfinished_job = find_unfinished_ocr_job(*setup, hash);
  if (!unfinished_job) return std::unexpected(failed(std::move(unfinished_job.error())));
  // The cache of finished imports is asked only when no job for this file is open; an interrupted
  // import is resumed and not taken for a finished one.
  if (!*unfinished_job) {
    auto exact = read_image_exact_cache(root, hash);
    if (!exact) return std::unexpected(app_error_from_message(std::move(exact.error())));
    // Imported completely before: nothing to do, also when its candidates were rejected since.
    if (*exact) {
      OcrImportSummary done;
      done.ocr_pages = page_count;
      done.source_page_count = page_count;
      done.already_imported = true;
      return done;
    }
  }
  // No value means the default, while an explicit 0 is refused. The number is used for a newly
  // created job only; a resumed job keeps the limit it was created with.
  const std::uint32_t budget = input.max_ai_windows.value_or(kDefaultOcrAiWindows);
  if (budget < 1 || budget > kMaxPipelineAiWindows) {
    return std::unexpected(
        failed(fmt::format("AI 窗口预算必须在 1–{} 之间，收到 {}", kMaxPipelineAiWindows, budget)));
  }
  // Written before the job row, which stores the snapshot's path and would otherwise refer to a
  // file that is not there yet.
  auto snapshot = write_import_snapshot(root, hash, source_name_of(input.file_path), *bytes);
  if (!snapshot) return std::unexpected(failed(std::move(snapshot.error())));
  bytes->clear();
  // clear() alone keeps the memory; the PDF may be large and is not needed during the long OCR and
  // AI steps.
  bytes->shrink_to_fit();

  const std::string ident = ocr_provider_ident(input.ocr_provider);
  OcrJobRow job;
  if (*unfinished_job) {
    job = std::move(**unfinished_job);
  } else {
    auto created = create_or_resume_ocr_job(*setup,
                                            {.document_hash = hash,
                                             .snapshot_ref = snapshot->string(),
                                             .provider_ident = ident,
                                             .total_pages = page_count},
                                            budget);
    if (!created) return std::unexpected(failed(std::move(created.error())));
    job = std::move(*created);
  }
  // A resumed job may have been started with another service. Its cached pages came from that one,
  // so the run stops instead of mixing two services in a document.
  if (ident != job.provider_ident) {
    return std::unexpected(
        ocr_failed_coded_error(kReocr, fmt::format("已有未完成 OCR job 使用 provider {}，当前选择 "
                                                   "{}；请在恢复页显式重新 OCR，不能混用页缓存",
                                                   job.provider_ident, ident)));
  }
  if (job.total_pages != page_count) {
    return std::unexpected(ocr_failed_coded_error(
        kReocr,
        fmt::format("job 记录 {} 页、当前源文件 {} 页，需重新 OCR", job.total_pages, page_count)));
  }

  // The lock has to be held before the leases are recovered, as recovering those of a live worker
  // would let two work on the same pages. It lasts until this function returns, so it covers the
  // page groups as well.
  auto lock = acquire_ocr_job_lock(root, job.job_id);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto now = ocr_clock_now();
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto recovered = recover_ocr_job_leases(*setup, *lock, *now); !recovered)
    return std::unexpected(failed(std::move(recovered.error())));

  auto cached = read_ocr_page_cache(root, job.job_id, hash, job.provider_ident, page_count);
  // Three outcomes: an error asks for a new OCR run, a filled cache saves the OCR calls, and an
  // empty one leads to the recognition below.
  if (!cached) return std::unexpected(ocr_failed_coded_error(kReocr, cached.error()));
  OcrPageCacheContents cache;
  if (*cached) {
    cache = std::move(**cached);
  } else {
    auto recognized = run_ocr_recognition_stage(input, root, *setup, job, hash, page_count,
                                                progress, seams.recognition);
    if (!recognized) return std::unexpected(std::move(recognized.error()));
    cache = std::move(*recognized);
  }

  // The recognition may have taken long, so the plan gets a fresh time for judging which page
  // leases are still running.
  now = ocr_clock_now();
  if (!now) return std::unexpected(std::move(now.error()));
  auto rows = list_unfinished_ocr_pages(*setup, job.job_id);
  if (!rows) return std::unexpected(failed(std::move(rows.error())));
  auto plan = plan_page_groups(cache.pages, *rows, *now,
                               AiModelSelection{input.ai_provider, input.ai_model});
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Built from the pages of the whole document, so that questions of one group can be paired with
  // answers printed in another. It has to come before cache.pages is moved into the Run.
  AnswerPairingPlan pairing = answer_pairing_plan_from_pages(cache.pages);
  // Closes the set-up connection; run_page_groups and run_group open their own.
  setup.reset();

  CredentialStore& store =
      seams.recognition.credentials ? *seams.recognition.credentials : system_credential_store();
  std::vector<StagedImage> images;
  // Taken from cache.images here because the files themselves are moved into the staging context
  // below.
  for (const CachedImageFile& image : cache.images)
    images.push_back({image.source_path, image.name});
  // The import gate's lock moves into the Run and so stays held through the page groups, until the
  // result has been made.
  const Run run{.input = input,
                .root = root,
                .source_path = input.file_path,
                .document_hash = hash,
                .job = std::move(job),
                .pages = std::move(cache.pages),
                .plan = std::move(*plan),
                .pairing_plan = std::move(pairing),
                .staging = OcrRunContext{.library_root = root,
                                         .cache_images = std::move(cache.images),
                                         .import_gate = std::move(import_gate)},
                .pictures = sort_ocr_pictures(std::move(images)),
                .search = search,
                .progress = progress,
                .seams = seams,
                .store = store};
  // The Run is a local of this function and outlives the call, which the references and the gate's
  // lock inside it rely on.
  return run_page_groups(run);
}

void serialize_ocr_import_summary(json::Writer& w, const OcrImportSummary& s) {
  w.begin_object();
  w.key("candidates");
  w.begin_array();
  for (const CandidateQuestion& c : s.candidates) serialize_candidate_question(w, c);
  w.end_array();
  w.key("dedupHits");
  w.unsigned_integer(s.dedup_hits);
  w.key("ocrPages");
  w.unsigned_integer(s.ocr_pages);
  w.key("sourcePageCount");
  w.unsigned_integer(s.source_page_count);
  w.key("contentPageIndices");
  w.begin_array();
  for (const std::uint32_t i : s.content_page_indices) w.unsigned_integer(i);
  w.end_array();
  w.key("lowQualityCount");
  w.unsigned_integer(s.low_quality_count);
  w.key("failedPageCount");
  w.unsigned_integer(s.failed_page_count);
  // Writes its members into the object that is still open here, so it has to come before
  // end_object.
  serialize_answer_pairing_summary(w, s.answer_pairing);
  w.end_object();
}

std::string ocr_import_summary_text(const OcrImportSummary& summary) {
  std::string out;
  json::Writer w(out);
  serialize_ocr_import_summary(w, summary);
  return out;
}

}  // namespace kovrin::app
