/*
 * Keeps staged candidates on disk under `.pending-import`, one folder per id, and carries them
 * from writing through loading, listing and claiming to removal. The record `candidate.json` is
 * what makes a folder a candidate: without it the listing passes the folder over and the sweep may
 * take it once it is old. Functions that read, write or remove by id check the id before they
 * touch the disk. Programs keep out of each other's way through a lock on the candidate's folder.
 * Retiring moves a folder to `.retired` in one step, and a pool job or a later sweep deletes it
 * there.
 */
#include "app/import_store/candidate_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "app/dispatch/blocking_pool.hpp"
#include "app/media_store/media_ingest.hpp"
#include "base/atomic_file.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/process_start.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kovrin_local_lib::import";
constexpr std::string_view kCandidateFile = "candidate.json";
// Where retired candidates wait for their removal.
constexpr std::string_view kRetiredDir = ".retired";

std::string shown(const fs::path& p) { return p.string(); }

// Tells candidate folders from the store's own ones: `.retired` and `.snapshots` start with a dot,
// which no valid id can contain, so neither is ever listed or swept as a candidate.
bool is_candidate_dir_name(const fs::path& name) {
  const std::string text = name.string();
  return is_valid_utf8(text) && validate_candidate_id(text).has_value();
}

std::string written(const CandidateQuestion& c, json::Layout layout) {
  std::string out;
  json::Writer w(out, layout);
  serialize_candidate_question(w, c);
  return out;
}

std::expected<void, std::string> media_name_ok(std::string_view name) {
  if (!validate_media_filename(name)) return std::unexpected(std::string("E-MEDIA-INVALID-NAME"));
  return {};
}

// Both failure texts are format strings with two places, first the path and then the reason. They
// are known only at run time, so the compiler does not check them, and a text with more places
// than that would throw. A folder that exists already is no error, and missing parents are made
// too.
std::expected<fs::path, std::string> write_in(const fs::path& dir, const fs::path& file,
                                              std::string_view bytes, std::string_view dir_failure,
                                              std::string_view write_failure) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format(fmt::runtime(dir_failure), shown(dir), ec.message()));
  if (auto done = write_file_atomic(file, bytes); !done) {
    return std::unexpected(
        fmt::format(fmt::runtime(write_failure), shown(file), done.error().message()));
  }
  return file;
}

}  // namespace

AppError candidate_store_error(std::string text) { return plain_io_error(std::move(text)); }

// An id becomes a folder name, so the narrow alphabet also keeps it a single path component: "q-1"
// passes, while "Q1", "a/b" and ".." are refused. The test for empty is needed because all_of is
// true for an empty range, and an empty id would name the staging folder itself.
std::expected<void, std::string> validate_candidate_id(std::string_view id) {
  const bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!ok) return std::unexpected(fmt::format("非法 id（仅允许小写字母/数字/连字符）：{}", id));
  return {};
}

fs::path pending_import_dir(const fs::path& library_root) {
  return library_root / ".pending-import";
}

fs::path candidate_json_path(const fs::path& library_root, std::string_view id) {
  // Does not check the id; a caller with an id from outside validates it first, as
  // load_held_candidate does.
  return pending_import_dir(library_root) / fs::path(std::string(id)) / kCandidateFile;
}

std::string candidate_import_key(const CandidateQuestion& candidate) {
  return candidate.ocr ? candidate.ocr->import_key : candidate.item_id;
}

std::string candidate_file_text(const CandidateQuestion& candidate) {
  return written(candidate, json::Layout::pretty);
}

std::string candidate_compact_text(const CandidateQuestion& candidate) {
  return written(candidate, json::Layout::compact);
}

std::expected<CandidateQuestion, json::Error> parse_candidate_json(std::string_view text) {
  return deserialize_candidate_question(text);
}

// Makes the candidate's folder when needed and replaces a record that is already there. It takes
// no claim, and the folder lock is only advisory, so a caller that must keep others out holds one
// from claim_candidate around the call.
std::expected<void, AppError> save_candidate(const fs::path& library_root,
                                             const CandidateQuestion& candidate) {
  if (auto ok = validate_candidate_id(candidate.item_id); !ok)
    return std::unexpected(candidate_store_error(std::move(ok.error())));
  const fs::path dir = pending_import_dir(library_root) / candidate.item_id;
  auto done = write_in(dir, dir / kCandidateFile, candidate_file_text(candidate),
                       "建暂存目录 {} 失败：{}", "写 {} 失败：{}");
  if (!done) return std::unexpected(candidate_store_error(std::move(done.error())));
  return {};
}

struct CandidateRecordHoldAccess {
  static CandidateRecordHold make(UniqueFd fd, fs::path path, std::string bytes,
                                  FileIdentity identity) noexcept {
    return CandidateRecordHold(std::move(fd), std::move(path), std::move(bytes), identity);
  }
};

// Tells whether the path still leads to the very file that was loaded, with the same content. The
// identity catches a record replaced by a new file, the bytes catch one rewritten in place. A hold
// without an open file answers false.
bool CandidateRecordHold::unchanged() const {
  if (!fd_) return false;
  // The open file cannot be freed, so no other file takes its number while it is held.
  if (file_identity(path_) != identity_) return false;
  // One byte more than was read: a file that grew shows too.
  std::string now(bytes_.size() + 1, '\0');
  // Reads from offset 0 whatever the file position is. With 10 bytes loaded the buffer takes 11: a
  // grown file gives 11, a shortened one fewer than 10, and a failed read -1, none of which equals
  // 10.
  const ssize_t got = ::pread(fd_.get(), now.data(), now.size(), 0);
  return got == static_cast<ssize_t>(bytes_.size()) &&
         std::string_view(now.data(), bytes_.size()) == bytes_;
}

// Loads a record together with the means to ask later whether it has changed. The descriptor that
// was read stays open inside the returned hold, along with the raw bytes, for
// CandidateRecordHold::unchanged to compare with.
std::expected<HeldCandidate, AppError> load_held_candidate(const fs::path& library_root,
                                                           std::string_view id) {
  if (auto ok = validate_candidate_id(id); !ok)
    return std::unexpected(candidate_store_error(std::move(ok.error())));
  const fs::path file = candidate_json_path(library_root, id);
  auto read_failed = [&](const std::string& why) {
    return std::unexpected(candidate_store_error(fmt::format("读 {} 失败：{}", shown(file), why)));
  };
  UniqueFd held(open_fd(file, O_RDONLY));
  if (!held) return read_failed(std::error_code(errno, std::generic_category()).message());
  auto bytes = read_open_file(held.get());
  if (!bytes) return read_failed(bytes.error().message());
  struct stat st {};
  // Asked of the open file, not of the path: if the record is replaced during the load, bytes and
  // identity still belong to the same file.
  if (::fstat(held.get(), &st) != 0)
    return read_failed(std::error_code(errno, std::generic_category()).message());
  if (!is_valid_utf8(*bytes)) return read_failed("内容不是有效的 UTF-8");
  auto parsed = parse_candidate_json(*bytes);
  if (!parsed) {
    return std::unexpected(
        candidate_store_error(fmt::format("解析 {} 失败：{}", shown(file), parsed.error().text())));
  }
  return HeldCandidate{std::move(*parsed),
                       CandidateRecordHoldAccess::make(std::move(held), file, std::move(*bytes),
                                                       {st.st_dev, st.st_ino})};
}

// The same load and the same errors for callers that need only the value; the hold is dropped on
// return.
std::expected<CandidateQuestion, AppError> load_candidate(const fs::path& library_root,
                                                          std::string_view id) {
  auto held = load_held_candidate(library_root, id);
  if (!held) return std::unexpected(std::move(held.error()));
  return std::move(held->candidate);
}

// Returns the pending and failed candidates, oldest first. A staging folder that does not exist
// yet is an empty inbox, not an error. A record that cannot be read or parsed is logged and
// skipped, so one damaged candidate does not hide the others.
std::expected<std::vector<CandidateQuestion>, AppError> list_inbox_candidates(
    const fs::path& library_root) {
  const fs::path root = pending_import_dir(library_root);
  std::vector<CandidateQuestion> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(
        candidate_store_error(fmt::format("读暂存目录 {} 失败：{}", shown(root), ec.message())));
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    if (!is_candidate_dir_name(it->path().filename())) continue;
    const fs::path file = it->path() / kCandidateFile;
    auto bytes = read_file_bytes(file);
    if (!bytes || !is_valid_utf8(*bytes)) {
      const std::string why = bytes ? std::string("内容不是有效的 UTF-8") : bytes.error().message();
      log_warn(kTarget, fmt::format("[list_inbox_candidates] 读失败，跳过：{}", why),
               {{"file_path", shown(file)}});
      continue;
    }
    auto parsed = parse_candidate_json(*bytes);
    if (!parsed) {
      log_warn(kTarget,
               fmt::format("[list_inbox_candidates] 解析失败，跳过：{}", parsed.error().text()),
               {{"file_path", shown(file)}});
      continue;
    }
    if (parsed->status != "pending" && parsed->status != "failed") continue;
    out.push_back(std::move(*parsed));
  }
  // The times are compared as text, which is time order only as long as all of them are written in
  // one fixed-width format. Candidates with equal times keep the order in which the directory gave
  // them, and that order is not defined.
  std::stable_sort(out.begin(), out.end(),
                   [](const CandidateQuestion& a, const CandidateQuestion& b) {
                     return a.created_at < b.created_at;
                   });
  return out;
}

std::expected<std::vector<CandidateQuestion>, AppError> list_pending_candidates(
    const fs::path& library_root) {
  auto all = list_inbox_candidates(library_root);
  if (!all) return all;
  // Removal keeps the order of the rest, so the result is still sorted by creation time.
  std::erase_if(*all, [](const CandidateQuestion& c) { return c.status != "pending"; });
  return all;
}

// Deleting a candidate that is not there succeeds, so the call can be repeated.
std::expected<void, AppError> delete_candidate(const fs::path& library_root, std::string_view id) {
  if (auto ok = validate_candidate_id(id); !ok)
    return std::unexpected(candidate_store_error(std::move(ok.error())));
  const fs::path dir = pending_import_dir(library_root) / std::string(id);
  std::error_code ec;
  // The record goes first: a removal cut short leaves a folder that is no candidate any more
  // (the orphan sweep takes it later), never a candidate without the rest of its folder.
  fs::remove(dir / kCandidateFile, ec);
  // The result of the first removal is dropped on purpose: remove_all meets the same file again
  // and reports it if it still cannot go.
  ec.clear();
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        candidate_store_error(fmt::format("删 {} 失败：{}", shown(dir), ec.message())));
  }
  return {};
}

namespace internal {

// Returns a reference, so assigning to the result installs a hook, which then runs in the removal
// job just before the folder is deleted. No lock guards it: set it before a candidate is handed
// over, and leave it alone until that job has run.
std::function<void(const fs::path&)>& retired_removal_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

}  // namespace internal

namespace {

// Removes a retired folder; one that is gone already (another program's sweep took it) counts
// as removed.
void remove_retired(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log_warn(kTarget, fmt::format("[retire_candidate] 删除已移出的候选目录失败：{}", ec.message()),
             {{"dir_path", shown(folder)}});
  }
}

}  // namespace

struct RetiredCandidateAccess {
  static RetiredCandidate make(fs::path folder) { return RetiredCandidate(std::move(folder)); }
};

// The source must end up empty, because an empty path is what tells hand_over there is nothing to
// do. A plain path move promises no particular state for the source, and two owners could then
// remove one folder.
RetiredCandidate::RetiredCandidate(RetiredCandidate&& other) noexcept
    : folder_(std::exchange(other.folder_, {})) {}

RetiredCandidate& RetiredCandidate::operator=(RetiredCandidate&& other) noexcept {
  // Without this test a self-assignment would start the removal at once, while the owner still
  // holds the folder.
  if (this != &other) {
    // The folder held so far is handed over first; otherwise its path would be lost and it would
    // lie in `.retired` until a sweep.
    hand_over();
    folder_ = std::exchange(other.folder_, {});
  }
  return *this;
}

RetiredCandidate::~RetiredCandidate() { hand_over(); }

void RetiredCandidate::hand_over() noexcept {
  if (folder_.empty()) return;
  // Emptied before the job is posted, so a second call does nothing. The job captures its own copy
  // of the path, as this object may be gone by the time it runs.
  fs::path folder = std::exchange(folder_, {});
  try {
    post_blocking([folder] {
      if (const auto hook = internal::retired_removal_hook()) hook(folder);
      remove_retired(folder);
    });
  } catch (const std::exception&) {
    remove_retired(folder);  // no job to be had: removed here
  }
}

// Takes a candidate out of the store in one rename, so others see the whole folder or none of it,
// and leaves the slow deletion to the returned object's end. If the move is not possible the
// folder is deleted on the spot. An empty result means that nothing is left to remove.
std::expected<RetiredCandidate, AppError> retire_candidate(const fs::path& library_root,
                                                           std::string_view id) {
  if (auto ok = validate_candidate_id(id); !ok)
    return std::unexpected(candidate_store_error(std::move(ok.error())));
  const fs::path dir = pending_import_dir(library_root) / std::string(id);
  const fs::path retired = pending_import_dir(library_root) / kRetiredDir;
  const fs::path target = retired / std::string(id);
  // Only into a real folder: through a link the candidate would leave the library, and the
  // sweep empties what `.retired` holds.
  struct stat st {};
  const bool there = ::lstat(retired.c_str(), &st) == 0;
  // A real folder is used and a missing one is made. A link, a plain file or any other lstat error
  // skips the move and leads to the deletion below.
  if (there ? S_ISDIR(st.st_mode) : errno == ENOENT) {
    // The result is ignored because another program may have made the folder a moment ago; if it
    // is really missing, the rename fails.
    if (!there) (void)::mkdir(retired.c_str(), 0755);
    // Fails when a non-empty folder of the same id still waits in `.retired`; the candidate is
    // then deleted in place.
    if (::rename(dir.c_str(), target.c_str()) == 0) return RetiredCandidateAccess::make(target);
    // ENOENT from rename can mean that the source or the `.retired` folder is missing, so the
    // source is looked up by itself. The second errno is the one set by lstat.
    if (errno == ENOENT && ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT)
      return RetiredCandidate();  // not there: removed already
  }
  if (auto deleted = delete_candidate(library_root, id); !deleted)
    return std::unexpected(std::move(deleted.error()));
  return RetiredCandidate();
}

struct CandidateClaimAccess {
  static CandidateClaim make(UniqueFd fd) noexcept { return CandidateClaim(std::move(fd)); }
};

// Waits up to `wait` for the exclusive lock on the candidate's folder. Gone means that there is no
// such candidate folder any more, Busy that another holder kept the lock past the deadline, and
// Failed covers a bad id and system errors. The claim holds off only those who ask for the lock
// too.
std::expected<CandidateClaim, CandidateClaimFailure> claim_candidate(
    const fs::path& library_root, std::string_view id, std::chrono::milliseconds wait) {
  using Kind = CandidateClaimFailure::Kind;
  if (auto ok = validate_candidate_id(id); !ok)
    return std::unexpected(CandidateClaimFailure{Kind::Failed, std::move(ok.error())});
  const fs::path dir = pending_import_dir(library_root) / std::string(id);
  auto gone = [&] {
    return std::unexpected(
        CandidateClaimFailure{Kind::Gone, fmt::format("候选 {} 已不在暂存区", id)});
  };
  auto failed = [&](int err) {
    return std::unexpected(CandidateClaimFailure{
        Kind::Failed, fmt::format("锁定候选 {} 失败：{}", shown(dir), errno_text(err))});
  };
  auto folder = open_folder(dir, Links::refuse);
  if (!folder) {
    if (folder.error().err == ENOENT) return gone();
    return failed(folder.error().err);
  }
  UniqueFd opened = std::move(*folder);
  // The number is noted before the descriptor moves into the claim, which owns it from there on,
  // also on the error returns below.
  const int fd = opened.get();
  // The folder's lock (flock) belongs to this open file description, so a second opener in this
  // process waits like another program; it is polled, since the wait is bounded.
  CandidateClaim claim = CandidateClaimAccess::make(std::move(opened));
  // A steady clock, so that setting the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Pauses grow as 1, 2, 4, 8, 16 and then 20 ms, which answers quickly at first without spinning
  // later. The lock is tried before the deadline is looked at, so a wait of zero still makes one
  // attempt, and the last pause may overrun the deadline by up to 20 ms.
  for (auto pause = std::chrono::milliseconds(1);;
       pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failed(errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          CandidateClaimFailure{Kind::Busy, fmt::format("候选 {} 正由另一个程序处理", id)});
    }
    std::this_thread::sleep_for(pause);
  }
  // The holder before us may have finished the candidate and removed its folder (or a new
  // folder may stand at the name): the claim is on the folder that is there now, or on nothing.
  struct stat held {};
  struct stat now {};
  if (::fstat(fd, &held) != 0) return failed(errno);
  if (::lstat(dir.c_str(), &now) != 0) {
    if (errno == ENOENT) return gone();
    return failed(errno);
  }
  // A link count of 0 means that the locked folder has been removed. Another device or inode means
  // that the name now belongs to a different folder, for instance one staged again after the first
  // was retired. Either way the lock guards nothing at this path.
  if (held.st_nlink == 0 || held.st_dev != now.st_dev || held.st_ino != now.st_ino) return gone();
  return claim;
}

// Needs no record yet: the candidate's folder is made along with `assets`, so pictures can be
// staged before save_candidate is called. Until then the folder looks like an orphan, and only its
// age and the process start keep the sweep off it. Errors are plain text here, not AppError.
std::expected<fs::path, std::string> write_candidate_asset(const fs::path& library_root,
                                                           std::string_view id,
                                                           std::string_view file_name,
                                                           std::string_view bytes) {
  if (auto ok = validate_candidate_id(id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = media_name_ok(file_name); !ok) return std::unexpected(std::move(ok.error()));
  const fs::path dir = pending_import_dir(library_root) / std::string(id) / "assets";
  return write_in(dir, dir / std::string(file_name), bytes, "建候选图片暂存目录 {} 失败：{}",
                  "写候选图片 {} 失败：{}");
}

std::expected<fs::path, std::string> write_candidate_artifact(const fs::path& library_root,
                                                              std::string_view id,
                                                              std::string_view relative_path,
                                                              std::string_view bytes) {
  if (auto ok = validate_candidate_id(id); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::string_view> parts;
  // Splits at each slash and keeps empty parts, so that the check below can refuse them:
  // "ocr/a.json" gives two parts and passes, while "a/", "/a" and the empty path each contain an
  // empty part, and "a/b/c" has three.
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative_path.find('/', start);
    parts.push_back(
        relative_path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const bool shape_ok =
      parts.size() <= 2 &&
      std::none_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); });
  if (!shape_ok) {
    return std::unexpected(fmt::format("非法中间产物路径（最多一层子目录）：{}", relative_path));
  }
  // The subfolder's name must pass the same check as the file's.
  for (std::string_view part : parts) {
    if (auto ok = media_name_ok(part); !ok) return std::unexpected(std::move(ok.error()));
  }
  fs::path dir = pending_import_dir(library_root) / std::string(id);
  if (parts.size() == 2) dir /= std::string(parts[0]);
  return write_in(dir, dir / std::string(parts.back()), bytes, "建中间产物暂存目录 {} 失败：{}",
                  "写中间产物 {} 失败：{}");
}

// The name is checked more loosely than an asset's: separators, NUL, line breaks and ".." are
// refused, the last one anywhere, so "a..b.png" fails too. The length 5 given with the character
// set matters, as the set contains a NUL and would otherwise end after the two slashes.
std::expected<fs::path, std::string> write_import_snapshot(const fs::path& library_root,
                                                           std::string_view snapshot_id,
                                                           std::string_view file_name,
                                                           std::string_view bytes) {
  if (auto ok = validate_candidate_id(snapshot_id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Web pages name their pictures: a NUL cuts the name short, CR and LF forge log lines.
  if (file_name.empty() ||
      file_name.find_first_of(std::string_view("/\\\0\r\n", 5)) != std::string_view::npos ||
      file_name.find("..") != std::string_view::npos) {
    return std::unexpected(fmt::format("非法文件名（不允许路径分隔符或 ..）：{}", file_name));
  }
  const fs::path dir = pending_import_dir(library_root) / ".snapshots" / std::string(snapshot_id);
  return write_in(dir, dir / std::string(file_name), bytes, "建快照目录 {} 失败：{}",
                  "写快照 {} 失败：{}");
}

std::size_t sweep_orphan_staging_dirs(const fs::path& library_root) {
  return internal::sweep_orphan_staging_dirs(library_root, std::chrono::system_clock::now(),
                                             process_start_wall_time());
}

namespace internal {

// Empties `.retired`, then removes orphans: folders named like a candidate that have no record,
// were last changed more than 24 hours ago and, where the process start is known, before it. Clock
// and start time come in as arguments, so the age rules can be tried with chosen times. The result
// counts orphans only, not retired folders.
std::size_t sweep_orphan_staging_dirs(
    const fs::path& library_root, std::chrono::system_clock::time_point now,
    std::optional<std::chrono::system_clock::time_point> process_start) {
  using namespace std::chrono;
  const fs::path root = pending_import_dir(library_root);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      log_warn(
          kTarget,
          fmt::format("[sweep_orphan_staging_dirs] 读暂存目录失败，跳过本轮清扫：{}", ec.message()),
          {{"dir_path", shown(root)}});
    }
    return 0;
  }
  // What `.retired` holds was taken out of the store already: removed whatever its age (from a
  // real folder only, never through a link).
  struct stat retired_st {};
  const fs::path retired = root / kRetiredDir;
  if (::lstat(retired.c_str(), &retired_st) == 0 && S_ISDIR(retired_st.st_mode)) {
    std::error_code retired_ec;
    for (fs::directory_iterator r(retired, retired_ec), end; !retired_ec && r != end;
         r.increment(retired_ec)) {
      // May meet a folder whose own removal job is still running; the one that comes second finds
      // nothing, which counts as removed.
      remove_retired(r->path());
    }
  }
  std::size_t removed = 0;
  for (fs::directory_iterator end; it != end;) {
    const fs::path dir = it->path();
    std::error_code type_ec;
    const bool is_dir = it->is_directory(type_ec);
    if (type_ec) {
      log_warn(
          kTarget,
          fmt::format("[sweep_orphan_staging_dirs] 读暂存目录项失败，跳过：{}", type_ec.message()),
          {{"dir_path", shown(root)}});
    }
    if (is_dir && !type_ec && is_candidate_dir_name(dir.filename())) {
      std::error_code probe;
      // Looks at the entry itself and not through a link, so even a dangling link at the record's
      // name keeps the folder.
      const fs::file_status record = fs::symlink_status(dir / kCandidateFile, probe);
      const bool has_record = !probe && fs::exists(record);
      if (!has_record) {
        std::error_code time_ec;
        const auto mtime = fs::last_write_time(dir, time_ec);
        if (time_ec) {
          log_warn(kTarget,
                   fmt::format("[sweep_orphan_staging_dirs] 读目录 mtime 失败，保守跳过：{}",
                               time_ec.message()),
                   {{"dir_path", shown(dir)}});
        } else {
          // File times have a clock of their own, so they are converted before being compared with
          // system time.
          const auto modified = time_point_cast<system_clock::duration>(file_clock::to_sys(mtime));
          // Exactly 24 hours is not old enough yet, and a time in the future never is.
          const bool old_enough = modified <= now && now - modified > hours(24);
          // Spares folders this process may still be filling, however old: with a start 40 hours
          // ago, a folder changed 30 hours ago stays, while with a start 2 hours ago it goes. If
          // the start is unknown, age alone decides.
          const bool before_start = !process_start || modified < *process_start;
          if (old_enough && before_start) {
            std::error_code rm_ec;
            fs::remove_all(dir, rm_ec);
            if (rm_ec) {
              log_warn(kTarget,
                       fmt::format("[sweep_orphan_staging_dirs] 删除孤儿暂存目录失败：{}",
                                   rm_ec.message()),
                       {{"dir_path", shown(dir)}});
            } else {
              ++removed;
            }
          }
        }
      }
    }
    // Moves on only after the entry has been dealt with. An error here ends the sweep, but what
    // was removed so far is still counted and logged.
    it.increment(ec);
    if (ec) {
      log_warn(kTarget,
               fmt::format("[sweep_orphan_staging_dirs] 读暂存目录项失败，跳过：{}", ec.message()),
               {{"dir_path", shown(root)}});
      break;
    }
  }
  if (removed > 0) {
    log_info(
        kTarget,
        "[sweep_orphan_staging_dirs] 清理孤儿暂存目录（有 assets/ 无 candidate.json 的崩溃残留）",
        {{"count", removed}});
  }
  return removed;
}

}  // namespace internal

}  // namespace kovrin::app
