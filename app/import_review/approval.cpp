#include "app/import_review/approval.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <span>
#include <thread>
#include <variant>

#include "app/import_store/candidate_meta.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/index/queries.hpp"
#include "app/index/storage.hpp"
#include "app/media_store/media_db.hpp"
#include "app/media_store/media_ingest.hpp"
#include "app/questions/question_leftovers.hpp"
#include "app/questions/save_source.hpp"
#include "app/safe_fs/path_guard.hpp"
#include "base/atomic_file.hpp"
#include "base/in_parallel.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "src/ids.hpp"
#include "src/lint.hpp"
#include "src/meta_edit.hpp"
#include "src/meta_scalar.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kovrin_local_lib::import::approve";
constexpr std::string_view kAsset = "E-CMD-IMPORT-ASSET";
// Codes the interface has only ever read inside the detail of an "E-CMD-IO" error.
constexpr std::string_view kOcrLint = "E-CMD-OCR-LINT";
constexpr std::string_view kOcrBatch = "E-CMD-OCR-BATCH";
constexpr std::string_view kStale = "E-CMD-IMPORT-STALE";
// In a candidate's staging folder: the ids whose question folders an approval of it began to
// write, one a line, so that what a killed approval left there can be found again. They are an
// extended attribute of the folder where the file system keeps those (a note then makes no file:
// making one costs some file systems as much as making the question's own), else a file in it
// (which a program before this one also wrote, so both are read).
constexpr const char* kTargetsAttr = "user.kovrin.approving";
constexpr std::string_view kTargetsFile = ".approving";
constexpr std::string_view kDeleted = "候选在处理期间已被其他操作删除，请刷新收件箱后重试";

// The lines of a text, each with its own line feed; a last piece without one is a line too.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Review mode's refusals answer the OCR lint code (the normal writer's are the store's).
AppError ocr_lint_error(std::string detail) { return detail_coded_error(kOcrLint, detail); }
AppError asset_error(std::string detail) { return known_code_error(kAsset, std::move(detail)); }

// The META editors' and the index's failures: texts that carry no code the interface looks for
// (the OCR lint code rides in the detail).
AppError store_error(std::string text) { return plain_io_error(std::move(text)); }

fs::path candidate_dir(const fs::path& root, std::string_view item_id) {
  return pending_import_dir(root) / std::string(item_id);
}

fs::path targets_file(const fs::path& root, std::string_view item_id) {
  return candidate_dir(root, item_id) / kTargetsFile;
}

// The notes in the folder's attribute; none when it has none or cannot have one.
std::optional<std::string> attr_notes(const fs::path& dir) {
  char small[512];
  ssize_t n = ::lgetxattr(dir.c_str(), kTargetsAttr, small, sizeof small);
  if (n >= 0) return std::string(small, static_cast<std::size_t>(n));
  while (errno == ERANGE) {
    const ssize_t size = ::lgetxattr(dir.c_str(), kTargetsAttr, nullptr, 0);
    if (size < 0) break;
    std::string big(static_cast<std::size_t>(size), '\0');
    n = ::lgetxattr(dir.c_str(), kTargetsAttr, big.data(), big.size());
    if (n >= 0) return big.substr(0, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Sets the folder's attribute to `text`; false when the file system keeps no such attribute
// there (or refused it), for the file to hold the notes instead.
bool set_attr_notes(const fs::path& dir, std::string_view text) {
  return ::lsetxattr(dir.c_str(), kTargetsAttr, text.data(), text.size(), 0) == 0;
}

}  // namespace

namespace internal {

std::function<void()>& approval_written_hook() {
  static std::function<void()> hook;
  return hook;
}

void note_approval_target(const fs::path& root, std::string_view item_id, std::string_view qid) {
  const fs::path dir = candidate_dir(root, item_id);
  const std::string line = std::string(qid) + "\n";
  if (set_attr_notes(dir, attr_notes(dir).value_or("") + line)) return;
  const fs::path notes = targets_file(root, item_id);
  UniqueFd fd(open_fd(notes, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, {}, 0644));
  int err = !fd ? errno : write_all(fd.get(), line);
  fd.reset();
  if (err != 0) {
    log_warn(kLogTarget, "[import approve] 记录入库目标失败：" + errno_text(err),
             {{"qid", std::string(qid)}});
  }
}

}  // namespace internal

namespace {

// The notes of the candidate's staging folder as they are kept: in its attribute, in its file.
struct Notes {
  std::optional<std::string> attr;
  std::optional<std::string> file;
};

Notes read_notes(const fs::path& root, std::string_view item_id) {
  Notes out{attr_notes(candidate_dir(root, item_id)), std::nullopt};
  if (auto text = read_file_bytes(targets_file(root, item_id))) out.file = std::move(*text);
  return out;
}

// The question ids noted, each once, in the order noted (the attribute's first).
std::vector<std::string> noted_ids(const Notes& notes) {
  std::vector<std::string> out;
  for (const auto* text : {&notes.attr, &notes.file}) {
    if (!*text) continue;
    for (std::string_view line : lines_of(**text)) {
      std::string qid(trim(line));
      if (!validate_question_id(qid) || std::ranges::find(out, qid) != out.end()) continue;
      out.push_back(std::move(qid));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> clear_approval_leftovers(const fs::path& root, std::string_view item_id) {
  const Notes notes = read_notes(root, item_id);
  if (!notes.attr && !notes.file) return {};
  const std::vector<std::string> noted = noted_ids(notes);
  // The notes of folders that are still there stay: a question written in full by an approval
  // killed before it removed the candidate is what the next approval finishes.
  std::vector<std::string> kept;
  for (const std::string& qid : noted) {
    // The store removes a folder that holds nothing but what killed writers left (an approval
    // killed before its source was renamed into place).
    std::error_code ec;
    const bool was_there = fs::exists(fs::symlink_status(question_dir(root, qid), ec));
    if (clear_dead_question_folder(root, qid)) {
      kept.push_back(qid);
    } else if (was_there) {
      log_info(kLogTarget, "[import approve] 清理中断入库的残留题目目录", {{"qid", qid}});
    }
  }
  if (!kept.empty() && kept.size() == noted.size() && !(notes.attr && notes.file)) return kept;
  // What is kept goes where a note goes now; the other place is emptied.
  const fs::path dir = candidate_dir(root, item_id);
  const fs::path file = targets_file(root, item_id);
  std::string text;
  for (const std::string& qid : kept) text += qid + "\n";
  std::error_code ec;
  if (kept.empty()) {
    if (notes.attr) (void)::lremovexattr(dir.c_str(), kTargetsAttr);
    if (notes.file) fs::remove(file, ec);
  } else if (set_attr_notes(dir, text)) {
    if (notes.file) fs::remove(file, ec);
  } else if (!write_file_atomic(file, text)) {
    log_warn(kLogTarget, "[import approve] 改写入库目标记录失败",
             {{"item_id", std::string(item_id)}});
  } else if (notes.attr) {
    (void)::lremovexattr(dir.c_str(), kTargetsAttr);
  }
  return kept;
}

namespace {

std::expected<CandidateClaim, AppError> claim_outcome(
    std::expected<CandidateClaim, CandidateClaimFailure> claim) {
  if (claim) return std::move(*claim);
  switch (claim.error().kind) {
    case CandidateClaimFailure::Kind::Gone:
      return std::unexpected(detail_coded_error(kStale, kDeleted));
    case CandidateClaimFailure::Kind::Busy:
      return std::unexpected(
          detail_coded_error(kStale, claim.error().text + "，请稍后刷新收件箱后重试"));
    case CandidateClaimFailure::Kind::Failed:
      break;
  }
  return std::unexpected(candidate_store_error(std::move(claim.error().text)));
}

std::expected<CandidateClaim, AppError> claim_for_approval(const fs::path& root,
                                                           std::string_view item_id) {
  return claim_outcome(claim_candidate(root, item_id));
}

}  // namespace

std::optional<AppError> vanished_candidate_error(const fs::path& root, std::string_view item_id) {
  if (!validate_candidate_id(item_id)) return std::nullopt;
  struct stat st {};
  if (::lstat(candidate_json_path(root, item_id).c_str(), &st) == 0 || errno != ENOENT)
    return std::nullopt;
  return detail_coded_error(kStale, kDeleted);
}

json::Value approved_question_value(const ApprovedQuestion& q) {
  return json::Object{{"qid", q.qid},
                      {"file", q.file},
                      {"dup_confirmed", q.dup_confirmed},
                      {"source_type", q.source_type}};
}

namespace {

// check_candidate_assets with the META block of the candidate's text read already.
std::expected<std::vector<std::string>, AppError> candidate_asset_names(
    const fs::path& root, std::string_view item_id, const CandidateQuestion& candidate,
    const ParsedMeta& meta) {
  if (candidate.error && candidate.error->code == kAsset) {
    return std::unexpected(asset_error(candidate.error->message));
  }
  auto it = meta.fields.find("media");
  if (it == meta.fields.end()) return std::vector<std::string>{};
  if (!it->second.is_list()) {
    return std::unexpected(asset_error("META media 必须是列表"));
  }
  const auto& names = std::get<std::vector<std::string>>(it->second.value);
  auto staged = join_relative_safely(pending_import_dir(root), item_id);
  if (!staged) return std::unexpected(asset_error(std::move(staged.error())));
  for (const std::string& name : names) {
    if (auto valid = validate_media_filename(name); !valid) {
      return std::unexpected(asset_error(
          fmt::format("非法附件名 {}：{}", name, media_ingest_error_display(valid.error()))));
    }
    std::error_code ec;
    const fs::file_status st = fs::status(*staged / "assets" / name, ec);
    if (ec || !fs::is_regular_file(st)) {
      return std::unexpected(asset_error(
          fmt::format("声明的附件 {} 在候选暂存区不存在，原候选已保留，可补齐后重试", name)));
    }
  }
  return names;
}

// resolve_pending_meta_id on the text `meta` holds.
std::expected<void, AppError> resolve_pending_id(const CandidateQuestion& candidate,
                                                 MetaEditor& meta) {
  const std::string_view type = candidate.source_type;
  if (type != "ocr" && type != "web-ai" && type != "text-ai" && type != "word-ai") return {};
  if (meta.field_text("id") != std::optional<std::string>("pending")) return {};
  if (candidate.item_id == "pending") {
    return std::unexpected(ocr_lint_error(
        "旧生成候选的 item_id 也是保留值 `pending`，不能安全迁移；请重新拆分后再入库"));
  }
  if (auto valid = validate_candidate_id(candidate.item_id); !valid) {
    return std::unexpected(
        ocr_lint_error("旧生成候选 item_id 非法，不能安全迁移：" + valid.error()));
  }
  auto resolved = meta.upsert_field("id", candidate.item_id);
  if (!resolved) return std::unexpected(store_error(std::move(resolved.error())));
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, AppError> check_candidate_assets(
    const fs::path& root, std::string_view item_id, const CandidateQuestion& candidate) {
  return candidate_asset_names(root, item_id, candidate, parse_meta_block(candidate.tex));
}

std::expected<std::string, AppError> resolve_pending_meta_id(const CandidateQuestion& candidate,
                                                             std::string_view text) {
  MetaEditor meta(text);
  if (auto resolved = resolve_pending_id(candidate, meta); !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  return meta.text();
}

std::expected<void, AppError> ingest_candidate_assets(const fs::path& root,
                                                      std::string_view item_id,
                                                      std::string_view qid,
                                                      const std::vector<std::string>& names) {
  auto staged = join_relative_safely(pending_import_dir(root), item_id);
  auto not_taken = [](std::string_view name, std::string_view why) {
    return asset_error(fmt::format("候选附件 {} 落库失败，候选与原附件已保留：{}", name, why));
  };
  for (const std::string& name : names) {
    if (!staged) return std::unexpected(not_taken(name, staged.error()));
    auto in = ingest_media_file(root, qid, *staged / "assets" / name, name);
    if (!in) return std::unexpected(not_taken(name, media_ingest_error_display(in.error())));
  }
  return {};
}

std::expected<PreparedCandidate, AppError> apply_after_parse_hook(const fs::path& root,
                                                                  std::string_view item_id,
                                                                  bool skip,
                                                                  const PluginTextHook& hook) {
  auto held = load_held_candidate(root, item_id);
  if (!held) return std::unexpected(std::move(held.error()));
  const CandidateQuestion& candidate = held->candidate;
  if (auto assets = check_candidate_assets(root, item_id, candidate); !assets) {
    return std::unexpected(std::move(assets.error()));
  }
  PreparedCandidate prepared;
  prepared.dup_confirmed = candidate.dup_hint.has_value();
  if (!skip) {
    auto text = hook("import.afterParse", root, json::Object{{"tex", candidate.tex}}, "tex");
    if (!text) return std::unexpected(std::move(text.error()));
    prepared.text = std::move(text->text);
  }
  prepared.candidate = std::move(held->candidate);
  prepared.record = std::move(held->record);
  return prepared;
}

namespace {

// The candidate's staged attachments as the store's writer takes them: each question folder it
// is about to make noted first (what clear_approval_leftovers goes by), the files taken in from
// the staging folder.
StagedAttachments candidate_attachments(const fs::path& root, std::string_view item_id,
                                        const std::vector<std::string>& names) {
  StagedAttachments attachments;
  attachments.names = names;
  attachments.before_folder = [&root, item_id](std::string_view qid) {
    internal::note_approval_target(root, item_id, qid);
  };
  // The names are kept with the attachments: a batch takes them in at its flush, after the
  // caller's list of names is gone.
  attachments.ingest = [&root, item_id, names](std::string_view qid) {
    return ingest_candidate_assets(root, item_id, qid, names);
  };
  return attachments;
}

// `noted` are the question ids an earlier approval of the candidate noted whose folders are
// still there (clear_approval_leftovers). `retired` takes the candidate's folder once the
// question is in the library: the reply waits for the candidate to leave the inbox, not for its
// files to be removed.
std::expected<ApprovedQuestion, AppError> approve_normal(
    const fs::path& root, std::string_view item_id, bool reassign, PreparedCandidate prepared,
    LibIndex& index, const std::vector<std::string>& noted, RetiredCandidate& retired) {
  // The record is read again only when it is no longer the very file, with the very bytes, that
  // the hook's text was made from.
  if (!prepared.record.unchanged()) {
    auto current = load_candidate(root, item_id);
    if (!current) {
      return std::unexpected(
          detail_coded_error(kStale, "候选在处理期间已被其他操作删除，请刷新收件箱后重试"));
    }
    if (current->tex != prepared.candidate.tex) {
      return std::unexpected(detail_coded_error(
          kStale, "候选内容在处理期间已被其他操作修改（如拆分/重新解析），请刷新收件箱后重试"));
    }
  }
  auto names = check_candidate_assets(root, item_id, prepared.candidate);
  if (!names) return std::unexpected(std::move(names.error()));
  MetaEditor text(prepared.text);
  if (auto resolved = resolve_pending_id(prepared.candidate, text); !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  const StagedAttachments attachments = candidate_attachments(root, item_id, *names);
  // An approval of this candidate killed after its question was written and before the
  // candidate was removed: that question is this approval's, finished instead of written twice.
  std::optional<std::expected<WrittenQuestion, AppError>> written;
  for (const std::string& qid : noted) {
    written = resume_written_question(root, text, qid, index, &attachments);
    if (written) break;
  }
  if (!written)
    written = write_approved_question(root, std::move(text), index, reassign, attachments);
  if (!*written) return std::unexpected(std::move(written->error()));
  if (internal::approval_written_hook()) internal::approval_written_hook()();
  auto gone = retire_candidate(root, item_id);
  if (!gone) return std::unexpected(std::move(gone.error()));
  retired = std::move(*gone);
  return ApprovedQuestion{std::move((*written)->qid), std::move((*written)->file),
                          prepared.dup_confirmed, prepared.candidate.source_type};
}

// A review-mode candidate that passed the approval's own checks: what the store is to write.
struct ReviewWrite {
  std::string qid;
  MetaEditor meta;
  std::vector<std::string> names;
  bool dup_confirmed = false;
  std::string source_type;
};

// What the checks of a review-mode approval decided: done (approved before, or refused), or
// a question to write.
using ReviewPlan = std::variant<std::expected<ApprovedQuestion, AppError>, ReviewWrite>;

// The checks of a review-mode approval that are its own, up to the store's write. Caller holds
// the question write lock. `batch`, when given, holds the questions of this step not yet
// indexed; a candidate of one of their ids gives none, so that it is approved after they are.
std::optional<ReviewPlan> plan_review(const fs::path& root, std::string_view item_id,
                                      const CandidateQuestion& candidate, LibIndex& index,
                                      const NewQuestionBatch* batch) {
  using Done = std::expected<ApprovedQuestion, AppError>;
  auto refused = [](AppError e) { return ReviewPlan(Done(std::unexpected(std::move(e)))); };
  const double confidence = candidate.confidence;
  if (candidate.source_type != "ocr" || !std::isfinite(confidence) || confidence < 0.7 ||
      confidence > 1.0) {
    return refused(detail_coded_error(kOcrBatch, "仅置信度不低于 0.7 的 OCR 候选可批量入库"));
  }
  // The candidate's text is read once: its attachments, its id and the review edits all work on
  // this one editor.
  MetaEditor meta(candidate.tex);
  auto names = candidate_asset_names(root, item_id, candidate, meta.meta());
  if (!names) return refused(std::move(names.error()));
  const std::string key = candidate_import_key(candidate);
  if (auto resolved = resolve_pending_id(candidate, meta); !resolved) {
    return refused(std::move(resolved.error()));
  }
  if (auto tagged = meta.add_tag(kNeedsReviewTag); !tagged) {
    return refused(store_error(std::move(tagged.error())));
  }
  if (auto keyed = meta.upsert_field("ocr_import_key", key); !keyed) {
    return refused(store_error(std::move(keyed.error())));
  }
  // A replay must arrive at the same id: a source without one takes the item id (when it is a
  // valid question id) instead of a fresh id each run, which would write the question twice.
  if (!meta.field_text("id") && validate_question_id(item_id)) {
    if (auto with_id = meta.upsert_field("id", item_id); !with_id) {
      return refused(store_error(std::move(with_id.error())));
    }
  }
  std::string qid = ensure_meta_id(meta);
  if (auto placeholder = reject_placeholder_id(qid)) return refused(std::move(*placeholder));
  if (batch && batch->holds(qid)) return std::nullopt;
  const bool dup_confirmed = candidate.dup_hint.has_value();

  auto indexed_path = src_file_of_qid(index, qid);
  if (!indexed_path) return refused(store_error(std::move(indexed_path.error().message)));
  if (*indexed_path) {
    // Approved before (a replay) or another import's question: the index's path is read back
    // through the safe join, since it is whatever the index holds.
    std::optional<std::string> existing_key;
    if (auto path = join_relative_safely(root, **indexed_path)) {
      if (auto bytes = read_file_bytes(*path)) existing_key = meta_ocr_import_key(*bytes);
    }
    if (existing_key != key) {
      return refused(ocr_lint_error(
          fmt::format("id `{}` 已存在于题库且 ocr_import_key 不一致，无法校对入库", qid)));
    }
    if (auto in = ingest_candidate_assets(root, item_id, qid, *names); !in) {
      return refused(std::move(in.error()));
    }
    (void)delete_candidate(root, item_id);
    return ReviewPlan(
        Done(ApprovedQuestion{qid, **indexed_path, dup_confirmed, candidate.source_type}));
  }

  // The lint gate, the id's path, a file already there and the folders are the store's; its
  // refusals answer the OCR lint code too.
  return ReviewPlan(ReviewWrite{std::move(qid), std::move(meta), std::move(*names), dup_confirmed,
                                candidate.source_type});
}

// How review mode writes through the store's batch: its refusals answer the OCR lint code, and
// a file at the question's path that an interrupted run of the same import left is replaced (a
// file of any other import is refused), so that a replay neither duplicates a question nor
// overwrites another import's.
NewQuestionOptions review_writes() {
  return NewQuestionOptions{.refuse = ocr_lint_error, .replace_leftover_of_same_import = true};
}

std::expected<ApprovedQuestion, AppError> finish_review(const fs::path& root,
                                                        std::string_view item_id,
                                                        const WrittenQuestion& written,
                                                        const ReviewWrite& w) {
  if (auto deleted = delete_candidate(root, item_id); !deleted) {
    return std::unexpected(
        ocr_lint_error("入库成功但清理暂存候选失败（下次重放会自动对账，不会产生重复题）：" +
                       coded_error_text(deleted.error())));
  }
  return ApprovedQuestion{written.qid, written.file, w.dup_confirmed, w.source_type};
}

std::expected<ApprovedQuestion, AppError> approve_review(const fs::path& root,
                                                         std::string_view item_id,
                                                         const CandidateQuestion& candidate,
                                                         LibIndex& index) {
  auto held = question_write_lock().lock();
  if (!held) {
    return std::unexpected(
        known_code_error("E-CMD-LOCK", "题库锁已被污染：" + std::string(kPoisonedLockText)));
  }
  auto plan = plan_review(root, item_id, candidate, index, nullptr);
  if (auto* done = std::get_if<0>(&*plan)) return std::move(*done);
  ReviewWrite& w = std::get<1>(*plan);
  NewQuestionBatch batch(root, index, /*reassign=*/false, review_writes());
  const StagedAttachments attachments = candidate_attachments(root, item_id, w.names);
  auto added = batch.add(std::move(w.meta), &attachments);
  if (!added) return std::unexpected(std::move(added.error()));
  auto written = std::move(batch.flush().front());  // a batch of one takes it
  if (!written) return std::unexpected(std::move(written.error()));
  return finish_review(root, item_id, *written, w);
}

// How many candidates one batch step approves together: their claims stay held until the
// step's index commit, so the step stays short (well under a second on a common disk) for
// another program waiting on one of them, yet long enough that the waits a step has whatever
// its size (the flushes of the items folder, the index commit) are shared by many questions.
constexpr std::size_t kReviewBatchStep = 256;

struct BatchMember {
  std::size_t at = 0;  // position in the caller's list
  CandidateClaim claim;
  ReviewWrite write;
};

// Review-mode approval of the candidates from `from` on (a bounded step): each one's checks
// and failures are its own, but the step's questions go through one batch of the store (their
// files flushed together, indexed in one transaction), and only then are their candidates
// deleted, so that a crash leaves every candidate either staged (to be replayed) or approved in
// full. Gives where the next step begins.
std::size_t approve_review_step(const fs::path& root, std::span<const std::string> item_ids,
                                std::size_t from, LibIndex& index,
                                std::vector<std::expected<ApprovedQuestion, AppError>>& out) {
  NewQuestionBatch batch(root, index, /*reassign=*/false, review_writes());
  std::vector<BatchMember> members;
  std::size_t next = from;
  for (; next < item_ids.size() && members.size() < kReviewBatchStep; ++next) {
    const std::string& item_id = item_ids[next];
    auto prepared = apply_after_parse_hook(root, item_id, true, passthrough_plugin_text_hook);
    if (!prepared) {
      // A candidate another program approved before this step read it is gone, as when it
      // goes while this step waits for it.
      if (auto gone = vanished_candidate_error(root, item_id)) prepared = std::unexpected(*gone);
      out[next] = std::unexpected(std::move(prepared.error()));
      continue;
    }
    // Holding claims of this step, it never waits for one held elsewhere (two programs could
    // each hold what the other waits for): the step ends, and the next waits holding none.
    auto raw = claim_candidate(
        root, item_id, members.empty() ? kCandidateClaimWait : std::chrono::milliseconds(0));
    if (!raw && raw.error().kind == CandidateClaimFailure::Kind::Busy && !members.empty()) break;
    auto claim = claim_outcome(std::move(raw));
    if (!claim) {
      out[next] = std::unexpected(std::move(claim.error()));
      continue;
    }
    clear_approval_leftovers(root, item_id);
    auto plan = plan_review(root, item_id, prepared->candidate, index, &batch);
    if (!plan) break;  // its id is taken by a question of this step: it goes in the next one
    if (auto* done = std::get_if<0>(&*plan)) {
      out[next] = std::move(*done);
      continue;
    }
    ReviewWrite& w = std::get<1>(*plan);
    const StagedAttachments attachments = candidate_attachments(root, item_id, w.names);
    auto added = batch.add(std::move(w.meta), &attachments);
    if (!added) {
      out[next] = std::unexpected(std::move(added.error()));
      continue;
    }
    if (!*added) break;  // the batch is full: the candidate goes in the next step
    members.push_back(BatchMember{next, std::move(*claim), std::move(w)});
  }
  if (members.empty()) return next;

  std::vector<std::expected<WrittenQuestion, AppError>> written = batch.flush();
  // Each candidate's folder is removed and its claim let go on a few threads: every removal
  // waits on the file system's journal, which takes the waits of many in one go.
  in_parallel(members.size(), [&](std::size_t i) {
    BatchMember& m = members[i];
    if (!written[i]) {
      out[m.at] = std::unexpected(std::move(written[i].error()));
    } else {
      out[m.at] = finish_review(root, item_ids[m.at], *written[i], m.write);
    }
    CandidateClaim released = std::move(m.claim);
  });
  return next;
}

}  // namespace

std::vector<std::expected<ApprovedQuestion, AppError>> approve_candidates_in_review(
    const fs::path& root, std::span<const std::string> item_ids, LibIndex& index) {
  std::vector<std::expected<ApprovedQuestion, AppError>> out(
      item_ids.size(), std::unexpected(detail_coded_error(kStale, kDeleted)));
  for (std::size_t at = 0; at < item_ids.size();) {
    // Held for one step at a time, so that a save in the window waits for a step only.
    auto held = question_write_lock().lock();
    if (!held) {
      for (; at < item_ids.size(); ++at) {
        out[at] = std::unexpected(
            known_code_error("E-CMD-LOCK", "题库锁已被污染：" + std::string(kPoisonedLockText)));
      }
      break;
    }
    at = approve_review_step(root, item_ids, at, index, out);
  }
  return out;
}

std::expected<ApprovedQuestion, AppError> approve_candidate(const fs::path& root,
                                                            std::string_view item_id, bool reassign,
                                                            bool review, PreparedCandidate prepared,
                                                            LibIndex& index) {
  // Declared before the claim, so that the candidate's folder is handed over for removal only
  // after the claim on it is let go.
  RetiredCandidate retired;
  // Another program on the same library may be approving this very candidate: whoever claims
  // it first writes it, the other then finds it gone instead of writing it a second time.
  auto claim = claim_for_approval(root, item_id);
  if (!claim) return std::unexpected(std::move(claim.error()));
  const std::vector<std::string> noted = clear_approval_leftovers(root, item_id);
  if (review) return approve_review(root, item_id, prepared.candidate, index);
  return approve_normal(root, item_id, reassign, std::move(prepared), index, noted, retired);
}

std::expected<void, AppError> discard_candidate(const fs::path& root, std::string_view item_id) {
  auto claim = claim_candidate(root, item_id);
  if (!claim && claim.error().kind == CandidateClaimFailure::Kind::Busy) {
    return std::unexpected(candidate_store_error(std::move(claim.error().text)));
  }
  if (claim) clear_approval_leftovers(root, item_id);
  // A folder that is not there counts as deleted; the id rule answers the store's text.
  return delete_candidate(root, item_id);
}

void discard_candidates_by_import_key(const fs::path& root, std::string_view key) {
  auto listed = list_inbox_candidates(root);
  if (!listed) return;
  for (const CandidateQuestion& c : *listed) {
    if (candidate_import_key(c) == key) (void)discard_candidate(root, c.item_id);
  }
}

}  // namespace kovrin::app
