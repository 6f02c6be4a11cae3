// Saving an existing question: checks of the new text, the atomic write over the question's file,
// the backup of the replaced text under <library>/.index/backup/<qid>/, re-indexing and the
// duplicate report; the backups' names, pruning and the id checks that guard every path made
// from an id.
//
//   auto saved = kovrin::app::save_question_source(library, "q-1", content, index);
//   // {id: "q-1", file: "items/q-1.q/source.kvq", backup_path: …, reindexed: true, …}
//
// Backups are named by a 20-digit Unix-seconds stamp ("00000000001700000000.kvq"), above every
// name the question's backups already have, so that the newest sorts last; a question keeps the
// 20 newest. The names at the very top of the range, which no later name can follow, are passed
// over and count as the oldest. Every rewrite of an existing question file, whichever caller it
// comes from, runs under one process-wide lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/library/quarantine.hpp"
#include "base/poison_mutex.hpp"
#include "src/lint.hpp"

namespace kovrin::app {

// The process-wide lock of every rewrite of an existing question file (saving, restoring,
// completing an inbox review, review-mode approval), so that no two of them write question files
// at once. Taken after the search state's lock, never before it.
struct QuestionWriteLockTag {};
PoisonMutex<QuestionWriteLockTag>& question_write_lock();

// What a save of a question gives back.
struct SaveQuestionResult {
  std::string id;
  std::string file;
  std::optional<std::string> backup_path = {};  // key `backupPath`; none when no copy was made
  // Key `backupFailure`, left out when none: why the replaced text could not be kept (the save
  // went through all the same), as "建备份文件夹 <folder> 失败：<system error>".
  std::optional<std::string> backup_failure = {};
  bool reindexed = false;
  std::uint64_t skipped = 0;  // sources the re-indexing skipped for want of a valid META id
  std::vector<std::string> duplicate_of = {};  // key `duplicateOf`
  // Key `lintWarnings`, left out when empty: the warnings only the file's place in the library
  // shows (pictures and media the paper will not find), which a save never refuses.
  std::vector<LintItem> lint_warnings = {};
  friend bool operator==(const SaveQuestionResult&, const SaveQuestionResult&) = default;
};

// Nothing, or an invalid-input error "非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）：\"<id>\"".
std::expected<void, LibraryIoError> validate_question_id(std::string_view id);

// Nothing, or an invalid-input error "非法备份时间戳（应为 20 位数字）：\"<stamp>\"".
std::expected<void, LibraryIoError> validate_backup_timestamp(std::string_view stamp);

// Whether `s` is a backup stamp: exactly 20 ASCII digits.
bool is_backup_stamp(std::string_view s);

// <library>/.index/backup/<id> and <library>/.index/backup/<id>/<stamp>.kvq (no checks).
std::filesystem::path question_backup_dir(const std::filesystem::path& library,
                                          std::string_view id);
std::filesystem::path question_backup_file(const std::filesystem::path& library,
                                           std::string_view id, std::string_view stamp);

// Keeps `text` as a new backup of question `id`, whole on disk when it returns: written and
// flushed under a temporary name in the question's backup folder, renamed to its stamp (never
// over a name in use) and the folder flushed. Prunes nothing. No file and no path for an empty
// text. The stamp is the clock's second, or, when a backup of the question (in the backup folder
// or in quarantine) is named at or after that second (many saves in a second, a clock set back),
// the one after the greatest of them, so that the newest backup sorts last. The names in use
// that run up to 99999999999999999999 leave none above them: they are passed over, the stamp is
// the clock's second again, past the names in use below them, and they sort as older than every
// other backup (sort_backups_oldest_first). Fails with the id check's error or the system's error
// of the step that failed: "建备份文件夹 <folder> 失败：…", "写备份到 <folder> 失败：…" or
// "备份存为 <file> 失败：…" (then no file is left).
std::expected<std::optional<std::filesystem::path>, LibraryIoError> keep_question_backup(
    const std::filesystem::path& library, std::string_view id, std::string_view text);

// keep_question_backup, then prune_question_backups, never the new backup. Fails as the first
// does, or with the pruning's error (the new file stays).
std::expected<std::optional<std::filesystem::path>, LibraryIoError> backup_question_source(
    const std::filesystem::path& library, std::string_view id, std::string_view text);

// Orders `stamps` (of question `id`'s backups) from the oldest to the newest: by number, except
// the names in use (backups and quarantined files) that run up to 99999999999999999999, which no
// later backup can follow and which sort before every other.
void sort_backups_oldest_first(const std::filesystem::path& library, std::string_view id,
                               std::vector<std::string>& stamps);

// When question `id` has more than 20 backups: moves those that are not valid UTF-8 to
// .index/corrupt/<id>/ (a failed move is logged and the file counts on), then deletes the oldest
// (sort_backups_oldest_first) until 20 remain, never `keep` (the backup a save has just written).
// A missing backup folder is no failure.
std::expected<void, LibraryIoError> prune_question_backups(const std::filesystem::path& library,
                                                           std::string_view id,
                                                           const std::filesystem::path& keep = {});

// Advances `it` to the next backup file (a name "<20 digits>.kvq") and gives its path, or none at
// the end. Entries that cannot be read are passed over.
std::optional<std::filesystem::path> find_kvq_file_in_dir(std::filesystem::directory_iterator& it);

// Where UTF-8 decoding of `bytes` stops: the valid prefix and the length of the bad sequence (none
// when the text ends inside a sequence).
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

// The first fault of `bytes` as UTF-8, or none for valid text.
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index
// I".
std::string utf8_fault_text(const Utf8Fault& f);

// The save procedure shared by the commands and the plug-in host: looks `id` up in `index`, checks
// the current file and the new text (closed META block, the same id, one question, no lint error),
// writes the text whole and flushed beside library/<src_file>, keeps the replaced text whole in
// a backup (keep_question_backup; one that cannot be made leaves backup_path empty and says why
// in backup_failure, and the save goes on), confirms the file's write lock (reading the current
// text again when it had to be taken again, and backing that up instead), holds the file itself
// and reads it again through that hold (question_lock.hpp; another writer's text found there is
// backed up instead, and the lock confirmed again) and renames the text over the file, prunes the
// backups, re-indexes the file and looks up other questions with the same content hash (a failed
// lookup is only logged). A save that fails before its rename takes its backup away again. Holds
// the process-wide save lock throughout, and the file's write lock that other processes honour from
// the read to the re-index. Fails with E-CMD-IO, E-FILE-INVALID-UTF8, E-FILE-MISSINGID,
// E-FILE-LINT, E-FILE-LOCKED, E-FILE-DISKFULL, E-FILE-WRITE or E-CMD-LOCK (known_code_error), or
// for several questions with the command error E-FILE-MULTI-Q (message key "errors.cmd.io");
// nothing is written before the checks pass, and a failed re-index is reported after the file was
// written.
std::expected<SaveQuestionResult, AppError> save_question_source(
    const std::filesystem::path& library, std::string_view id, std::string_view content,
    LibIndex& index);

}  // namespace kovrin::app
