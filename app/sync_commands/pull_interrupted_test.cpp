// A pull run killed with SIGKILL at three points, then the same pull run again to the end: the
// library's files, sync.db and the fake cloud end as after a pull that was never interrupted.
// Every device of the test starts from the same first pull and then pulls the same changes
// (new questions, an update, a rename, a deletion), so each interrupted device is compared with
// a reference device that pulled once, byte for byte.
//
//   fetched:      the first page is in, nothing is applied (the child holds the question save
//                 lock, so the pull waits at its first change);
//   file written: a new question's file, or a renamed question's folder, is on disk and its
//                 sync row is not (sync.db is write-locked by the test, so the row waits);
//   before commit: three pages are applied, the last page is not fetched and last_pull_rev is
//                 not stored (the child's token source kills it before its fourth request).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app/questions/question_writes.hpp"
#include "app/questions/save_source.hpp"
#include "app/sync_commands/sync_runs.hpp"
#include "app/sync_commands/testing/device.hpp"
#include "app/sync_push/testing/sync_fixture.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using test_support::Device;
using test_support::SyncFixture;

std::string compact(const json::Value& v) { return json::to_text(v).value(); }

// Every file below the library (temporaries included) with its bytes; the index cache is
// rebuilt at will and left out.
std::map<std::string, std::string> files_of(const fs::path& lib) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(lib)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), lib).string();
    if (rel.starts_with(".index")) continue;
    out[rel] = read_file(e.path());
  }
  return out;
}

// One query's rows, each as its columns quoted and joined.
std::vector<std::string> rows(Connection& db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return out;
  while (true) {
    auto more = st->step();
    EXPECT_TRUE(more) << sql;
    if (!more || !*more) break;
    auto text = st->read_text(0);
    EXPECT_TRUE(text) << sql;
    out.push_back(text ? std::string(*text) : "?");
  }
  return out;
}

// Text on one line: each line break shown as "\n".
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// What a pull leaves behind on one device, a line per file and per sync.db row (so that a
// difference shows as a diff of lines).
struct Outcome {
  std::string files;
  std::string state;  // sync_state without its sync time
  std::string base;
  std::string tombstones;
  std::string meta;  // last_pull_rev and the rest of sync_meta but the device's own id
  bool operator==(const Outcome&) const = default;
};
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "\n" << o.files << o.state << o.base << o.tombstones << o.meta;
}
std::string lines_of(const std::vector<std::string>& rows) {
  std::string out;
  for (const std::string& r : rows) out += one_line(r) + "\n";
  return out;
}

class PullInterrupted : public ::testing::Test {
 protected:
  static constexpr int kFirst = 6;

  void SetUp() override {
    ASSERT_TRUE(f.cloud.running());
    f.cloud.knobs(json::Object{{"changesPageSize", 2}});
    for (int i = 1; i <= kFirst; ++i)
      edit(json::Object{{"localQid", qid(i)}, {"sourceTex", body(qid(i), "原文")}});
  }

  static std::string qid(int i) { return "q" + std::to_string(i); }
  static std::string body(const std::string& id, const std::string& line) {
    return SyncFixture::question_text(id, line + " " + id);
  }
  void edit(json::Object args) {
    args.emplace_back("libraryId", f.uuid);
    f.cloud.edit_as_other_device(std::move(args));
  }

  // A device with its own library folder and sync.db that has pulled the first questions.
  Device device(const std::string& name) {
    Device d{f.dir.path() / ("lib-" + name), f.dir.path() / ("data-" + name), "dev-" + name};
    fs::create_directories(d.root);
    fs::copy_file(f.root() / ".kovrinlib", d.root / ".kovrinlib");
    pull(d);
    return d;
  }
  SyncRunContext ctx(const Device& d) {
    return {d.host(), [this] { return f.client(); }, &pull_report_work, &media_push_report_work};
  }
  json::Value pull(const Device& d) {
    auto r = run_cloud_sync_pull(ctx(d), d.root.string());
    EXPECT_TRUE(r) << fmt_app_error(r.error());
    return r ? *r : json::Value();
  }

  // What the other device does in the cloud after every device's first pull. The feed is read
  // again from last_pull_rev, whose own change comes back first, so with two changes a page the
  // pages are [q6 again, n1], [rename, update], [delete, n2], [n3]: the new question is the first
  // write of page 1, the renamed folder the first of page 2.
  void change_the_cloud() {
    edit(json::Object{{"localQid", "n1"}, {"sourceTex", body("n1", "新题")}});
    edit(json::Object{{"localQid", "q2"}, {"rename", "r2"}, {"sourceTex", body("r2", "原文")}});
    edit(json::Object{{"localQid", "q1"}, {"sourceTex", body("q1", "改过")}});
    edit(json::Object{{"localQid", "q3"}, {"delete", true}});
    edit(json::Object{{"localQid", "n2"}, {"sourceTex", body("n2", "新题")}});
    edit(json::Object{{"localQid", "n3"}, {"sourceTex", body("n3", "新题")}});
  }

  Outcome outcome(const Device& d) {
    auto db = open_sync_db(d.host(), f.uuid);
    EXPECT_TRUE(db);
    if (!db) return {};
    std::string files;
    for (const auto& [path, bytes] : files_of(d.root)) files += path + " " + one_line(bytes) + "\n";
    return {
        files,
        lines_of(
            rows(*db,
                 "SELECT quote(cloud_uuid)||' '||quote(local_qid)||' '||quote(rel_path)||' '||"
                 "quote(base_hash)||' '||quote(base_rev) FROM sync_state ORDER BY cloud_uuid")),
        lines_of(rows(*db, "SELECT quote(cloud_uuid)||' '||quote(tex) FROM sync_base ORDER BY 1")),
        lines_of(rows(*db,
                      "SELECT quote(cloud_uuid)||' '||quote(local_qid) FROM sync_tombstone "
                      "ORDER BY 1")),
        lines_of(rows(*db,
                      "SELECT quote(k)||' '||quote(v) FROM sync_meta WHERE k <> 'device_id' "
                      "ORDER BY k"))};
  }
  // Pulls `d` again after its interrupted pull: the pull goes through and the device ends as
  // `expected`, and a further pull finds nothing to do, as after the uninterrupted one.
  void expect_pull_again_ends_as(const Device& d, const Outcome& expected) {
    const json::Value again = pull(d);
    EXPECT_TRUE(again.find("unreadable")->as_array().empty()) << compact(again);
    EXPECT_EQ(outcome(d), expected);
    const Outcome settled = outcome(d);
    pull(d);
    EXPECT_EQ(outcome(d), settled);
  }
  // The library in the fake: questions, history and revision (requests and tokens left out).
  std::string cloud() const {
    const json::Value s = f.cloud.state();
    const json::Value* lib = s.find("libraries")->find(f.uuid);
    return lib ? compact(*lib) : "";
  }
  std::size_t change_requests() const { return f.requests_to("changes").size(); }

  // Runs `child_body` (the device's pull as the command runs it) in a child process; `stop`
  // waits in the test for the chosen point and the child is killed there with SIGKILL. Without
  // `stop` the child kills itself.
  void kill_pull_at(const Device& d, const std::function<void()>& child_body,
                    const std::function<bool()>& stop) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      child_body();
      ::_exit(0);
    }
    const bool reached = stop ? stop() : true;
    if (!stop) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the pull of " << d.id << " ended before its kill";
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
      return;
    }
    if (reached) ::kill(child, SIGKILL);
    int status = 0;
    if (!reached) {
      ::kill(child, SIGKILL);
      (void)::waitpid(child, &status, 0);
      FAIL() << "the pull of " << d.id << " never reached its kill point";
    }
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the pull of " << d.id << " ended before its kill";
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
  }

  template <class Pred>
  static bool wait_for(Pred&& pred) {
    return kovrin::testing::wait_until(std::forward<Pred>(pred));
  }

  SyncFixture f;
};

TEST_F(PullInterrupted, RunAgainAfterAKillEndsAsAPullThatWasNeverInterrupted) {
  Device reference = device("ref");
  Device fetched = device("fetched");
  Device written = device("written");
  Device renamed = device("renamed");
  Device uncommitted = device("uncommitted");
  const Outcome before = outcome(reference);
  ASSERT_EQ(std::count(before.state.begin(), before.state.end(), '\n'), kFirst);
  change_the_cloud();
  const std::string cloud_before = cloud();

  const json::Value once = pull(reference);
  const Outcome expected = outcome(reference);
  ASSERT_NE(expected, before);
  EXPECT_EQ(once.find("pulledNew")->as_uint(), 3u) << compact(once);
  EXPECT_EQ(once.find("renamed")->as_uint(), 1u) << compact(once);
  EXPECT_EQ(once.find("deletedLocal")->as_uint(), 1u) << compact(once);
  EXPECT_EQ(read_file(reference.root / "items/n1.q/source.kvq"), body("n1", "新题"));
  EXPECT_EQ(read_file(reference.root / "items/r2.q/source.kvq"), body("r2", "原文"));
  EXPECT_FALSE(fs::exists(reference.root / "items/q3.q"));
  EXPECT_FALSE(fs::exists(reference.root / "items/q2.q"));
  EXPECT_EQ(read_file(reference.root / "items/q1.q/source.kvq"), body("q1", "改过"));

  {  // After the first page is fetched: the pull waits for the save lock the child holds.
    SCOPED_TRACE("fetched");
    const std::size_t asked = change_requests();
    kill_pull_at(
        fetched,
        [&] {
          auto held = question_write_lock().lock();
          std::thread run([&] { (void)run_cloud_sync_pull(ctx(fetched), fetched.root.string()); });
          run.join();
        },
        [&] {
          if (!wait_for([&] { return change_requests() == asked + 1; })) return false;
          // The page's answer is on its way: give the child the time to read it and reach the lock.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          return true;
        });
    EXPECT_EQ(change_requests(), asked + 1);
    EXPECT_EQ(outcome(fetched), before);  // nothing was applied
  }
  // After a file is written and before its sync row: the test takes sync.db's write lock once
  // the run has opened sync.db and asked for the page (whose answer the fake holds back), so the
  // page's first change writes its file and then waits for the lock.
  struct FileWritten {
    Device* device;
    std::size_t page;
    std::string file;
    std::string text;
  };
  const FileWritten file_cases[] = {
      {&written, 1, "items/n1.q/source.kvq", body("n1", "新题")},  // a new question
      {&renamed, 2, "items/r2.q/source.kvq", body("q2", "原文")},  // a renamed folder
  };
  for (const FileWritten& c : file_cases) {
    SCOPED_TRACE("file written: " + c.file);
    const Device& d = *c.device;
    // Opened after the fork: a child must not inherit an open SQLite connection.
    std::optional<Connection> blocker;
    const fs::path file = d.root / c.file;
    const std::size_t asked = change_requests();
    // The page's answer waits until sync.db is write-locked, however the processes run.
    f.cloud.control("hold-call", json::Object{{"op", "changes"}, {"nth", c.page}});
    kill_pull_at(
        d, [&] { (void)run_cloud_sync_pull(ctx(d), d.root.string()); },
        [&] {
          if (!wait_for([&] { return change_requests() == asked + c.page; })) return false;
          auto opened = Connection::open(d.data / "sync" / f.uuid / "sync.db");
          if (!opened || !opened->execute_batch("BEGIN IMMEDIATE")) return false;
          blocker = std::move(*opened);
          f.cloud.control("release");
          return wait_for([&] {
            std::error_code ec;
            return fs::is_regular_file(file, ec) && read_file(file) == c.text;
          });
        });
    f.cloud.control("release");
    ASSERT_TRUE(blocker);
    ASSERT_TRUE(blocker->execute_batch("ROLLBACK"));
    const Outcome left = outcome(d);
    EXPECT_EQ(left.state.find("'" + c.file + "'"), std::string::npos)
        << "the file is there, its row is not";
    EXPECT_EQ(left.meta, before.meta);
  }
  {  // Before the pull's revision is stored: three pages applied, the fourth never asked for.
    SCOPED_TRACE("before commit");
    const std::size_t asked = change_requests();
    kill_pull_at(uncommitted,
                 [&] {
                   SyncRunContext c = ctx(uncommitted);
                   c.client = [this] {
                     SyncApiClient client = f.client();
                     client.token = [inner = client.token, calls = 0]() mutable {
                       if (++calls == 4) ::raise(SIGKILL);
                       return inner();
                     };
                     return client;
                   };
                   (void)run_cloud_sync_pull(c, uncommitted.root.string());
                 },
                 {});
    EXPECT_EQ(change_requests(), asked + 3);
    const Outcome left = outcome(uncommitted);
    EXPECT_EQ(left.meta, before.meta);    // last_pull_rev not advanced
    EXPECT_NE(left.files, before.files);  // but the first five changes are on disk
    EXPECT_NE(left.state, before.state);
    EXPECT_NE(left.files.find("items/n2.q/source.kvq"), std::string::npos);
    EXPECT_EQ(left.files.find("items/n3.q"), std::string::npos);
    EXPECT_EQ(left.files.find("items/q3.q"), std::string::npos);
  }

  for (const Device* d : {&fetched, &written, &renamed, &uncommitted}) {
    SCOPED_TRACE(d->id);
    expect_pull_again_ends_as(*d, expected);
  }
  EXPECT_EQ(cloud(), cloud_before);  // no pull wrote anything to the cloud
  EXPECT_TRUE(f.requests_to("push").empty());
  EXPECT_TRUE(f.requests_to("delete").empty());
}

// The writes of a page go to disk together, its new and fast-forwarded questions flushed as one
// batch before the page's sync rows. A pull killed between that flush and the sync.db
// transaction of the rows (every file holds the cloud's text, no row says so), or in the middle
// of naming the batch's files (one fast-forward in place, the next not), ends, once run again, as
// a pull that was never interrupted.
TEST_F(PullInterrupted, AKilledBatchOfWritesEndsAsAPullThatWasNeverInterrupted) {
  f.cloud.knobs(json::Object{{"changesPageSize", 20}});  // the changes below are one page
  Device reference = device("ref");
  Device flushed = device("flushed");
  Device naming = device("naming");
  const Outcome before = outcome(reference);
  const std::map<std::string, std::string> changed = {{"n1", body("n1", "新题")},
                                                      {"q1", body("q1", "改过")},
                                                      {"n2", body("n2", "新题")},
                                                      {"q4", body("q4", "改过")},
                                                      {"q5", body("q5", "改过")}};
  for (const char* id : {"n1", "q1", "n2", "q4", "q5"})
    edit(json::Object{{"localQid", id}, {"sourceTex", changed.at(id)}});
  const json::Value once = pull(reference);
  EXPECT_EQ(once.find("pulledNew")->as_uint(), 2u) << compact(once);
  EXPECT_EQ(once.find("pulledUpdated")->as_uint(), 3u) << compact(once);
  const Outcome expected = outcome(reference);
  auto holds = [](const Device& d, const std::string& id, const std::string& text) {
    std::error_code ec;
    const fs::path file = d.root / "items" / (id + ".q") / "source.kvq";
    return fs::is_regular_file(file, ec) && read_file(file) == text;
  };

  {  // Flushed, the rows not yet written: sync.db is write-locked once the page is asked for.
    SCOPED_TRACE("flushed");
    std::optional<Connection> blocker;  // opened after the fork, as above
    const std::size_t asked = change_requests();
    // The page's answer waits until sync.db is write-locked, however the processes run.
    f.cloud.control("hold-call", json::Object{{"op", "changes"}, {"nth", 1}});
    kill_pull_at(
        flushed, [&] { (void)run_cloud_sync_pull(ctx(flushed), flushed.root.string()); },
        [&] {
          if (!wait_for([&] { return change_requests() == asked + 1; })) return false;
          auto opened = Connection::open(flushed.data / "sync" / f.uuid / "sync.db");
          if (!opened || !opened->execute_batch("BEGIN IMMEDIATE")) return false;
          blocker = std::move(*opened);
          f.cloud.control("release");
          return wait_for([&] {
            return std::ranges::all_of(
                changed, [&](const auto& c) { return holds(flushed, c.first, c.second); });
          });
        });
    f.cloud.control("release");
    ASSERT_TRUE(blocker);
    ASSERT_TRUE(blocker->execute_batch("ROLLBACK"));
    const Outcome left = outcome(flushed);
    EXPECT_EQ(left.state, before.state);  // the files are there, their rows are not
    EXPECT_EQ(left.base, before.base);
    EXPECT_EQ(left.meta, before.meta);
  }
  {  // Naming: killed as the second fast-forward is about to take its file's name.
    SCOPED_TRACE("naming");
    kill_pull_at(naming,
                 [&] {
                   int replaces = 0;
                   internal::replace_window_probe() = [&replaces](internal::ReplaceWindow at,
                                                                  const fs::path&) {
                     if (at == internal::ReplaceWindow::renaming && ++replaces == 2)
                       ::raise(SIGKILL);
                   };
                   (void)run_cloud_sync_pull(ctx(naming), naming.root.string());
                 },
                 {});
    EXPECT_TRUE(holds(naming, "q1", changed.at("q1")));
    EXPECT_TRUE(holds(naming, "q4", body("q4", "原文")));
    EXPECT_EQ(outcome(naming).state, before.state);
  }

  for (const Device* d : {&flushed, &naming}) {
    SCOPED_TRACE(d->id);
    expect_pull_again_ends_as(*d, expected);
  }
}

}  // namespace
}  // namespace kovrin::app
