#include "app/sync_pull/resolve_conflict.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "app/cloud_sync/sync_locks.hpp"
#include "app/index/testing/index_conn.hpp"
#include "app/index/testing/index_test_util.hpp"
#include "app/questions/question_lock.hpp"
#include "app/sync_client/testing/fake_cloud.hpp"
#include "app/sync_pull/conflict_copies.hpp"
#include "app/sync_pull/pull.hpp"
#include "app/sync_pull/testing/sync_library.hpp"
#include "base/clock.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using testing::item_path;
using testing::question_source;

std::string text_of(const std::expected<void, AppError>& r) {
  return r ? std::string("ok") : fmt_app_error(r.error());
}

class ResolveTest : public testing::SyncLibrary {
 protected:
  void SetUp() override {
    SyncLibrary::SetUp();
    put_synced("q1", "c1", canonical);
  }
  fs::path folder() { return root / ".index" / "sync-conflicts" / "c1"; }
  void conflict(std::string_view stamp, const std::string& merged) {
    write_file(folder() / "mine.kvq", canonical);
    write_file(folder() / "theirs.kvq", theirs);
    write_file(folder() / (std::string(stamp) + "-source (云端冲突副本).kvq"), merged);
  }
  // The choice read as the command reads the interface's word, then settled.
  std::expected<void, AppError> choose(std::string_view word, std::string_view id = "c1") {
    auto choice = parse_sync_conflict_choice(word);
    if (!choice) return std::unexpected(std::move(choice.error()));
    return apply_sync_conflict_choice(*db, root, id, *choice, offline);
  }
  std::size_t backups() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(root / ".index" / "backup" / "q1", ec);
         !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  }
  std::optional<QuestionLock> held;  // another writer's hold of a question file
  const std::string canonical = question_source("q1", "本地版本");
  const std::string theirs = question_source("q1", "云端版本");
  // No service here: a choice that asked it would fail, and the count would show it.
  int cloud_asked = 0;
  const SyncApiClient offline{"http://127.0.0.1:9",
                              [this]() -> std::expected<std::string, AppError> {
                                ++cloud_asked;
                                return std::unexpected(app_error_from_message("离线"));
                              }};
};

TEST_F(ResolveTest, EachChoiceWritesItsTextAfterABackupAndSettlesTheConflict) {
  const std::pair<std::string, std::string> cases[] = {
      {"mine", canonical}, {"theirs", theirs}, {"merged", question_source("q1", "合并版本")}};
  for (const auto& [choice, want] : cases) {
    SCOPED_TRACE(choice);
    put("q1", canonical);
    conflict("00000000000000000001", question_source("q1", "合并版本"));
    ScopedFakeClock clock(1800000000000);
    const std::size_t before = backups();
    EXPECT_EQ(text_of(choose(choice)), "ok");
    EXPECT_EQ(file_text("q1"), want);
    EXPECT_EQ(backups(), before + 1);
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_EQ(row("c1")->synced_at, 1800000000);
    // The cloud text settled against is the base from now on: what the cloud holds.
    EXPECT_EQ(row("c1")->base_hash, sync_text_hash(theirs));
    EXPECT_EQ(row("c1")->base_rev, 1);
    EXPECT_EQ(base_text("c1"), theirs);
  }
  // Without the cloud's text there is nothing new to settle against: only the stamp moves.
  record_synced("q1", "c1", canonical);
  conflict("00000000000000000002", question_source("q1", "合并版本"));
  fs::remove(folder() / "theirs.kvq");
  ScopedFakeClock clock(1800000001000);
  EXPECT_EQ(text_of(choose("mine")), "ok");
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(row("c1")->synced_at, 1800000001);
  EXPECT_EQ(row("c1")->base_hash, sync_text_hash(canonical));
  EXPECT_EQ(base_text("c1"), canonical);
}

// The names begin with the time of writing; whatever order the folder lists them in, the
// newest copy is the one that belongs with the current mine.kvq and theirs.kvq.
TEST_F(ResolveTest, MergedTakesTheNewestOfSeveralCopies) {
  const std::vector<std::vector<std::string>> stamp_sets = {
      {"00000001700000000001", "00000001700000000002"},
      {"00000001700000000009", "00000001700000000003", "00000001700000000005"},
      {"00000001700000000100", "00000001700000000099", "00000001700000000010",
       "00000001700000000101"},
  };
  for (const auto& stamps : stamp_sets) {
    put("q1", canonical);
    fs::remove_all(folder());
    for (const std::string& s : stamps) conflict(s, question_source("q1", "副本 " + s));
    const std::string newest = *std::max_element(stamps.begin(), stamps.end());
    EXPECT_EQ(text_of(choose("merged")), "ok");
    EXPECT_EQ(file_text("q1"), question_source("q1", "副本 " + newest)) << newest;
  }
}

TEST(SyncConflictChoiceWord, EachWordReadsAsItsChoiceAndNoOtherWordDoes) {
  for (SyncConflictChoice c :
       {SyncConflictChoice::mine, SyncConflictChoice::theirs, SyncConflictChoice::merged}) {
    auto read = parse_sync_conflict_choice(sync_conflict_choice_name(c));
    ASSERT_TRUE(read) << sync_conflict_choice_name(c);
    EXPECT_EQ(*read, c);
  }
  EXPECT_EQ(sync_conflict_choice_name(SyncConflictChoice::merged), "merged");
  for (std::string_view word : {"Mine", "", " theirs", "merged ", "MERGED", "local"}) {
    auto read = parse_sync_conflict_choice(word);
    ASSERT_FALSE(read) << word;
    EXPECT_EQ(fmt_app_error(read.error()),
              "E-CMD-IO: 未知选择 " + std::string(word) + "（应为 mine/theirs/merged）");
  }
}

TEST_F(ResolveTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string choice;
    std::string error;
  } cases[] = {
      {"folder missing", [] {}, "mine", "E-CMD-IO: 读冲突副本目录失败："},
      {"only the pair",
       [&] {
         write_file(folder() / "mine.kvq", canonical);
         write_file(folder() / "theirs.kvq", theirs);
       },
       "merged", "E-CMD-IO: 没有找到 c1 的冲突副本（可能已解决）"},
      {"unknown choice", [&] { conflict("1", theirs); }, "Mine",
       "E-CMD-IO: 未知选择 Mine（应为 mine/theirs/merged）"},
      {"theirs unreadable",
       [&] {
         conflict("1", theirs);
         write_file(folder() / "theirs.kvq", "\xff\xfe 不是 UTF-8");
       },
       "theirs", "E-CMD-IO: 读 theirs 副本失败："},
      {"lint error", [&] { conflict("1", "<<<<<<< ours\n没有题目\n"); }, "merged",
       "E-CMD-IO: 校验失败，拒绝写入："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    put("q1", canonical);
    c.prepare();
    const std::string got = text_of(choose(c.choice));
    EXPECT_TRUE(got.starts_with(c.error)) << got;
    EXPECT_EQ(file_text("q1"), canonical);
    EXPECT_EQ(backups(), 0u);
    EXPECT_EQ(row("c1")->synced_at, 100);
    EXPECT_EQ(sync_meta_with_prefix(*db, "sync_conflict_choice:").value(),
              (std::map<std::string, std::string>{}));
  }
}

// A choice the question store refuses to write is told in the conflict's words, under the sync
// command's key, and changes nothing.
TEST_F(ResolveTest, AWriteTheStoreRefusesIsToldInTheConflictsWords) {
  const struct {
    const char* what;
    std::function<void()> prepare;
    std::function<void()> undo;
    std::string detail;
  } cases[] = {
      {"the backup", [&] { write_file(root / ".index/backup/q1", "a file where the backups go"); },
       [&] { fs::remove(root / ".index/backup/q1"); }, "写盘前备份失败："},
      {"another writer's hold",
       [&] {
         held = lock_question_files(root, {item_path("q1")}).value();
         internal::question_lock_wait_limit() = std::chrono::milliseconds(30);
       },
       [&] {
         held.reset();
         internal::question_lock_wait_limit() = std::chrono::seconds(kQuestionLockWaitSeconds);
       },
       "写正本失败：题目 items/q1.q/source.kvq 正被另一写入占用，等待超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("q1", canonical);
    conflict("00000000000000000001", question_source("q1", "合并版本"));
    c.prepare();
    auto r = choose("theirs");
    c.undo();
    ASSERT_FALSE(r);
    const auto* command = std::get_if<AppError::Command>(&r.error().value);
    ASSERT_NE(command, nullptr) << debug_app_error(r.error());
    EXPECT_EQ(command->code, "E-CMD-IO");
    EXPECT_EQ(command->message_key, "errors.cloudSync.command");
    EXPECT_TRUE(command->detail.starts_with(c.detail)) << command->detail;
    EXPECT_EQ(file_text("q1"), canonical);
    EXPECT_TRUE(fs::exists(folder()));
  }
}

// The states a process killed in the middle of settling a conflict leaves: the question holds
// the chosen text, and the folder is cut short (mine.kvq or theirs.kvq gone beside the merged
// copy), or still whole (the kill came before it left the list), or in the settled place.
struct KillState {
  const char* what;
  const char* chosen;   // the choice that was being settled
  const char* removed;  // what of the folder was gone already, or "" for nothing
};
const KillState kKillStates[] = {
    {"theirs chosen, theirs.kvq removed", "theirs", "theirs.kvq"},
    {"theirs chosen, mine.kvq removed", "theirs", "mine.kvq"},
    {"merged chosen, theirs.kvq removed", "merged", "theirs.kvq"},
    {"merged chosen, mine.kvq removed", "merged", "mine.kvq"},
    {"mine chosen, theirs.kvq removed", "mine", "theirs.kvq"},
    {"theirs chosen, the folder whole", "theirs", ""},
    {"merged chosen, the folder whole", "merged", ""},
};

class SettlementCutShort : public ResolveTest {
 protected:
  const std::string merged = question_source("q1", "合并版本");

  // The library as the killed settlement of `state` left it.
  void leave(const KillState& state) {
    fs::remove_all(folder());
    record_synced("q1", "c1", canonical);
    conflict("00000000000000000001", merged);
    const std::string chosen = std::string_view(state.chosen) == "theirs"   ? theirs
                               : std::string_view(state.chosen) == "merged" ? merged
                                                                            : canonical;
    // A settlement records its choice before it writes anything.
    ASSERT_TRUE(record_sync_conflict_choice(
        *db, root, "c1", parse_sync_conflict_choice(state.chosen).value(), chosen));
    put("q1", chosen);
    if (*state.removed) fs::remove(folder() / state.removed);
  }
  std::size_t recorded_choices() {
    auto stored = sync_meta_with_prefix(*db, "sync_conflict_choice:");
    EXPECT_TRUE(stored.has_value());
    return stored ? stored->size() : 99;
  }

  std::size_t listed() {
    auto list = list_sync_conflicts(root, *db);
    EXPECT_TRUE(list.has_value());
    return list ? list->size() : 0;
  }
};

TEST_F(SettlementCutShort, ARepeatedChoiceOfEitherSideSucceeds) {
  for (const KillState& state : kKillStates) {
    for (const char* again : {"mine", "theirs", "merged"}) {
      SCOPED_TRACE(std::string(state.what) + "; chosen again: " + again);
      leave(state);
      ASSERT_EQ(listed(), 1u);
      const std::string held = file_text("q1");
      EXPECT_EQ(text_of(choose(again)), "ok");
      EXPECT_EQ(listed(), 0u);
      EXPECT_FALSE(fs::exists(folder()));
      // A side that is still there is written as chosen now; a side the cut-short settlement
      // took away leaves the question with the text chosen then.
      const bool theirs_gone = std::string_view(state.removed) == "theirs.kvq";
      const std::string want = std::string_view(again) == "mine"     ? held
                               : std::string_view(again) == "merged" ? merged
                               : theirs_gone                         ? held
                                                                     : theirs;
      EXPECT_EQ(file_text("q1"), want);
    }
  }
  // What a cut-short settlement took away it had written already: nothing was fetched.
  EXPECT_EQ(cloud_asked, 0);
}

TEST_F(SettlementCutShort, TheNextRunOrStatusSettlesItAsTheChoiceWould) {
  for (const KillState& state : kKillStates) {
    SCOPED_TRACE(state.what);
    leave(state);
    const std::string held = file_text("q1");
    ScopedFakeClock clock(1800000000000);
    auto settled = settle_finished_sync_conflicts(*db, root);
    ASSERT_TRUE(settled.has_value()) << fmt_app_error(settled.error());
    EXPECT_EQ(*settled, 1u);
    EXPECT_EQ(listed(), 0u);
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_EQ(file_text("q1"), held);
    EXPECT_EQ(row("c1")->synced_at, 1800000000);
    // The cloud text settled against is the base, when the folder still had it.
    const bool theirs_gone = std::string_view(state.removed) == "theirs.kvq";
    EXPECT_EQ(base_text("c1"), theirs_gone ? canonical : theirs);
    EXPECT_EQ(recorded_choices(), 0u);
  }
}

TEST_F(SettlementCutShort, OpenConflictsAndHalfWrittenOnesStay) {
  // Open: the question holds the local text, the folder is whole.
  conflict("00000000000000000001", merged);
  // A pull that stopped after mine.kvq: no merged copy, nothing listed, nothing to settle.
  put_synced("q2", "c2", question_source("q2"));
  write_file(root / ".index/sync-conflicts/c2/mine.kvq", question_source("q2"));
  // A folder a settlement moved aside and did not get to remove.
  write_file(root / ".index/sync-conflicts-settled/c3-1-1/mine.kvq", "x");
  auto settled = settle_finished_sync_conflicts(*db, root);
  ASSERT_TRUE(settled.has_value()) << fmt_app_error(settled.error());
  EXPECT_EQ(*settled, 0u);
  EXPECT_EQ(listed(), 1u);
  EXPECT_TRUE(fs::exists(root / ".index/sync-conflicts/c2/mine.kvq"));
  EXPECT_TRUE(fs::is_empty(root / ".index/sync-conflicts-settled"));
  EXPECT_EQ(text_of(choose("mine")), "ok");
  EXPECT_EQ(listed(), 0u);
}

// A clean-up that took mine.kvq or theirs.kvq (or both) out of an open conflict chose nothing:
// the next run or status leaves the conflict listed, its question and sync row as they were, so
// that no push sends the local text over the cloud's.
TEST_F(SettlementCutShort, ASideRemovedFromAnOpenConflictIsNoChoice) {
  const std::string original = question_source("q1", "原版");
  const std::vector<std::vector<std::string>> removals = {
      {"mine.kvq"}, {"theirs.kvq"}, {"mine.kvq", "theirs.kvq"}};
  for (const auto& removed : removals) {
    SCOPED_TRACE(::testing::PrintToString(removed));
    fs::remove_all(folder());
    record_synced("q1", "c1", original);
    put("q1", canonical);
    conflict("00000000000000000001", merged);
    for (const std::string& name : removed) fs::remove(folder() / name);
    ScopedFakeClock clock(1800000000000);
    auto settled = settle_finished_sync_conflicts(*db, root);
    ASSERT_TRUE(settled.has_value()) << fmt_app_error(settled.error());
    EXPECT_EQ(*settled, 0u);
    EXPECT_EQ(listed(), 1u);
    EXPECT_EQ(file_text("q1"), canonical);
    EXPECT_EQ(row("c1")->base_hash, sync_text_hash(original));
    EXPECT_EQ(row("c1")->synced_at, 100);
    EXPECT_EQ(base_text("c1"), original);
  }
}

// A choice recorded for an earlier conflict of the question says nothing about a later one:
// the pull wrote a newer merged copy, and the question holding the old choice settles nothing.
TEST_F(SettlementCutShort, AChoiceRecordedForAnEarlierConflictSettlesNoLaterOne) {
  conflict("00000000000000000001", merged);
  ASSERT_TRUE(record_sync_conflict_choice(*db, root, "c1", SyncConflictChoice::mine, canonical));
  conflict("00000000000000000002", question_source("q1", "第二次合并"));
  fs::remove(folder() / "theirs.kvq");
  auto settled = settle_finished_sync_conflicts(*db, root);
  ASSERT_TRUE(settled.has_value()) << fmt_app_error(settled.error());
  EXPECT_EQ(*settled, 0u);
  EXPECT_EQ(listed(), 2u);
  EXPECT_EQ(recorded_choices(), 0u);
}

TEST_F(ResolveTest, AnIdOutsideTheRuleIsRefusedBeforeTheLedgerIsRead) {
  ASSERT_TRUE(db->execute_batch("DROP TABLE sync_state"));  // any read of it would fail
  for (std::string id : {std::string("C1"), std::string("a:b"), std::string(65, 'a')}) {
    auto r = choose("mine", id);
    ASSERT_FALSE(r);
    const auto* c = std::get_if<AppError::Command>(&r.error().value);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->code, "E-CMD-SYNC-INVALID-ID");
    EXPECT_TRUE(c->detail.starts_with(id + "：非法题目 id")) << c->detail;
  }
}

TEST_F(ResolveTest, TheCommandWaitsForNoSyncRunAndReindexesTheQuestion) {
  conflict("1", question_source("q1", "合并后的独特词语"));
  // No library loaded yet.
  EXPECT_EQ(text_of(cloud_sync_resolve_conflict(state, host(), offline, "c1",
                                                SyncConflictChoice::merged)),
            "E-CMD-IO: 题库尚未加载");
  scan();
  for (SyncRunLock* busy : {&SYNC_PUSH_LOCK, &SYNC_PULL_LOCK}) {
    std::string got;
    auto held = try_sync_lock(*busy);
    ASSERT_TRUE(held);
    std::thread([&] {
      got = text_of(
          cloud_sync_resolve_conflict(state, host(), offline, "c1", SyncConflictChoice::merged));
    }).join();
    EXPECT_EQ(got, "E-CMD-SYNC-IN-PROGRESS: 已有一轮同步正在进行，请等它结束后再试。");
    EXPECT_TRUE(fs::exists(folder()));
  }
  EXPECT_EQ(text_of(cloud_sync_resolve_conflict(state, host(), offline, "c1",
                                                SyncConflictChoice::merged)),
            "ok");
  EXPECT_EQ(file_text("q1"), question_source("q1", "合并后的独特词语"));
  EXPECT_NE(testutil::value(testing_conn(index()), "SELECT raw FROM docs WHERE qid = 'q1'")
                .find("合并后的独特词语"),
            std::string::npos);
}

// A conflict left by a real pull against the fake cloud, whose theirs.kvq a clean-up took away:
// a choice of the cloud's side fetches the text again through the client the pull uses.
class TheirsFetchedAgain : public testing::SyncLibrary {
 protected:
  void SetUp() override {
    SyncLibrary::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(cloud.running());
    cloud.seed_user("t1", "rt-1");
    cloud.seed_library(uuid, "t1");
    client = testing::fake_cloud_client(cloud.base(), cloud.port(), "rt-1");
    cloud_writes(first);
    pull();
    auto r = sync_state_by_local_qid(*db, "q1");
    ASSERT_TRUE(r && *r);
    cid = (*r)->cloud_uuid;
    put("q1", mine);
    cloud_writes(theirs);
    ASSERT_EQ(pull().conflicts_written, 1u);
    ASSERT_EQ(listed(), 1u);
    ASSERT_TRUE(fs::remove(sync_conflict_dir(root, cid) / "theirs.kvq"));
  }
  void cloud_writes(const std::string& text) {
    cloud.edit_as_other_device(
        json::Object{{"libraryId", uuid}, {"localQid", "q1"}, {"sourceTex", text}});
  }
  PullReport pull() {
    auto r = apply_pulled_changes(client, uuid, root, *db);
    EXPECT_TRUE(r) << (r ? "" : fmt_app_error(r.error()));
    return r ? *r : PullReport{};
  }
  std::size_t listed() {
    auto list = list_sync_conflicts(root, *db);
    EXPECT_TRUE(list.has_value());
    return list ? list->size() : 99;
  }
  std::size_t feed_requests() {
    std::size_t n = 0;
    const json::Value all = cloud.requests();
    for (const json::Value& r : all.as_array())
      if (const json::Value* t = r.find("target");
          t != nullptr && t->is_string() && t->as_string().find("/changes?") != std::string::npos)
        ++n;
    return n;
  }

  test_support::FakeCloud cloud;
  SyncApiClient client;
  std::string cid;
  const std::string first = testing::lined_question("q1", {"原文"});
  const std::string mine = testing::lined_question("q1", {"本地改"});
  const std::string theirs = testing::lined_question("q1", {"云端改"});
};

TEST_F(TheirsFetchedAgain, ChoosingTheCloudsSideWritesTheCloudsTextAsItIsNow) {
  const std::string again = testing::lined_question("q1", {"云端又改"});
  for (const std::string* cloud_text : {&theirs, &again}) {
    SCOPED_TRACE(*cloud_text);
    if (cloud_text == &again) {
      // The cloud changed again since the conflict: its text now is the one taken.
      put("q1", mine);
      cloud_writes(again);
      ASSERT_EQ(pull().conflicts_written, 1u);
      ASSERT_TRUE(fs::remove(sync_conflict_dir(root, cid) / "theirs.kvq"));
    }
    const std::size_t asked = feed_requests();
    EXPECT_EQ(
        text_of(apply_sync_conflict_choice(*db, root, cid, SyncConflictChoice::theirs, client)),
        "ok");
    EXPECT_GT(feed_requests(), asked);
    EXPECT_EQ(file_text("q1"), *cloud_text);
    EXPECT_EQ(listed(), 0u);
    EXPECT_FALSE(fs::exists(sync_conflict_dir(root, cid)));
    EXPECT_EQ(row(cid)->base_hash, sync_text_hash(*cloud_text));
    EXPECT_EQ(base_text(cid), *cloud_text);
    // The next pull finds nothing to do for it.
    EXPECT_EQ(pull().conflicts_written, 0u);
    EXPECT_EQ(file_text("q1"), *cloud_text);
  }
}

TEST_F(TheirsFetchedAgain, ACloudTextThatCannotBeFetchedKeepsTheConflictListed) {
  const SyncApiClient refused{client.base, []() -> std::expected<std::string, AppError> {
                                return std::string("Bearer not-a-token");
                              }};
  const std::string prefix = "E-CMD-IO: 读 theirs 副本失败：theirs.kvq 已不在，从云端取回失败：";
  const std::string got =
      text_of(apply_sync_conflict_choice(*db, root, cid, SyncConflictChoice::theirs, refused));
  EXPECT_TRUE(got.starts_with(prefix + "E-EXT-SYNC-UNAUTHORIZED")) << got;
  cloud.edit_as_other_device(
      json::Object{{"libraryId", uuid}, {"localQid", "q1"}, {"delete", true}});
  EXPECT_EQ(text_of(apply_sync_conflict_choice(*db, root, cid, SyncConflictChoice::theirs, client)),
            prefix + "云端已删除 q1");
  // Nothing changed: the question, its base and the listed conflict are as they were.
  EXPECT_EQ(file_text("q1"), mine);
  EXPECT_EQ(base_text(cid), first);
  EXPECT_EQ(listed(), 1u);
  EXPECT_TRUE(backups("q1").empty());
}

}  // namespace
}  // namespace kovrin::app
