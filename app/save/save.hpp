// Saving an edited question: checks of the new text, the atomic write over the question's file, the
// backup of the replaced text under <library>/.index/backup/<qid>/, re-indexing and the duplicate
// report; restoring a backup through the same save; listing the backups.
//
//   auto reply = kovrin::app::save_question(id, content, lib_path, state,
//   hook);
//   //
//   {"id":…,"file":"items/<id>.q/source.kvq","backupPath":…,"reindexed":true,…}
//
// Backups are named by a 20-digit Unix-seconds stamp ("00000000001700000000.kvq"), raised by one
// while the name is taken; a question keeps at most 20. Every save, whichever caller it comes from,
// runs under one process-wide save lock; the commands take the search state's lock first. Save
// failures are texts "<code>: <detail>".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/replies.hpp"
#include "app/error/app_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/search_state.hpp"
#include "app/library/quarantine.hpp"
#include "base/json/value.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

// The process-wide lock of every rewrite of an existing question file (saving, restoring,
// completing an inbox review, review-mode approval), so that no two of them write question files
// at once. Taken after the search state's lock, never before it.
struct QuestionWriteLockTag {};
PoisonMutex<QuestionWriteLockTag>& question_write_lock();

// The plug-in text hook: (hook name, library path, payload, member name) -> the text to use, or the
// error the plug-in host answers for it (E-PLUGIN-TRAP, E-PLUGIN-TIMEOUT, …).
using PluginTextHook = std::function<std::expected<std::string, AppError>(
    std::string_view hook, const std::filesystem::path& library, const json::Value& payload,
    std::string_view member)>;

// The hook while no plug-in is installed: the payload's string member `member`, unchanged;
// E-PLUGIN-TRAP "插件返回值缺少 content 字段" when the payload has no such member.
std::expected<std::string, AppError> passthrough_plugin_text_hook(
    std::string_view hook, const std::filesystem::path& library, const json::Value& payload,
    std::string_view member);

// Nothing, or an invalid-input error "非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）：\"<id>\"".
std::expected<void, LibraryIoError> validate_question_id(std::string_view id);

// Nothing, or an invalid-input error "非法备份时间戳（应为 20 位数字）：\"<stamp>\"".
std::expected<void, LibraryIoError> validate_backup_timestamp(std::string_view stamp);

// <library>/.index/backup/<id> and <library>/.index/backup/<id>/<stamp>.kvq (no checks).
std::filesystem::path question_backup_dir(const std::filesystem::path& library,
                                          std::string_view id);
std::filesystem::path question_backup_file(const std::filesystem::path& library,
                                           std::string_view id, std::string_view stamp);

// Keeps `text` as a new backup of question `id` (created exclusively; the stamp rises while taken)
// and prunes the question's backups. No file and no path for an empty text. Fails with the id
// check's error, the system's error, or the pruning's error (the new file stays).
std::expected<std::optional<std::filesystem::path>, LibraryIoError> backup_question_source(
    const std::filesystem::path& library, std::string_view id, std::string_view text);

// When question `id` has more than 20 backups: moves those that are not valid UTF-8 to
// .index/corrupt/<id>/ (a failed move is logged and the file counts on), then deletes the oldest
// until 20 remain. A missing backup folder is no failure.
std::expected<void, LibraryIoError> prune_question_backups(const std::filesystem::path& library,
                                                           std::string_view id);

// Advances `it` to the next backup file (a name "<20 digits>.kvq") and gives its path, or none at
// the end. Entries that cannot be read are passed over.
std::optional<std::filesystem::path> find_kvq_file_in_dir(std::filesystem::directory_iterator& it);

// The save procedure shared by the commands and the plug-in host: looks `id` up in `index`, checks
// the current file and the new text (closed META block, the same id, one question, no lint error),
// writes the text over library/<src_file> atomically, backs up the replaced text (a failed backup
// only leaves backup_path empty), re-indexes the file and looks up other questions with the same
// content hash (a failed lookup is only logged). Holds the process-wide save lock throughout. Fails
// with E-CMD-IO, E-FILE-INVALID-UTF8, E-FILE-MISSINGID, E-FILE-LINT, E-FILE-LOCKED,
// E-FILE-DISKFULL, E-FILE-WRITE or E-CMD-LOCK (known_code_error), or for several questions with
// the "E-CMD-IO" error whose detail begins "E-FILE-MULTI-Q: "; nothing is written before the checks
// pass, and a failed re-index is reported after the file was written.
std::expected<SaveQuestionResult, AppError> save_question_source(
    const std::filesystem::path& library, std::string_view id, std::string_view content,
    LibIndex& index);

// Command `save_question`: "E-CMD-IO: 题库路径不存在：<libPath>" when the path cannot be reached;
// runs the "question.beforeSave" hook with {qid, content} and saves the text it gives. The save
// needs the index loaded in `state` to be that of `lib_path` (same directory): otherwise "E-CMD-IO:
// 题库尚未加载（先 scan_library）", so that an id is never resolved in one library and written into
// another.
std::expected<SaveQuestionResult, AppError> save_question(const std::string& id,
                                                          const std::string& content,
                                                          const std::string& lib_path,
                                                          SearchState& state,
                                                          const PluginTextHook& hook);

// Command `restore_question`: saves the backup `timestamp` of question `id` back (without the hook;
// the replaced text is backed up in turn). A backup that is not valid UTF-8 is moved to the corrupt
// folder and refused with "E-FILE-INVALID-UTF8: 备份 <timestamp> 含非 UTF-8 字节…".
std::expected<SaveQuestionResult, AppError> restore_question(const std::string& id,
                                                             const std::string& timestamp,
                                                             const std::string& lib_path,
                                                             SearchState& state);

// The stamps of question `id`'s backups, newest first; unreadable backups are listed, those that
// are not valid UTF-8 are not. E-CMD-IO with "题库路径不存在：…" or "读历史版本失败：…".
std::expected<std::vector<std::string>, AppError> list_question_backups(
    const std::string& id, const std::string& lib_path);

// Command `list_question_revisions`: list_question_backups as a JSON array.
std::expected<json::Value, AppError> list_question_revisions(const std::string& id,
                                                             const std::string& lib_path);

}  // namespace kovrin::app
