// Pieces the question store's writers share.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "app/index/index_error.hpp"
#include "app/questions/question_lock.hpp"
#include "app/questions/question_writes.hpp"

namespace kovrin::app::internal {

// Whether anything is at `p`, a symbolic link counting as what it is.
inline bool exists_no_follow(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Removes the file at `p`, if any (nothing for an empty path); a failure is ignored.
inline void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  if (!p.empty()) std::filesystem::remove(p, ec);
}

// The file error code of a failed write: E-FILE-LOCKED for access denied, E-FILE-DISKFULL for
// a full disk or quota, E-FILE-WRITE for anything else.
std::string write_failure_code(const std::error_code& ec);

// The failure of a store write at `step`, in the store's wording (question_writes.hpp).
QuestionWriteFailure write_failure(WriteStep step, std::string text, std::error_code code = {});
// The failure of a checked file operation at `step`: its words as the detail (the check's
// refusal, or the operation's words and the system's text), its system error as the code, and
// the operation's own failure for a door that words it itself.
QuestionWriteFailure checked_write_failure(WriteStep step, CheckedFailure checked);
// A lock that was not had: locked after the wait, else the write step. Its code is E-FILE-LOCKED
// when another writer kept it past the wait; when its file could not be opened, E-FILE-DISKFULL
// for a full disk or quota and E-FILE-WRITE for anything else (access denied there is no other
// writer's hold: waiting and trying again changes nothing).
QuestionWriteFailure lock_failure(QuestionLockFailure f);
// The same failure as a write of the file `rel` refused: "写 <rel> 失败：<why>", with that code.
AppError lock_refusal(const QuestionLockFailure& f, std::string_view rel);
// A failed index update (E-FILE-LOCKED when another connection kept the index locked).
QuestionWriteFailure index_write_failure(const IndexError& e);

// What the file holds, compared with `expected` (its bytes left in `current` once read): nothing
// when it matches (or `expected` takes anything); the read's failure (read) or the compare's
// (changed, with the hash found) otherwise.
std::optional<QuestionWriteFailure> compare_expected(const QuestionFile& file,
                                                     const ExpectedText& expected,
                                                     std::optional<std::string>& current);

// compare_expected for bytes read already (`bytes`, or the read's error).
std::optional<QuestionWriteFailure> judge_expected(
    const QuestionFile& file, const ExpectedText& expected,
    std::expected<std::string, std::error_code> bytes, std::optional<std::string>& current);

// Holds the file for the change a confirmed lock allows (hold_question_file) and compares what
// it holds then with `expected`, as compare_expected does: the hold, under which the change may
// go ahead; the hold's failure, or the compare's, when it may not. For `anything`, the hold alone.
std::expected<QuestionFileHold, QuestionWriteFailure> hold_compare(const QuestionFile& file,
                                                                   const ExpectedText& expected);

// Confirms `held` (question_lock.hpp) before the change that a compare of `file` with
// `expected` allowed; when the lock had to be taken again, the file is compared again under the
// new lock. Nothing when the change may go ahead; the lock's or the compare's failure otherwise.
std::optional<QuestionWriteFailure> confirm_compare(QuestionLock& held, const QuestionFile& file,
                                                    const ExpectedText& expected);

}  // namespace kovrin::app::internal
