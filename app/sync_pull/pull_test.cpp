#include "app/sync_pull/pull.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>

#include "app/cloud_sync/sync_state_store.hpp"
#include "app/index/testing/index_conn.hpp"
#include "app/index/testing/index_test_util.hpp"
#include "app/sync_client/testing/fake_cloud.hpp"
#include "app/sync_media/testing/media_cloud.hpp"
#include "app/sync_pull/conflict_copies.hpp"
#include "app/sync_pull/resolve_conflict.hpp"
#include "app/sync_pull/testing/sync_library.hpp"
#include "base/clock.hpp"
#include "base/json/writer.hpp"
#include "base/testing/network_namespace.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using testing::item_path;
using testing::lined_question;

// The pull against the fake cloud: the library is registered there, its questions written by
// "another device" through the fake's control calls.
inline constexpr char kLoopback[] = "127.0.0.1";
inline constexpr char kEveryAddress[] = "0.0.0.0";

template <const char* Host>
class PullOn : public testing::SyncLibrary {
 protected:
  void SetUp() override {
    SyncLibrary::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(cloud.running());
    cloud.seed_user("t1", "rt-1");
    cloud.seed_library(uuid, "t1");
    client = testing::fake_cloud_client(cloud.base(), cloud.port(), "rt-1");
  }
  void cloud_writes(const std::string& qid, const std::string& text) {
    cloud.edit_as_other_device(
        json::Object{{"libraryId", uuid}, {"localQid", qid}, {"sourceTex", text}});
  }
  PullReport pull() {
    auto r = apply_pulled_changes(client, uuid, root, *db);
    EXPECT_TRUE(r) << (r ? "" : fmt_app_error(r.error()));
    return r ? *r : PullReport{};
  }
  // Another question changes after the one under test, so that the test's change is not among
  // those of the last revision, which the next pull is handed again.
  void filler() {
    ++fillers;
    cloud_writes("filler", lined_question("filler", {"填充 " + std::to_string(fillers)}));
  }
  std::optional<std::string> last_pull_rev() { return *sync_meta_get(*db, "last_pull_rev"); }
  std::string cloud_id_of(std::string_view qid) {
    auto r = sync_state_by_local_qid(*db, qid);
    return r && *r ? (*r)->cloud_uuid : std::string();
  }

  test_support::FakeCloud cloud{Host};
  SyncApiClient client;
  int fillers = 0;
  const std::string t0 = lined_question(
      "q1", {"第一行", "第二行", "第三行", "第四行", "第五行", "第六行", "第七行", "第八行"});
};
using PullTest = PullOn<kLoopback>;
// The media downloads go through the guarded public client, which refuses loopback: these
// tests run in a network namespace of their own, where the fake's download addresses name a
// public-range address.
using MediaPullTest = PullOn<kEveryAddress>;

TEST_F(PullTest, BringsEveryQuestionAndASecondPullChangesNothing) {
  cloud_writes("q1", t0);
  cloud_writes("q2", lined_question("q2", {"二"}));
  cloud_writes("q3", "");  // an empty text is a text
  const PullReport first = pull();
  EXPECT_EQ(first.pulled_new, 3u);
  EXPECT_EQ(first.unreadable, std::vector<QidReason>{});
  EXPECT_EQ(file_text("q1"), t0);
  EXPECT_EQ(file_text("q2"), lined_question("q2", {"二"}));
  EXPECT_TRUE(exists(item_path("q3")));
  EXPECT_EQ(last_pull_rev(), "3");
  EXPECT_EQ(base_text(cloud_id_of("q1")), t0);
  EXPECT_EQ(row(cloud_id_of("q1"))->base_hash, sync_text_hash(t0));

  const auto stamp = fs::last_write_time(root / item_path("q1"));
  const PullReport second = pull();
  EXPECT_EQ(second, PullReport{});
  EXPECT_EQ(fs::last_write_time(root / item_path("q1")), stamp);
  EXPECT_EQ(last_pull_rev(), "3");
}

TEST_F(PullTest, EditsOnDifferentLinesMergeAndOnTheSameLineGoAsideUntilResolved) {
  cloud_writes("q1", t0);
  pull();
  const std::string cid = cloud_id_of("q1");
  put("q1", lined_question("q1", {"第一行", "本地二", "第三行", "第四行", "第五行", "第六行",
                                  "第七行", "第八行"}));
  cloud_writes("q1", lined_question("q1", {"第一行", "第二行", "第三行", "第四行", "第五行",
                                           "第六行", "云端七", "第八行"}));
  EXPECT_GE(pull().merged_written, 1u);
  const std::string merged = lined_question(
      "q1", {"第一行", "本地二", "第三行", "第四行", "第五行", "第六行", "云端七", "第八行"});
  EXPECT_EQ(file_text("q1"), merged);

  const std::string mine = lined_question(
      "q1", {"第一行", "本地二", "第三行", "本地四", "第五行", "第六行", "云端七", "第八行"});
  put("q1", mine);
  cloud_writes("q1", lined_question("q1", {"第一行", "第二行", "第三行", "云端四", "第五行",
                                           "第六行", "云端七", "第八行"}));
  const PullReport conflicted = pull();
  EXPECT_GE(conflicted.conflicts_written, 1u);
  EXPECT_EQ(conflicted.merged_written, 0u);
  EXPECT_EQ(file_text("q1"), mine);
  scan();
  auto listed = cloud_sync_list_conflicts(state, host());
  ASSERT_TRUE(listed && !listed->empty());
  // The feed hands the last revision back at every pull, so the conflict may be written more
  // than once, each time into a newer copy; the teacher settles the newest.
  std::sort(listed->begin(), listed->end(),
            [](const auto& a, const auto& b) { return a.copy_rel < b.copy_rel; });
  const SyncConflictEntry& newest = listed->back();
  EXPECT_EQ(newest.local_qid, "q1");
  EXPECT_EQ(newest.mine, mine);
  EXPECT_NE(newest.merged->find("<<<<<<< ours\n"), std::string::npos);

  const std::string settled = lined_question(
      "q1", {"第一行", "本地二", "第三行", "商定四", "第五行", "第六行", "云端七", "第八行"});
  write_file(root / newest.copy_rel, settled);
  const std::int64_t synced_before = row(cid)->synced_at;
  kovrin::ScopedFakeClock clock((synced_before + 60) * 1000);
  auto done = cloud_sync_resolve_conflict(state, host(), client, cid, SyncConflictChoice::merged);
  ASSERT_TRUE(done) << fmt_app_error(done.error());
  EXPECT_EQ(file_text("q1"), settled);
  EXPECT_EQ(row(cid)->synced_at, synced_before + 60);
  EXPECT_FALSE(fs::exists(sync_conflict_dir(root, cid)));
  EXPECT_NE(testutil::value(testing_conn(index()), "SELECT raw FROM docs WHERE qid = 'q1'")
                .find("商定四"),
            std::string::npos);
}

// The cloud changes line 5, the pull fast-forwards; the cloud then takes that change back
// while the teacher edits line 7: the merge must keep the cloud's revert.
TEST_F(PullTest, AFastForwardFollowedByACloudRevertKeepsTheRevert) {
  cloud_writes("q1", t0);
  filler();
  pull();
  cloud_writes("q1", lined_question("q1", {"第一行", "第二行", "第三行", "第四行", "改五", "第六行",
                                           "第七行", "第八行"}));
  filler();
  EXPECT_GE(pull().pulled_updated, 1u);
  cloud_writes("q1", t0);
  filler();
  put("q1", lined_question("q1", {"第一行", "第二行", "第三行", "第四行", "改五", "第六行",
                                  "本地七", "第八行"}));
  const PullReport report = pull();
  EXPECT_GE(report.merged_written, 1u);
  EXPECT_EQ(report.conflicts_written, 0u);
  EXPECT_EQ(file_text("q1"), lined_question("q1", {"第一行", "第二行", "第三行", "第四行", "第五行",
                                                   "第六行", "本地七", "第八行"}));
}

TEST_F(PullTest, ARenameWithATextChangeArrivesAsBoth) {
  cloud_writes("q1", t0);
  filler();
  pull();
  const std::string renamed = lined_question("q9", {"改名后的题干"});
  cloud.edit_as_other_device(json::Object{
      {"libraryId", uuid}, {"localQid", "q1"}, {"rename", "q9"}, {"sourceTex", renamed}});
  filler();
  const PullReport report = pull();
  EXPECT_EQ(report.renamed, 1u);
  EXPECT_EQ(report.unreadable, std::vector<QidReason>{});
  EXPECT_FALSE(exists("items/q1.q"));
  EXPECT_EQ(file_text("q9"), renamed);
  EXPECT_EQ(sync_state_by_local_qid(*db, "q9").value()->base_hash, sync_text_hash(renamed));
  EXPECT_EQ(pull(), PullReport{});
}

TEST_F(PullTest, ACloudDeletionRemovesOnlyAnUneditedFile) {
  cloud_writes("q1", t0);
  cloud_writes("q2", lined_question("q2", {"二"}));
  pull();
  write_file(root / "items" / "q2.q" / "assets" / "a.png", "png");
  put("q1", lined_question("q1", {"本地改过"}));
  for (const char* qid : {"q1", "q2"})
    cloud.edit_as_other_device(
        json::Object{{"libraryId", uuid}, {"localQid", qid}, {"delete", true}});
  const PullReport report = pull();
  EXPECT_EQ(report.deleted_local, 1u);
  EXPECT_EQ(report.skipped_conflict, 1u);
  EXPECT_EQ(file_text("q1"), lined_question("q1", {"本地改过"}));
  EXPECT_FALSE(exists(item_path("q2")));
  EXPECT_TRUE(exists("items/q2.q/assets/a.png"));  // the folder stays while it holds more
  EXPECT_TRUE(sync_state_by_local_qid(*db, "q1").value().has_value());
  EXPECT_FALSE(sync_state_by_local_qid(*db, "q2").value().has_value());
}

// One change that cannot go through keeps last_pull_rev where it was, so the next pull fetches
// the whole range again; the good changes around it are applied and found applied.
TEST_F(PullTest, AFailingChangePinsThePullPosition) {
  cloud_writes("q1", t0);
  cloud_writes("BAD", "x");
  cloud_writes("q2", lined_question("q2", {"二"}));
  const PullReport first = pull();
  EXPECT_EQ(first.pulled_new, 2u);
  ASSERT_EQ(first.unreadable.size(), 1u);
  EXPECT_EQ(first.unreadable[0].local_qid, "BAD");
  EXPECT_TRUE(first.unreadable[0].reason.starts_with("非法 local_qid："))
      << first.unreadable[0].reason;
  EXPECT_EQ(last_pull_rev(), std::nullopt);
  const PullReport again = pull();
  EXPECT_EQ(again.pulled_new, 0u);
  EXPECT_EQ(again.pulled_updated, 0u);  // replayed, and recognised as applied
  EXPECT_EQ(again.unreadable.size(), 1u);
  EXPECT_EQ(last_pull_rev(), std::nullopt);
}

// A new question's file that an earlier pull left empty or cut short (it wrote new files in
// place, and was killed or ran out of disk) is written whole; a file there that holds anything
// else is not touched.
TEST_F(PullTest, AnEmptyOrCutFileAnEarlierPullLeftIsWrittenWholeAndNothingElseIs) {
  auto whole = [](const std::string& id) {
    return lined_question(id, {"第一行", "第二行", "第三行", "第四行", "第五行"});
  };
  const struct {
    std::string id;
    std::string there;  // what the library holds at the question's path
    bool replaced;
  } cases[] = {
      {"c-empty", "", true},
      {"c-half", whole("c-half").substr(0, whole("c-half").find("第三行")), true},
      {"c-last", whole("c-last").substr(0, whole("c-last").size() - 1), true},
      {"c-other", lined_question("c-other", {"本地另写的"}), false},
      {"c-longer", whole("c-longer") + "\n本地多一行\n", false},
  };
  for (const auto& c : cases) {
    put(c.id, c.there);
    cloud_writes(c.id, whole(c.id));
  }
  const PullReport report = pull();
  EXPECT_EQ(report.pulled_new, 3u);
  std::vector<std::string> refused;
  for (const QidReason& q : report.unreadable) refused.push_back(q.local_qid);
  EXPECT_EQ(refused, (std::vector<std::string>{"c-other", "c-longer"}));
  for (const auto& c : cases)
    EXPECT_EQ(file_text(c.id), c.replaced ? whole(c.id) : c.there) << c.id;
  // The report says which file was in the way, in the pull's own code.
  for (const QidReason& q : report.unreadable)
    EXPECT_EQ(q.reason,
              "Command { code: \"E-CMD-SYNC-PATH-EXISTS\", message_key: "
              "\"errors.cloudSync.command\", context: null, detail: \"本地已存在同名文件 " +
                  (root / item_path(q.local_qid)).string() + "：File exists\" }");
}

TEST_F(PullTest, PagesAreFollowedToTheEnd) {
  cloud.knobs(json::Object{{"changesPageSize", 2}});
  for (int i = 0; i < 5; ++i) {
    const std::string id = "p" + std::to_string(i);
    cloud_writes(id, lined_question(id, {"x"}));
  }
  EXPECT_EQ(pull().pulled_new, 5u);
  EXPECT_EQ(last_pull_rev(), "5");
}

// What a pull writes to sync.db follows its changes: its rows go in one transaction a page, and a
// pull of one change into a library of 30 synchronised questions writes that question's rows and
// the pull position, nothing of the other 29 (no media snapshot stored again unchanged, no media
// mark cleared that is not there).
TEST_F(PullTest, TheSyncDatabaseWritesOfAPullFollowItsChanges) {
  cloud.knobs(json::Object{{"changesPageSize", 10}});
  const auto text = [](int i, std::string_view edit) {
    const std::string id = "p" + std::to_string(i);
    return lined_question(id, {"第 " + std::to_string(i) + " 题" + std::string(edit)});
  };
  for (int i = 0; i < 30; ++i) cloud_writes("p" + std::to_string(i), text(i, ""));
  int commits = 0;
  ::sqlite3_commit_hook(
      db->raw(),
      [](void* n) {
        ++*static_cast<int*>(n);
        return 0;
      },
      &commits);
  EXPECT_EQ(pull().pulled_new, 30u);
  ::sqlite3_commit_hook(db->raw(), nullptr, nullptr);
  // One a page of ten, one for the pull position, one for the media snapshots of the chunk.
  EXPECT_EQ(commits, 5);

  ASSERT_TRUE(db->execute_batch("CREATE TEMP TABLE written (what TEXT)"));
  for (const auto& [table, key] :
       {std::pair{"sync_state", "cloud_uuid"}, std::pair{"sync_base", "cloud_uuid"},
        std::pair{"sync_meta", "k"}})
    for (const auto& [when, row] :
         {std::pair{"INSERT", "NEW"}, std::pair{"UPDATE", "NEW"}, std::pair{"DELETE", "OLD"}})
      ASSERT_TRUE(db->execute_batch(fmt::format(
          "CREATE TEMP TRIGGER written_{0}_{2} AFTER {2} ON main.{0} BEGIN INSERT INTO written "
          "VALUES ('{0} ' || {3}.{1}); END",
          table, key, when, row)));
  cloud_writes("p7", text(7, "（改）"));
  const PullReport report = pull();
  EXPECT_EQ(report.pulled_updated, 1u);
  EXPECT_EQ(file_text("p7"), text(7, "（改）"));
  const std::string cid = cloud_id_of("p7");
  std::multiset<std::string> written;
  for (const std::string& w : testutil::column(*db, "SELECT what FROM written")) written.insert(w);
  EXPECT_EQ(written, (std::multiset<std::string>{"sync_state " + cid, "sync_base " + cid,
                                                 "sync_meta last_pull_rev"}));
}

// The questions a pull writes are in the library's index when it returns, the new ones and the
// fast-forwarded ones with the cloud's text, without a scan after it.
TEST_F(PullTest, ThePulledQuestionsAreIndexed) {
  cloud_writes("q1", t0);
  cloud_writes("q2", lined_question("q2", {"二"}));
  ASSERT_EQ(pull().pulled_new, 2u);
  auto raw_of = [&](std::string_view qid) {
    LibIndex idx = testutil::open_or_die(root);
    return testutil::value(testing_conn(idx),
                           "SELECT raw FROM docs WHERE qid = '" + std::string(qid) + "'");
  };
  EXPECT_NE(raw_of("q1").find("第八行"), std::string::npos) << raw_of("q1");
  EXPECT_NE(raw_of("q2").find("二"), std::string::npos) << raw_of("q2");
  cloud_writes("q1", lined_question("q1", {"云端改写的题干"}));
  filler();
  EXPECT_EQ(pull().pulled_updated, 1u);
  EXPECT_NE(raw_of("q1").find("云端改写的题干"), std::string::npos) << raw_of("q1");
}

// A feed whose cursor stalls or goes back would be asked for the same page for ever: the pull
// stops at the first page whose cursor is not past the position it asked from, keeps what it
// applied and leaves last_pull_rev alone.
TEST_F(PullTest, ACursorThatDoesNotAdvanceStopsThePull) {
  cloud_writes("q1", t0);
  auto cursor = [](std::int64_t rev, std::string id) {
    return json::Value(json::Object{{"sinceRev", rev}, {"sinceId", std::move(id)}});
  };
  auto changes_requests = [&] {
    std::size_t n = 0;
    const json::Value all = cloud.requests();
    for (const json::Value& r : all.as_array())
      if (r.find("target")->as_string().find("/changes?") != std::string::npos) ++n;
    return n;
  };
  const struct {
    std::string start;  // the stored last_pull_rev ("" for none)
    json::Array cursors;
    std::string error;  // "" for a pull that goes through
    std::size_t pages;
  } cases[] = {
      {"", {cursor(0, "a"), cursor(0, "a")}, "增量变更游标未前进（0，\"a\"），中止以避免死循环", 2},
      {"", {cursor(5, "b"), cursor(5, "a")}, "增量变更游标未前进（5，\"a\"），中止以避免死循环", 2},
      {"", {cursor(5, "b"), cursor(4, "z")}, "增量变更游标未前进（4，\"z\"），中止以避免死循环", 2},
      {"", {cursor(0, ""), cursor(0, "")}, "增量变更游标未前进（0，\"\"），中止以避免死循环", 2},
      {"7", {cursor(3, "x")}, "增量变更游标未前进（3，\"x\"），中止以避免死循环", 1},
      // Onward, the id within one revision and then the revision: the feed's own end follows.
      {"", {cursor(0, ""), cursor(0, "a"), cursor(0, "b"), cursor(1, "")}, "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(
        c.start.empty()
            ? db->execute_batch("DELETE FROM sync_meta WHERE k = 'last_pull_rev'").has_value()
            : sync_meta_set(*db, "last_pull_rev", c.start).has_value());
    cloud.control("reset-requests");
    cloud.knobs({{"changesCursors", c.cursors}});
    auto r = apply_pulled_changes(client, uuid, root, *db);
    EXPECT_EQ(changes_requests(), c.pages);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << fmt_app_error(r.error());
      EXPECT_EQ(last_pull_rev(), "1");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_app_error(r.error()), "E-CMD-IO: " + c.error);
    const auto* command = std::get_if<AppError::Command>(&r.error().value);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->message_key, "errors.cloudSync.command");
    EXPECT_EQ(last_pull_rev(), c.start.empty() ? std::nullopt : std::optional(c.start));
    EXPECT_EQ(file_text("q1"), t0);  // what the pages brought stays applied
  }
}

// After the texts, the media of every synchronised question come down; a media failure alone
// does not hold last_pull_rev back.
TEST_F(MediaPullTest, TheMediaOfThePulledQuestionsFollow) {
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_network_namespace();
  cloud.knobs({{"objectBase", std::string("http://") + kovrin::testing::kNamespacePublicV4 + ":" +
                                  std::to_string(cloud.port())}});
  cloud_writes("q1", t0);
  const std::string bytes = "\x89PNG 图片字节";
  const std::string hash = test_support::sha256_12(bytes);
  cloud.control("put-object", json::Object{{"key", "media/" + uuid + "/" + hash + ".png"},
                                           {"base64", test_support::base64(bytes)},
                                           {"contentType", "image/png"}});
  for (const char* name : {"a.png", "missing.png"})
    cloud.control(
        "seed-media-ref",
        json::Object{
            {"libraryId", uuid},
            {"ref", json::Object{
                        {"questionId", "q1"},
                        {"filename", name},
                        {"hash", std::string(name) == "a.png" ? hash : std::string("0123456789ab")},
                        {"ext", "png"},
                        {"size", bytes.size()},
                        {"mime", "image/png"},
                        {"placement", "entity"}}}});
  const PullReport report = pull();
  EXPECT_EQ(report.pulled_new, 1u);
  EXPECT_EQ(report.media_hydrated, 1u);
  EXPECT_EQ(report.media_failed, 1u);
  ASSERT_EQ(report.unreadable.size(), 1u);
  EXPECT_EQ(report.unreadable[0].local_qid, "q1");
  EXPECT_TRUE(report.unreadable[0].reason.starts_with("missing.png"))
      << report.unreadable[0].reason;
  EXPECT_EQ(read_file(root / "items" / "q1.q" / "assets" / "a.png"), bytes);
  EXPECT_EQ(last_pull_rev(), "1");
}

TEST(PullReportJson, KeysComeInTheirOrderWithTheUnreadableList) {
  PullReport r;
  r.pulled_new = 1;
  r.pulled_updated = 2;
  r.media_hydrated = 3;
  r.media_failed = 4;
  r.deleted_local = 5;
  r.merged_written = 6;
  r.conflicts_written = 7;
  r.skipped_conflict = 8;
  r.renamed = 9;
  r.unreadable = {{"q1", "原因"}};
  std::string out;
  json::Writer w(out);
  serialize_pull_report(w, r);
  EXPECT_EQ(
      out, R"({"pulledNew":1,"pulledUpdated":2,"mediaHydrated":3,"mediaFailed":4,"deletedLocal":5,)"
           R"("mergedWritten":6,"conflictsWritten":7,"skippedConflict":8,"renamed":9,)"
           R"("unreadable":[{"localQid":"q1","reason":"原因"}]})");
}

TEST(PullRev, StoredTextsRead) {
  const std::pair<const char*, std::int64_t> cases[] = {{"abc", 0},
                                                        {"", 0},
                                                        {"+5", 5},
                                                        {"-3", -3},
                                                        {"12x", 0},
                                                        {"+", 0},
                                                        {"99999999999999999999", 0},
                                                        {"-9223372036854775808", INT64_MIN},
                                                        {" 1", 0}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_pull_rev(text), want) << text;
}

}  // namespace
}  // namespace kovrin::app
