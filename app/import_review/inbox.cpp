/*
 * Builds the rows of the review inbox and carries out the commands that act on them. Listing
 * merges three sources in a fixed order (tagged library questions, staged candidates, failed OCR
 * pages), and the earlier sources decide which later rows are dropped as duplicates. Approving,
 * retrying, editing, checking and discarding run inside the import gate, while listing and
 * completing a review take the search state without it. Functions that need the index borrow a
 * pointer into the locked search state, so the lock must outlive their use of it. Results go back
 * as JSON values, and failures as coded errors.
 */
#include "app/import_review/inbox.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <system_error>
#include <utility>

#include "app/import_store/candidate_meta.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/import_store/import_events.hpp"
#include "app/import_verify/semantic_check.hpp"
#include "app/index/queries.hpp"
#include "app/index/storage.hpp"
#include "app/ocr_jobs/ocr_clock.hpp"
#include "app/ocr_jobs/ocr_job_store.hpp"
#include "app/questions/new_question.hpp"
#include "app/questions/question_writes.hpp"
#include "app/questions/save_source.hpp"
#include "app/safe_fs/path_guard.hpp"
#include "app/search/query_builder.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/lint.hpp"
#include "src/meta_edit.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kovrin_local_lib::import::approve";
// Shared by the listing, the batch approval and the completion of a review; the single approval
// words its refusal itself, under another code.
constexpr std::string_view kNotLoaded = "题库尚未加载";
// Codes the interface reads in the detail of an "E-CMD-IO" error.
constexpr TableCode kOcrLint = "E-CMD-OCR-LINT";
// Goes into the error detail for row ids that inbox_retry refuses: library rows, malformed page
// ids and unknown prefixes.
constexpr std::string_view kOcrRetry = "E-CMD-OCR-RETRY";

json::Value opt(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// Goes through the candidate's compact text and parses it back, so a row carries the fields which
// that text has, without a second field list to maintain here. Text that does not parse becomes
// null instead of failing the call.
json::Value candidate_value(const CandidateQuestion& c) {
  auto v = json::parse(candidate_compact_text(c));
  return v ? std::move(*v) : json::Value(nullptr);
}

json::Value inbox_error_value(const InboxError& e) {
  return json::Object{{"code", e.code},
                      {"message", e.message},
                      {"retryable", e.retryable},
                      {"attempts", e.attempts}};
}

// An absent key gives no value, which the callers pass on as null rather than as an empty string.
std::optional<std::string> meta_text_of(const ParsedMeta& meta, std::string_view key) {
  auto it = meta.fields.find(std::string(key));
  if (it == meta.fields.end()) return std::nullopt;
  return meta_scalar_text(it->second);
}

// The index the search state holds, when it is the index of `root`.
LibIndex* index_of(std::optional<LibIndex>& held, const fs::path& root) {
  // A missing index and one belonging to another library give the same null. The pointer otherwise
  // returned leads into `held`, so it is good only while the caller keeps the search state locked.
  if (!held || !index_is_of_library(*held, root)) return nullptr;
  return &*held;
}

// Library rows have no stored creation time here, so the question file's modification time stands
// in for it. A failed lookup, a question without a source file, a path that cannot be joined
// inside the library or a failed stat falls back to the current time, so the row is still listed.
std::string mtime_stamp_or_now(const fs::path& root, LibIndex& index, const std::string& qid) {
  auto src = src_file_of_qid(index, qid);
  if (src && *src) {
    if (auto path = join_relative_safely(root, **src)) {
      struct stat st {};
      // A modification time before 1970 is negative and is passed over, which leaves the current
      // time as the stamp.
      if (::stat(path->c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
        return internal::iso8601_utc(st.st_mtim.tv_sec);
      }
    }
  }
  return now_iso8601_utc();
}

// Dresses a stored question as a candidate so that the interface can show library and pending rows
// in one form. The result is built in memory for the row and is not saved here; its id
// "library-q-1" also differs from the row id "library:q-1" that inbox_retry recognises.
CandidateQuestion library_inbox_candidate(const std::string& qid, const std::string& raw) {
  const ParsedMeta meta = parse_meta_block(raw);
  CandidateQuestion c;
  c.item_id = "library-" + qid;
  c.tex = raw;
  c.type = meta_text_of(meta, "type");
  c.subject = meta_text_of(meta, "subject");
  c.confidence = 1.0;
  c.source_type = "ocr";
  // This holds a question id where staged OCR candidates may hold an image path. ocr_page_images
  // asks for an absolute path with an image extension, so an ordinary id adds no picture.
  c.source_ref = qid;
  c.status = "approved";
  c.created_at = now_iso8601_utc();
  return c;
}

std::string batch_failure_code_message(std::string_view failure, std::string& message) {
  const std::size_t sep = failure.find(": ");
  if (sep == std::string_view::npos) {
    message = std::string(failure);
    return "E-CMD-OCR-BATCH";
  }
  message = std::string(failure.substr(sep + 2));
  return std::string(failure.substr(0, sep));
}

// Loads the candidate afresh, because the approval may have changed or removed it. Failing to load
// or save here is logged and goes no further, so the batch continues and still reports the item's
// original failure.
void record_batch_failure(const fs::path& root, const std::string& item_id,
                          const std::string& failure) {
  auto candidate = load_candidate(root, item_id);
  if (!candidate) {
    log_warn(kLogTarget, "[import approve] 落盘失败信息时候选已不存在：" + failure,
             {{"item_id", item_id}});
    return;
  }
  InboxError error;
  error.code = batch_failure_code_message(failure, error.message);
  error.retryable = true;
  // The first failure counts as 1 and a repeat adds one to the stored count. inbox_retry clears
  // the error, so a failure after a retry starts again at 1.
  error.attempts = candidate->error ? candidate->error->attempts + 1 : 1;
  candidate->error = std::move(error);
  candidate->updated_at = now_iso8601_utc();
  if (auto saved = save_candidate(root, *candidate); !saved) {
    log_warn(kLogTarget,
             "[import approve] 落盘失败信息本身写入失败：" + coded_error_text(saved.error()),
             {{"item_id", item_id}});
  }
}

// The source type is looked up at the time of the failure; a candidate that can no longer be
// loaded is logged as "unknown", so the event is written either way.
void log_approve_failure(const fs::path& root, std::string_view item_id, std::string_view failure) {
  auto candidate = load_candidate(root, item_id);
  const std::string source_type = candidate ? candidate->source_type : "unknown";
  emit_import_event(root, "import.failed", source_type, 0, failure);
}

// A quoted debug form of an optional META id: None, or Some("…") with quotes, backslashes and
// control characters escaped.
std::string debug_optional(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  // The bytes are read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
  // negative, pass the `ch < 0x20` test and be escaped instead of copied.
  for (unsigned char ch : *v) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", ch);
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += "\")";
  return out;
}

}  // namespace

json::Value serialize_inbox_item(const InboxItem& item) {
  return json::Object{
      {"id", item.id},
      {"origin", item.origin},
      {"status", item.status},
      {"candidate", item.candidate ? candidate_value(*item.candidate) : json::Value(nullptr)},
      {"question_id", opt(item.question_id)},
      {"job_id", opt(item.job_id)},
      {"page_index", item.page_index ? json::Value(*item.page_index) : json::Value(nullptr)},
      {"error", item.error ? inbox_error_value(*item.error) : json::Value(nullptr)},
      {"created_at", item.created_at},
      {"updated_at", item.updated_at},
  };
}

json::Value batch_approve_failure_value(std::string_view item_id, std::string_view error) {
  return json::Object{{"item_id", item_id}, {"error", error}};
}

std::expected<std::vector<InboxItem>, AppError> collect_inbox_items(const fs::path& root,
                                                                    LibIndex& index) {
  (void)sweep_orphan_staging_dirs(root);
  std::vector<InboxItem> rows;

  // Filled from the library rows before the candidates are looked at. Moving the library pass
  // later would leave this set empty and list a question awaiting review twice, once from the
  // library and once as pending.
  std::set<std::string> reviewed_keys;
  {
    auto found = live_raws_tagged(index, tag_like_pattern("needs_review"));
    if (!found) return std::unexpected(index_app_error(std::move(found.error())));
    for (auto& [qid, raw] : *found) {
      if (auto key = meta_ocr_import_key(raw)) reviewed_keys.insert(*key);
      InboxItem item;
      item.id = "library:" + qid;
      item.origin = "library";
      item.status = "needs_review";
      item.question_id = qid;
      // Both stamps of a library row are the same file time, so an edit to the file moves its
      // creation stamp as well.
      item.created_at = mtime_stamp_or_now(root, index, qid);
      item.updated_at = item.created_at;
      item.candidate = library_inbox_candidate(qid, raw);
      rows.push_back(std::move(item));
    }
  }

  std::set<std::pair<std::string, std::uint32_t>> pages_with_candidates;
  auto candidates = list_inbox_candidates(root);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  for (CandidateQuestion& c : *candidates) {
    // Noted before the skip below, so a candidate hidden by its library row still marks its page
    // as covered. Otherwise a failed row for that page could appear beside the library question.
    if (c.ocr) pages_with_candidates.emplace(c.ocr->job_id, c.ocr->page_index);
    if (reviewed_keys.contains(candidate_import_key(c))) continue;
    InboxItem item;
    item.id = "pending:" + c.item_id;
    item.origin = "pending";
    // A recorded error outranks the source type, so an OCR candidate whose approval failed shows
    // as "failed". The comparison is exact: "ocr-dedup-hit" without an error is "ready_to_import".
    item.status = c.error ? "failed" : c.source_type == "ocr" ? "needs_review" : "ready_to_import";
    item.error = c.error;
    item.created_at = c.created_at;
    item.updated_at = c.updated_at.value_or(c.created_at);
    // The move comes last because the id, status, error and stamps above are read from `c`.
    item.candidate = std::move(c);
    rows.push_back(std::move(item));
  }

  auto failed = read_failed_ocr_pages(root);
  if (!failed) return std::unexpected(std::move(failed.error()));
  for (const OcrPageRow& page : *failed) {
    // A page that already has a staged candidate is represented by that candidate, even if the job
    // store still calls the page failed.
    if (pages_with_candidates.contains({page.job_id, page.page_index})) continue;
    InboxItem item;
    item.id = fmt::format("ocr-page:{}:{}", page.job_id, page.page_index);
    item.origin = "ocr_page";
    item.status = "failed";
    item.job_id = page.job_id;
    item.page_index = page.page_index;
    // A page stored without an error code or message gets empty strings, so the row still carries
    // an error object. It is marked retryable, and its attempt count comes from the job row.
    item.error = InboxError{page.last_error_code.value_or(""), page.last_error_message.value_or(""),
                            true, page.attempts};
    item.created_at = internal::iso8601_utc(page.created_at);
    item.updated_at = internal::iso8601_utc(page.updated_at);
    rows.push_back(std::move(item));
  }
  return rows;
}

namespace {

// Looks at the last extension only, lowercased first: "scan.PNG" and "a.tar.jpg" pass, while a
// file named just ".png" has no extension in std::filesystem terms and does not.
bool is_image_name(const fs::path& file) {
  static constexpr std::string_view kImageExtensions[] = {".png",  ".jpg", ".jpeg",
                                                          ".webp", ".gif", ".bmp"};
  const std::string ext = ascii_lower(path_text(file.extension()));
  return std::find(std::begin(kImageExtensions), std::end(kImageExtensions), ext) !=
         std::end(kImageExtensions);
}

}  // namespace

// Works from the finished rows, so candidates dropped as duplicates add no image. The paths
// returned are the ones the candidates carry, not the resolved link targets.
std::vector<fs::path> ocr_page_images(const std::vector<InboxItem>& rows) {
  std::vector<fs::path> out;
  for (const InboxItem& row : rows) {
    if (!row.candidate) continue;
    const CandidateQuestion& c = *row.candidate;
    if (c.source_type != "ocr" && c.source_type != "ocr-dedup-hit") continue;
    const fs::path source(c.source_ref);
    if (!source.is_absolute() || !is_image_name(source)) continue;
    // A link named like a picture that leads to another kind of file (a key, a document) is
    // not a page image: the window would be let read that file.
    std::error_code ec;
    // The error_code form keeps a missing file from throwing. Such a source stays in the list, and
    // inbox_list ignores what allow_file returns for it.
    const fs::path target = fs::canonical(source, ec);
    if (!ec && !is_image_name(target)) continue;
    // Compares paths as spelled, so several questions cut from one page give one entry while
    // keeping first-seen order. The linear search is what preserves that order without a second
    // container.
    if (std::find(out.begin(), out.end(), source) == out.end()) out.push_back(source);
  }
  return out;
}

// The search state stays locked until the reply is built, since the index pointer leads into it. A
// failure of any one source fails the whole listing rather than returning part of it.
std::expected<json::Value, AppError> inbox_list(const std::string& lib_path, SearchState& state,
                                                AssetScope* scope) {
  const fs::path root = resolve_library_root(lib_path);
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  LibIndex* index = index_of(**held, root);
  if (!index) return std::unexpected(plain_io_error(std::string(kNotLoaded)));
  auto rows = collect_inbox_items(root, *index);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (scope != nullptr) {
    // A page image that has gone since is no reason to fail the list.
    for (const fs::path& image : ocr_page_images(*rows)) (void)scope->allow_file(image);
  }
  json::Array out;
  out.reserve(rows->size());
  for (const InboxItem& row : *rows) out.push_back(serialize_inbox_item(row));
  return json::Value(std::move(out));
}

// Runs in two stages: the hook prepares the candidate under the gate alone, then the approval uses
// that result with the search state locked. Events are written for a failed preparation, a failed
// approval and a success; a failed state lock or an index that is not loaded returns without one.
std::expected<json::Value, AppError> approve_candidate_and_log(const std::string& lib_path,
                                                               const std::string& item_id,
                                                               bool reassign, SearchState& state,
                                                               const PluginTextHook& hook,
                                                               ImportGate& gate) {
  return with_import_gate(gate, [&]() -> std::expected<json::Value, AppError> {
    const fs::path root = resolve_library_root(lib_path);
    // The hook runs before the search state is taken: a slow plug-in blocks imports only.
    auto prepared = apply_after_parse_hook(root, item_id, false, hook);
    // Read before it was claimed, the candidate may have gone with another program's approval.
    if (!prepared) {
      if (auto gone = vanished_candidate_error(root, item_id)) prepared = std::unexpected(*gone);
    }
    // Tested again because the block above may have swapped the error for the one that says the
    // candidate is gone, and the log should carry that final error.
    if (!prepared) {
      log_approve_failure(root, item_id, coded_error_text(prepared.error()));
      return std::unexpected(std::move(prepared.error()));
    }
    auto held = lock_state(state);
    if (!held) return std::unexpected(std::move(held.error()));
    LibIndex* index = index_of(**held, root);
    if (!index) {
      return std::unexpected(
          known_code_error("E-CMD-IMPORT-LINT", "题库尚未加载（先 scan_library）"));
    }
    auto approved = approve_candidate(root, item_id, reassign, false, std::move(*prepared), *index);
    if (!approved) {
      log_approve_failure(root, item_id, coded_error_text(approved.error()));
      return std::unexpected(std::move(approved.error()));
    }
    emit_import_event(root, "import.completed", approved->source_type, 1, approved->qid);
    return approved_question_value(*approved);
  });
}

// Holds the gate and the search state for the whole batch, so the index cannot be swapped between
// items. Unlike the single approval, this function writes no import events itself; a failure is
// kept on the candidate instead.
std::expected<json::Value, AppError> approve_candidates_for_review(
    const std::string& lib_path, const std::vector<std::string>& item_ids, SearchState& state,
    ImportGate& gate) {
  return with_import_gate(gate, [&]() -> std::expected<json::Value, AppError> {
    const fs::path root = resolve_library_root(lib_path);
    auto held = lock_state(state);
    if (!held) return std::unexpected(std::move(held.error()));
    LibIndex* index = index_of(**held, root);
    if (!index) return std::unexpected(plain_io_error(std::string(kNotLoaded)));
    json::Array succeeded;
    json::Array failed;
    auto outcomes = approve_candidates_in_review(root, item_ids, *index);
    // Results are matched to ids by position, so approve_candidates_in_review has to return one
    // outcome per id, in the same order.
    for (std::size_t at = 0; at < item_ids.size(); ++at) {
      const std::string& item_id = item_ids[at];
      std::expected<ApprovedQuestion, AppError>& approved = outcomes[at];
      if (approved) {
        succeeded.push_back(approved_question_value(*approved));
        continue;
      }
      // The report and the candidate's stored failure keep the "CODE: detail" text.
      const std::string failure = coded_error_text(approved.error());
      record_batch_failure(root, item_id, failure);
      failed.push_back(batch_approve_failure_value(item_id, failure));
    }
    return json::Value(
        json::Object{{"succeeded", std::move(succeeded)}, {"failed", std::move(failed)}});
  });
}

// Splitting at the last colon lets a job id contain colons: "job:7:3" gives the job "job:7" and
// page 3. The job part may be empty, as in ":3"; the page part may not.
std::optional<std::pair<std::string, std::uint32_t>> parse_ocr_page_row_key(std::string_view key) {
  const std::size_t colon = key.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = key.substr(colon + 1);
  // std::from_chars does not accept a leading plus, so one is removed by hand. A second one, as in
  // "++3", then fails the digit check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  std::uint32_t page = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), page);
  // Catches numbers beyond 32 bits: 4294967295 is accepted and 4294967296 gives none instead of
  // wrapping to 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::make_pair(std::string(key.substr(0, colon)), page);
}

// Puts a failed row back in line without running the approval or the recognition here. The prefix
// of the row id selects the store to change, and the substr offsets 8 and 9 are the lengths of
// "pending:" and "ocr-page:", so prefix and offset must change together.
std::expected<json::Value, AppError> inbox_retry(const std::string& lib_path,
                                                 const std::string& row_id, ImportGate& gate) {
  return with_import_gate(gate, [&]() -> std::expected<json::Value, AppError> {
    const fs::path root = resolve_library_root(lib_path);
    auto now = unix_now_secs();
    if (!now) return std::unexpected(std::move(now.error()));
    const std::string_view id = row_id;
    if (id.starts_with("pending:")) {
      auto candidate = load_candidate(root, id.substr(8));
      if (!candidate) return std::unexpected(std::move(candidate.error()));
      // Clearing the error is what takes the row out of "failed": the next listing derives its
      // status from the source type again. The old attempt count goes with it.
      candidate->error.reset();
      candidate->status = "pending";
      candidate->updated_at = internal::iso8601_utc(*now);
      if (auto saved = save_candidate(root, *candidate); !saved) {
        return std::unexpected(std::move(saved.error()));
      }
      return json::Value(nullptr);
    }
    if (id.starts_with("library:")) {
      return std::unexpected(detail_coded_error(kOcrRetry, "已入库题目不能走失败重试"));
    }
    if (id.starts_with("ocr-page:")) {
      auto page = parse_ocr_page_row_key(id.substr(9));
      if (!page) {
        return std::unexpected(detail_coded_error(kOcrRetry, "非法的 OCR 页重试 id：" + row_id));
      }
      if (auto reset = retry_failed_ocr_page(root, page->first, page->second, *now); !reset) {
        return std::unexpected(std::move(reset.error()));
      }
      return json::Value(nullptr);
    }
    return std::unexpected(detail_coded_error(kOcrRetry, "未知收件箱条目 id：" + row_id));
  });
}

// Replies with the candidate as saved rather than echoing the text it was given, so the interface
// shows what is stored.
std::expected<json::Value, AppError> import_update_pending(const std::string& lib_path,
                                                           const std::string& item_id,
                                                           const std::string& tex,
                                                           ImportGate& gate) {
  return with_import_gate(gate, [&]() -> std::expected<json::Value, AppError> {
    auto saved = update_pending_candidate(resolve_library_root(lib_path), item_id, tex);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return candidate_value(*saved);
  });
}

// Takes no search state, so the inbox can still be listed while the check is waiting for the
// model.
std::expected<json::Value, AppError> run_import_check_semantic(
    const std::string& lib_path, const std::string& item_id, const Provider& provider,
    const std::string& model, const std::optional<std::string>& api_key, ImportGate& gate) {
  const fs::path root = resolve_library_root(lib_path);
  return with_import_gate(gate, [&]() -> std::expected<json::Value, AppError> {
    auto checked = check_semantic_candidate(root, item_id, provider, model, api_key);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return candidate_value(*checked);
  });
}

std::expected<json::Value, AppError> update_candidate_region(const std::string& lib_path,
                                                             const std::string& item_id,
                                                             const OcrRegion& region,
                                                             ImportGate& gate) {
  return with_import_gate(gate, [&]() -> std::expected<json::Value, AppError> {
    auto saved = update_ocr_region_candidate(resolve_library_root(lib_path), item_id, region);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return candidate_value(*saved);
  });
}

// Uses the same gate as the approvals, so a candidate is not discarded here in the middle of one.
std::expected<json::Value, AppError> import_discard(const std::string& lib_path,
                                                    const std::string& item_id, ImportGate& gate) {
  return with_import_gate(gate, [&]() -> std::expected<json::Value, AppError> {
    if (auto deleted = discard_candidate(resolve_library_root(lib_path), item_id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    return json::Value(nullptr);
  });
}

// Locks the search state first and the question write lock second, and holds both to the end, so
// the lookup, the file write and the re-index act on one state. The checks run from cheap to
// costly, and nothing is written until the id and the tag edit have succeeded.
std::expected<json::Value, AppError> inbox_complete_review(const std::string& lib_path,
                                                           const std::string& question_id,
                                                           const std::string& edited_tex,
                                                           SearchState& state) {
  const fs::path root = resolve_library_root(lib_path);
  auto held = lock_state(state);
  if (!held) return std::unexpected(std::move(held.error()));
  LibIndex* index = index_of(**held, root);
  if (!index) return std::unexpected(plain_io_error(std::string(kNotLoaded)));
  auto writing = question_write_lock().lock();
  if (!writing) {
    return std::unexpected(
        known_code_error("E-CMD-LOCK", "题库锁已被污染：" + std::string(kPoisonedLockText)));
  }
  // Every refusal here is the OCR lint code, which the interface reads in the detail.
  auto fail = [](std::string detail) {
    return std::unexpected(detail_coded_error(kOcrLint.text, detail));
  };

  auto src = src_file_of_qid(*index, question_id);
  if (!src) return std::unexpected(plain_io_error(std::move(src.error().message)));
  if (!*src) return fail(fmt::format("题目 {} 未入库，无法完成校对", question_id));
  const std::string stored = **src;
  // The stored path is whatever the index holds: joined only when it stays inside the library.
  auto abs = join_relative_safely(root, stored);
  if (!abs) return fail(fmt::format("读 {} 失败：{}", stored, abs.error()));
  // These bytes are the baseline for the write further down: a file changed by someone else after
  // this read is refused rather than overwritten.
  auto old_bytes = read_file_bytes(*abs);
  if (!old_bytes) return fail(fmt::format("读 {} 失败：{}", stored, old_bytes.error().message()));

  const ParsedMeta meta = parse_meta_block(edited_tex);
  auto it = meta.fields.find("id");
  std::optional<std::string> meta_id;
  if (it != meta.fields.end()) meta_id = meta_scalar_text(it->second);
  // A missing id counts as a mismatch, since an empty optional never equals a string. For question
  // q-1, an edited id of q-2 is reported as Some("q-2") and a missing one as None. Without this
  // check the text of one question could be written over the file of another.
  if (meta_id != question_id) {
    return fail(fmt::format("编辑后的 META id（{}）与目标题目 {} 不一致", debug_optional(meta_id),
                            question_id));
  }
  // The tag goes before the lint and the write, so the text that is checked is the text that is
  // stored. Once it is re-indexed without the tag, the question no longer appears among the
  // inbox's library rows.
  auto source = remove_needs_review_tag(edited_tex);
  // The META editor's texts carry their OCR lint code already.
  if (!source) return std::unexpected(plain_io_error(std::move(source.error())));

  // The lint gate, then the teacher's earlier text kept the way saving keeps it, the reviewed
  // text written only over the bytes read above, and re-indexed; a failed re-index puts the old
  // bytes back.
  auto written = replace_question_if_unchanged(QuestionFile{root, *abs, stored}, *source,
                                               ExpectedText::bytes(*old_bytes),
                                               {.lint = LintGate{},
                                                .backup = BackupPolicy::required,
                                                .backup_id = question_id,
                                                .put_back_on_index_failure = true},
                                               IndexUpdate::into(*index));
  if (!written) {
    const QuestionWriteFailure& failed = written.error();
    // A refusal is the OCR lint code in the detail; another writer's hold is the store's
    // E-FILE-LOCKED, to be tried again.
    constexpr ErrorCoding refusal = ErrorCoding::in_detail(kOcrLint);
    const std::string write_words = fmt::format("写 {} 失败：", stored);
    // Sorts failures into refusals, recoded with the OCR lint code, and lock conflicts, which keep
    // their own code so that the interface can tell "try again" from "correct the text". There is
    // no default label, so a compiler that warns about unhandled enumerators can point at a step
    // added later.
    switch (failed.step) {
      case WriteStep::lint:
        return std::unexpected(recoded(failed.error, refusal, "入库前校验未通过："));
      case WriteStep::backup:
        return std::unexpected(
            recoded(failed.error, refusal, fmt::format("备份 {} 失败：", stored)));
      case WriteStep::index:
        // Another writer kept the index past the busy wait: to be tried again, not a refusal.
        return std::unexpected(recoded(failed.error,
                                       failed.index_locked ? ErrorCoding::kept() : refusal,
                                       fmt::format("重新索引 {} 失败：", stored)));
      case WriteStep::locked:
        // Another writer kept the file past the wait: no refusal of the text either.
        return std::unexpected(recoded(failed.error, ErrorCoding::kept(), write_words));
      case WriteStep::path:
      case WriteStep::folder:
      case WriteStep::read:
      case WriteStep::changed:
      case WriteStep::exists:
      case WriteStep::write:
        return std::unexpected(recoded(failed.error, refusal, write_words));
    }
    return std::unexpected(recoded(failed.error, refusal, write_words));  // not reached
  }
  // Runs only after a successful write, so a failed review keeps its staged candidates. It is
  // needed because the listing hides them through the keys of tagged questions: with the tag gone,
  // a leftover candidate would come back as a pending row. A text without an import key has
  // nothing to clear.
  if (auto key = meta_ocr_import_key(*source)) discard_candidates_by_import_key(root, *key);
  // Replies in the same form as an approval, with the path the index holds for the question.
  return approved_question_value({question_id, stored, false, "ocr"});
}

}  // namespace kovrin::app
