// Approvals of one library by several programs at once (the window beside the command-line
// program, two windows): real processes, each with its own index connection, racing for the
// same candidates; and what an approval killed half-way leaves behind.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/import_review/approval.hpp"
#include "app/import_review/inbox.hpp"
#include "app/import_review/testing/review_fixture.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_events.hpp"
#include "app/index/queries.hpp"
#include "app/index/testing/index_conn.hpp"
#include "base/atomic_file.hpp"
#include "base/json/writer.hpp"
#include "base/testing/processes.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using testing::as_command;
using testing::question_source;
using testing::staged_candidate;

constexpr std::string_view kGone =
    "E-CMD-IMPORT-STALE: 候选在处理期间已被其他操作删除，请刷新收件箱后重试";

// How a loser of the race learns that the candidate is gone, whether it was approved before
// this approval read it or while this approval waited for it.
bool says_gone(const std::string& failure) { return failure == kGone; }

// What one approving process reports on its pipe: how many it approved, and every failure text.
struct ProcessReport {
  int approved = 0;
  std::vector<std::string> failures;
};

// Runs `work` in `n` child processes that start together; each child's report comes back
// through a pipe. A child still running after a minute is killed and the test fails. The children
// are forked, so the test must have no other thread at that moment (one might hold a lock the
// children then wait for) and no open database connection (SQLite's file locks belong to a
// process: a child that inherits a connection's bookkeeping takes the parent's locks for its own).
std::vector<ProcessReport> run_processes(int n, const std::function<ProcessReport(int)>& work) {
  const auto threads = std::distance(fs::directory_iterator("/proc/self/task"), {});
  EXPECT_EQ(threads, 1) << "forking approving processes from a test with other threads";
  const auto results = kovrin::testing::run_processes_at_once(n, [&](int i) {
    const ProcessReport report = work(i);
    std::string text = std::to_string(report.approved) + "\n";
    for (const std::string& f : report.failures) text += f + "\n";
    return text;
  });
  std::vector<ProcessReport> reports;
  for (const auto& [text, cleanly] : results) {
    EXPECT_TRUE(cleanly) << "an approving process did not finish, or failed";
    ProcessReport report;
    std::size_t lf = text.find('\n');
    if (lf != std::string::npos) {
      report.approved = std::stoi(text.substr(0, lf));
      for (std::size_t at = lf + 1; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        report.failures.push_back(text.substr(at, end - at));
        at = end + 1;
      }
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

class ApprovalProcesses : public testing::ReviewLibrary {
 protected:
  void SetUp() override {
    ReviewLibrary::SetUp();
    put("old-1", question_source("old-1", "库里已有的题"));
    scan();
  }

  // The question folders under items/ other than the library's own question.
  std::vector<std::string> question_folders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "items")) {
      const std::string name = e.path().filename().string();
      if (name != "old-1.q") out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Closes the test's own index connection before approving processes are forked.
  void close_own_index() { **state.lock() = std::nullopt; }

  // The state's index opened again (after close_own_index), as the program finds it.
  void reopen_index() {
    auto opened = open_library_index(root);
    ASSERT_TRUE(opened) << opened.error().message;
    **state.lock() = std::move(*opened);
  }

  std::vector<ImportEventRecord> events() {
    std::error_code ec;
    if (!fs::exists(import_events_path(root), ec)) return {};
    return parse_import_event_lines(read_file(import_events_path(root)));
  }

  // The number of questions the index knows, as a fresh connection sees it.
  std::string indexed_count() { return sql(".index/lib.db", "SELECT count(*) FROM questions;"); }
};

// Two programs approve the same candidates in the same order with reassignment allowed: each
// candidate becomes exactly one question, whichever program wins it, and the loser is told the
// candidate is gone.
TEST_F(ApprovalProcesses, TwoProgramsApprovingTheSameCandidatesWriteEachOnce) {
  constexpr int kRounds = 4;
  constexpr int kCandidates = 24;
  int total = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> ids;
    for (int i = 0; i < kCandidates; ++i) {
      const std::string id = fmt::format("r{}-{}", round, i);
      ids.push_back(id);
      // Half carry their own id, half get one at approval.
      stage(staged_candidate(id, question_source(i % 2 ? id : "", "第" + id + "题")));
    }
    close_own_index();
    const auto reports = run_processes(2, [&](int) {
      ProcessReport report;
      auto index = open_library_index(root);
      if (!index) {
        report.failures.push_back(index.error().message);
        return report;
      }
      SearchState own(std::optional<LibIndex>(std::move(*index)));
      ImportGate own_gate;
      for (const std::string& id : ids) {
        auto approved = approve_candidate_and_log(root.string(), id, true, own,
                                                  passthrough_plugin_text_hook, own_gate);
        if (approved) {
          ++report.approved;
        } else {
          report.failures.push_back(coded_error_text(approved.error()));
        }
      }
      return report;
    });
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].approved + reports[1].approved, kCandidates);
    for (const ProcessReport& r : reports) {
      for (const std::string& f : r.failures) EXPECT_TRUE(says_gone(f)) << f;
    }
    total += kCandidates;
    EXPECT_EQ(question_folders().size(), static_cast<std::size_t>(total));
    EXPECT_EQ(indexed_count(), std::to_string(total + 1) + "\n");
    for (const std::string& id : ids) EXPECT_FALSE(exists(".pending-import/" + id)) << id;
  }
}

// The batch approval for review, run by three programs on the same OCR candidates, each
// starting at another place in the list (so they write different questions at the same time and
// then meet on the same ones): one question per candidate, and no approval fails because
// another program was writing the index.
TEST_F(ApprovalProcesses, ReviewBatchesOfThreeProgramsWriteEachCandidateOnceWithoutLockFailures) {
  constexpr int kPrograms = 3;
  constexpr int kCandidates = 150;
  std::vector<std::string> ids;
  for (int i = 0; i < kCandidates; ++i) {
    const std::string id = fmt::format("o-{}", i);
    ids.push_back(id);
    CandidateQuestion c = staged_candidate(id, question_source("pending", "识别" + id), "ocr");
    c.ocr = OcrCandidateMeta{"job1", 0, static_cast<std::uint32_t>(i), "job1:0:" + id, {}};
    stage(c);
  }
  close_own_index();
  const auto reports = run_processes(kPrograms, [&](int who) {
    ProcessReport report;
    std::vector<std::string> order = ids;
    std::rotate(order.begin(), order.begin() + who * kCandidates / kPrograms, order.end());
    auto index = open_library_index(root);
    if (!index) {
      report.failures.push_back(index.error().message);
      return report;
    }
    SearchState own(std::optional<LibIndex>(std::move(*index)));
    ImportGate own_gate;
    auto reply = approve_candidates_for_review(root.string(), order, own, own_gate);
    if (!reply) {
      report.failures.push_back(coded_error_text(reply.error()));
      return report;
    }
    report.approved = static_cast<int>(reply->find("succeeded")->as_array().size());
    for (const json::Value& f : reply->find("failed")->as_array()) {
      report.failures.push_back(f.find("error")->as_string());
    }
    return report;
  });
  ASSERT_EQ(reports.size(), static_cast<std::size_t>(kPrograms));
  int approved = 0;
  for (const ProcessReport& r : reports) {
    approved += r.approved;
    for (const std::string& f : r.failures) EXPECT_TRUE(says_gone(f)) << f;
  }
  EXPECT_EQ(approved, kCandidates);
  EXPECT_EQ(question_folders().size(), static_cast<std::size_t>(kCandidates));
  EXPECT_EQ(indexed_count(), std::to_string(kCandidates + 1) + "\n");
}

// While another connection holds the index's write lock, a review approval waits for it within
// the busy timeout and then succeeds, also as the first write of a freshly opened index (as in
// the command-line program); a lock held past the timeout is reported as a locked file, not as
// a refusal of the question, and stored so on the candidate (in normal mode too).
TEST_F(ApprovalProcesses, AnIndexLockedByAnotherWriterIsWaitedForAndThenReportedAsLocked) {
  auto ocr_candidate = [](const std::string& id) {
    CandidateQuestion c = staged_candidate(id, question_source(id, "识别" + id), "ocr");
    c.ocr = OcrCandidateMeta{"job1", 0, 1, "job1:0:" + id, {}};
    return c;
  };
  stage(ocr_candidate("w-1"));
  stage(ocr_candidate("w-2"));
  auto fresh = open_library_index(root);
  ASSERT_TRUE(fresh) << fresh.error();
  **state.lock() = std::move(*fresh);
  auto holder = Connection::open(root / ".index/lib.db");
  ASSERT_TRUE(holder) << holder.error().message;

  // Held for a moment: the approval waits and goes through.
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return holder->execute_batch("COMMIT").has_value();
  });
  auto waited = approve_candidates_for_review(root.string(), {"w-1"}, state, gate);
  EXPECT_TRUE(release.get());
  ASSERT_TRUE(waited) << as_command(waited.error()).detail;
  EXPECT_EQ(testing::compact(*waited->find("failed")), "[]");
  EXPECT_TRUE(exists("items/w-1.q/source.kvq"));

  // Held past the (here shortened) busy timeout.
  ASSERT_TRUE(testing_conn(***state.lock()).execute_batch("PRAGMA busy_timeout=100"));
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  auto locked = approve_candidates_for_review(root.string(), {"w-2"}, state, gate);
  ASSERT_TRUE(holder->execute_batch("ROLLBACK"));
  ASSERT_TRUE(locked) << as_command(locked.error()).detail;
  const std::string failure = "E-FILE-LOCKED: 索引 items/w-2.q/source.kvq 失败：database is locked";
  EXPECT_EQ(testing::compact(*locked->find("failed")),
            R"([{"item_id":"w-2","error":")" + failure + R"("}])");
  auto stored = load_candidate(root, "w-2");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->error);
  EXPECT_EQ(*stored->error,
            (InboxError{"E-FILE-LOCKED", "索引 items/w-2.q/source.kvq 失败：database is locked",
                        true, 1}));
  EXPECT_FALSE(exists("items/w-2.q"));

  // The same in normal mode, whose refusals carry the import's lint code.
  stage(staged_candidate("n-1", question_source("n-1", "普通题")));
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  auto normal = approve_candidate_and_log(root.string(), "n-1", false, state,
                                          passthrough_plugin_text_hook, gate);
  ASSERT_TRUE(holder->execute_batch("ROLLBACK"));
  ASSERT_FALSE(normal);
  EXPECT_EQ(coded_error_text(normal.error()),
            "E-FILE-LOCKED: 索引 items/n-1.q/source.kvq 失败：database is locked");
  EXPECT_FALSE(exists("items/n-1.q"));
  EXPECT_TRUE(exists(".pending-import/n-1/candidate.json"));
}

// A process killed between writing its temporary source and renaming it into place leaves a
// question folder holding only that file. Approving the candidate again, or discarding it,
// clears such a folder; a folder with anything else in it is left alone.
TEST_F(ApprovalProcesses, WhatAKilledApprovalLeftIsClearedOnApprovalOrDiscard) {
  // A child claims the candidate, starts writing the question `lost` the way an approval does,
  // and is killed before the rename. `in_file`: its note is in the candidate's file `.approving`,
  // as a program before this one (or one on a file system without extended attributes) kept it.
  auto killed_mid_write = [&](const std::string& id, const std::string& lost,
                              bool in_file = false) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto claim = claim_candidate(root, id);
      if (!claim) ::_exit(2);
      if (in_file) {
        kovrin::testing::write_file(root / ".pending-import" / id / ".approving", lost + "\n");
      } else {
        internal::note_approval_target(root, id, lost);
      }
      fs::create_directories(root / "items" / (lost + ".q"));
      if (!write_temp_beside(root / testing::item_path(lost), "半截")) ::_exit(2);
      ::raise(SIGKILL);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root / "items" / (lost + ".q"))) {
      left.push_back(e.path().filename().string());
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".source.tmp-" + std::to_string(pid) + "-")) << left[0];
  };

  // Approved again: the candidate has no id of its own, so it gets a new one; the lost folder
  // goes and exactly one question is written.
  stage(staged_candidate("k-1", question_source("", "被打断的题")));
  killed_mid_write("k-1", "lost-1");
  auto approved = approve_candidate_and_log(root.string(), "k-1", true, state,
                                            passthrough_plugin_text_hook, gate);
  ASSERT_TRUE(approved) << as_command(approved.error()).detail;
  const std::string qid = approved->find("qid")->as_string();
  EXPECT_NE(qid, "lost-1");
  EXPECT_EQ(question_folders(), std::vector<std::string>{qid + ".q"});

  // Discarded: the lost folder goes with the candidate, whichever way it was noted.
  stage(staged_candidate("k-2", question_source("", "又一道")));
  killed_mid_write("k-2", "lost-2");
  ASSERT_TRUE(import_discard(root.string(), "k-2", gate));
  EXPECT_FALSE(exists("items/lost-2.q"));
  EXPECT_FALSE(exists(".pending-import/k-2"));
  stage(staged_candidate("k-4", question_source("", "旧程序记下的")));
  killed_mid_write("k-4", "lost-4", /*in_file=*/true);
  ASSERT_TRUE(import_discard(root.string(), "k-4", gate));
  EXPECT_FALSE(exists("items/lost-4.q"));
  EXPECT_FALSE(exists(".pending-import/k-4"));

  // Noted folders that are not such leftovers stay: one holding a source, one holding a
  // temporary file of a process that is still running (this one).
  stage(staged_candidate("k-3", question_source("", "第三道")));
  internal::note_approval_target(root, "k-3", "kept-1");
  internal::note_approval_target(root, "k-3", "kept-2");
  kovrin::testing::write_file(root / "items/kept-1.q/source.kvq", "别人的题");
  kovrin::testing::write_file(
      root / "items/kept-2.q" / (".source.tmp-" + std::to_string(::getpid()) + "-7"), "正在写");
  ASSERT_TRUE(import_discard(root.string(), "k-3", gate));
  EXPECT_TRUE(exists("items/kept-1.q/source.kvq"));
  EXPECT_TRUE(exists("items/kept-2.q/.source.tmp-" + std::to_string(::getpid()) + "-7"));
  std::vector<std::string> expected = {"kept-1.q", "kept-2.q", qid + ".q"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(question_folders(), expected);
}

// Where the file system keeps extended attributes, an approval notes the questions it begins to
// write in one of the candidate's folder: it makes no file there (making one can cost as much
// as the question's own), and the notes read back in order, each once.
TEST_F(ApprovalProcesses, AnApprovalsNotesMakeNoFileInTheCandidatesFolder) {
  if (::lsetxattr(root.c_str(), "user.kovrin.probe", "1", 1, 0) != 0) {
    GTEST_SKIP() << "no extended attributes here: the notes are a file";
  }
  stage(staged_candidate("x-1", question_source("", "记下目标")));
  internal::note_approval_target(root, "x-1", "x-a");
  internal::note_approval_target(root, "x-1", "x-b");
  internal::note_approval_target(root, "x-1", "x-a");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(root / ".pending-import/x-1"))
    files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"candidate.json"});
  kovrin::testing::write_file(root / "items/x-a.q/source.kvq", "别人的题");
  kovrin::testing::write_file(root / "items/x-b.q/source.kvq", "别人的题");
  auto claim = claim_candidate(root, "x-1");
  ASSERT_TRUE(claim);
  EXPECT_EQ(clear_approval_leftovers(root, "x-1"), (std::vector<std::string>{"x-a", "x-b"}));
}

// A normal approval killed after its question is written and before its candidate is removed
// leaves both. Approving the candidate again, with the reassignment the refusal used to advise
// or without it, finishes that question (its attachment taken in, indexed, the candidate
// removed) and answers it, instead of refusing the id or writing the question a second time.
TEST_F(ApprovalProcesses, AnApprovalKilledAfterItsWriteIsFinishedByTheNextOneWithoutASecondCopy) {
  put("taken", question_source("taken", "库里占着这个 id"));
  scan();
  const struct {
    std::string item;
    std::string meta_id;  // the candidate's own META id ("" for none: one is given)
    bool reassign_first;  // the killed approval's flag
    bool reassign_again;  // the flag of the approval that follows it
    bool attachment;
  } cases[] = {
      {"k-own", "k-own", false, true, false},     {"k-own-2", "k-own-2", false, false, true},
      {"k-none", "", true, true, false},          {"k-taken", "taken", true, true, false},
      {"k-taken-2", "taken", true, false, false},
  };
  std::size_t folders = question_folders().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    const std::string extra = c.attachment ? "%% media: [fig.png]\n" : "";
    stage(staged_candidate(c.item, question_source(c.meta_id, "被打断的题 " + c.item, extra)));
    if (c.attachment) stage_asset(c.item, "fig.png", "\x89PNG 图");
    const std::size_t events_before = events().size();
    close_own_index();
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto index = open_library_index(root);
      if (!index) ::_exit(2);
      SearchState own(std::optional<LibIndex>(std::move(*index)));
      ImportGate own_gate;
      internal::approval_written_hook() = [] { ::raise(SIGKILL); };
      (void)approve_candidate_and_log(root.string(), c.item, c.reassign_first, own,
                                      passthrough_plugin_text_hook, own_gate);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The window: a new question in items/, the candidate still staged.
    ASSERT_EQ(question_folders().size(), folders + 1);
    ASSERT_TRUE(exists(".pending-import/" + c.item + "/candidate.json"));
    reopen_index();

    auto again = approve_candidate_and_log(root.string(), c.item, c.reassign_again, state,
                                           passthrough_plugin_text_hook, gate);
    ASSERT_TRUE(again) << coded_error_text(again.error());
    const std::string qid = again->find("qid")->as_string();
    if (!c.meta_id.empty() && c.meta_id != "taken") {
      EXPECT_EQ(qid, c.meta_id);
    }
    EXPECT_NE(qid, "taken");
    EXPECT_EQ(question_folders().size(), folders + 1) << "the question was written twice";
    ++folders;
    EXPECT_EQ(again->find("file")->as_string(), testing::item_path(qid));
    EXPECT_FALSE(exists(".pending-import/" + c.item));
    auto indexed = src_file_of_qid(index(), qid);
    ASSERT_TRUE(indexed);
    EXPECT_EQ(*indexed, std::optional<std::string>(testing::item_path(qid)));
    EXPECT_NE(read_file(root / testing::item_path(qid)).find("被打断的题 " + c.item),
              std::string::npos);
    if (c.attachment) {
      EXPECT_TRUE(exists("items/" + qid + ".q/assets/fig.png"));
    }
    // The killed approval logged nothing; the one that finished logged its completion.
    const auto log = events();
    ASSERT_EQ(log.size(), events_before + 1);
    EXPECT_EQ(log.back().event, "import.completed");
    EXPECT_EQ(log.back().detail, qid);
  }
  EXPECT_EQ(indexed_count(), std::to_string(folders + 1) + "\n");  // with old-1
}

// An approval killed after its question's file took its name and before it was indexed: the
// next approval finds the file by the candidate's note and indexes it instead of colliding.
TEST_F(ApprovalProcesses, AQuestionNamedButNotIndexedByAKilledApprovalIsIndexedByTheNext) {
  const std::string text = question_source("n-1", "命名后被打断");
  stage(staged_candidate("n-1", text));
  internal::note_approval_target(root, "n-1", "n-1");
  kovrin::testing::write_file(root / testing::item_path("n-1"), text);
  for (const bool reassign : {false, true}) {
    SCOPED_TRACE(reassign);
    auto again = approve_candidate_and_log(root.string(), "n-1", reassign, state,
                                           passthrough_plugin_text_hook, gate);
    if (reassign) {  // the candidate is gone now: the second approval finds it so
      ASSERT_FALSE(again);
      EXPECT_EQ(coded_error_text(again.error()), kGone);
      continue;
    }
    ASSERT_TRUE(again) << coded_error_text(again.error());
    EXPECT_EQ(again->find("qid")->as_string(), "n-1");
  }
  EXPECT_EQ(question_folders(), std::vector<std::string>{"n-1.q"});
  EXPECT_EQ(read_file(root / testing::item_path("n-1")), text);
  EXPECT_EQ(indexed_count(), "2\n");
  // The same with the note in the candidate's file, as a program before this one kept it.
  const std::string older = question_source("n-3", "旧程序命名后被打断");
  stage(staged_candidate("n-3", older));
  kovrin::testing::write_file(root / ".pending-import/n-3/.approving", "n-3\n");
  kovrin::testing::write_file(root / testing::item_path("n-3"), older);
  auto finished = approve_candidate_and_log(root.string(), "n-3", false, state,
                                            passthrough_plugin_text_hook, gate);
  ASSERT_TRUE(finished) << coded_error_text(finished.error());
  EXPECT_EQ(finished->find("qid")->as_string(), "n-3");
  EXPECT_EQ(question_folders(), (std::vector<std::string>{"n-1.q", "n-3.q"}));
  EXPECT_EQ(indexed_count(), "3\n");
  // A file at the noted id that holds anything else is not the approval's: the id is refused.
  stage(staged_candidate("n-2", question_source("n-2", "另一道")));
  internal::note_approval_target(root, "n-2", "n-2");
  kovrin::testing::write_file(root / testing::item_path("n-2"), question_source("n-2", "别人写的"));
  auto other = approve_candidate_and_log(root.string(), "n-2", false, state,
                                         passthrough_plugin_text_hook, gate);
  ASSERT_FALSE(other);
  EXPECT_EQ(read_file(root / testing::item_path("n-2")), question_source("n-2", "别人写的"));
  EXPECT_TRUE(exists(".pending-import/n-2/candidate.json"));
}

}  // namespace
}  // namespace kovrin::app
