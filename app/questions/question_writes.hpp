// The question store's writes of a question file that a front door hands over whole: creating
// it as a pull does, replacing it only while it still holds what the caller read (a
// compare-and-swap, with the lint gate and a backup of the replaced text), restoring a removed
// file without ever replacing one, removing it only while it is unchanged, and moving a
// question's folder to a new id.
//
//   auto file = kovrin::app::question_file_at(root, stored_rel);
//   auto done = kovrin::app::replace_question_if_unchanged(
//       *file, new_text, ExpectedText::bytes(old_bytes),
//       {.lint = LintGate{}, .backup = BackupPolicy::required, .backup_id = "q-1"},
//       IndexUpdate::into(index));
//   if (!done) return fail(door_error(done.error()));   // a switch over its step
//
// Every path is checked before it is written: it must lie below the root and reach the file
// without passing a symbolic link. Each operation indexes what it wrote before it returns,
// unless the caller defers that with IndexUpdate::deferred_to_caller() (the pull, whose files
// the library's next scan indexes). Failures name the step that failed and carry the store's
// own application error, whose detail is the failing call's text, so that each door words them
// under its own code. Callers hold the question write lock (save_source.hpp) and, for an index
// update, the search state's lock before it. Each operation takes the lock other processes honour
// of the files it writes (question_lock.hpp) around its compare and its change, and holds a file
// it replaces or removes for the change itself, compared again under that hold, so that what it
// compared is what it replaces.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/error/app_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/questions/lint_gate.hpp"
#include "app/safe_fs/checked_ops.hpp"

namespace kovrin::app {

// One question file of a library: where it is, and the "/"-separated library-relative name
// the index keys it by.
struct QuestionFile {
  std::filesystem::path root;
  std::filesystem::path path;
  std::string rel;
};

// The source of question `id` in the library's layout (the id is not checked).
QuestionFile question_file(const std::filesystem::path& root, std::string_view id);

// The file `rel` names below `root`, joined by the path guard's rules; the guard's refusal.
std::expected<QuestionFile, std::string> question_file_at(const std::filesystem::path& root,
                                                          std::string_view rel);

// Where the index update of a write goes.
class IndexUpdate {
 public:
  // The write brings `index` up to date with what it wrote before it returns.
  static IndexUpdate into(LibIndex& index) { return IndexUpdate(&index); }
  // The caller's own procedure indexes the file later (or a scan does); the call says so.
  static IndexUpdate deferred_to_caller() { return IndexUpdate(nullptr); }
  LibIndex* index() const { return index_; }

 private:
  explicit IndexUpdate(LibIndex* index) : index_(index) {}
  LibIndex* index_;
};

// The step of a write that failed.
enum class WriteStep {
  path,     // the path guard refused the path
  folder,   // its folders could not be made
  lint,     // the lint gate refused the text
  read,     // the file could not be read for the comparison
  changed,  // the file does not hold what the caller expected (it changed since the caller read it)
  exists,   // a file is there already where none may be
  backup,   // the replaced text could not be kept
  write,    // writing, renaming or removing the file failed
  index,    // the index update failed after the file was written
  locked,   // another writer held the file's write lock past the wait (nothing was changed)
};

// A failed write. `error` is the store's own: E-FILE-LINT for the lint gate, E-FILE-CONFLICT
// for changed and exists, E-FILE-LOCKED / E-FILE-DISKFULL / E-FILE-WRITE for a failed write (by
// its system error), E-FILE-LOCKED for an index or a file lock kept by another writer,
// E-FILE-DISKFULL / E-FILE-WRITE for a lock file that cannot be opened, E-CMD-IO otherwise. Its
// detail is the failing call's own text (the guard's refusal, the system's error text, the
// joined lint lines, the index's message), which a door keeps beneath its own code and words:
//
//   switch (failed.step) {               // every step, no default: a new step is decided here
//     case WriteStep::locked:
//       return recoded(failed.error, ErrorCoding::kept(), "写 " + rel + " 失败：");
//     ...
//   }
struct QuestionWriteFailure {
  WriteStep step = WriteStep::write;
  AppError error;
  std::error_code code{};     // write, exists, folder: the system's error
  bool index_locked = false;  // index: another connection kept the index locked
  std::string found_hash{};   // changed: the hash (under the expected's hash) of what is there
  // The failure of a checked file operation of the library (a move's folder or rename, a
  // removal), for a door that words it itself: its step (guard for the path check's refusal),
  // system error and path.
  std::optional<CheckedFailure> checked = std::nullopt;
};

// What a compare-and-swap expects to find in the file.
struct ExpectedText {
  enum class Kind { matching, absent, anything };
  Kind kind = Kind::matching;
  // matching: the expected bytes, or their hash under `hash` when one is given.
  std::string value{};
  std::string (*hash)(std::string_view) = nullptr;
  // The file must be UTF-8: other bytes fail the read (with the decoder's fault text).
  bool text_only = false;

  // The file holds exactly `bytes`.
  static ExpectedText bytes(std::string bytes) { return {Kind::matching, std::move(bytes)}; }
  // The file's `hash_of` is `expected`.
  static ExpectedText hashed(std::string expected, std::string (*hash_of)(std::string_view),
                             bool text_only) {
    return {Kind::matching, std::move(expected), hash_of, text_only};
  }
  // Nothing is at the path: the text is created there, never over anything.
  static ExpectedText absent() { return {Kind::absent}; }
  // Whatever is there is replaced: for a caller that could not read the file (so there is
  // nothing to compare with, and nothing is backed up).
  static ExpectedText anything() { return {Kind::anything}; }
};

// How a replace keeps the text it replaces (under <library>/.index/backup/<backup_id>/, as
// saving does).
enum class BackupPolicy {
  none,
  required,     // a failed backup refuses the write
  best_effort,  // a failed backup is reported in the result and the write goes on
};

struct ReplaceOptions {
  std::optional<LintGate> lint = std::nullopt;
  BackupPolicy backup = BackupPolicy::none;
  std::string backup_id{};
  // When the index update fails, the replaced bytes are put back and indexed again (both
  // best effort) before the failure is answered.
  bool put_back_on_index_failure = false;
};

struct ReplacedQuestion {
  std::optional<std::filesystem::path> backup_path = std::nullopt;
  std::optional<std::string> backup_failure = std::nullopt;  // best effort: why none was kept
  bool reindexed = false;  // what the index update answered (false when deferred)
};

// Writes `text` over the file only while it holds what `expected` says. In order: the path
// guard (path); the lint gate (lint), before anything is written; the text to a flushed
// temporary file beside the file (write); the file's write lock (locked); the file read (read;
// not for absent) and compared (changed; for absent, a file there is exists); the replaced bytes
// kept whole in a backup (backup, for a file that was there; keep_question_backup); the
// temporary file renamed over the file under the file's own hold once what it holds then is
// compared again (locked, read, changed: hold_question_file), or, for absent, onto the path only
// while nothing is there (write); the backups pruned; the index update (index) and, when it fails,
// the put-back; then the lock is given back. A failure before the rename leaves the file as it was,
// no temporary file and no backup behind.
std::expected<ReplacedQuestion, QuestionWriteFailure> replace_question_if_unchanged(
    const QuestionFile& file, std::string_view text, const ExpectedText& expected,
    const ReplaceOptions& options, IndexUpdate index);

// Creates the file holding `text` as a pull does: its folder and the folders above it made
// below the root without passing a link (folder), the file's path checked (path), the text
// written in full and flushed to a temporary file beside it (write), the file's write lock taken
// and confirmed (locked), then the temporary file takes the file's name only while nothing is
// there (exists), then indexed (index). The file is there
// whole or not at all: a failed write removes its temporary file and a question folder it
// made, and a writer killed on the way leaves only a temporary file, which the next write in
// that folder sweeps away once its process is gone.

std::expected<void, QuestionWriteFailure> create_question_file(const QuestionFile& file,
                                                               std::string_view text,
                                                               IndexUpdate index);

// Writes a file back that is missing (a question file restored from the index): the path
// checked (path), its folders made (folder), the text written and flushed beside the file
// (write), the file's write lock taken and confirmed (locked), the text renamed onto the path only
// while nothing is there (exists, write), then its deletion mark in the index cleared (index).
std::expected<void, QuestionWriteFailure> restore_question_file(const QuestionFile& file,
                                                                std::string_view text,
                                                                IndexUpdate index);

// What a remove found.
enum class Removal { removed, changed, absent };

// Removes the file only while it is the UTF-8 text `expected` says: read through the path
// guard (read: a refusal, a failed read, bytes that are not UTF-8), compared again under the
// file's own hold (locked, read: hold_question_file), then removed (write) and
// its folder too when that is left empty (a failure there is ignored); the index forgets the
// file (index). A file that holds something else is left alone (changed), a missing one is
// absent; neither touches the index.
std::expected<Removal, QuestionWriteFailure> remove_question_if_unchanged(
    const QuestionFile& file, const ExpectedText& expected, IndexUpdate index);

// Moves question `from_id`'s folder, with everything in it, to question `to_id`'s place (both
// paths checked first; a folder there is replaced only when empty); the index forgets the old
// source and indexes the new one when it is there (index).
std::expected<void, QuestionWriteFailure> move_question_folder(const std::filesystem::path& root,
                                                               std::string_view from_id,
                                                               std::string_view to_id,
                                                               IndexUpdate index);

namespace internal {
// Called by create_question_file (and by a batch's staged create) once half of the new text is on
// disk in the (temporary) file it is writing, with that file's path: where a test stops the
// writing process. Empty outside tests.
std::function<void(const std::filesystem::path&)>& partial_write_probe();

// Where replace_question_if_unchanged (and a batch's replace at its flush, a save of
// save_source.hpp, a removal by remove_question_if_unchanged, a new question's replace of a
// leftover of its import), holding the file's write lock, stops for a test, with the file's path:
// once the compare (and the backup) passed and before the text takes the file's name or the file
// goes (renaming); once the lock is confirmed, before the file is held for that change
// (confirmed); with the file held and what it holds compared again, right before the change
// (held); and after a failed index update, before the replaced bytes are put back (putting_back,
// then confirmed and held again). Empty outside tests.
enum class ReplaceWindow { renaming, confirmed, held, putting_back };
std::function<void(ReplaceWindow, const std::filesystem::path&)>& replace_window_probe();
}  // namespace internal

}  // namespace kovrin::app
