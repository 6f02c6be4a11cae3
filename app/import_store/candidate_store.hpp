// The candidate store of a library: staged import candidates as plain files under
// `<root>/.pending-import`, one folder per candidate (`candidate.json`, `assets/`, intermediate
// artefacts), plus snapshots of import sources under `.pending-import/.snapshots/<id>/`. There
// is no index: listing reads the folders.
//
//   CandidateQuestion c = ...;                      // from an import path
//   if (auto saved = kovrin::app::save_candidate(root, c); !saved)
//     return fail(saved.error());                   // E-CMD-IO, the store's text as detail
//   auto inbox = kovrin::app::list_inbox_candidates(root);   // "pending" and "failed" only
//
// Every failure is one Chinese message text without an error code. The record operations
// (save, load, list, delete) answer it as the application error candidate_store_error makes of
// it (it reaches the interface as E-CMD-IO; coded_error_text gives the text back for a log
// line or a report); the file writers and the id rule answer the text.
// Ids and names are checked before the disk is touched. The record operations take no locks: a
// save replaces `candidate.json` atomically, so readers see the old or the new record; callers
// that must not interleave serialise through their own locks (ImportGate), and work that must
// not be done twice by two programs on one library claims the candidate (claim_candidate).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/import/candidate_records.hpp"
#include "base/json/error.hpp"
#include "base/os.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {

// The application error of a failure text of this store: "E-CMD-IO" with the whole text as
// detail (plain_io_error), which is what the text reads back as, since none begins with a code.
AppError candidate_store_error(std::string text);

// Accepts a non-empty id of `a`-`z`, `0`-`9` and `-` only (no length limit); otherwise
// "非法 id（仅允许小写字母/数字/连字符）：<id>". Snapshot ids follow the same rule.
std::expected<void, std::string> validate_candidate_id(std::string_view id);

// `<root>/.pending-import`; nothing is created.
std::filesystem::path pending_import_dir(const std::filesystem::path& library_root);

// `<root>/.pending-import/<id>/candidate.json` for an id already checked.
std::filesystem::path candidate_json_path(const std::filesystem::path& library_root,
                                          std::string_view id);

// The key the inbox matches a candidate by: its OCR record's `import_key` when it has one,
// else its `item_id`.
std::string candidate_import_key(const CandidateQuestion& candidate);

// The file form of a candidate: pretty JSON, two spaces per level, 21 keys in declared order
// (`ocr_region` and `count_mismatch_warning` left out when none, `duplicates` when empty, null
// for the other absent values), no line break after the closing brace.
std::string candidate_file_text(const CandidateQuestion& candidate);

// The compact form (inbox rows, command replies): the same keys and rules on one line.
std::string candidate_compact_text(const CandidateQuestion& candidate);

// Reads the text of one candidate file (object or array form; the eight keys `item_id`, `tex`,
// `confidence`, `source_type`, `source_ref`, `status`, `created_at`, `lint` required, the
// first missing one named at the closing brace; null reads as absent for optional fields; a
// repeated key, a byte-order mark and anything but white space after the record refused).
// Pure; callable from any thread.
std::expected<CandidateQuestion, json::Error> parse_candidate_json(std::string_view text);

// Writes the candidate unchanged (no field is stamped) to its `candidate.json`, creating the
// folder. Failures: the id rule; "建暂存目录 {dir} 失败：{error}"; "写 {file} 失败：{error}".
std::expected<void, AppError> save_candidate(const std::filesystem::path& library_root,
                                             const CandidateQuestion& candidate);

// One candidate by id. Failures: the id rule; "读 {file} 失败：{error}" (a missing file and
// bytes that are not UTF-8 included); "解析 {file} 失败：{reader error}".
std::expected<CandidateQuestion, AppError> load_candidate(const std::filesystem::path& library_root,
                                                          std::string_view id);

// The record file a candidate was read from, kept open: later, `unchanged` tells whether the
// file the path names is still that file and still holds the bytes read, without opening and
// parsing it again (a save replaces the file, so that a saved candidate is another file; a
// file written over in place shows in its bytes). Move-only; closes its file when it goes.
class CandidateRecordHold {
 public:
  CandidateRecordHold() = default;

  // False when nothing is held, when the path names another file (or none), and when the file
  // holds other bytes than were read.
  bool unchanged() const;

 private:
  friend struct CandidateRecordHoldAccess;
  CandidateRecordHold(UniqueFd fd, std::filesystem::path path, std::string bytes,
                      FileIdentity identity) noexcept
      : fd_(std::move(fd)), path_(std::move(path)), bytes_(std::move(bytes)), identity_(identity) {}
  UniqueFd fd_;
  std::filesystem::path path_;
  std::string bytes_;
  FileIdentity identity_;  // the file's, which its open descriptor keeps from being reused
};

struct HeldCandidate {
  CandidateQuestion candidate;
  CandidateRecordHold record;
};

// load_candidate, with the record file held for a later look at whether it changed.
std::expected<HeldCandidate, AppError> load_held_candidate(
    const std::filesystem::path& library_root, std::string_view id);

// Every candidate with status "pending" or "failed", sorted by `created_at` (bytes, stable).
// A library without `.pending-import` gives an empty list; folders whose name fails the id
// rule are skipped silently, unreadable or broken records with a warning. Fails only when the
// staging root exists but cannot be read: "读暂存目录 {dir} 失败：{error}".
std::expected<std::vector<CandidateQuestion>, AppError> list_inbox_candidates(
    const std::filesystem::path& library_root);

// list_inbox_candidates restricted to status "pending", same order.
std::expected<std::vector<CandidateQuestion>, AppError> list_pending_candidates(
    const std::filesystem::path& library_root);

// Removes the candidate's folder with everything in it, its `candidate.json` first; a folder that
// is not there counts as removed. Failures: the id rule; "删 {dir} 失败：{error}".
std::expected<void, AppError> delete_candidate(const std::filesystem::path& library_root,
                                               std::string_view id);

// A candidate that retire_candidate took out of the store: its folder, waiting under
// `.pending-import/.retired/` to be removed. Dropping it hands the removal to the blocking pool;
// drop it after any claim of the candidate, since the last close of a removed folder is what
// frees it. Empty when there was nothing left to remove. Move-only.
class RetiredCandidate {
 public:
  RetiredCandidate() = default;
  RetiredCandidate(RetiredCandidate&& other) noexcept;
  RetiredCandidate& operator=(RetiredCandidate&& other) noexcept;
  RetiredCandidate(const RetiredCandidate&) = delete;
  RetiredCandidate& operator=(const RetiredCandidate&) = delete;
  ~RetiredCandidate();

  // Where the folder waits; empty when there is none.
  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  friend struct RetiredCandidateAccess;
  explicit RetiredCandidate(std::filesystem::path folder) : folder_(std::move(folder)) {}
  void hand_over() noexcept;
  std::filesystem::path folder_;
};

// Takes the candidate out of the store at once and its files away later, for a caller that
// answers before they are gone (an approval, whose reply need not wait for the file system to
// free them): the folder is renamed into `.pending-import/.retired/` in one step, so that from
// then on no listing, load or claim finds the candidate (and nothing that looks like a part of
// one is left if the program ends there: the sweep takes what `.retired/` holds), and it is
// removed when the result is dropped. A folder that cannot be renamed there (one of that name
// is there already) is deleted as delete_candidate deletes it; one that is not there counts as
// removed. Failures: the id rule; "删 {dir} 失败：{error}".
std::expected<RetiredCandidate, AppError> retire_candidate(
    const std::filesystem::path& library_root, std::string_view id);

// An exclusive hold on one staged candidate, across threads and across programs on the same
// library (the window and the command-line program, or two windows): approvals and discards
// take it before they touch the library, so only one of two of them that race for a candidate
// does the work and the other finds it gone. The hold is the system's lock on the candidate's
// folder: it ends when the claim is dropped or its process dies, so a killed approval leaves
// no stale claim behind. Move-only.
class CandidateClaim {
 private:
  friend struct CandidateClaimAccess;
  explicit CandidateClaim(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing the folder's descriptor ends the lock
};

// Why a candidate could not be claimed.
struct CandidateClaimFailure {
  enum class Kind {
    Gone,    // no staging folder (any more): deleted, or approved by another holder meanwhile
    Busy,    // another holder kept it for the whole wait
    Failed,  // the id rule, or the folder could not be opened or locked
  };
  Kind kind = Kind::Failed;
  std::string text;  // Chinese, without a code
};

// How long claim_candidate waits for another holder by default.
inline constexpr std::chrono::milliseconds kCandidateClaimWait{10'000};

// Claims the candidate `id`, waiting up to `wait` while another holder has it. Failures: the id
// rule (Failed); "候选 {id} 已不在暂存区" (Gone); "候选 {id} 正由另一个程序处理" (Busy);
// "锁定候选 {dir} 失败：{error}" (Failed).
std::expected<CandidateClaim, CandidateClaimFailure> claim_candidate(
    const std::filesystem::path& library_root, std::string_view id,
    std::chrono::milliseconds wait = kCandidateClaimWait);

// Writes `assets/<name>` of the candidate (atomically, replacing a file of that name) and gives
// its path. Failures: the id rule; "E-MEDIA-INVALID-NAME" for a name the media store refuses;
// "建候选图片暂存目录 {dir} 失败：{error}"; "写候选图片 {file} 失败：{error}".
std::expected<std::filesystem::path, std::string> write_candidate_asset(
    const std::filesystem::path& library_root, std::string_view id, std::string_view file_name,
    std::string_view bytes);

// Writes an intermediate artefact at `<name>` or `<sub>/<name>` of the candidate's folder
// (split at "/" only) and gives its path. Failures: the id rule; "非法中间产物路径（最多一层
// 子目录）：{path}" for an empty path, an empty part or more than two parts;
// "E-MEDIA-INVALID-NAME" for a part the media store refuses ("." and ".." among them);
// "建中间产物暂存目录 {dir} 失败：{error}"; "写中间产物 {file} 失败：{error}".
std::expected<std::filesystem::path, std::string> write_candidate_artifact(
    const std::filesystem::path& library_root, std::string_view id, std::string_view relative_path,
    std::string_view bytes);

// Writes a copy of an import's source to `.pending-import/.snapshots/<snapshot id>/<name>` and
// gives its path. Failures: the id rule on the snapshot id; "非法文件名（不允许路径分隔符或
// ..）：{name}" for an empty name or one holding "/", "\", "..", NUL, CR or LF; "建快照目录 {dir}
// 失败： {error}"; "写快照 {file} 失败：{error}".
std::expected<std::filesystem::path, std::string> write_import_snapshot(
    const std::filesystem::path& library_root, std::string_view snapshot_id,
    std::string_view file_name, std::string_view bytes);

// Removes crash residue: candidate folders without `candidate.json` whose own modification
// time is more than 24 hours before now, not in the future, and before this process started
// (when the program recorded its start), so that an import still staging in this process
// keeps its folder. Gives the number removed; never fails (problems are logged, and in doubt
// nothing is removed). Also removes what `.retired/` holds (retired candidates whose removal a
// program did not finish), not counted.
std::size_t sweep_orphan_staging_dirs(const std::filesystem::path& library_root);

namespace internal {
// Called on the pool's thread with each retired folder before it is removed: where a test holds
// a removal back. Empty outside tests.
std::function<void(const std::filesystem::path&)>& retired_removal_hook();

// The sweep with its clock and process start given.
std::size_t sweep_orphan_staging_dirs(
    const std::filesystem::path& library_root, std::chrono::system_clock::time_point now,
    std::optional<std::chrono::system_clock::time_point> process_start);
}  // namespace internal

}  // namespace kovrin::app
