// Two devices of one teacher on one machine: each has its own library folder, application
// data folder (so its own sync.db) and device id, and both reach the same fake cloud.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "app/cloud_sync/sync_db.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/questions/question_writes.hpp"
#include "app/sync_commands/sync_runs.hpp"
#include "app/sync_commands/sync_status.hpp"
#include "app/sync_commands/testing/device.hpp"
#include "app/sync_media/cos_upload.hpp"
#include "app/sync_pull/conflict_copies.hpp"
#include "app/sync_pull/pull.hpp"
#include "app/sync_pull/resolve_conflict.hpp"
#include "app/sync_push/push.hpp"
#include "app/sync_push/registration.hpp"
#include "app/sync_push/testing/sync_fixture.hpp"
#include "base/json/writer.hpp"
#include "base/testing/network_namespace.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using test_support::Device;
using test_support::SyncFixture;

std::string compact(const json::Value& v) { return json::to_text(v).value(); }

class TwoDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = {f.root(), f.dir.path() / "data", "dev-A"};
    b = {f.dir.path() / "libB", f.dir.path() / "dataB", "dev-B"};
    fs::create_directories(b.root);
    fs::copy_file(f.root() / ".kovrinlib", b.root / ".kovrinlib");
  }
  SyncRunContext ctx(const Device& d) {
    return {d.host(), [this] { return f.client(); }, &pull_report_work, &media_push_report_work};
  }
  json::Value push(const Device& d) {
    auto r = run_cloud_sync_push(ctx(d), d.root.string());
    EXPECT_TRUE(r) << fmt_app_error(r.error());
    return r ? *r : json::Value();
  }
  json::Value pull(const Device& d) {
    auto r = run_cloud_sync_pull(ctx(d), d.root.string());
    EXPECT_TRUE(r) << fmt_app_error(r.error());
    return r ? *r : json::Value();
  }
  static void write(const Device& d, const std::string& id, const std::string& text) {
    write_file(d.root / "items" / (id + ".q") / "source.kvq", text);
  }
  static std::string text(const Device& d, const std::string& id) {
    return read_file(d.root / "items" / (id + ".q") / "source.kvq");
  }

 public:
  static std::string lines(const std::string& id, const std::string& first,
                           const std::string& last) {
    return "%%KOVRIN-META v=0.1\n%% id: " + id +
           "\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\\begin{question}\n" + first +
           "\n第二行\n第三行\n第四行\n" + last + "\n\\end{question}\n";
  }
  SyncFixture f;
  Device a, b;
};

TEST_F(TwoDevicesTest, WhatOneDevicePushesTheOtherPullsAndEditsOnDifferentLinesMeet) {
  write(a, "q1", lines("q1", "甲", "乙"));
  write(a, "q2", lines("q2", "丙", "丁"));
  const json::Value first = push(a);
  EXPECT_EQ(first.find("push")->find("created")->as_uint(), 2u);
  const json::Value pulled = pull(b);
  EXPECT_EQ(pulled.find("pulledNew")->as_uint(), 2u);
  EXPECT_EQ(text(b, "q1"), text(a, "q1"));
  EXPECT_EQ(text(b, "q2"), text(a, "q2"));
  // Both edit q1, A its first line, B its last; each pulls before it pushes.
  write(a, "q1", lines("q1", "甲（A 改）", "乙"));
  write(b, "q1", lines("q1", "甲", "乙（B 改）"));
  push(a);
  const json::Value merged = pull(b);
  EXPECT_EQ(merged.find("mergedWritten")->as_uint(), 1u) << compact(merged);
  EXPECT_EQ(text(b, "q1"), lines("q1", "甲（A 改）", "乙（B 改）"));
  push(b);
  pull(a);
  EXPECT_EQ(text(a, "q1"), text(b, "q1"));
  EXPECT_EQ(f.cloud_questions().at("q1"), text(a, "q1"));
  // Nothing is left to send on either side.
  EXPECT_EQ(cloud_sync_status(a.host(), a.root.string())->find("pendingCount")->as_uint(), 0u);
  EXPECT_EQ(cloud_sync_status(b.host(), b.root.string())->find("pendingCount")->as_uint(), 0u);
}

// B merges A's edit cleanly, but its push fails; A then takes its edit back. B's next pull
// must take the withdrawal in (the base of that merge is the text A had pushed), so that B's
// next push does not send the withdrawn line back.
TEST_F(TwoDevicesTest, ACloudEditTakenBackAfterACleanMergeAndAFailedPushStaysTakenBack) {
  write(a, "q1", lines("q1", "甲", "乙"));
  push(a);  // push call 1
  pull(b);
  write(b, "q1", lines("q1", "甲", "乙（B 改）"));
  write(a, "q1", lines("q1", "甲（A 改）", "乙"));
  push(a);  // push call 2
  const json::Value merged = pull(b);
  EXPECT_GE(merged.find("mergedWritten")->as_uint(), 1u) << compact(merged);
  ASSERT_EQ(text(b, "q1"), lines("q1", "甲（A 改）", "乙（B 改）"));
  f.cloud.knobs(json::Object{{"failCalls", json::Object{{"push", json::Array{3}}}}});
  EXPECT_FALSE(run_cloud_sync_push(ctx(b), b.root.string()));  // push call 3 fails
  write(a, "q1", lines("q1", "甲", "乙"));
  push(a);  // push call 4: A's edit taken back
  ASSERT_EQ(f.cloud_questions().at("q1"), lines("q1", "甲", "乙"));
  pull(b);
  EXPECT_EQ(text(b, "q1"), lines("q1", "甲", "乙（B 改）"));
  push(b);
  EXPECT_EQ(f.cloud_questions().at("q1"), lines("q1", "甲", "乙（B 改）"));
  pull(a);
  EXPECT_EQ(text(a, "q1"), lines("q1", "甲", "乙（B 改）"));
}

// More changed questions than one push request takes go as whole-library bundles. What a
// bundle sent is the base of the next merge too: B's edit of another line of a question A
// bundled meets A's own later edit in a merge, instead of being skipped for want of a base
// (and then overwritten by A's next push).
TEST_F(TwoDevicesTest, WhatABundleSentIsTheBaseOfTheNextMerge) {
  for (int i = 0; i < 201; ++i) {
    const std::string id = "b" + std::to_string(i);
    write(a, id, lines(id, "甲", "乙"));
  }
  const json::Value sent = push(a);
  ASSERT_EQ(sent.find("push")->find("bundled")->as_uint(), 201u) << compact(sent);
  pull(b);
  write(b, "b7", lines("b7", "甲", "乙（B 改）"));
  push(b);
  write(a, "b7", lines("b7", "甲（A 改）", "乙"));
  const json::Value merged = pull(a);
  EXPECT_GE(merged.find("mergedWritten")->as_uint(), 1u) << compact(merged);
  EXPECT_EQ(merged.find("skippedConflict")->as_uint(), 0u) << compact(merged);
  EXPECT_EQ(text(a, "b7"), lines("b7", "甲（A 改）", "乙（B 改）"));
  push(a);
  pull(b);
  EXPECT_EQ(text(b, "b7"), lines("b7", "甲（A 改）", "乙（B 改）"));
}

// The question files of a device: id -> text.
std::map<std::string, std::string> question_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "items", ec)) {
    const fs::path source = e.path() / "source.kvq";
    if (fs::is_regular_file(source)) out[e.path().stem().string()] = read_file(source);
  }
  return out;
}

// The questions of `got` that are not as `want` has them, each with what is wrong (a cut or
// emptied file shows as its size), and those of `want` that are missing.
std::map<std::string, std::string> damaged(const std::map<std::string, std::string>& got,
                                           const std::map<std::string, std::string>& want) {
  std::map<std::string, std::string> out;
  for (const auto& [id, text] : got) {
    auto it = want.find(id);
    if (it == want.end()) {
      out[id] = "not expected";
    } else if (text != it->second) {
      out[id] = std::to_string(text.size()) + " bytes of " + std::to_string(it->second.size());
    }
  }
  for (const auto& [id, text] : want)
    if (!got.contains(id)) out[id] = "missing";
  return out;
}
using Damage = std::map<std::string, std::string>;

// A question long enough that a cut of it is not the whole.
std::string long_question(const std::string& id) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "长";
  return TwoDevicesTest::lines(id, "甲" + body, "乙");
}

// B's pull is killed while it writes a new question's file. Its next pull writes the question
// whole, its push sends nothing cut, and neither device nor the cloud ends with the question
// emptied or cut.
TEST_F(TwoDevicesTest, APullKilledWhileWritingANewQuestionEmptiesItNowhere) {
  write(a, "q1", lines("q1", "甲", "乙"));
  push(a);
  pull(b);
  write(a, "n1", long_question("n1"));
  push(a);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    internal::partial_write_probe() = [](const fs::path&) { ::raise(SIGKILL); };
    (void)run_cloud_sync_pull(ctx(b), b.root.string());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the pull was not killed";
  const json::Value again = pull(b);
  EXPECT_TRUE(again.find("unreadable")->as_array().empty()) << compact(again);
  push(b);
  pull(a);
  const std::map<std::string, std::string> want = {{"n1", long_question("n1")},
                                                   {"q1", lines("q1", "甲", "乙")}};
  EXPECT_EQ(damaged(question_files(b.root), want), Damage{});
  EXPECT_EQ(damaged(question_files(a.root), want), Damage{});
  EXPECT_EQ(damaged(f.cloud_questions(), want), Damage{});
}

// B's library lies on a small disk that fills during its pull: what did not fit is not there at
// all, nothing cut or empty is pushed, A keeps every question whole, and once there is room the
// next pull brings the rest.
TEST_F(TwoDevicesTest, APullIntoAFullDiskEmptiesNoQuestionOnEitherDevice) {
  if (!kovrin::testing::in_rerun()) {
    if (std::system("unshare --mount true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "cannot make a mount namespace here (needs root or CAP_SYS_ADMIN)";
    auto r =
        kovrin::testing::rerun_current_test({"unshare", "--mount", "--propagation", "private"}, {});
    EXPECT_TRUE(r.passed()) << "the test failed inside its mount namespace:\n" << r.output;
    return;
  }
  // A tmpfs of 40 pages holds a third of the questions.
  ASSERT_EQ(std::system(("mount -t tmpfs -o size=160k tmpfs " + b.root.string()).c_str()), 0);
  fs::copy_file(f.root() / ".kovrinlib", b.root / ".kovrinlib");
  std::map<std::string, std::string> want;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "d" + std::to_string(i);
    want[id] = long_question(id);
    write(a, id, want[id]);
  }
  push(a);
  auto db = open_sync_db(b.host(), f.uuid);
  ASSERT_TRUE(db) << fmt_app_error(db.error());
  auto full = apply_pulled_changes(f.client(), f.uuid, b.root, *db);
  ASSERT_TRUE(full) << fmt_app_error(full.error());
  EXPECT_FALSE(full->unreadable.empty()) << "the disk did not fill";
  EXPECT_LT(full->pulled_new, 40u);
  // What B holds is whole; what did not fit is missing.
  Damage left = damaged(question_files(b.root), want);
  std::erase_if(left, [](const auto& d) { return d.second == "missing"; });
  EXPECT_EQ(left, Damage{});
  // Nothing of B's goes to the cloud, and A keeps what it has.
  auto pushed = build_push_bundle(f.client(), f.uuid, b.id, b.root, *db);
  ASSERT_TRUE(pushed) << fmt_app_error(pushed.error());
  EXPECT_EQ(pushed->pushed + pushed->bundled, 0u);
  pull(a);
  EXPECT_EQ(damaged(question_files(a.root), want), Damage{});
  EXPECT_EQ(damaged(f.cloud_questions(), want), Damage{});
  // Room again: the next pull completes B.
  ASSERT_EQ(std::system(("mount -o remount,size=4m " + b.root.string()).c_str()), 0);
  auto rest = apply_pulled_changes(f.client(), f.uuid, b.root, *db);
  ASSERT_TRUE(rest) << fmt_app_error(rest.error());
  EXPECT_TRUE(rest->unreadable.empty());
  EXPECT_EQ(damaged(question_files(b.root), want), Damage{});
}

// The cloud holds a text under q2 that declares the id q1 (which B already has). B's pull puts
// it aside as unreadable instead of writing a second q1, so B's later pulls and pushes are not
// refused for a duplicate id.
TEST_F(TwoDevicesTest, APulledTextDeclaringAnotherQuestionsIdIsPutAside) {
  write(a, "q1", lines("q1", "甲", "乙"));
  push(a);
  pull(b);
  f.cloud.edit_as_other_device(json::Object{
      {"libraryId", f.uuid}, {"localQid", "q2"}, {"sourceTex", lines("q1", "冒名", "顶替")}});
  f.cloud.edit_as_other_device(json::Object{
      {"libraryId", f.uuid}, {"localQid", "q3"}, {"sourceTex", lines("q3", "丙", "丁")}});
  const json::Value pulled = pull(b);
  const json::Array& unreadable = pulled.find("unreadable")->as_array();
  ASSERT_EQ(unreadable.size(), 1u) << compact(pulled);
  EXPECT_EQ(unreadable[0].find("localQid")->as_string(), "q2");
  EXPECT_EQ(unreadable[0].find("reason")->as_string(),
            "云端文本声明的 META id `q1` 与题目 id `q2` 不一致，已搁置，未写入");
  EXPECT_FALSE(fs::exists(b.root / "items/q2.q"));
  EXPECT_EQ(text(b, "q3"), lines("q3", "丙", "丁"));
  // Neither the next pull nor a push is refused.
  write(b, "q1", lines("q1", "甲（B 改）", "乙"));
  EXPECT_TRUE(run_cloud_sync_push(ctx(b), b.root.string()));
  EXPECT_TRUE(run_cloud_sync_pull(ctx(b), b.root.string()));
  EXPECT_EQ(f.cloud_questions().at("q1"), lines("q1", "甲（B 改）", "乙"));
}

TEST_F(TwoDevicesTest, AConfirmedDeletionOnOneDeviceRemovesTheQuestionOnTheOther) {
  write(a, "q1", lines("q1", "甲", "乙"));
  write(a, "q2", lines("q2", "丙", "丁"));
  push(a);
  pull(b);
  fs::remove_all(a.root / "items/q2.q");
  auto confirmed = run_cloud_sync_confirm_deletions(ctx(a), a.root.string(), {"q2"});
  ASSERT_TRUE(confirmed) << fmt_app_error(confirmed.error());
  EXPECT_EQ(confirmed->find("confirmed")->as_uint(), 1u);
  EXPECT_FALSE(f.cloud_questions().contains("q2"));
  const json::Value pulled = pull(b);
  EXPECT_EQ(pulled.find("deletedLocal")->as_uint(), 1u);
  EXPECT_FALSE(fs::exists(b.root / "items/q2.q/source.kvq"));
  EXPECT_EQ(text(b, "q1"), text(a, "q1"));
}

TEST_F(TwoDevicesTest, ARenameInTheCloudReachesTheOtherDevice) {
  write(a, "q1", lines("q1", "甲", "乙"));
  push(a);
  pull(b);
  f.cloud.edit_as_other_device(
      json::Object{{"libraryId", f.uuid}, {"localQid", "q1"}, {"rename", "q9"}});
  const json::Value pulled = pull(b);
  EXPECT_EQ(pulled.find("renamed")->as_uint(), 1u);
  EXPECT_TRUE(fs::exists(b.root / "items/q9.q/source.kvq"));
  EXPECT_FALSE(fs::exists(b.root / "items/q1.q/source.kvq"));
}

// Both devices edit the same line: A's pull ends in a conflict copy, and until the teacher
// settles it on A no push of A sends its text, so the cloud keeps B's edit; once settled, A's
// choice goes up.
TEST_F(TwoDevicesTest, ASameLineEditKeepsTheOtherDevicesTextInTheCloudUntilSettledHere) {
  write(a, "q1", lines("q1", "甲", "乙"));
  push(a);
  pull(b);
  const std::string theirs = lines("q1", "甲（B 改）", "乙");
  const std::string mine = lines("q1", "甲（A 改）", "乙");
  write(b, "q1", theirs);
  push(b);
  ASSERT_EQ(f.cloud_questions().at("q1"), theirs);
  write(a, "q1", mine);

  // One sync round of A: the pull leaves the conflict, the push that follows sends nothing.
  const json::Value pulled = pull(a);
  // (One conflict, however many times the feed carries the question.)
  EXPECT_EQ(pulled.find("conflictsWritten")->as_uint(), 1u) << compact(pulled);
  EXPECT_EQ(text(a, "q1"), mine);
  const json::Value pushed = push(a);
  const json::Value* report = pushed.find("push");
  ASSERT_NE(report, nullptr) << compact(pushed);
  EXPECT_EQ(report->find("pushed")->as_uint(), 0u) << compact(pushed);
  EXPECT_EQ(report->find("skipped")->as_uint(), 1u) << compact(pushed);
  EXPECT_EQ(f.cloud_questions().at("q1"), theirs);
  // Later rounds hold it back too, and B's next pull finds its own text still in place.
  pull(a);
  push(a);
  EXPECT_EQ(f.cloud_questions().at("q1"), theirs);
  pull(b);
  EXPECT_EQ(text(b, "q1"), theirs);

  // Settled on A by keeping its own text: the next push sends it.
  auto db = open_sync_db(a.host(), f.uuid);
  ASSERT_TRUE(db) << fmt_app_error(db.error());
  auto row = sync_state_by_local_qid(*db, "q1");
  ASSERT_TRUE(row && *row);
  auto settled = apply_sync_conflict_choice(*db, a.root, (*row)->cloud_uuid,
                                            SyncConflictChoice::mine, f.client());
  ASSERT_TRUE(settled) << fmt_app_error(settled.error());
  // A pull that brings B's change again does not reopen what was settled.
  const json::Value replayed = pull(a);
  EXPECT_EQ(replayed.find("conflictsWritten")->as_uint(), 0u) << compact(replayed);
  EXPECT_FALSE(fs::exists(a.root / ".index" / "sync-conflicts" / (*row)->cloud_uuid));
  EXPECT_EQ(text(a, "q1"), mine);
  const json::Value after = push(a);
  EXPECT_EQ(after.find("push")->find("updated")->as_uint(), 1u) << compact(after);
  EXPECT_EQ(f.cloud_questions().at("q1"), mine);
  pull(b);
  EXPECT_EQ(text(b, "q1"), mine);
}

// A conflict on A whose mine.kvq or theirs.kvq a clean-up took out of its folder is still the
// teacher's to settle: A's status, pull and push leave it listed and the cloud with B's edit.
// Then the teacher's choice decides, a choice of the cloud's side fetching its text again, and
// B's edit is kept unless A's own text was chosen.
struct SideGone {
  const char* removed;
  const char* choice;
  friend void PrintTo(const SideGone& s, std::ostream* os) {
    *os << s.removed << " gone, " << s.choice << " chosen";
  }
};

class ConflictSideGone : public TwoDevicesTest, public ::testing::WithParamInterface<SideGone> {
 protected:
  std::size_t listed_on_a() {
    auto db = open_sync_db(a.host(), f.uuid);
    EXPECT_TRUE(db) << fmt_app_error(db.error());
    if (!db) return 99;
    auto list = list_sync_conflicts(a.root, *db);
    return list ? list->size() : 99;
  }
};

TEST_P(ConflictSideGone, OnlyTheTeachersChoiceSettlesIt) {
  const std::string choice = GetParam().choice;
  write(a, "q1", lines("q1", "甲", "乙"));
  push(a);
  pull(b);
  const std::string theirs = lines("q1", "甲（B 改）", "乙");
  const std::string mine = lines("q1", "甲（A 改）", "乙");
  const std::string merged = lines("q1", "甲（A 改，B 改）", "乙");
  write(b, "q1", theirs);
  push(b);
  // A change after B's, so that A's later pulls are not handed B's change again (which would
  // write the conflict's folder anew).
  write(b, "z1", lines("z1", "丙", "丁"));
  push(b);
  write(a, "q1", mine);
  ASSERT_EQ(pull(a).find("conflictsWritten")->as_uint(), 1u);
  std::string cloud_id;
  {
    auto db = open_sync_db(a.host(), f.uuid);
    ASSERT_TRUE(db) << fmt_app_error(db.error());
    auto row = sync_state_by_local_qid(*db, "q1");
    ASSERT_TRUE(row && *row);
    cloud_id = (*row)->cloud_uuid;
  }
  const fs::path folder = a.root / ".index" / "sync-conflicts" / cloud_id;
  ASSERT_TRUE(fs::remove(folder / GetParam().removed));

  auto status = cloud_sync_status(a.host(), a.root.string());
  ASSERT_TRUE(status) << fmt_app_error(status.error());
  EXPECT_EQ(listed_on_a(), 1u);
  pull(a);
  EXPECT_EQ(listed_on_a(), 1u);
  push(a);
  EXPECT_EQ(listed_on_a(), 1u);
  EXPECT_FALSE(fs::exists(folder / GetParam().removed));
  EXPECT_EQ(text(a, "q1"), mine);
  EXPECT_EQ(f.cloud_questions().at("q1"), theirs);

  if (choice == "merged") {
    // The teacher finished the merge in its copy.
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().find("(云端冲突副本)") != std::string::npos)
        write_file(e.path(), merged);
  }
  {
    auto db = open_sync_db(a.host(), f.uuid);
    ASSERT_TRUE(db) << fmt_app_error(db.error());
    auto settled = apply_sync_conflict_choice(
        *db, a.root, cloud_id, parse_sync_conflict_choice(choice).value(), f.client());
    ASSERT_TRUE(settled) << fmt_app_error(settled.error());
  }
  EXPECT_EQ(listed_on_a(), 0u);
  push(a);
  pull(b);
  const std::string want = choice == "mine" ? mine : choice == "theirs" ? theirs : merged;
  EXPECT_EQ(text(a, "q1"), want);
  EXPECT_EQ(f.cloud_questions().at("q1"), want);
  EXPECT_EQ(text(b, "q1"), want);
}

INSTANTIATE_TEST_SUITE_P(
    EachSideAndChoice, ConflictSideGone,
    ::testing::Values(SideGone{"mine.kvq", "mine"}, SideGone{"mine.kvq", "theirs"},
                      SideGone{"mine.kvq", "merged"}, SideGone{"theirs.kvq", "mine"},
                      SideGone{"theirs.kvq", "theirs"}, SideGone{"theirs.kvq", "merged"}),
    [](const ::testing::TestParamInfo<SideGone>& info) {
      std::string name = std::string(info.param.removed) + "_gone_chose_" + info.param.choice;
      std::replace(name.begin(), name.end(), '.', '_');
      return name;
    });

// The text of question `id` whose upload (the compact JSON a push sends) is `bytes` long.
std::string question_of_upload_size(const std::string& id, std::uint64_t bytes) {
  auto size = [&](std::size_t n) {
    const std::string t = TwoDevicesTest::lines(id, std::string(n, 'x'), "乙");
    return upload_size({id, t, meta_to_json(t)});
  };
  const std::string t = TwoDevicesTest::lines(id, std::string(bytes - size(0), 'x'), "乙");
  EXPECT_EQ(upload_size({id, t, meta_to_json(t)}), bytes);
  return t;
}

std::string padded_id(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%03d", prefix, i);
  return buf;
}

// A question that no page of the change feed could carry would stop every other device's pull
// for good: the push keeps it here, names it with its size, and sends the rest.
TEST_F(TwoDevicesTest, AQuestionTooLargeForAPageStaysHereAndTheOtherDeviceStillPulls) {
  const struct {
    const char* name;
    int count;
    std::size_t body;  // characters of each question's first line
  } cases[] = {{"big", 2, 4'718'592}, {"mid", 100, 94'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (int i = 0; i < c.count; ++i) {
      ids.push_back(padded_id(c.name, i));
      write(a, ids.back(), lines(ids.back(), std::string(c.body, 'x'), "乙"));
    }
    const std::string small = std::string(c.name) + "-small";
    write(a, small, lines(small, "甲", "乙"));
    const json::Value pushed = push(a);
    const json::Value* report = pushed.find("push");
    ASSERT_NE(report, nullptr) << compact(pushed);
    EXPECT_EQ(report->find("created")->as_uint(), 1u);
    std::vector<std::string> refused;
    for (const json::Value& u : report->find("unreadable")->as_array()) {
      const std::string qid = u.find("localQid")->as_string();
      const std::string t = text(a, qid);
      EXPECT_EQ(u.find("reason")->as_string(),
                oversized_question_reason(upload_size({qid, t, meta_to_json(t)})));
      refused.push_back(qid);
    }
    EXPECT_EQ(refused, ids);
    for (const std::string& id : ids) EXPECT_FALSE(f.cloud_questions().contains(id)) << id;
    EXPECT_EQ(f.cloud_questions().at(small), text(a, small));
    // The other device pulls what went, and nothing stops its next pulls.
    const json::Value pulled = pull(b);
    ASSERT_NE(pulled.find("pulledNew"), nullptr);
    EXPECT_EQ(pulled.find("pulledNew")->as_uint(), 1u) << compact(pulled).substr(0, 300);
    EXPECT_EQ(text(b, small), text(a, small));
    EXPECT_FALSE(fs::exists(b.root / "items" / (ids[0] + ".q")));
    // Still refused next time, still named.
    const json::Value again = push(a);
    ASSERT_NE(again.find("push"), nullptr);
    EXPECT_EQ(again.find("push")->find("unreadable")->as_array().size(), ids.size());
    EXPECT_EQ(again.find("push")->find("created")->as_uint(), 0u);
    for (const std::string& id : ids) fs::remove_all(a.root / "items" / (id + ".q"));
  }
}

// The limit is what a full page can carry: a hundred questions at it arrive in one page; one
// byte more is refused.
TEST_F(TwoDevicesTest, AFullPageOfQuestionsAtTheSizeLimitArrives) {
  for (int i = 0; i < 100; ++i)
    write(a, padded_id("q", i),
          question_of_upload_size(padded_id("q", i), kMaxPushedQuestionBytes));
  write(a, "over", question_of_upload_size("over", kMaxPushedQuestionBytes + 1));
  const json::Value pushed = push(a);
  ASSERT_NE(pushed.find("push"), nullptr);
  EXPECT_EQ(pushed.find("push")->find("created")->as_uint(), 100u);
  const auto& unreadable = pushed.find("push")->find("unreadable")->as_array();
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].find("localQid")->as_string(), "over");
  EXPECT_EQ(unreadable[0].find("reason")->as_string(),
            oversized_question_reason(kMaxPushedQuestionBytes + 1));
  const json::Value pulled = pull(b);
  ASSERT_NE(pulled.find("pulledNew"), nullptr);
  EXPECT_EQ(pulled.find("pulledNew")->as_uint(), 100u);
  for (int i : {0, 57, 99}) EXPECT_EQ(text(b, padded_id("q", i)), text(a, padded_id("q", i)));
  EXPECT_EQ(f.requests_to("changes").size(), 1u);  // one page held them all
}

// What an older device pushed before the limit, the pull meets as a reply over the reading cap:
// it says so, not that the reply is bad UTF-8 or JSON, and applies nothing of it.
TEST_F(TwoDevicesTest, AChangePageOverTheReadingCapSaysSo) {
  for (const char* id : {"h1", "h2"})
    f.cloud.edit_as_other_device(json::Object{{"libraryId", f.uuid},
                                              {"localQid", id},
                                              {"sourceTex", lines(
                                                                id,
                                                                [] {
                                                                  std::string s;
                                                                  while (s.size() < 4'718'592)
                                                                    s += "题";
                                                                  return s;
                                                                }(),
                                                                "乙")}});
  auto r = run_cloud_sync_pull(ctx(b), b.root.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_app_error(r.error()), "E-EXT-SYNC-HTTP: 读响应体失败：响应体超过 8 MiB 上限");
  EXPECT_FALSE(fs::exists(b.root / "items"));
}

// The media download refuses private addresses, so this one runs in a network namespace of
// its own where the fake's download addresses name a public one.
TEST(TwoDevicesMedia, BRegistersTheLibraryAndTheMediaAPushedArriveWithItsQuestions) {
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_network_namespace();
  SyncFixture f("dev-A", "0.0.0.0");
  ASSERT_TRUE(f.cloud.running());
  f.cloud.knobs({{"cosDomain", "localhost"},
                 {"cosHost", "{bucket}.cos.{region}.localhost"},
                 {"objectBase", std::string("http://") + kovrin::testing::kNamespacePublicV4 + ":" +
                                    std::to_string(f.cloud.port())}});
  set_cos_endpoint_pattern("http://{bucket}.cos.{region}.localhost:" +
                           std::to_string(f.cloud.port()));
  struct Restore {
    ~Restore() { set_cos_endpoint_pattern(std::string(kDefaultCosEndpoint)); }
  } restore;
  const Device a{f.root(), f.dir.path() / "data", "dev-A"};
  const Device b{f.dir.path() / "libB", f.dir.path() / "dataB", "dev-B"};
  fs::create_directories(b.root);
  fs::copy_file(f.root() / ".kovrinlib", b.root / ".kovrinlib");
  auto ctx = [&](const Device& d) {
    return SyncRunContext{d.host(), [&f] { return f.client(); }, &pull_report_work,
                          &media_push_report_work};
  };
  write_file(a.root / "items/q1.q/source.kvq", TwoDevicesTest::lines("q1", "甲", "乙"));
  write_file(a.root / "items/q1.q/assets/fig.png", "picture bytes");
  auto pushed = run_cloud_sync_push(ctx(a), a.root.string());
  ASSERT_TRUE(pushed) << fmt_app_error(pushed.error());
  EXPECT_EQ(compact(*pushed->find("media")),
            R"({"uploaded":1,"deduped":0,"refsRegistered":1,"failed":[],"error":null})");
  auto id = register_cloud_library(f.client(), b.host(), b.root, std::nullopt, std::nullopt);
  ASSERT_TRUE(id) << fmt_app_error(id.error());
  EXPECT_EQ(*id, f.uuid);
  auto pulled = run_cloud_sync_pull(ctx(b), b.root.string());
  ASSERT_TRUE(pulled) << fmt_app_error(pulled.error());
  EXPECT_EQ(pulled->find("pulledNew")->as_uint(), 1u);
  EXPECT_EQ(pulled->find("mediaHydrated")->as_uint(), 1u) << compact(*pulled);
  EXPECT_EQ(read_file(b.root / "items/q1.q/assets/fig.png"), "picture bytes");
  EXPECT_TRUE(cloud_sync_status(b.host(), b.root.string())->find("registered")->as_bool());
}

}  // namespace
}  // namespace kovrin::app
