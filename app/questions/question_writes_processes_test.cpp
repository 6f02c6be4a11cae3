// The question store's compare-and-swap against a save by another process, and the question
// lock between processes: a real second process, forked before the first one opens anything,
// that saves the question (or takes its lock) while the first holds its window open. Each
// process tells the other where it is through a pipe, so that the test never depends on timing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/index/lib_db.hpp"
#include "app/index/testing/index_conn.hpp"
#include "app/questions/question_file_batch.hpp"
#include "app/questions/question_lock.hpp"
#include "app/questions/question_writes.hpp"
#include "app/questions/save_source.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/atomic_file.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using testing::item_path;
using testing::question_source;

// A second process and its report, one byte a step. The saving process reports: it found the
// file's lock held and waits ('W'); its save succeeded ('S') or failed ('E'); it could not open
// the index ('F').
struct Saver {
  pid_t pid = -1;
  int go = -1;      // a byte written here starts the save
  int report = -1;  // the saver's bytes come from here

  // The next byte of the report, or 0 at its end.
  char next() const {
    char c = 0;
    return ::read(report, &c, 1) == 1 ? c : 0;
  }

  // The rest of the report, once the saver has ended.
  std::string finish() {
    ::close(go);
    std::string rest;
    for (char c; (c = next()) != 0;) rest += c;
    ::close(report);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return rest;
  }
};

// Forks a process that, once started, runs `work`, which reports through the function it is
// handed. Forked while the test holds no connection, no lock and no other thread.
Saver fork_child(const std::function<void(const std::function<void(char)>& say)>& work) {
  EXPECT_EQ(std::distance(fs::directory_iterator("/proc/self/task"), {}), 1)
      << "forking a second process from a test with other threads";
  int go[2];
  int report[2];
  EXPECT_EQ(::pipe(go), 0);
  EXPECT_EQ(::pipe(report), 0);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    ::close(report[0]);
    const std::function<void(char)> say = [fd = report[1]](char c) { (void)!::write(fd, &c, 1); };
    char start = 0;
    if (::read(go[0], &start, 1) != 1) ::_exit(3);
    internal::question_lock_wait_probe() = [&](std::string_view) { say('W'); };
    work(say);
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(report[1]);
  return Saver{pid, go[1], report[0]};
}

// Forks a process that, once started, saves `text` as question `qid` of `root` through its own
// index connection.
Saver fork_saver(const fs::path& root, const std::string& qid, const std::string& text) {
  return fork_child([&](const std::function<void(char)>& say) {
    auto index = open_library_index(root);
    if (!index) return say('F');
    auto saved = save_question_source(root, qid, text, *index);
    say(saved ? 'S' : 'E');
  });
}

class QuestionWritesAcrossProcesses : public testing::QuestionLibrary {
 protected:
  void TearDown() override { internal::replace_window_probe() = nullptr; }
};

// A save by another process that comes while the replace holds its window (between the compare
// and the rename, or between a failed index update and the put-back) waits for the window to
// close, then replaces what the replace left and keeps it as a backup: neither write is lost.
TEST_F(QuestionWritesAcrossProcesses, ASaveOfAnotherProcessWaitsForTheWindowAndLosesNothing) {
  using internal::ReplaceWindow;
  for (const ReplaceWindow window : {ReplaceWindow::renaming, ReplaceWindow::putting_back}) {
    SCOPED_TRACE(window == ReplaceWindow::renaming ? "renaming" : "putting back");
    const std::string original = question_source("q-1", "原来的题干");
    const std::string replaced = question_source("q-1", "本程序换上的题干");
    const std::string saved = question_source("q-1", "另一程序保存的题干");
    fs::remove_all(root / ".index/backup");
    put("q-1", original);
    scan();
    if (window == ReplaceWindow::putting_back) {
      // Every update of the index fails: the replace puts the original back (and the other
      // process's save writes its file, then fails to index it).
      auto done = testing_conn(index()).execute_batch(
          "CREATE TRIGGER refuse_files BEFORE INSERT ON files BEGIN "
          "SELECT RAISE(ABORT, 'index refused'); END;");
      ASSERT_TRUE(done.has_value()) << done.error().message;
    }
    **state.lock() = std::nullopt;  // the saver is forked without a connection of ours

    Saver saver = fork_saver(root, "q-1", saved);
    auto own = open_library_index(root);
    ASSERT_TRUE(own.has_value()) << own.error().message;
    char first = 0;
    internal::replace_window_probe() = [&](ReplaceWindow at, const fs::path&) {
      if (at != window) return;
      (void)!::write(saver.go, "g", 1);
      first = saver.next();
    };
    auto done = replace_question_if_unchanged(
        question_file(root, "q-1"), replaced, ExpectedText::bytes(original),
        {.backup = BackupPolicy::required, .backup_id = "q-1", .put_back_on_index_failure = true},
        IndexUpdate::into(*own));
    internal::replace_window_probe() = nullptr;
    const std::string rest = saver.finish();

    EXPECT_EQ(first, 'W') << "the other process's save did not wait for the window";
    EXPECT_EQ(done.has_value(), window == ReplaceWindow::renaming);
    EXPECT_EQ(rest, window == ReplaceWindow::renaming ? "S" : "E");
    // The later save stands, and what it replaced is kept.
    EXPECT_EQ(read_file(root / item_path("q-1")), saved);
    const std::string before_save = window == ReplaceWindow::renaming ? replaced : original;
    const std::vector<std::string> kept = backups("q-1");
    EXPECT_NE(std::find(kept.begin(), kept.end(), before_save), kept.end());

    if (window == ReplaceWindow::putting_back) {
      auto dropped = testing_conn(*own).execute_batch("DROP TRIGGER refuse_files;");
      ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
    }
  }
}

// What a clean-up can do to the lock file while a writer holds it.
enum class LockFileMishap { removed, replaced, index_moved_and_copied_back };

void befall(const fs::path& root, LockFileMishap mishap) {
  const fs::path index = root / ".index";
  const fs::path lock = index / "question-writes.lock";
  switch (mishap) {
    case LockFileMishap::removed:
      fs::remove(lock);
      break;
    case LockFileMishap::replaced:
      kovrin::testing::write_file(index / "lock.new", "");
      fs::rename(index / "lock.new", lock);
      break;
    case LockFileMishap::index_moved_and_copied_back:
      fs::rename(index, root / ".index-moved");
      fs::copy(root / ".index-moved", index, fs::copy_options::recursive);
      break;
  }
}

// A write whose lock file is removed or replaced while it holds the lock, after its compare: the
// other process's save, which finds no holder on the new file, goes through; the write notices
// before its change that its lock no longer excludes anyone, takes it again and compares again.
// A compare-and-swap or a removal then gives way, a save backs up the other save it replaces:
// either way no save is lost unseen.
TEST_F(QuestionWritesAcrossProcesses, ALockFileReplacedInTheWindowLosesNoSave) {
  using internal::ReplaceWindow;
  const std::string original = question_source("q-1", "原来的题干");
  const std::string replaced = question_source("q-1", "本程序换上的题干");
  const std::string saved = question_source("q-1", "另一程序保存的题干");
  const QuestionFile file = question_file(root, "q-1");
  auto outcome = [](const auto& done) -> std::string {
    if (done) return "written";
    return done.error().step == WriteStep::changed ? "changed"
                                                   : app_error_detail(done.error().error);
  };
  const struct {
    const char* what;
    std::function<std::string()> write;  // this process's write, with what it answered
    const char* answered;
    const std::string& stands;  // what the file holds afterwards
    const std::string& kept;    // among the backups
  } writers[] = {
      {"compare-and-swap",
       [&] {
         return outcome(replace_question_if_unchanged(file, replaced, ExpectedText::bytes(original),
                                                      {}, IndexUpdate::deferred_to_caller()));
       },
       "changed", saved, original},
      {"the batch's compare-and-swap",
       [&] {
         QuestionFileBatch writes(root, IndexUpdate::deferred_to_caller());
         writes.replace(file, replaced, ExpectedText::bytes(original));
         auto outcomes = writes.flush();
         return outcomes.size() == 1 ? outcome(outcomes[0])
                                     : "outcomes: " + std::to_string(outcomes.size());
       },
       "changed", saved, original},
      {"removal",
       [&] {
         auto removed = remove_question_if_unchanged(file, ExpectedText::bytes(original),
                                                     IndexUpdate::deferred_to_caller());
         if (!removed) return app_error_detail(removed.error().error);
         return std::string(*removed == Removal::changed ? "changed" : "removed");
       },
       "changed", saved, original},
      {"save",
       [&] {
         auto own = open_library_index(root);
         if (!own) return own.error().message;
         auto done = save_question_source(root, "q-1", replaced, *own);
         return done ? std::string("written") : fmt_app_error(done.error());
       },
       "written", replaced, saved},
  };
  const struct {
    const char* what;
    LockFileMishap mishap;
  } mishaps[] = {
      {"removed", LockFileMishap::removed},
      {"replaced", LockFileMishap::replaced},
      {"index folder moved, a copy put back", LockFileMishap::index_moved_and_copied_back},
  };
  for (const auto& w : writers) {
    for (const auto& m : mishaps) {
      SCOPED_TRACE(std::string(w.what) + ", lock file " + m.what);
      fs::remove_all(root / ".index-moved");
      fs::remove_all(root / ".index/backup");
      put("q-1", original);
      scan();
      **state.lock() = std::nullopt;  // neither process shares a connection of ours

      Saver saver = fork_saver(root, "q-1", saved);
      char first = 0;
      internal::replace_window_probe() = [&](ReplaceWindow at, const fs::path&) {
        if (at != ReplaceWindow::renaming) return;
        befall(root, m.mishap);
        (void)!::write(saver.go, "g", 1);
        first = saver.next();
      };
      const std::string answered = w.write();
      internal::replace_window_probe() = nullptr;
      const std::string rest = saver.finish();

      EXPECT_EQ(std::string(1, first) + rest, "S");
      EXPECT_EQ(answered, w.answered);
      EXPECT_EQ(exists(item_path("q-1")) ? read_file(root / item_path("q-1")) : "<none>", w.stands);
      const std::vector<std::string> kept = backups("q-1");
      EXPECT_NE(std::find(kept.begin(), kept.end(), w.kept), kept.end())
          << "a text that was saved is in no file";
    }
  }
  fs::remove_all(root / ".index-moved");
}

// A writer that waited for a range of a lock file which was then replaced, and got it once its
// holder let go, holds a range of a file no one else opens any more: it takes it again on the
// file the path names, and waits there for the writer that holds it.
TEST_F(QuestionWritesAcrossProcesses, AWaiterOnAReplacedLockFileWaitsAgainOnTheNewOne) {
  const std::string rel = item_path("q-1");
  **state.lock() = std::nullopt;
  Saver waiter = fork_child([&](const std::function<void(char)>& say) {
    auto held = lock_question_files(root, {rel});
    say(held ? 'L' : 'E');
  });
  auto old_file = lock_question_files(root, {rel});
  ASSERT_TRUE(old_file.has_value()) << old_file.error().text;
  (void)!::write(waiter.go, "g", 1);
  EXPECT_EQ(waiter.next(), 'W');
  befall(root, LockFileMishap::replaced);
  auto new_file = lock_question_files(root, {rel});
  ASSERT_TRUE(new_file.has_value()) << new_file.error().text;
  *old_file = QuestionLock();
  EXPECT_EQ(waiter.next(), 'W') << "the waiter took a lock that excludes no one";
  *new_file = QuestionLock();
  EXPECT_EQ(waiter.finish(), "L");
}

}  // namespace
}  // namespace kovrin::app
