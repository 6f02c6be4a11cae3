/*
 * Runs the writers of question files (replace, create, restore, remove, folder move, save, new
 * question) on a library on disk and checks, after a success and after a refusal, the file's
 * bytes, the names left in its folder, the backups and the index rows. A test puts a file there,
 * scans it into the index where the index matters, then calls a writer with what its caller
 * believes the file holds. The window probe, the wait probe and the wait limit are hooks shared by
 * the whole process, so a test that sets one has to reset it before the next write. To make a
 * writer wait, a test takes the file's lock itself and lets go once the wait probe has fired. The
 * last tests cover the lint gate's wording and the replacement of files left by an interrupted
 * import.
 */
#include "app/questions/question_writes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/index/deleted_files.hpp"
#include "app/index/testing/index_conn.hpp"
#include "app/questions/conflict_moves.hpp"
#include "app/questions/new_question.hpp"
#include "app/questions/question_leftovers.hpp"
#include "app/questions/question_lock.hpp"
#include "app/questions/question_raws.hpp"
#include "app/questions/save_source.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/digest.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text.hpp"
#include "src/lint.hpp"
#include "src/lint_texts.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using testing::question_source;

// Both texts carry the id q-1 and differ in the body alone, so a test can use one as what the file
// held and the other as what is written.
class QuestionWrites : public testing::QuestionLibrary {
 protected:
  // From here on an insert into `files` aborts with the injected text. Nothing drops the trigger,
  // so indexing that should succeed has to come before this call. The ASSERT leaves this helper
  // and not the calling test, which goes on after a failure here.
  void break_index_writes() {
    ASSERT_TRUE(testing_conn(index()).execute_batch(
        "CREATE TRIGGER fail_files BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, "
        "'injected index failure'); END;"));
  }

  QuestionFile file(std::string_view qid) const { return question_file(root, qid); }
  // The texts of the temporary files of question sources in a folder below the root.
  std::vector<std::string> temporary_texts(const fs::path& rel) const {
    // A name such as `.source.tmp-123-1` counts, `source.kvq` does not. The texts are returned
    // rather than the names, because the names vary from run to run.
    std::vector<std::string> out;
    for (const std::string& name : names_in(rel))
      if (name.starts_with(".source.tmp-")) out.push_back(read_file(root / rel / name));
    return out;
  }
  const std::string old_text = question_source("q-1", "旧题干");
  const std::string new_text = question_source("q-1", "新题干");
};

// Handed by address to `ExpectedText::hashed`, so that what is found on disk is hashed the same
// way as the expected text was.
std::string hash_of(std::string_view text) { return sha256_hex(text); }

// The caller's expectation is the old text while the file already holds a third one. The loss has
// to show in the step, the message and the disk, whether the expectation is given as bytes or as a
// hash.
TEST_F(QuestionWrites, ACompareAndSwapThatLostTheRaceLeavesTheFileAndNothingElse) {
  put("q-1", old_text);
  // What the caller read is not what the file holds any more: someone wrote in between.
  write_file(root / testing::item_path("q-1"), question_source("q-1", "别人刚改的"));
  // `found_hash` is what the failure reports about the file it met: empty when bytes were
  // compared, and the hash of the other writer's text when hashes were.
  struct Case {
    std::string what;
    ExpectedText expected;
    std::string found_hash;
  };
  const Case cases[] = {
      {"bytes", ExpectedText::bytes(old_text), ""},
      {"hash", ExpectedText::hashed(hash_of(old_text), &hash_of, true),
       hash_of(question_source("q-1", "别人刚改的"))},
  };
  // Both cases run on the same file without putting it again, which works because a refused
  // replace leaves it as it was.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto done = replace_question_if_unchanged(
        file("q-1"), new_text, c.expected, {.backup = BackupPolicy::required, .backup_id = "q-1"},
        IndexUpdate::deferred_to_caller());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().step, WriteStep::changed);
    EXPECT_EQ(done.error().found_hash, c.found_hash);
    EXPECT_EQ(coded_error_text(done.error().error),
              "E-FILE-CONFLICT: items/q-1.q/source.kvq 在读取后已被改动，未覆盖");
    EXPECT_EQ(read_file(root / testing::item_path("q-1")), question_source("q-1", "别人刚改的"));
    // The single name also shows that no temporary file stays behind, and the line after it that
    // no backup was made, although the policy asks for one: nothing was replaced.
    EXPECT_EQ(names_in("items/q-1.q"), std::vector<std::string>{"source.kvq"});
    EXPECT_TRUE(backups("q-1").empty());
  }
}

// The expected bytes match the file, so the compare has no ground to refuse and the refusal comes
// from the lint gate alone. A backup is required as well, so one made ahead of the gate would be
// found.
TEST_F(QuestionWrites, AWriteTheLintGateRefusesLeavesTheOldFileAndNoBackup) {
  put("q-1", old_text);
  const std::string broken = "%%KOVRIN-META v=0.1\n%% id: q-1\n";  // no END-META, no question
  auto done = replace_question_if_unchanged(
      file("q-1"), broken, ExpectedText::bytes(old_text),
      {.lint = LintGate{}, .backup = BackupPolicy::required, .backup_id = "q-1"},
      IndexUpdate::deferred_to_caller());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().step, WriteStep::lint);
  // The failure's detail is the gate's own text for the same source, and the coded form puts
  // `E-FILE-LINT: ` in front of it.
  EXPECT_EQ(app_error_detail(done.error().error), lint_gate_refusal(broken));
  EXPECT_FALSE(app_error_detail(done.error().error).empty());
  EXPECT_EQ(coded_error_text(done.error().error),
            "E-FILE-LINT: " + app_error_detail(done.error().error));
  EXPECT_EQ(read_file(root / testing::item_path("q-1")), old_text);
  EXPECT_EQ(names_in("items/q-1.q"), std::vector<std::string>{"source.kvq"});
  EXPECT_TRUE(backups("q-1").empty());
  // Not even an empty backup folder for the question may be left.
  EXPECT_FALSE(exists(".index/backup/q-1"));
}

// A backup that cannot be made stops the replace under `required` and is reported beside a
// successful write under `best_effort`. With `none` there is neither a backup nor a failure to
// report.
TEST_F(QuestionWrites, AReplaceKeepsTheOldTextAsTheBackupPolicySays) {
  struct Case {
    BackupPolicy policy;
    bool backup_folder_blocked;
    WriteStep failed;  // write: it went through
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {BackupPolicy::none, false, WriteStep::write, {}},
      {BackupPolicy::required, false, WriteStep::write, {old_text}},
      {BackupPolicy::best_effort, true, WriteStep::write, {}},
      {BackupPolicy::required, true, WriteStep::backup, {}},
  };
  for (const Case& c : cases) {
    // The trace number has the policy's value in front and ends in 1 when the backup folder is
    // blocked, in 0 when it is not.
    SCOPED_TRACE(static_cast<int>(c.policy) * 10 + c.backup_folder_blocked);
    fs::remove_all(root / ".index/backup");
    // A plain file where the folder belongs makes creating the folder fail for root too, which
    // permission bits would not do.
    if (c.backup_folder_blocked) write_file(root / ".index/backup", "not a folder");
    put("q-1", old_text);
    auto done = replace_question_if_unchanged(file("q-1"), new_text, ExpectedText::bytes(old_text),
                                              {.backup = c.policy, .backup_id = "q-1"},
                                              IndexUpdate::deferred_to_caller());
    if (c.backup_folder_blocked) fs::remove(root / ".index/backup");
    if (c.failed == WriteStep::backup) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().step, WriteStep::backup);
      EXPECT_EQ(read_file(root / testing::item_path("q-1")), old_text);
      EXPECT_EQ(names_in("items/q-1.q"), std::vector<std::string>{"source.kvq"});
      continue;
    }
    ASSERT_TRUE(done) << app_error_detail(done.error().error);
    EXPECT_EQ(read_file(root / testing::item_path("q-1")), new_text);
    EXPECT_EQ(backups("q-1"), c.kept);
    // The path is set exactly when an old text was kept. In the blocked `best_effort` case it is
    // absent and `backup_failure` is set instead, which is how a caller learns that the write went
    // through without a backup.
    EXPECT_EQ(done->backup_path.has_value(), !c.kept.empty());
    EXPECT_EQ(done->backup_failure.has_value(), c.backup_folder_blocked);
  }
}

TEST_F(QuestionWrites, AbsentAndAnythingDecideWhetherAFileMayBeThere) {
  // Absent creates, and refuses over anything there; anything replaces what it finds.
  fs::create_directories(root / "items/q-2.q");
  auto created =
      replace_question_if_unchanged(file("q-2"), question_source("q-2"), ExpectedText::absent(), {},
                                    IndexUpdate::deferred_to_caller());
  ASSERT_TRUE(created) << app_error_detail(created.error().error);
  EXPECT_EQ(read_file(root / testing::item_path("q-2")), question_source("q-2"));
  // The text `x` is unlike anything the file holds, so a write that got past the refusal would
  // show in the next read.
  auto again = replace_question_if_unchanged(file("q-2"), "x", ExpectedText::absent(), {},
                                             IndexUpdate::deferred_to_caller());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().step, WriteStep::exists);
  EXPECT_EQ(read_file(root / testing::item_path("q-2")), question_source("q-2"));
  auto over = replace_question_if_unchanged(file("q-2"), question_source("q-2", "换"),
                                            ExpectedText::anything(), {},
                                            IndexUpdate::deferred_to_caller());
  ASSERT_TRUE(over) << app_error_detail(over.error().error);
  EXPECT_EQ(read_file(root / testing::item_path("q-2")), question_source("q-2", "换"));
  EXPECT_EQ(names_in("items/q-2.q"), std::vector<std::string>{"source.kvq"});
}

// The first half replaces with a working index and finds the new text live. The second half starts
// from the same old bytes with an index that refuses inserts, and expects the replace to fail at
// its index step with those bytes back in the file.
TEST_F(QuestionWrites, AReplaceIndexesWhatItWroteOrPutsTheOldBytesBack) {
  const std::string odd_old = old_text + "\xff";  // not UTF-8: still put back byte for byte
  put("q-1", odd_old);
  scan();
  auto done = replace_question_if_unchanged(file("q-1"), new_text, ExpectedText::bytes(odd_old), {},
                                            IndexUpdate::into(index()));
  ASSERT_TRUE(done) << app_error_detail(done.error().error);
  EXPECT_TRUE(done->reindexed);
  // The index holds the question's text trimmed, so the expected value is trimmed too.
  EXPECT_EQ(live_raws("q-1"), std::vector<std::string>{std::string(trim(new_text))});

  put("q-1", odd_old);
  // With the file's row gone, indexing the new text has to insert one, and that insert fires the
  // trigger.
  ASSERT_TRUE(purge_file_from_index(index(), testing::item_path("q-1")));
  break_index_writes();
  // The bytes to put back are on disk beside the file before the lock is confirmed for them, as
  // a write's text is.
  std::optional<std::vector<std::string>> beside;
  // The probe runs inside the replace, after the index update has failed and before the old bytes
  // return. At that moment they exist as a temporary file beside the source, and this is the one
  // chance to see it, since the put-back renames it away.
  internal::replace_window_probe() = [&](internal::ReplaceWindow at, const fs::path&) {
    if (at == internal::ReplaceWindow::putting_back) beside = temporary_texts("items/q-1.q");
  };
  auto failed = replace_question_if_unchanged(file("q-1"), new_text, ExpectedText::bytes(odd_old),
                                              {.put_back_on_index_failure = true},
                                              IndexUpdate::into(index()));
  internal::replace_window_probe() = nullptr;
  // Comparing with an optional covers two failures at once: a probe that did not fire leaves
  // `beside` empty, and a missing, extra or altered temporary file gives another list.
  EXPECT_EQ(beside, std::optional(std::vector<std::string>{odd_old}));
  EXPECT_EQ(names_in("items/q-1.q"), std::vector<std::string>{"source.kvq"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, WriteStep::index);
  EXPECT_NE(app_error_detail(failed.error().error).find("injected index failure"),
            std::string::npos);
  // The insert was refused by the trigger and not by another connection's lock, so the failure
  // must not look like one that a retry could cure.
  EXPECT_FALSE(failed.error().index_locked);
  EXPECT_EQ(read_file(root / testing::item_path("q-1")), odd_old);
}

TEST_F(QuestionWrites, ALinkOnThePathRefusesEveryWriteAndTouchesNothingOutside) {
  kovrin::testing::TempDir outside;
  // The file behind the link holds exactly the text the calls expect. If the link were followed,
  // the compare would pass and the write would land outside the library, so a refusal can come
  // from the path alone.
  write_file(outside.path() / "source.kvq", old_text);
  fs::create_directories(root / "items");
  fs::create_directory_symlink(outside.path(), root / "items" / "q-1.q");
  auto replaced = replace_question_if_unchanged(
      file("q-1"), new_text, ExpectedText::bytes(old_text), {}, IndexUpdate::deferred_to_caller());
  auto created = create_question_file(file("q-1"), new_text, IndexUpdate::deferred_to_caller());
  auto restored = restore_question_file(file("q-1"), new_text, IndexUpdate::deferred_to_caller());
  ASSERT_FALSE(replaced);
  ASSERT_FALSE(created);
  ASSERT_FALSE(restored);
  EXPECT_EQ(replaced.error().step, WriteStep::path);
  // A pull's create makes the folders first, through the same guard.
  EXPECT_EQ(created.error().step, WriteStep::folder);
  EXPECT_EQ(app_error_detail(created.error().error), app_error_detail(replaced.error().error));
  EXPECT_EQ(restored.error().step, WriteStep::path);
  EXPECT_EQ(app_error_detail(replaced.error().error),
            "路径包含符号链接：" + (root / "items" / "q-1.q").string());
  auto removed = remove_question_if_unchanged(file("q-1"), ExpectedText::bytes(old_text),
                                              IndexUpdate::deferred_to_caller());
  ASSERT_FALSE(removed);
  // A removal meets the link when it reads the file to compare it, so it reports the step `read`
  // where the replace and the restore report `path`.
  EXPECT_EQ(removed.error().step, WriteStep::read);
  EXPECT_EQ(read_file(outside.path() / "source.kvq"), old_text);
}

// The first texts are not questions at all: a create stores what it is given without linting it.
// The last part then creates a real question with an index update and finds it live without
// another scan.
TEST_F(QuestionWrites, ACreateMakesItsFoldersAndNeverWritesOverAFile) {
  auto made = create_question_file(file("n-1"), "新\n", IndexUpdate::deferred_to_caller());
  ASSERT_TRUE(made) << app_error_detail(made.error().error);
  EXPECT_EQ(read_file(root / testing::item_path("n-1")), "新\n");
  auto again = create_question_file(file("n-1"), "别的\n", IndexUpdate::deferred_to_caller());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().step, WriteStep::exists);
  // `code` lets a caller tell an existing file from other failures without looking at the message.
  EXPECT_EQ(again.error().code, std::errc::file_exists);
  EXPECT_EQ(read_file(root / testing::item_path("n-1")), "新\n");

  scan();
  auto indexed =
      create_question_file(file("n-2"), question_source("n-2"), IndexUpdate::into(index()));
  ASSERT_TRUE(indexed) << app_error_detail(indexed.error().error);
  EXPECT_EQ(live_raws("n-2"), std::vector<std::string>{std::string(trim(question_source("n-2")))});
}

// A restore is for a file that is gone. Over an existing one it is refused as a conflict, and
// neither the old text nor the folder changes.
TEST_F(QuestionWrites, ARestoreOverAnExistingFileIsRefusedAndAMissingOneComesBackLive) {
  put("q-1", old_text);
  scan();
  auto refused = restore_question_file(file("q-1"), new_text, IndexUpdate::into(index()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, WriteStep::exists);
  EXPECT_EQ(coded_error_text(refused.error().error).rfind("E-FILE-CONFLICT: ", 0), 0u);
  EXPECT_EQ(read_file(root / testing::item_path("q-1")), old_text);
  EXPECT_EQ(names_in("items/q-1.q"), std::vector<std::string>{"source.kvq"});

  // Gone behind the program's back, marked deleted by the index; restored, it is live again.
  fs::remove_all(root / "items/q-1.q");
  // The folder was removed without a writer, so the index still lists the question as live until
  // it is told. The restore has to undo this mark, which the last line checks.
  ASSERT_TRUE(mark_file_deleted(index(), testing::item_path("q-1")));
  EXPECT_TRUE(live_raws("q-1").empty());
  auto restored = restore_question_file(file("q-1"), old_text, IndexUpdate::into(index()));
  ASSERT_TRUE(restored) << app_error_detail(restored.error().error);
  EXPECT_EQ(read_file(root / testing::item_path("q-1")), old_text);
  EXPECT_EQ(live_raws("q-1").size(), 1u);
}

TEST_F(QuestionWrites, ARemoveOfAChangedFileIsRefusedAndAnUnchangedOneGoesWithItsEmptyFolder) {
  const std::string other = question_source("q-2", "另一题");
  put("q-1", old_text);
  put("q-2", other);
  write_file(root / "items/q-2.q/assets/fig.png", "PNG");
  scan();
  // The hashes are taken from the texts as first put, as a caller would remember them from an
  // earlier read.
  const auto expected = ExpectedText::hashed(hash_of(old_text), &hash_of, true);
  const auto expected_other = ExpectedText::hashed(hash_of(other), &hash_of, true);

  write_file(root / testing::item_path("q-1"), question_source("q-1", "本地改过"));
  // A changed file is a successful answer with the value `changed`, not an error. A caller that
  // tests for success alone would take a file that is still there for removed.
  auto changed = remove_question_if_unchanged(file("q-1"), expected, IndexUpdate::into(index()));
  ASSERT_TRUE(changed) << app_error_detail(changed.error().error);
  EXPECT_EQ(*changed, Removal::changed);
  EXPECT_EQ(read_file(root / testing::item_path("q-1")), question_source("q-1", "本地改过"));
  EXPECT_EQ(live_raws("q-1").size(), 1u);

  // Putting the first text back makes the same expectation hold again, so now the removal goes
  // through and takes the emptied folder and the index rows with it.
  put("q-1", old_text);
  auto removed = remove_question_if_unchanged(file("q-1"), expected, IndexUpdate::into(index()));
  ASSERT_TRUE(removed) << app_error_detail(removed.error().error);
  EXPECT_EQ(*removed, Removal::removed);
  EXPECT_FALSE(exists("items/q-1.q"));
  EXPECT_TRUE(live_raws("q-1").empty());
  auto raws = raws_of_source_file(index(), testing::item_path("q-1"));
  ASSERT_TRUE(raws);
  EXPECT_TRUE(raws->empty());  // purged, not listed as a recoverable deletion

  // A folder that still holds something else stays; a file already gone is absent.
  auto kept_folder =
      remove_question_if_unchanged(file("q-2"), expected_other, IndexUpdate::deferred_to_caller());
  ASSERT_TRUE(kept_folder);
  // The source is gone from q-2's folder but the figure keeps the folder alive. A removal takes
  // the folder when nothing else is in it.
  EXPECT_EQ(names_in("items/q-2.q"), std::vector<std::string>{"assets"});
  auto gone = remove_question_if_unchanged(file("q-2"), expected_other, IndexUpdate::into(index()));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, Removal::absent);
  EXPECT_EQ(live_raws("q-2").size(), 1u);  // the deferred remove left the index to its caller
}

// The folder is named a-1 while the question inside has the id b-1, so the move brings the
// folder's name in line with the id. The index must end up with no rows under the old path and one
// live question under the new one.
TEST_F(QuestionWrites, AMovedFolderTakesItsFilesAndTheIndexFollows) {
  put("a-1", question_source("b-1"));
  write_file(root / "items/a-1.q/assets/fig.png", "PNG");
  scan();
  auto moved = move_question_folder(root, "a-1", "b-1", IndexUpdate::into(index()));
  ASSERT_TRUE(moved) << app_error_detail(moved.error().error);
  EXPECT_FALSE(exists("items/a-1.q"));
  EXPECT_EQ(read_file(root / "items/b-1.q/assets/fig.png"), "PNG");
  auto old_rows = raws_of_source_file(index(), testing::item_path("a-1"));
  ASSERT_TRUE(old_rows);
  EXPECT_TRUE(old_rows->empty());
  EXPECT_EQ(live_raws("b-1").size(), 1u);

  // There is no `items/c-1.q`, so the rename fails with "no such file or directory" even though
  // the target folder exists too.
  auto onto_a_folder = move_question_folder(root, "c-1", "b-1", IndexUpdate::deferred_to_caller());
  ASSERT_FALSE(onto_a_folder);
  EXPECT_EQ(onto_a_folder.error().step, WriteStep::write);
  EXPECT_TRUE(app_error_detail(onto_a_folder.error().error).starts_with("重命名失败："))
      << app_error_detail(onto_a_folder.error().error);
  // The rename's own failure, for a door that words it itself, and the write's code by its errno.
  ASSERT_TRUE(onto_a_folder.error().checked);
  // `checked` keeps which operation failed and on which path, here the rename and its source
  // folder, so that a caller can word the failure without taking the message apart.
  EXPECT_EQ(onto_a_folder.error().checked->step, CheckedStep::rename);
  EXPECT_EQ(onto_a_folder.error().checked->path, root / "items/c-1.q");
  EXPECT_EQ(onto_a_folder.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(app_error_code(onto_a_folder.error().error), "E-FILE-WRITE");
}

// A holder's confirmation says whether its lock is still that of the lock file named now, or was
// taken again on a new one; either way the lock is held and excludes another writer.
TEST_F(QuestionWrites, AConfirmationSaysWhetherTheLockWasTakenAgain) {
  // The order of the answers is the point: `still_held`, then `taken_again` once the lock file is
  // removed, then `still_held` again because the second confirmation moved the lock to the new
  // file.
  const std::string rel = testing::item_path("q-1");
  auto held = lock_question_files(root, {rel});
  ASSERT_TRUE(held.has_value()) << held.error().text;
  auto sure = held->confirm();
  ASSERT_TRUE(sure.has_value()) << sure.error().text;
  EXPECT_EQ(*sure, LockConfirmation::still_held);
  // Removing the name does not release the holder's lock on the old file, but a writer that opens
  // the path now gets a new file on which nobody holds anything. The next confirmation has to
  // notice that.
  fs::remove(root / ".index/question-writes.lock");
  sure = held->confirm();
  ASSERT_TRUE(sure.has_value()) << sure.error().text;
  EXPECT_EQ(*sure, LockConfirmation::taken_again);
  sure = held->confirm();
  ASSERT_TRUE(sure.has_value()) << sure.error().text;
  EXPECT_EQ(*sure, LockConfirmation::still_held);
  // The lock stays held for the rest of the test, so the second attempt can end only by its time
  // limit, cut here to 30 ms. It comes from the same process and is refused all the same: the lock
  // excludes writers within one process as well.
  internal::question_lock_wait_limit() = std::chrono::milliseconds(30);
  auto other = lock_question_files(root, {rel});
  // Restored before the assertions, since a failed ASSERT returns from the test and would leave
  // the short limit to later tests.
  internal::question_lock_wait_limit() = std::chrono::seconds(kQuestionLockWaitSeconds);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().busy);
}

// The id of a process that has ended.
pid_t gone_pid() {
  // The child leaves through `_exit`, which skips the exit handlers and output buffers inherited
  // from the test. Waiting for it matters: until it is reaped, an ended process still occupies its
  // id and would pass for a living one.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Every write of a question file waits while another writer holds the file's lock (here the
// test, as another process would), changes nothing meanwhile, and goes on once it is given back.
TEST_F(QuestionWrites, EveryWriteOfAQuestionFileWaitsForItsLock) {
  const std::string old_text = question_source("q-1", "旧");
  const std::string new_text = question_source("q-1", "新");
  // `write` and `outcome` are functions because they must run later: the write on its own thread
  // while the lock is held, the outcome after the lock is given back.
  struct Case {
    const char* what;
    std::string held;                      // the file whose lock the test holds
    std::function<void()> setup;           // before the library is scanned
    std::function<bool()> write;           // whether the write succeeded
    std::function<std::string()> outcome;  // what the library shows afterwards
    std::string expected;
  };
  const auto file_of = [&](const char* qid) {
    return [this, qid] {
      std::error_code ec;
      return fs::exists(root / testing::item_path(qid), ec)
                 ? read_file(root / testing::item_path(qid))
                 : std::string("<none>");
    };
  };
  // The move from q-1 to q-2 is listed twice, once with the lock of the source held and once with
  // that of the target. A move that took one of the two locks would pass one case and fail the
  // other.
  const std::vector<Case> cases = {
      {"save", testing::item_path("q-1"), [&] { put("q-1", old_text); },
       [&] { return save_question_source(root, "q-1", new_text, index()).has_value(); },
       file_of("q-1"), new_text},
      {"replace", testing::item_path("q-1"), [&] { put("q-1", old_text); },
       [&] {
         return replace_question_if_unchanged(question_file(root, "q-1"), new_text,
                                              ExpectedText::bytes(old_text), {},
                                              IndexUpdate::into(index()))
             .has_value();
       },
       file_of("q-1"), new_text},
      {"create", testing::item_path("q-1"), [] {},
       [&] {
         return create_question_file(question_file(root, "q-1"), new_text,
                                     IndexUpdate::into(index()))
             .has_value();
       },
       file_of("q-1"), new_text},
      {"restore", testing::item_path("q-1"), [] {},
       [&] {
         return restore_question_file(question_file(root, "q-1"), new_text,
                                      IndexUpdate::deferred_to_caller())
             .has_value();
       },
       file_of("q-1"), new_text},
      {"remove", testing::item_path("q-1"), [&] { put("q-1", old_text); },
       [&] {
         auto removed = remove_question_if_unchanged(
             question_file(root, "q-1"), ExpectedText::bytes(old_text), IndexUpdate::into(index()));
         // Success alone is not enough here, because `changed` and `absent` are successful answers
         // too.
         return removed && *removed == Removal::removed;
       },
       file_of("q-1"), "<none>"},
      {"folder moved away", testing::item_path("q-1"), [&] { put("q-1", old_text); },
       [&] {
         return move_question_folder(root, "q-1", "q-2", IndexUpdate::into(index())).has_value();
       },
       file_of("q-2"), old_text},
      {"folder moved in", testing::item_path("q-2"), [&] { put("q-1", old_text); },
       [&] {
         return move_question_folder(root, "q-1", "q-2", IndexUpdate::into(index())).has_value();
       },
       file_of("q-2"), old_text},
      {"new question", testing::item_path("q-1"), [] {},
       [&] { return write_new_question(root, new_text, index(), false).has_value(); },
       file_of("q-1"), new_text},
      {"folder archived", testing::item_path("q-1"), [&] { put("q-1", old_text); },
       [&] { return archive_library_item(root, "items/q-1.q", "q-1.q").has_value(); },
       file_of("q-1"), "<none>"},
      {"copy moved into place", testing::item_path("q-1"),
       [&] { write_file(root / "items/q-1 (conflict).q/source.kvq", new_text); },
       [&] {
         return move_copy_into_place(root, "items/q-1 (conflict).q", "items/q-1.q",
                                     IndexUpdate::into(index()))
             .has_value();
       },
       file_of("q-1"), new_text},
      {"a killed writer's folder cleared", testing::item_path("q-1"),
       [&] {
         // The temporary file's name carries the id of a process that has ended, which marks the
         // folder as left by a writer that cannot come back for it.
         write_file(root / "items/q-1.q" / (".source.tmp-" + std::to_string(gone_pid()) + "-1"),
                    "半截");
       },
       [&] { return !clear_dead_question_folder(root, "q-1"); },
       [&] { return std::to_string(exists("items/q-1.q")); }, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "items");
    c.setup();
    scan();
    // Both questions are read, since a move changes two paths and either could show an early
    // change.
    const std::string before = file_of("q-1")() + "|" + file_of("q-2")();
    auto held = lock_question_files(root, {c.held});
    ASSERT_TRUE(held.has_value()) << held.error().text;
    // The probe reports on the writer's thread and may fire more than once during a wait. A
    // promise can be fulfilled a single time and throws on the second, hence the `once_flag`.
    std::promise<void> waiting;
    std::once_flag told;
    internal::question_lock_wait_probe() = [&](std::string_view) {
      std::call_once(told, [&] { waiting.set_value(); });
    };
    std::promise<bool> finished;
    std::future<bool> written = finished.get_future();
    // Started after the probe is set and the future is taken, so the thread finds both ready. It
    // uses locals of this round by reference and has to be joined before the round ends.
    std::jthread writer([&] { finished.set_value(c.write()); });
    std::future<void> waits = waiting.get_future();
    // Whichever comes first: a write that does not wait finishes without the probe.
    while (waits.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           written.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    }
    // Asked again because the loop also ends when the write finished. In that case the write did
    // not wait; the test records the failure and goes on, so that the thread is still joined and
    // the probe reset.
    const bool waited = waits.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    EXPECT_TRUE(waited) << "the write did not wait for the lock";
    // A write that did not wait has already changed the files, and comparing them would add a
    // second, misleading failure.
    if (waited) {
      EXPECT_EQ(file_of("q-1")() + "|" + file_of("q-2")(), before);
    }
    // Assigning an empty lock destroys the held one and so gives it back. The writer then
    // proceeds, and `written.get()` blocks until it is done.
    held = QuestionLock();
    EXPECT_TRUE(written.get());
    writer.join();
    // Cleared after the join, because the probe refers to `told` and `waiting`, which end with
    // this round.
    internal::question_lock_wait_probe() = nullptr;
    EXPECT_EQ(c.outcome(), c.expected);
  }
}

// Every writer of a question file has its text whole on disk beside the file before it confirms
// the file's lock, so that only the rename follows the confirmation: a lock file removed or
// replaced meanwhile is seen by it, not missed while the text is written and flushed. Each writer
// but the save writes it before it even takes the lock, so that another writer waits for a
// rename, not for a flush; the save holds the lock from its read of the text it replaces, and
// writes its text before it confirms the lock (where it stops for a test, `renaming`).
TEST_F(QuestionWrites, EveryWriterHasItsTextBesideTheFileBeforeItConfirmsTheLock) {
  struct Case {
    const char* what;
    std::string qid;
    bool file_there;    // the file exists before the write
    bool at_lock_wait;  // the text looked for when the writer waits for the lock the test holds
    std::function<bool(const std::string& text)> write;
  };
  // Each case has a question of its own, so files left by one case cannot be mistaken for
  // another's temporary files.
  const Case cases[] = {
      {"save", "q-1", true, false,
       [&](const std::string& text) {
         return save_question_source(root, "q-1", text, index()).has_value();
       }},
      {"compare-and-swap", "q-2", true, true,
       [&](const std::string& text) {
         return replace_question_if_unchanged(file("q-2"), text,
                                              ExpectedText::bytes(question_source("q-2", "旧题干")),
                                              {}, IndexUpdate::into(index()))
             .has_value();
       }},
      {"create", "q-3", false, true,
       [&](const std::string& text) {
         return create_question_file(file("q-3"), text, IndexUpdate::into(index())).has_value();
       }},
      {"restore", "q-4", false, true,
       [&](const std::string& text) {
         return restore_question_file(file("q-4"), text, IndexUpdate::deferred_to_caller())
             .has_value();
       }},
      {"new question", "q-5", false, true,
       [&](const std::string& text) {
         return write_new_question(root, text, index(), false).has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "items/" + c.qid + ".q";
    const std::string text = question_source(c.qid, "新题干");
    if (c.file_there) put(c.qid, question_source(c.qid, "旧题干"));
    scan();
    // Stays empty if the writer passes its stop unseen, which differs from a stop at which the
    // folder held no temporary file.
    std::optional<std::vector<std::string>> beside;  // before the confirmation
    auto held = lock_question_files(root, {testing::item_path(c.qid)});
    ASSERT_TRUE(held.has_value()) << held.error().text;
    if (c.at_lock_wait) {
      // The probe runs within the write, on this same thread, so no second thread is needed: it
      // looks into the folder, then gives the lock back, and the waiting write gets it on a later
      // try. Finding the text here proves that it was written before the lock was had.
      internal::question_lock_wait_probe() = [&](std::string_view) {
        beside = temporary_texts(folder);
        *held = QuestionLock();  // given back: the writer goes on
      };
    } else {
      *held = QuestionLock();
      // The save would have nothing beside the file yet at its lock wait, so the lock was given
      // back above and the look is taken at `renaming`, after the text is written and before the
      // lock is confirmed.
      internal::replace_window_probe() = [&](internal::ReplaceWindow at, const fs::path&) {
        if (at == internal::ReplaceWindow::renaming) beside = temporary_texts(folder);
      };
    }
    EXPECT_TRUE(c.write(text));
    internal::question_lock_wait_probe() = nullptr;
    internal::replace_window_probe() = nullptr;
    ASSERT_TRUE(beside.has_value()) << "the write did not stop before its confirmation";
    // Exactly one temporary file with the complete text: a partly written one or a second one
    // would both fail.
    EXPECT_EQ(*beside, std::vector<std::string>{text});
    EXPECT_EQ(read_file(root / testing::item_path(c.qid)), text);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"source.kvq"});
  }
}

// For its lifetime, this thread is refused what the permission bits refuse, even when it runs as
// root: the overrides of file permissions are dropped from its effective capabilities (and put
// back after), so that a file without write permission cannot be opened for writing.
class PermissionsApply {
 public:
  // Saves the thread's capabilities first, then sets a reduced copy. If either call fails, `ok_`
  // is false and the destructor leaves the capabilities alone.
  PermissionsApply() {
    ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
    if (!ok_) return;
    // Version 3 of the interface spreads the capabilities over two structures of 32 bits each, so
    // both have to be read and written together.
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    // `cap / 32` picks the structure and `cap % 32` the bit: `CAP_DAC_OVERRIDE` is 1, which clears
    // bit 1 of the first structure. The permitted set is left as it is, because the destructor
    // could not raise the effective bits again without it.
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      dropped[cap / 32].effective &= ~(1u << (cap % 32));
    ok_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~PermissionsApply() {
    if (ok_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  // A copy would put the saved capabilities back at its own end, while the first object still
  // promises that they are dropped.
  PermissionsApply(const PermissionsApply&) = delete;
  PermissionsApply& operator=(const PermissionsApply&) = delete;
  bool ok() const { return ok_; }

 private:
  // The 0 stands for the calling thread. Other threads keep their capabilities, so the code under
  // test has to run on the thread that made this object.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

// A write that cannot have a question file's lock says which way: another writer kept it past
// the wait (E-FILE-LOCKED, to be tried again), or its file cannot be opened for writing
// (E-FILE-WRITE: no writer holds it, and a retry changes nothing), whatever door's refusal code
// the write would give its own failures.
TEST_F(QuestionWrites, ALockNotHadFailsWithTheLocksOwnCode) {
  // The two expected texts belong to the same write under two conditions: the lock held by another
  // writer, and the lock file not writable.
  struct Case {
    const char* what;
    std::string qid;                     // the question written: q-1 is there, q-9 is new
    std::function<std::string()> write;  // the failure as its text goes out
    std::string when_held;
    std::string when_unopened;
  };
  // The save and the new question wrap the lock's failure in a sentence that names the file, while
  // the compare-and-swap hands it on bare. The code in front is the lock's own in all three cases.
  auto in_door = [](std::string_view qid, std::string_view failure) {
    return fmt::format("写 {} 失败：{}", testing::item_path(qid), failure);
  };
  // A pattern with a place for the id, filled in per case. It goes through `fmt::runtime` because
  // fmt checks format strings at compile time and this one is a variable.
  const std::string held = "题目 items/{}.q/source.kvq 正被另一写入占用，等待超时";
  const std::string unopened = "打开题目写锁失败：Permission denied";
  const Case cases[] = {
      {"save", "q-1",
       [&] {
         auto saved = save_question_source(root, "q-1", new_text, index());
         return saved ? "saved" : coded_error_text(saved.error());
       },
       "E-FILE-LOCKED: " + in_door("q-1", fmt::format(fmt::runtime(held), "q-1")),
       "E-FILE-WRITE: " + in_door("q-1", unopened)},
      {"new question", "q-9",
       [&] {
         auto written = write_new_question(root, question_source("q-9"), index(), false);
         return written ? "written" : coded_error_text(written.error());
       },
       "E-FILE-LOCKED: " + in_door("q-9", fmt::format(fmt::runtime(held), "q-9")),
       "E-FILE-WRITE: " + in_door("q-9", unopened)},
      {"compare-and-swap", "q-1",
       [&] {
         auto replaced =
             replace_question_if_unchanged(file("q-1"), new_text, ExpectedText::bytes(old_text), {},
                                           IndexUpdate::deferred_to_caller());
         return replaced ? "replaced" : coded_error_text(replaced.error().error);
       },
       "E-FILE-LOCKED: " + fmt::format(fmt::runtime(held), "q-1"), "E-FILE-WRITE: " + unopened},
  };
  const fs::path lock_file = root / ".index/question-writes.lock";
  internal::question_lock_wait_limit() = std::chrono::milliseconds(30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rel = testing::item_path(c.qid);
    put("q-1", old_text);
    scan();
    {
      // Taking the lock here also makes sure that the lock file exists for the permission change
      // below. The scope gives it back first, so that the second write cannot fail because the
      // lock is busy.
      auto other = lock_question_files(root, {rel});
      ASSERT_TRUE(other.has_value()) << other.error().text;
      EXPECT_EQ(c.write(), c.when_held);
    }
    // With the write bits gone, opening the lock file for writing fails for an ordinary user. Root
    // would still get through, which is why the write below runs under `PermissionsApply`.
    fs::permissions(lock_file,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    {
      PermissionsApply permissions;
      ASSERT_TRUE(permissions.ok()) << "cannot drop the permission overrides";
      EXPECT_EQ(c.write(), c.when_unopened);
    }
    // The next round has to open the lock file for writing again.
    fs::permissions(lock_file, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(read_file(root / testing::item_path("q-1")), old_text);
    // A new question's text is on disk before its lock is taken, so a write that fails at the lock
    // has to clear away its temporary file and the folder made for it.
    EXPECT_FALSE(exists("items/q-9.q"));
  }
  internal::question_lock_wait_limit() = std::chrono::seconds(kQuestionLockWaitSeconds);
}

// The expected texts are built from the linter's own findings, so the test fixes how a refusal is
// put together and not how single rules are worded.
TEST(LintGate, EachFormListsTheErrorFindingsItsWay) {
  // Two error findings (no END-META; no question environment) and nothing else.
  const std::string text = "%%KOVRIN-META v=0.1\n%% id: q-1\n";
  const std::vector<LintIssue> findings = lint_question_snippet(text);
  // These point into `findings`, which must stay unchanged while they are used.
  std::vector<const LintIssue*> errors;
  for (const LintIssue& f : findings)
    if (f.severity == Severity::Error) errors.push_back(&f);
  // With fewer than two errors the separators between findings would not be tested.
  ASSERT_GE(errors.size(), 2u);
  std::string numbered, compact;
  for (const LintIssue* f : errors) {
    if (!numbered.empty()) numbered += "；";
    numbered += f->rule + "（第 " + std::to_string(f->line.value_or(0)) + " 行）：" + f->message;
    if (!compact.empty()) compact += "; ";
    compact += f->rule + " L" + std::to_string(f->line.value_or(0)) + ": " + f->message;
  }
  EXPECT_EQ(lint_gate_refusal(text), numbered);
  EXPECT_EQ(lint_gate_refusal(text, {.form = LintForm::compact}), compact);
  std::vector<LintIssue> owned;
  for (const LintIssue* f : errors) owned.push_back(*f);
  std::string findings_form;
  for (const std::string& t : format_lint_findings(owned)) {
    if (!findings_form.empty()) findings_form += "；";
    findings_form += t;
  }
  EXPECT_EQ(lint_gate_refusal(text, {.form = LintForm::findings}), findings_form);
  // A sound text passes every form; the whole-file lint takes the file's name.
  const std::string sound = testing::question_source("q-1");
  // An empty refusal means that the text passes, so callers can test the result for emptiness in
  // whichever form they ask for.
  for (LintForm form : {LintForm::numbered_lines, LintForm::findings, LintForm::compact}) {
    EXPECT_EQ(lint_gate_refusal(sound, {.form = form}), "");
    EXPECT_EQ(lint_gate_refusal(sound, {.form = form, .file = "items/q-1.q/source.kvq"}), "");
  }
}

class LeftoverBatch : public QuestionWrites {
 protected:
  // The key becomes a line of its own in the question's metadata, for example `%% ocr_import_key:
  // job:0:1`. It is what the batch compares to tell a leftover of the same import from a foreign
  // file.
  std::string keyed(std::string_view qid, std::string_view key, std::string_view body = "题干") {
    return question_source(qid, body, "%% ocr_import_key: " + std::string(key) + "\n");
  }
  // Sends one question through a batch. A refusal in `add` is returned at once; otherwise `flush`
  // gives one result for the one question, which is moved out and may itself be a failure.
  std::expected<WrittenQuestion, AppError> write_once(const std::string& source, bool flag) {
    NewQuestionBatch batch(
        root, index(), false,
        NewQuestionOptions{.refuse = ocr_refusal, .replace_leftover_of_same_import = flag});
    auto added = batch.add(source);
    if (!added) return std::unexpected(added.error());
    EXPECT_TRUE(*added);
    return std::move(batch.flush().front());
  }
  // Passed as the batch's `refuse`, it gives the refusals its own code, so the tests can see that
  // they come out under the caller's code and not a general one.
  static AppError ocr_refusal(std::string detail) {
    return detail_coded_error("E-CMD-OCR-LINT", detail);
  }
};

TEST_F(LeftoverBatch, OnlyAFileOfTheSameImportIsReplacedAndRefusalsAreTheWritersOwn) {
  // Scanned before the files are written, so the index knows none of them and a clash can come
  // from the disk alone.
  scan();
  // An interrupted run of the same import left its file, unindexed.
  write_file(root / testing::item_path("w-1"), keyed("w-1", "job:0:1", "上次的"));
  // Another import's file, and a file without a key.
  write_file(root / testing::item_path("w-2"), keyed("w-2", "job:9:9"));
  write_file(root / testing::item_path("w-3"), question_source("w-3"));
  struct Case {
    std::string qid;
    bool flag;
    std::string refusal;  // empty: written
  };
  // w-2 appears with the flag and without it: the same clash is refused as a key that differs in
  // the first case and as a concurrent write in the second. It can be used again because a refusal
  // leaves the file alone.
  const Case cases[] = {
      {"w-1", true, ""},
      {"w-2", true, "E-CMD-OCR-LINT: id `w-2` 对应路径已存在且 ocr_import_key 不一致，拒绝覆盖"},
      {"w-3", true, "E-CMD-OCR-LINT: id `w-3` 对应路径已存在且 ocr_import_key 不一致，拒绝覆盖"},
      {"w-2", false,
       "E-CMD-OCR-LINT: id `w-2` 已存在于题库（并发写入撞车），可选择重新分配（reassign_id）"
       "后再入库"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qid + (c.flag ? " replacing" : ""));
    const std::string before = read_file(root / testing::item_path(c.qid));
    // w-1 is written with the key its leftover has, `job:0:1`. The others are written with
    // `job:0:2`, which matches neither w-2's `job:9:9` nor w-3, which has no key.
    auto written = write_once(keyed(c.qid, c.qid == "w-1" ? "job:0:1" : "job:0:2"), c.flag);
    if (c.refusal.empty()) {
      ASSERT_TRUE(written) << coded_error_text(written.error());
      // The leftover had another body, so equality here shows that the file was replaced and not
      // merely accepted as it was.
      EXPECT_EQ(read_file(root / testing::item_path(c.qid)), keyed(c.qid, "job:0:1"));
      EXPECT_EQ(live_raws(c.qid).size(), 1u);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(coded_error_text(written.error()), c.refusal);
      EXPECT_EQ(read_file(root / testing::item_path(c.qid)), before);
    }
    EXPECT_EQ(names_in("items/" + c.qid + ".q"), std::vector<std::string>{"source.kvq"});
  }
}

}  // namespace
}  // namespace kovrin::app
