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
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/index/deleted_files.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/testing/index_conn.hpp"
#include "app/questions/new_question.hpp"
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

// The writers of a question file that replace or remove it once their compare passed and their
// lock is confirmed, each with the texts of the race: what the file held, what this process writes
// and what the other process writes; and what the other process's write is.
class TheLockFileGoesAfterTheConfirmation : public QuestionWritesAcrossProcesses {
 protected:
  struct Writer {
    const char* what;
    std::function<void()> setup;         // the file there, the index and what the write needs
    std::function<std::string()> write;  // this process's write, with what it answered
    std::function<Saver()> other;        // the other process's write, forked and waiting
    int stop;                     // the writer's stop in the window (the put-back's is its second)
    std::function<void()> after;  // undoes what the setup did beyond the file
  };

  // What a write answered: "written", "removed", the step of a compare that failed ("changed")
  // or of a failed index update ("index"), else its failure's text.
  template <class Done>
  static std::string outcome(const Done& done) {
    if (done) return "written";
    if (done.error().step == WriteStep::changed) return "changed";
    if (done.error().step == WriteStep::index) return "index";
    return app_error_detail(done.error().error);
  }

  std::string keyed(std::string_view body) {
    return question_source("q-1", body, "%% ocr_import_key: job:0:1\n");
  }

  void put_original_and_scan() {
    original = question_source("q-1", "原来的题干");
    replaced = question_source("q-1", "本程序换上的题干");
    put("q-1", original);
    scan();
  }

  std::vector<Writer> writers() {
    const QuestionFile file = question_file(root, "q-1");
    auto saver = [this] { return fork_saver(root, "q-1", saved); };
    return {
        {"compare-and-swap", [this] { put_original_and_scan(); },
         [this, file] {
           return outcome(replace_question_if_unchanged(file, replaced,
                                                        ExpectedText::bytes(original), {},
                                                        IndexUpdate::deferred_to_caller()));
         },
         saver, 1, [] {}},
        {"the batch's compare-and-swap", [this] { put_original_and_scan(); },
         [this, file] {
           QuestionFileBatch writes(root, IndexUpdate::deferred_to_caller());
           writes.replace(file, replaced, ExpectedText::bytes(original));
           auto outcomes = writes.flush();
           return outcomes.size() == 1 ? outcome(outcomes[0])
                                       : "outcomes: " + std::to_string(outcomes.size());
         },
         saver, 1, [] {}},
        {"removal", [this] { put_original_and_scan(); },
         [this, file] {
           auto removed = remove_question_if_unchanged(file, ExpectedText::bytes(original),
                                                       IndexUpdate::deferred_to_caller());
           if (!removed) return app_error_detail(removed.error().error);
           return std::string(*removed == Removal::changed ? "changed" : "removed");
         },
         saver, 1, [] {}},
        {"save", [this] { put_original_and_scan(); },
         [this] {
           auto own = open_library_index(root);
           if (!own) return own.error().message;
           auto done = save_question_source(root, "q-1", replaced, *own);
           return done ? std::string("written") : fmt_app_error(done.error());
         },
         saver, 1, [] {}},
        {"put-back after a failed index update",
         [this] {
           put_original_and_scan();
           // Every update of the index fails, this process's and the other's.
           auto done = testing_conn(index()).execute_batch(
               "CREATE TRIGGER refuse_files BEFORE INSERT ON files BEGIN "
               "SELECT RAISE(ABORT, 'index refused'); END;");
           ASSERT_TRUE(done.has_value()) << done.error().message;
         },
         [this, file] {
           auto own = open_library_index(root);
           if (!own) return own.error().message;
           return outcome(replace_question_if_unchanged(
               file, replaced, ExpectedText::bytes(original), {.put_back_on_index_failure = true},
               IndexUpdate::into(*own)));
         },
         saver, 2,
         [this] {
           auto own = open_library_index(root);
           ASSERT_TRUE(own.has_value()) << own.error().message;
           auto dropped = testing_conn(*own).execute_batch("DROP TRIGGER refuse_files;");
           ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
         }},
        {"replace of a leftover of the same import",
         [this] {
           scan();
           // An interrupted run of the import left its file, which the index does not know (nor
           // the file an earlier case left there).
           auto purged = purge_file_from_index(index(), item_path("q-1"));
           ASSERT_TRUE(purged.has_value()) << purged.error().message;
           original = keyed("上次导入留下的题干");
           replaced = keyed("本程序换上的题干");
           put("q-1", original);
         },
         [this] {
           auto own = open_library_index(root);
           if (!own) return own.error().message;
           NewQuestionBatch batch(root, *own, false,
                                  NewQuestionOptions{.replace_leftover_of_same_import = true});
           auto added = batch.add(replaced);
           if (!added) return coded_error_text(added.error());
           auto written = std::move(batch.flush().front());
           return written ? std::string("written") : coded_error_text(written.error());
         },
         // A compare-and-swap that keeps what it replaces (the question is not in the index).
         [this, file] {
           return fork_child([this, file](const std::function<void(char)>& say) {
             auto done = replace_question_if_unchanged(
                 file, saved, ExpectedText::bytes(original),
                 {.backup = BackupPolicy::required, .backup_id = "q-1"},
                 IndexUpdate::deferred_to_caller());
             say(done ? 'S' : 'E');
           });
         },
         1, [] {}},
    };
  }

  // What a writer and the other process come to when the other one writes while the writer
  // stops at `window`: by the writer's name, what it answered, what the other process said, what
  // the file holds at the end and, where one would otherwise be lost, the text a backup keeps.
  struct Outcome {
    std::string answered;
    std::string said;
    std::string stands;
    std::optional<std::string> kept;
  };
  void race(internal::ReplaceWindow window, const std::map<std::string, Outcome>& expected) {
    const struct {
      const char* what;
      LockFileMishap mishap;
    } mishaps[] = {
        {"removed", LockFileMishap::removed},
        {"replaced", LockFileMishap::replaced},
        {"index folder moved, a copy put back", LockFileMishap::index_moved_and_copied_back},
    };
    for (const Writer& w : writers()) {
      const Outcome& outcome = expected.at(w.what);
      for (const auto& m : mishaps) {
        SCOPED_TRACE(std::string(w.what) + ", lock file " + m.what);
        fs::remove_all(root / ".index-moved");
        fs::remove_all(root / ".index/backup");
        fs::remove_all(root / "items");
        w.setup();
        const std::map<std::string, std::string> texts = {
            {"original", original}, {"replaced", replaced}, {"saved", saved}};
        **state.lock() = std::nullopt;  // neither process shares a connection of ours

        Saver other = w.other();
        std::string first;
        int stops = 0;
        internal::replace_window_probe() = [&](internal::ReplaceWindow at, const fs::path&) {
          if (at != window || ++stops != w.stop) return;
          befall(root, m.mishap);
          (void)!::write(other.go, "g", 1);
          first = std::string(1, other.next());
        };
        const std::string answer = w.write();
        internal::replace_window_probe() = nullptr;
        const std::string rest = other.finish();
        w.after();

        EXPECT_GE(stops, w.stop) << "the writer did not stop where the test waits";
        EXPECT_EQ(first + rest, outcome.said);
        EXPECT_EQ(answer, outcome.answered);
        // Texts by their names, so that a failure says which text is where.
        auto name_of = [&](const std::string& text) {
          for (const auto& [name, t] : texts)
            if (t == text) return name;
          return text;
        };
        EXPECT_EQ(exists(item_path("q-1")) ? name_of(read_file(root / item_path("q-1"))) : "<none>",
                  outcome.stands);
        if (outcome.kept) {
          std::vector<std::string> backed_up;
          for (const std::string& text : backups("q-1")) backed_up.push_back(name_of(text));
          EXPECT_NE(std::find(backed_up.begin(), backed_up.end(), *outcome.kept), backed_up.end())
              << "a text that was written is in no file; the backups: "
              << ::testing::PrintToString(backed_up);
        }
      }
    }
    fs::remove_all(root / ".index-moved");
  }

  std::string original;
  std::string replaced;
  const std::string saved = question_source("q-1", "另一程序保存的题干");
};

// A writer is held up between the confirmation of its lock and its change while the lock file is
// removed or replaced and another process writes the file whole under the new one: the writer
// finds what that process wrote before its change and does as it would on finding it at its
// compare. A compare-and-swap, a removal and a replace of an import's leftover give way, a save
// keeps the text it replaces in a backup, a put-back leaves the other text: no text that was
// written is lost.
TEST_F(TheLockFileGoesAfterTheConfirmation, TheWriterSeesTheOtherWriteBeforeItsChange) {
  race(internal::ReplaceWindow::confirmed,
       {
           {"compare-and-swap", {"changed", "S", "saved", "original"}},
           {"the batch's compare-and-swap", {"changed", "S", "saved", "original"}},
           {"removal", {"changed", "S", "saved", "original"}},
           {"save", {"written", "S", "replaced", "saved"}},
           {"put-back after a failed index update", {"index", "E", "saved", "replaced"}},
           {"replace of a leftover of the same import",
            {"E-CMD-IMPORT-LINT: id `q-1` 对应路径已存在且 ocr_import_key 不一致，拒绝覆盖", "S",
             "saved", "original"}},
       });
}

// A writer that holds the file it is about to change, with what it holds compared again, while
// the lock file is removed or replaced: the other process, which finds no holder of the new lock
// file, waits for the file's hold all the same, and finds the writer's text once it has it. A
// save or a compare-and-swap that compared the text the writer replaced keeps that text or gives
// way, and one that finds the file removed fails.
TEST_F(TheLockFileGoesAfterTheConfirmation, TheOtherWriteWaitsForTheHeldFile) {
  race(
      internal::ReplaceWindow::held,
      {
          {"compare-and-swap", {"written", "WS", "saved", "replaced"}},
          {"the batch's compare-and-swap", {"written", "WS", "saved", "replaced"}},
          // The removal was meant: the other save, which finds no file, fails.
          {"removal", {"removed", "WE", "<none>", std::nullopt}},
          {"save", {"written", "WS", "saved", "replaced"}},
          {"put-back after a failed index update", {"index", "WE", "saved", "original"}},
          // The other write, a compare-and-swap of the leftover, gives way.
          {"replace of a leftover of the same import", {"written", "WE", "replaced", std::nullopt}},
      });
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
