// The question store's compare-and-swap against a save by another process: a real second
// process, forked before the first one opens anything, that saves the question while the first
// holds its window open. Each process tells the other where it is through a pipe, so that the
// test never depends on timing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "app/index/lib_db.hpp"
#include "app/index/testing/index_conn.hpp"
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

// What the saving process reports, one byte each: it found the file's lock held and waits ('W');
// its save succeeded ('S') or failed ('E'); it could not open the index ('F').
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

// Forks a process that, once started, saves `text` as question `qid` of `root` through its own
// index connection. Forked while the test holds no connection, no lock and no other thread.
Saver fork_saver(const fs::path& root, const std::string& qid, const std::string& text) {
  EXPECT_EQ(std::distance(fs::directory_iterator("/proc/self/task"), {}), 1)
      << "forking a saving process from a test with other threads";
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
    auto say = [fd = report[1]](char c) { (void)!::write(fd, &c, 1); };
    char start = 0;
    if (::read(go[0], &start, 1) != 1) ::_exit(3);
    internal::question_lock_wait_probe() = [&](std::string_view) { say('W'); };
    auto index = open_library_index(root);
    if (!index) {
      say('F');
      ::_exit(0);
    }
    auto saved = save_question_source(root, qid, text, *index);
    say(saved ? 'S' : 'E');
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(report[1]);
  return Saver{pid, go[1], report[0]};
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

}  // namespace
}  // namespace kovrin::app
