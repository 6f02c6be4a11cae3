#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "app/cloud_sync/sync_state_store.hpp"
#include "app/sync_commands/sync_runs.hpp"
#include "app/sync_commands/sync_status.hpp"
#include "app/sync_pull/conflict_copies.hpp"
#include "app/sync_push/local_snapshot.hpp"
#include "app/sync_push/testing/sync_fixture.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::SyncFixture;

std::string compact(const json::Value& v) { return json::to_text(v).value(); }

// The reply of a media push that had nothing to do. A failed media push is expected to show the
// same keys, with the error text in place of null.
json::Value media_ok() {
  return json::Object{{"uploaded", 0ULL},
                      {"deduped", 0ULL},
                      {"refsRegistered", 0ULL},
                      {"failed", json::Array{}},
                      {"error", nullptr}};
}

class SyncCommandsTest : public ::testing::Test {
 protected:
  SyncRunContext ctx() {
    return {f.host(), [this] { return f.client(); },
            [this](const SyncApiClient&, std::string_view, const fs::path&,
                   Connection&) -> std::expected<json::Value, AppError> {
              // Only the first gated pull signals and waits. The exchange keeps a second pull from
              // calling set_value again, which would throw, and lets it return at once instead of
              // hanging the test if it were wrongly admitted.
              if (pull_gate && !entered_pull.exchange(true)) {
                entered.set_value();
                pull_gate->get();
              }
              return json::Value(json::Object{{"pulled", true}});
            },
            [this](const SyncApiClient&, std::string_view, const fs::path&,
                   Connection&) -> std::expected<json::Value, AppError> {
              if (media_error) return std::unexpected(*media_error);
              return media_ok();
            }};
  }
  std::string path() const { return f.root().string(); }
  SyncFixture f;
  // Null lets pulls straight through. Otherwise it points to a future owned by the test, which
  // must outlive the pull waiting on it.
  std::shared_future<void>* pull_gate = nullptr;
  // Atomic because the gated pull runs on another thread than the test's own pulls.
  std::atomic<bool> entered_pull{false};
  std::promise<void> entered;
  std::optional<AppError> media_error;
};

TEST_F(SyncCommandsTest, StatusCountsPendingChangesAndDeletionsWithoutAskingTheService) {
  f.write_question("a", SyncFixture::question_text("a", "x"));
  f.write_question("b", SyncFixture::question_text("b", "y"));
  kovrin::testing::write_file(f.root() / "items/b (冲突副本).q/source.kvq", "copy");
  {
    auto db = f.db();
    // The stored hash equals that of b's present text, so b counts as synced and not pending.
    // Question a has no row and is the one pending change.
    ASSERT_TRUE(
        sync_state_upsert(db, {"cq-b", "b", "items/b.q/source.kvq",
                               sync_text_hash(SyncFixture::question_text("b", "y")), 3, -5}));
    // A row whose question has no folder in the library: it still counts as synced and is listed
    // as a pending deletion.
    ASSERT_TRUE(sync_state_upsert(db, {"cq-gone", "gone", "items/gone.q/source.kvq", "h", 4, -9}));
  }
  const auto before = f.cloud.requests().as_array().size();
  auto s = cloud_sync_status(f.host(), path());
  ASSERT_TRUE(s) << fmt_app_error(s.error());
  // Two rows give syncedCount 2, and the later of their times, -5 against -9, is the last sync.
  // The second raw string needs its own delimiter because the copy's name puts a closing bracket
  // right before a quote, which would end a plain one.
  const std::string want =
      std::string(R"({"libraryUuid":")") + f.uuid +
      R"(","registered":false,"syncedCount":2,"pendingCount":1,"pendingDeletions":["gone"],)" +
      R"x("lastSyncedAt":-5,"unreadable":[{"localQid":"b (冲突副本)","reason":")x" +
      std::string(kConflictCopyFolderReason) + "\"}]}";
  EXPECT_EQ(compact(*s), want);
  EXPECT_EQ(f.cloud.requests().as_array().size(), before);
  // Once the deletion is queued it is no longer pending.
  {
    auto db = f.db();
    // The tombstone carries the same cloud id as the row for gone, which stays in sync_state; the
    // tombstone alone takes it off the pending list.
    ASSERT_TRUE(db.execute_batch("INSERT INTO sync_tombstone VALUES ('cq-gone','gone',1,'d',0)"));
    // A stored library_uuid entry is what turns registered from false to true.
    ASSERT_TRUE(sync_meta_set(db, "library_uuid", ""));
  }
  auto again = cloud_sync_status(f.host(), path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("pendingDeletions")->as_array().size(), 0u);
  EXPECT_TRUE(again->find("registered")->as_bool());
}

TEST_F(SyncCommandsTest, ANeverSynchronisedLibraryHasNullForItsLastSync) {
  f.write_question("a", SyncFixture::question_text("a", "x"));
  auto s = cloud_sync_status(f.host(), path());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->find("lastSyncedAt")->is_null());
  EXPECT_EQ(s->find("pendingCount")->as_uint(), 1u);
}

// The two folders differ but the ids inside their texts are the same, which counts as one
// duplicate. The check on sync.db comes after all three runs, so it proves that none of them
// created the file.
TEST_F(SyncCommandsTest, DuplicateQuestionIdsStopEveryRunBeforeTheSyncDatabaseIsOpened) {
  f.write_question("q1", SyncFixture::question_text("same", "x"));
  f.write_question("q2", SyncFixture::question_text("same", "y"));
  const std::string want =
      "E-CMD-SYNC-DUPLICATE-ID: 库内有 1 处重复的题目 id，同步会让它们在云端互相覆盖。"
      "请先运行 kovrin-lint 修复重复 id 后再同步。";
  auto push = run_cloud_sync_push(ctx(), path());
  ASSERT_FALSE(push);
  EXPECT_EQ(fmt_app_error(push.error()), want);
  auto pull = run_cloud_sync_pull(ctx(), path());
  ASSERT_FALSE(pull);
  EXPECT_EQ(fmt_app_error(pull.error()), want);
  auto confirm = run_cloud_sync_confirm_deletions(ctx(), path(), {"q1"});
  ASSERT_FALSE(confirm);
  EXPECT_EQ(fmt_app_error(confirm.error()), want);
  EXPECT_FALSE(fs::exists(f.db_file()));
  EXPECT_EQ(f.requests_to("push").size(), 0u);
}

TEST_F(SyncCommandsTest, LibraryPathsThatAreBlankOrNoFolderAreRefusedWithTheCommandsName) {
  kovrin::testing::write_file(f.dir.path() / "file", "x");
  struct Case {
    std::string path, want;
  };
  // The first path holds only a space, a tab and an ideographic space, and is reported as missing,
  // not as a folder that doesn't exist. The second exists but is a plain file.
  const Case cases[] = {
      {" \t\u3000",
       "E-CMD-SYNC-INVALID-INPUT: 任务 cloud_sync_push 字段 library_path 缺失：必须提供题库目录"},
      {(f.dir.path() / "file").string(),
       "E-CMD-SYNC-INVALID-INPUT: 任务 cloud_sync_push 字段 library_path "
       "无效：目录不存在或不是目录 (" +
           (f.dir.path() / "file").string() + ")"},
  };
  for (const Case& c : cases) {
    auto r = run_cloud_sync_push(ctx(), c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_app_error(r.error()), c.want);
  }
  auto pull = run_cloud_sync_pull(ctx(), "");
  EXPECT_TRUE(fmt_app_error(pull.error()).find("cloud_sync_pull") != std::string::npos);
  // The confirmation takes the path as given: the index update reports it.
  auto confirm = run_cloud_sync_confirm_deletions(ctx(), "", {});
  ASSERT_FALSE(confirm);
  EXPECT_TRUE(fmt_app_error(confirm.error()).starts_with("E-CMD-IO: 建索引失败："))
      << fmt_app_error(confirm.error());
}

TEST_F(SyncCommandsTest, TwoPullsAtOnceAreRefusedWhileAPushBesideAPullIsAdmitted) {
  f.write_question("a", SyncFixture::question_text("a", "x"));
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  pull_gate = &gate;
  auto first = std::async(std::launch::async, [&] { return run_cloud_sync_pull(ctx(), path()); });
  // The first pull holds its lock while it waits at the gate; a second one is refused.
  entered.get_future().wait();
  auto second = run_cloud_sync_pull(ctx(), path());
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt_app_error(second.error()),
            "E-CMD-SYNC-IN-PROGRESS: 已有一轮同步正在进行，请等它结束后再试。");
  // The push succeeds while the first pull is still held at the gate, so the two kinds of run
  // don't exclude each other.
  auto push = run_cloud_sync_push(ctx(), path());
  EXPECT_TRUE(push) << fmt_app_error(push.error());
  // Must come before first.get(), which would otherwise wait forever for a pull that is still at
  // the gate.
  release.set_value();
  ASSERT_TRUE(first.get());
  // After the run the lock is free again.
  pull_gate = nullptr;
  EXPECT_TRUE(run_cloud_sync_pull(ctx(), path()));
}

TEST_F(SyncCommandsTest, APushRepliesWithItsQuestionReportAndAFailedMediaPushInsideIt) {
  f.write_question("a", SyncFixture::question_text("a", "x"));
  // The media error doesn't fail the run: the reply still reports the created question, and the
  // error appears as text under media.
  media_error = command_error("E-CMD-IO", "errors.cloudSync.command", "读 media_refs 失败：x");
  auto r = run_cloud_sync_push(ctx(), path());
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(r->find("push")->find("created")->as_uint(), 1u);
  EXPECT_EQ(
      compact(*r->find("media")),
      R"({"uploaded":0,"deduped":0,"refsRegistered":0,"failed":[],"error":"E-CMD-IO: 读 media_refs 失败：x"})");
  // The push registered the library on its way (the signature of its name, subject, stage).
  EXPECT_EQ(f.requests_to("push").size(), 1u);
}

TEST_F(SyncCommandsTest, AFailedRegistrationCheckSendsNoQuestion) {
  f.write_question("a", SyncFixture::question_text("a", "x"));
  // The cloud already holds this library id under t2, so registering it is refused.
  f.cloud.seed_library(f.uuid, "t2");
  auto r = run_cloud_sync_push(ctx(), path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(fmt_app_error(r.error()).starts_with("E-EXT-SYNC-LIBRARY-TAKEN"));
  const json::Value seen = f.cloud.requests();
  ASSERT_EQ(seen.as_array().size(), 2u);  // the token, then the refused registration
  EXPECT_EQ(seen.as_array()[1].find("target")->as_string(), "/api/sync/libraries");
  EXPECT_EQ(f.requests_to("push").size(), 0u);
}

TEST_F(SyncCommandsTest, AConfirmedDeletionReachesTheCloudAndLeavesItsManifest) {
  f.write_question("a", SyncFixture::question_text("a", "x"));
  f.write_question("b", SyncFixture::question_text("b", "y"));
  // This push gives a and b their sync rows; without one, removing b's folder would leave nothing
  // to list as a deletion.
  ASSERT_TRUE(run_cloud_sync_push(ctx(), path()));
  fs::remove_all(f.root() / "items/b.q");
  auto status = cloud_sync_status(f.host(), path());
  ASSERT_TRUE(status);
  EXPECT_EQ(compact(*status->find("pendingDeletions")), R"(["b"])");
  // The id not-there matches no pending deletion and is passed over: it is neither confirmed nor
  // listed as failed.
  auto r = run_cloud_sync_confirm_deletions(ctx(), path(), {"b", "not-there"});
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(compact(*r), R"({"confirmed":1,"failed":[],"refused":false,"refusedCount":0})");
  EXPECT_EQ(f.cloud_questions().count("b"), 0u);
  EXPECT_EQ(f.cloud_questions().count("a"), 1u);
  auto after = cloud_sync_status(f.host(), path());
  EXPECT_EQ(compact(*after->find("pendingDeletions")), "[]");
  // Only a is left, so b's sync row went together with its cloud copy.
  EXPECT_EQ(after->find("syncedCount")->as_uint(), 1u);
}

// A conflict whose settlement a kill cut short (the question holds the chosen text, theirs.kvq is
// already gone beside the merged copy) is settled by the next status, or by the next push, which
// then sends the question instead of holding it back.
TEST_F(SyncCommandsTest, TheStatusAndTheNextRunSettleAConflictAKillLeftListed) {
  const std::string first = SyncFixture::question_text("a", "第一版");
  f.write_question("a", first);
  ASSERT_TRUE(run_cloud_sync_push(ctx(), path()));
  std::string cloud_id;
  {
    auto db = f.db();
    auto row = sync_state_by_local_qid(db, "a");
    ASSERT_TRUE(row && *row);
    cloud_id = (*row)->cloud_uuid;
  }
  // The conflict folder is named by the cloud id, which is known only once the push has stored the
  // row.
  const fs::path folder = f.root() / ".index/sync-conflicts" / cloud_id;
  // Rebuilds the state on disk after such a kill: mine.kvq keeps the first text, while the
  // numbered copy and the question itself both hold the chosen one.
  const auto cut_short = [&](const std::string& chosen) {
    kovrin::testing::write_file(folder / "mine.kvq", first);
    kovrin::testing::write_file(folder / "00000000000000000001-source (云端冲突副本).kvq", chosen);
    f.write_question("a", chosen);
  };
  const auto listed = [&] {
    auto db = f.db();
    auto list = list_sync_conflicts(f.root(), db);
    // 99 stands for a list that could not be read, so a failure matches neither the expected 1 nor
    // the expected 0.
    return list ? list->size() : 99u;
  };

  cut_short(SyncFixture::question_text("a", "合并版"));
  ASSERT_EQ(listed(), 1u);
  ASSERT_TRUE(cloud_sync_status(f.host(), path()));
  EXPECT_EQ(listed(), 0u);
  EXPECT_FALSE(fs::exists(folder));

  // A different text from the first round, so finding it in the cloud shows that this push sent
  // it.
  const std::string again = SyncFixture::question_text("a", "再合并版");
  cut_short(again);
  ASSERT_EQ(listed(), 1u);
  auto pushed = run_cloud_sync_push(ctx(), path());
  ASSERT_TRUE(pushed) << fmt_app_error(pushed.error());
  EXPECT_EQ(listed(), 0u);
  EXPECT_EQ(pushed->find("push")->find("skipped")->as_uint(), 0u);
  EXPECT_EQ(f.cloud_questions()["a"], again);
}

}  // namespace
}  // namespace kovrin::app
