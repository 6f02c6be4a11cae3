#include "app/questions/question_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/file_door.hpp"
#include "base/file_lock.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/os.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

using Stripes = std::vector<std::pair<long long, std::string>>;

struct QuestionLockAccess {
  static UniqueFd& fd(QuestionFileHold& h) { return h.fd_; }
  static std::error_code& unopened(QuestionFileHold& h) { return h.unopened_; }
  static UniqueFd& fd(QuestionLock& l) { return l.fd_; }
  static fs::path& file(QuestionLock& l) { return l.file_; }
  static Stripes& stripes(QuestionLock& l) { return l.stripes_; }
};

namespace {

constexpr std::string_view kLogTarget = "kovrin_local_lib::questions::lock";
constexpr std::string_view kLockFileName = "question-writes.lock";
// Ranges of the lock file: files whose names hash to one range share a lock.
constexpr std::uint64_t kStripes = 1u << 16;
// How often a writer takes its ranges again because the lock file was replaced under it before
// it gives up: more than that is a clean-up running in a loop, not a race.
constexpr int kMaxRelocks = 16;

long long stripe_of(std::string_view rel) {
  return static_cast<long long>(fnv1a64(rel) % kStripes);
}

QuestionLockFailure busy_failure(std::string_view rel) {
  return QuestionLockFailure{true, std::make_error_code(std::errc::resource_unavailable_try_again),
                             fmt::format("题目 {} 正被另一写入占用，等待超时", rel)};
}

// Takes a lock with `try_take` (0 or its errno), waiting for another holder to give it back: 0,
// EBUSY after the wait, or the errno of a lock the file system refuses.
template <class TryTake>
int take_waiting(const TryTake& try_take, std::string_view rel) {
  int err = try_take();
  if (!lock_held_elsewhere(err)) return err;
  if (internal::question_lock_wait_probe()) internal::question_lock_wait_probe()(rel);
  const auto deadline = std::chrono::steady_clock::now() + internal::question_lock_wait_limit();
  auto pause = std::chrono::milliseconds(1);
  while (lock_held_elsewhere(err)) {
    if (std::chrono::steady_clock::now() >= deadline) return EBUSY;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
    err = try_take();
  }
  return err;
}

// Takes one range, waiting for another holder to give it back.
int lock_stripe(int fd, long long stripe, std::string_view rel) {
  return take_waiting([&] { return try_lock_file_range(fd, stripe, 1); }, rel);
}

// The exclusive whole-file lock of the question file's own open file description, without
// waiting: 0 or the errno. It is a flock, not a record lock, because the file is opened for
// reading only (it may be read-only; a record lock for writing needs a descriptor that writes).
int try_hold(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Opens the lock file below `root` and takes the ranges of `wanted` (ascending, no repeats) on
// the file its path names once they are had. An empty hold where there is no library, and one
// without its ranges where the file system cannot lock.
std::expected<QuestionLock, QuestionLockFailure> take(const fs::path& root, const Stripes& wanted) {
  const fs::path folder = root / ".index";
  const fs::path file = folder / kLockFileName;
  constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  for (int relocks = 0;; ++relocks) {
    UniqueFd opened(open_fd(file, kFlags, {}, 0644));
    if (!opened && errno == ENOENT) {
      // A library without its index folder yet: made here, not the library's own folder.
      std::error_code ec;
      fs::create_directory(folder, ec);
      opened = open_fd(file, kFlags, {}, 0644);
    }
    QuestionLock held;
    if (!opened) {
      const std::error_code open_ec(errno, std::generic_category());
      // No library there: no question file either, and the write fails on its own terms.
      if (open_ec == std::errc::no_such_file_or_directory || open_ec == std::errc::not_a_directory)
        return held;
      return std::unexpected(
          QuestionLockFailure{false, open_ec, "打开题目写锁失败：" + open_ec.message()});
    }
    const int fd = opened.get();
    QuestionLockAccess::fd(held) = std::move(opened);
    QuestionLockAccess::file(held) = file;
    Stripes& stripes = QuestionLockAccess::stripes(held);
    for (const auto& [stripe, rel] : wanted) {
      const int err = lock_stripe(fd, stripe, rel);
      if (err == EBUSY) return std::unexpected(busy_failure(rel));
      if (err != 0) {
        // A file system without locks: the process's own write lock is all there is.
        log_warn(kLogTarget, "[question lock] 题库所在文件系统不支持文件锁，跨进程写入不互斥",
                 {{"rel_path", rel},
                  {"error", std::error_code(err, std::generic_category()).message()}});
        stripes.clear();
        return held;
      }
      stripes.emplace_back(stripe, rel);
    }
    // A range of a file no longer named excludes no one who opens the path now: the ranges
    // count only once they are had on the file the path still names.
    if (open_file_is_named(fd, file)) return held;
    if (relocks == kMaxRelocks) return std::unexpected(busy_failure(wanted.front().second));
  }
}

}  // namespace

std::expected<LockConfirmation, QuestionLockFailure> QuestionLock::confirm() {
  if (!fd_ || stripes_.empty() || open_file_is_named(fd_.get(), file_))
    return LockConfirmation::still_held;
  // The new ranges are had before the old ones go, so that a writer waiting on the old file
  // finds, once it has them, that they lock nothing and comes to wait on the new one.
  auto again = take(file_.parent_path().parent_path(), stripes_);
  if (!again) return std::unexpected(std::move(again.error()));
  *this = std::move(*again);
  return LockConfirmation::taken_again;
}

std::expected<std::string, std::error_code> QuestionFileHold::read() const {
  if (!fd_)
    return std::unexpected(unopened_ ? unopened_
                                     : std::make_error_code(std::errc::bad_file_descriptor));
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return read_open_file(fd_.get());
}

std::expected<QuestionFileHold, QuestionLockFailure> hold_question_file(const fs::path& path,
                                                                        std::string_view rel) {
  for (int relocks = 0;; ++relocks) {
    QuestionFileHold hold;
    auto opened = open_file(path, O_RDONLY);
    if (!opened) {
      QuestionLockAccess::unopened(hold) = opened.error().code();
      return hold;
    }
    const int fd = opened->get();
    const int err = take_waiting([fd] { return try_hold(fd); }, rel);
    if (err == EBUSY) return std::unexpected(busy_failure(rel));
    QuestionLockAccess::fd(hold) = std::move(*opened);
    if (err != 0) {
      // A file system without these locks (or one that emulates them with record locks, which
      // a descriptor that only reads cannot take): the confirmed lock is all there is.
      log_warn(kLogTarget,
               "[question lock] 题目文件所在文件系统不支持文件锁，改写前无法锁住题目文件",
               {{"rel_path", std::string(rel)},
                {"error", std::error_code(err, std::generic_category()).message()}});
      return hold;
    }
    // The file was replaced or removed while this writer waited for its holder: the file the
    // path names now is the one to hold.
    if (open_file_is_named(fd, path)) return hold;
    if (relocks == kMaxRelocks) return std::unexpected(busy_failure(rel));
  }
}

std::expected<QuestionLock, QuestionLockFailure> lock_question_files(
    const fs::path& root, const std::vector<std::string>& rels) {
  Stripes wanted;
  for (const std::string& rel : rels) wanted.emplace_back(stripe_of(rel), rel);
  std::ranges::sort(wanted);
  // A writer never takes a range it holds already: one of two files that share it is enough.
  const auto repeats = std::ranges::unique(wanted, {}, &Stripes::value_type::first);
  wanted.erase(repeats.begin(), repeats.end());
  if (wanted.empty()) return QuestionLock();
  return take(root, wanted);
}

std::expected<QuestionLock, QuestionLockFailure> lock_question_files(
    const fs::path& root, std::initializer_list<std::string_view> rels) {
  std::vector<std::string> names;
  for (std::string_view rel : rels) names.emplace_back(rel);
  return lock_question_files(root, names);
}

namespace internal {

std::function<void(std::string_view rel)>& question_lock_wait_probe() {
  static std::function<void(std::string_view)> probe;
  return probe;
}

std::chrono::milliseconds& question_lock_wait_limit() {
  static std::chrono::milliseconds limit = std::chrono::seconds(kQuestionLockWaitSeconds);
  return limit;
}

}  // namespace internal

}  // namespace kovrin::app
