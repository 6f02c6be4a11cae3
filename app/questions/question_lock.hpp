// The write lock of a library's question files, honoured by every process that writes them: a
// compare-and-swap holds it from the compare to the rename (and any put-back), and every other
// write of a question file (a save, a create, a restore, a removal, a folder moved) takes it, so
// that no write of this program or another lands between what a writer compared and what it
// renamed.
//
//   auto held = kovrin::app::lock_question_files(root, {file.rel});
//   if (!held) return fail(held.error().text);   // another writer held it past the wait
//   ... compare, back up, rename ...             // released when `held` goes
//
// The lock is a one-byte range of <library>/.index/question-writes.lock per question file (by
// the hash of its library-relative name, so that unrelated files rarely share one), taken with
// an open-file-description lock: threads of one process exclude each other as processes do, and
// a process that dies gives its ranges back. Locks are taken in ascending order of their ranges,
// so that two writers that each need two files never wait for each other. A writer never takes
// the lock of a file it holds already.
//
// The lock file lives in a folder that may be cleaned up: should it be removed or replaced (or
// `.index` moved away and a copy put back) while a writer holds its ranges, the next writer
// would lock the new file at once. So a writer takes its ranges only on the file the path still
// names, and a holder confirms its lock before the change that rests on its compare:
//
//   auto sure = held->confirm();
//   if (!sure) return fail(sure.error().text);
//   if (*sure == LockConfirmation::taken_again) ... compare again ...   // on the file named now
//
// What the lock cannot see is a replacement between the confirmation and the change itself: a
// holder held up there (a loaded machine stops a process for milliseconds) while another writer
// locks the new file and writes the question whole would otherwise replace that writer's text
// unseen. So the change itself is made under a second, smaller hold: the writer holds the very
// file it replaces or removes, and decides by what it reads through that hold:
//
//   auto file_held = kovrin::app::hold_question_file(path, rel);   // once the lock is confirmed
//   if (!file_held) return fail(file_held.error().text);
//   if (file_held->read() != what_was_compared) ... compare again ...   // another writer came
//   ... rename over the file, or remove it ...   // released when `file_held` goes
//
// That hold is an exclusive lock of the question file's own open file description, counted only
// once the path still names the file held. No writer changes what the path names without holding
// the file it names, so a file held is the file at the path until its holder changes it: what the
// holder read is what it replaces, however often the lock file goes meanwhile. A writer holds one
// file at a time and waits for nothing while it holds one, so holds never wait for each other.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace kovrin::app {

// How long a writer waits for a lock another one holds before it gives up.
inline constexpr int kQuestionLockWaitSeconds = 10;

struct QuestionLockFailure;

// What a holder's confirmation found. Neither is a failure: both leave the lock held.
enum class LockConfirmation {
  // The lock is still that of the lock file its path names (or there is no lock to lose).
  still_held,
  // The lock file was removed or replaced meanwhile and the ranges were taken again on the file
  // named now: another writer may have written in between, so the holder compares again.
  taken_again,
};

// The lock of one or more question files, held until the object goes (or is moved from).
class QuestionLock {
 public:
  QuestionLock() = default;

  // Whether the lock is still that of the lock file its path names, for a holder about to make
  // the change its compare allowed: still_held when it is (or when there is no lock to lose: no
  // library there, a file system without locks). When the file was removed or replaced
  // meanwhile, another writer may have locked the new one and written: the ranges are taken
  // again on the file named now (waiting as lock_question_files does) and the answer is
  // taken_again, so that the holder compares again before it changes anything. Fails as
  // lock_question_files does when they cannot be had again.
  std::expected<LockConfirmation, QuestionLockFailure> confirm();

 private:
  friend struct QuestionLockAccess;
  // The lock file's only descriptor: closing it gives every range back, so a hold moved over
  // another ends the other's first.
  UniqueFd fd_;
  std::filesystem::path file_;
  // The ranges held, ascending, each with the name of a file it locks (for the wait's message).
  std::vector<std::pair<long long, std::string>> stripes_;
};

// The hold of one question file for the change a confirmed lock allows (see above), held until
// the object goes (or is moved from). Where nothing is at the path, or the file cannot be opened,
// there is no file to hold; where its file system cannot lock, a hold without a lock.
class QuestionFileHold {
 public:
  QuestionFileHold() = default;

  // What the file held holds, read through the hold from its start: its bytes, or the error of
  // its open (no_such_file_or_directory when nothing is at the path) or of its read.
  std::expected<std::string, std::error_code> read() const;

 private:
  friend struct QuestionLockAccess;
  UniqueFd fd_;
  std::error_code unopened_;  // why there is no file to read
};

// Why a lock was not had: another writer kept it past the wait (`busy`), or the lock file could
// not be opened (the system's error).
struct QuestionLockFailure {
  bool busy = false;
  std::error_code code;
  std::string text;
};

// Takes the write locks of the question files named by their library-relative names `rels`
// below `root`, waiting up to kQuestionLockWaitSeconds for each. A file system that cannot lock
// gives a hold without a lock (what one process's own write lock leaves is all it gets then).
// Fails with "打开题目写锁失败：…" or, after the wait, "题目 <rel> 正被另一写入占用，等待超时".
std::expected<QuestionLock, QuestionLockFailure> lock_question_files(
    const std::filesystem::path& root, std::initializer_list<std::string_view> rels);
std::expected<QuestionLock, QuestionLockFailure> lock_question_files(
    const std::filesystem::path& root, const std::vector<std::string>& rels);

// Holds the question file at `path` (`rel` its library-relative name) for the change a confirmed
// lock allows: its exclusive lock taken on the file the path names once its holder (a writer in
// its own change) gives it back, waiting as lock_question_files does, and then counted only when
// the path still names that file (else the file named now is held instead). A hold without a file
// when there is none to open. Fails only after the wait, as lock_question_files does.
std::expected<QuestionFileHold, QuestionLockFailure> hold_question_file(
    const std::filesystem::path& path, std::string_view rel);

namespace internal {
// Called with the file's library-relative name when a writer finds its lock (or its file's hold)
// held and is about to wait for it: where a test learns that a write waits. Empty outside tests.
std::function<void(std::string_view rel)>& question_lock_wait_probe();
// How long a writer waits for a held lock: kQuestionLockWaitSeconds, shorter in tests of what a
// writer answers once the wait is over.
std::chrono::milliseconds& question_lock_wait_limit();
}  // namespace internal

}  // namespace kovrin::app
