// A push killed with SIGKILL after the service acknowledged its batch and before the batch's
// rows were written back, then run again: the second push sends nothing and ends with the
// state an uninterrupted push leaves (every question known to sync.db with the hash the cloud
// holds, the cloud holding every text once).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/cloud_sync/sync_db.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/sync_push/push.hpp"
#include "app/sync_push/testing/sync_fixture.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

using test_support::SyncFixture;

constexpr int kQuestions = 50;

std::string qid(int i) { return "k" + std::to_string(100 + i); }

void write_library(SyncFixture& f) {
  for (int i = 0; i < kQuestions; ++i)
    f.write_question(qid(i), SyncFixture::question_text(qid(i), "正文 " + std::to_string(i)));
}

// What is left after a run: the cloud's texts and sync.db's (local id, base hash) pairs.
struct Outcome {
  std::map<std::string, std::string> cloud;
  std::vector<std::pair<std::string, std::string>> rows;
  bool operator==(const Outcome&) const = default;
};
Outcome outcome(SyncFixture& f, Connection& db) {
  Outcome o{f.cloud_questions(), {}};
  const std::vector<SyncStateRow> rows = sync_state_list_all(db).value();
  for (const SyncStateRow& r : rows) o.rows.emplace_back(r.local_qid, r.base_hash);
  return o;
}

TEST(PushInterrupted, AKillBetweenTheAcknowledgedBatchAndItsRowsLeavesNothingToSendTwice) {
  Outcome uninterrupted;
  {
    SyncFixture f;
    write_library(f);
    auto db = f.db();
    ASSERT_TRUE(build_push_bundle(f.client(), f.uuid, f.device, f.root(), db));
    uninterrupted = outcome(f, db);
  }
  ASSERT_EQ(uninterrupted.rows.size(), static_cast<std::size_t>(kQuestions));

  SyncFixture f;
  write_library(f);
  { auto created = f.db(); }
  int opened[2];
  int go[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = open_sync_db(f.host(), f.uuid);
    char c = 'x';
    if (!db || ::write(opened[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
    (void)build_push_bundle(f.client(), f.uuid, f.device, f.root(), *db);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(opened[0], &c, 1), 1);
  // Every write of the child now waits for this lock: the batch goes out, its rows cannot.
  auto blocker = Connection::open(f.db_file());
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->execute_batch("BEGIN EXCLUSIVE"));
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  const bool acknowledged = kovrin::testing::wait_until(
      [&] { return f.cloud_questions().size() == static_cast<std::size_t>(kQuestions); });
  ASSERT_TRUE(acknowledged);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reply reaches the child
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(blocker->execute_batch("ROLLBACK"));

  auto db = f.db();
  EXPECT_TRUE(sync_state_list_all(db).value().empty());
  ASSERT_EQ(f.requests_to("push").size(), 1u);
  auto again = build_push_bundle(f.client(), f.uuid, f.device, f.root(), db);
  ASSERT_TRUE(again) << fmt_app_error(again.error());
  EXPECT_EQ(again->rebuilt_from_manifest, static_cast<std::uint64_t>(kQuestions));
  EXPECT_EQ(again->pushed, 0u);
  EXPECT_EQ(f.requests_to("push").size(), 1u);  // nothing sent twice
  EXPECT_EQ(outcome(f, db), uninterrupted);
  // And the push after it finds nothing to do, as after an uninterrupted push.
  auto third = build_push_bundle(f.client(), f.uuid, f.device, f.root(), db);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->skipped, static_cast<std::uint64_t>(kQuestions));
  EXPECT_EQ(f.requests_to("push").size(), 1u);
}

}  // namespace
}  // namespace kovrin::app
