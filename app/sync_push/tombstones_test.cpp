/*
 * Checks the deletion breaker, the detection of missing files and the sending of tombstones
 * against a real sync database and the fake cloud. The first tests call the pure breaker functions
 * with tables of cases. The others share a fixture whose clock is a plain variable, seed sync rows
 * with or without files, and then look at the report, the database and the requests the fake
 * received.
 */
#include "app/sync_push/tombstones.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/cloud_sync/sync_db.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/sync_push/testing/sync_fixture.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::SyncFixture;

// Padding to four digits makes text order equal number order for the sizes used here, so rows
// sorted by local_qid come back in index order.
std::string qid(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "q%04d", i);
  return buf;
}

// `synced` questions with sync rows; the first `gone` of them have lost their file.
void seed_synced(SyncFixture& f, Connection& db, int synced, int gone) {
  // Indexes below `gone` get a sync row but no file, which is how detection sees a local deletion.
  // The cloud id is the local id with cq- in front.
  for (int i = 0; i < synced; ++i) {
    const std::string id = qid(i);
    if (i >= gone) f.write_question(id, "t" + id);
    ASSERT_TRUE(
        sync_state_upsert(db, {"cq-" + id, id, "items/" + id + ".q/source.kvq", "h", 1, 1}));
  }
}

// The second argument shifts the start: first_ids(2, 5) gives q0005 and q0006.
std::vector<std::string> first_ids(int n, int from = 0) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) out.push_back(qid(i));
  return out;
}

// An unreadable value becomes -1, which no count(*) can return, so the comparison in the test
// fails.
std::int64_t count(Connection& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->step().value_or(false));
  return st->read_int(0).value_or(-1);
}

TEST(DeletionBreaker, TripsOnlyAboveFivePercentOfTheBaselineAndAboveOne) {
  struct Case {
    std::uint64_t total, baseline;
    bool trips;
  };
  // The pairs at 39 and 40, 5 and 6 of 100, and 7 and 8 of 140 sit on both sides of the limit. The
  // last two need the wide path: the largest total overflows even when multiplied by 20, while the
  // largest value / 20, times 20, ends 15 below the baseline and passes.
  const Case cases[] = {
      {1, 0, false},
      {1, 100, false},
      {2, 0, true},
      {2, 39, true},
      {2, 40, false},
      {5, 100, false},
      {6, 100, true},
      {7, 140, false},
      {8, 140, true},
      {UINT64_MAX, UINT64_MAX, true},
      {UINT64_MAX / 20, UINT64_MAX, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(deletion_breaker_trips(c.total, c.baseline), c.trips)
        << c.total << " of " << c.baseline;
}

TEST(DeletionBreaker, StoredStateReadsBackFromItsTwoFormsAndNothingElse) {
  const DeletionBreakerState s{1700000000, 100, 4};
  EXPECT_EQ(deletion_breaker_state_text(s),
            R"({"window_started_at":1700000000,"baseline_total":100,"confirmed_count":4})");
  struct Case {
    std::string text;
    std::optional<DeletionBreakerState> want;
  };
  // Key order, unknown keys and surrounding blanks do not matter, and a negative start is valid. A
  // negative count, a repeated or absent key, a number in quotes, a short array or trailing text
  // makes the state none.
  const Case cases[] = {
      {deletion_breaker_state_text(s), s},
      {R"( {"confirmed_count":4,"x":"y","baseline_total":100,"window_started_at":1700000000} )", s},
      {"[1700000000,100,4]", s},
      {"[-5,0,0]", DeletionBreakerState{-5, 0, 0}},
      {"[1700000000,100]", std::nullopt},
      {R"({"window_started_at":1,"baseline_total":-1,"confirmed_count":0})", std::nullopt},
      {R"({"window_started_at":1,"window_started_at":2,"baseline_total":1,"confirmed_count":0})",
       std::nullopt},
      {R"({"window_started_at":1,"baseline_total":1})", std::nullopt},
      {R"({"window_started_at":"1","baseline_total":1,"confirmed_count":0})", std::nullopt},
      {"[1,1,0] x", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_deletion_breaker_state(c.text), c.want) << c.text;
}

class QueueDeletionsTest : public ::testing::Test {
 protected:
  std::expected<ConfirmDeletionsReport, AppError> confirm(Connection& db,
                                                          const std::vector<std::string>& ids) {
    // The lambda reads `now` at each call, so a test moves the breaker's time by changing the
    // member between confirmations.
    return queue_deletions_with_breaker(f.client(), f.uuid, f.device, db, f.root(), ids,
                                        [this] { return now; });
  }
  // Gives the fake the first n questions as another device's edits, so a test can see which of
  // them a deletion removes.
  void push_all_to_cloud(int n) {
    for (int i = 0; i < n; ++i)
      f.cloud.edit_as_other_device(json::Object{{"libraryId", f.uuid},
                                                {"localQid", qid(i)},
                                                {"sourceTex", "t"},
                                                {"meta", json::Object{}}});
  }
  SyncFixture f;
  std::int64_t now = 1'800'000'000;
};

// The window total goes 4, 5, then 7 against a baseline of 100: 400 and 500 do not exceed 500, 700
// does. The baseline stays at 100 although five sync rows are gone by the third call.
TEST_F(QueueDeletionsTest, ABaselineOfAHundredTakesFiveDeletionsAndRefusesTheSixthWhole) {
  auto db = f.db();
  seed_synced(f, db, 100, 8);
  push_all_to_cloud(8);
  auto first = confirm(db, first_ids(4));
  ASSERT_TRUE(first) << fmt_app_error(first.error());
  EXPECT_EQ(first->confirmed, 4u);
  EXPECT_FALSE(first->refused);
  auto fifth = confirm(db, first_ids(1, 4));
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->confirmed, 1u);
  // Window holds 5 of 100: two more would make 7 and are refused together.
  auto refused = confirm(db, first_ids(2, 5));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->refused);
  EXPECT_EQ(refused->refused_count, 2u);
  EXPECT_EQ(refused->confirmed, 0u);
  EXPECT_EQ(count(db, "SELECT count(*) FROM sync_tombstone"), 5);
  // The refused questions keep their sync rows, so they can be detected and confirmed again later.
  EXPECT_EQ(count(db, "SELECT count(*) FROM sync_state WHERE local_qid IN ('q0005','q0006')"), 2);
  // A refused batch is not added to the count, which stays at 5 instead of 7.
  EXPECT_EQ(*sync_meta_get(db, kDeletionBreakerKey).value(),
            R"({"window_started_at":1800000000,"baseline_total":100,"confirmed_count":5})");
  // The five reached the cloud and left its manifest.
  const auto live = f.cloud_questions();
  // Eight questions were in the cloud and five were deleted, so q0005 to q0007 remain.
  EXPECT_EQ(live.size(), 3u);
  EXPECT_FALSE(live.contains("q0000"));
  EXPECT_TRUE(live.contains("q0005"));
}

// With 39 rows one deletion passes by the rule for a total of 1; the second makes the total 2, and
// 200 exceeds 195.
TEST_F(QueueDeletionsTest, BelowABaselineOfFortyOnlyOneDeletionAWeekIsTaken) {
  auto db = f.db();
  seed_synced(f, db, 39, 3);
  auto one = confirm(db, first_ids(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->confirmed, 1u);
  auto second = confirm(db, first_ids(1, 1));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->refused);
  EXPECT_EQ(second->refused_count, 1u);
  // One second before the week ends the window holds; at the week a new one begins.
  now += kDeletionWindowSeconds - 1;
  // The earlier refusal neither moved the start of the window nor changed its count, so the answer
  // is the same at 604799 seconds.
  EXPECT_TRUE(confirm(db, first_ids(1, 1))->refused);
  now += 1;
  // The new window counts its own baseline, now 38 rows, and starts from 0, so the question
  // refused twice passes as a total of 1.
  auto next_week = confirm(db, first_ids(1, 1));
  ASSERT_TRUE(next_week);
  EXPECT_FALSE(next_week->refused);
  EXPECT_EQ(next_week->confirmed, 1u);
}

TEST_F(QueueDeletionsTest, AnUnreadableStoredStateStartsANewWindowAndAFutureOneIsKept) {
  auto db = f.db();
  seed_synced(f, db, 100, 3);
  // This text is not JSON, so the state reads as none; the count of 1 afterwards shows a new
  // window and not a continued one.
  ASSERT_TRUE(sync_meta_set(db, kDeletionBreakerKey, "garbage"));
  ASSERT_TRUE(confirm(db, first_ids(1)));
  EXPECT_EQ(*sync_meta_get(db, kDeletionBreakerKey).value(),
            R"({"window_started_at":1800000000,"baseline_total":100,"confirmed_count":1})");
  // The start lies 1000 seconds ahead, so the elapsed time is -1000 and the window holds. Had it
  // been replaced, the baseline would be 99 and the total 1, and the deletion would pass.
  ASSERT_TRUE(write_deletion_breaker_state(db, {now + 1000, 10, 1}));
  auto r = confirm(db, first_ids(1, 1));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->refused);  // 2 of 10 in the kept window
}

TEST_F(QueueDeletionsTest, AnEmptyChoiceSendsNothingNotEvenOlderTombstones) {
  auto db = f.db();
  seed_synced(f, db, 100, 2);
  // The first delete request fails. The tombstone is already written by then and stays unsent,
  // which the rest of the test relies on.
  f.cloud.knobs({{"failCalls", json::Object{{"delete", json::Array{1}}}}});
  auto first = confirm(db, first_ids(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->confirmed, 0u);
  ASSERT_EQ(first->failed.size(), 1u);
  EXPECT_TRUE(first->failed[0].reason.starts_with("External")) << first->failed[0].reason;
  const auto before = f.requests_to("delete").size();
  auto none = confirm(db, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->confirmed, 0u);
  EXPECT_TRUE(none->failed.empty());
  EXPECT_EQ(f.requests_to("delete").size(), before);
  // The next confirmation sends the older unsent tombstone along.
  auto second = confirm(db, {qid(1)});
  // The failed first deletion still counts in the window, so this is 2 of 100. Both tombstones go
  // out, but confirmed is 1 because only q0001 was chosen in this call.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->confirmed, 1u);
  EXPECT_EQ(count(db, "SELECT count(*) FROM sync_tombstone WHERE pushed = 0"), 0);
}

TEST_F(QueueDeletionsTest, FourHundredFiftyTombstonesGoInThreeChunksAndOnlyTheFailedOneStays) {
  auto db = f.db();
  for (int i = 0; i < 450; ++i) {
    auto st = db.prepare(
        "INSERT INTO sync_tombstone (cloud_uuid, local_qid, deleted_at, device_id, pushed) "
        "VALUES (?1, ?2, ?3, 'old-dev', 0)");
    // Times run against the index: 449 gets 1000 and 0 gets 1449, so sending by deleted_at must
    // start with the highest index and cannot pass by insertion order.
    ASSERT_TRUE(st->bind_text(1, "cq-" + qid(i)) && st->bind_text(2, qid(i)) &&
                st->bind_int(3, 1000 + (449 - i)));
    ASSERT_TRUE(st->execute());
  }
  f.cloud.knobs({{"failCalls", json::Object{{"delete", json::Array{2}}}}});
  auto r = push_tombstones(f.client(), f.uuid, f.device, db);
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(r->attempted, 450u);
  const auto sent = f.requests_to("delete");
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const json::Value& req : sent) {
    auto body = json::parse(req.find("body")->as_string());
    sizes.push_back(body->find("localQids")->as_array().size());
    // The stored rows say old-dev, yet the request carries the id of the device that sends.
    EXPECT_EQ(body->find("deviceId")->as_string(), f.device);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  // Oldest first: the highest index has the smallest deleted_at.
  EXPECT_EQ(
      json::parse(sent[0].find("body")->as_string())->find("localQids")->as_array()[0].as_string(),
      qid(449));
  // The failed second chunk holds indexes 249 down to 50, whose times are 1449 minus the index:
  // 1200 to 1399. The third chunk is sent all the same, so 200 rows stay unsent and not 250.
  ASSERT_EQ(r->failed.size(), 200u);
  EXPECT_EQ(r->failed.front().local_qid, qid(249));
  EXPECT_EQ(r->failed.back().local_qid, qid(50));
  EXPECT_EQ(count(db, "SELECT count(*) FROM sync_tombstone WHERE pushed = 0"), 200);
  EXPECT_EQ(count(db,
                  "SELECT count(*) FROM sync_tombstone WHERE pushed = 0 AND deleted_at "
                  "BETWEEN 1200 AND 1399"),
            200);
}

TEST_F(QueueDeletionsTest, DetectionKnowsPlaceholdersTombstonesAndUnprobeablePaths) {
  auto db = f.db();
  struct Row {
    std::string id, rel;
  };
  // Each row is one case: a missing file, an existing one, a placeholder file, a directory with
  // the placeholder's name, an existing tombstone, and a path that runs through a regular file.
  const Row rows[] = {
      {"gone", "items/gone.q/source.kvq"},     {"here", "items/here.q/source.kvq"},
      {"icloud", "items/icloud.q/source.kvq"}, {"icloud-dir", "items/icloud-dir.q/source.kvq"},
      {"queued", "items/queued.q/source.kvq"}, {"through-file", "items/file.q/source.kvq/x"},
  };
  for (const Row& r : rows)
    ASSERT_TRUE(sync_state_upsert(db, {"cq-" + r.id, r.id, r.rel, "h", 1, 1}));
  f.write_question("here", "x");
  kovrin::testing::write_file(f.root() / "items/icloud.q/.source.kvq.icloud", "");
  fs::create_directories(f.root() / "items/icloud-dir.q/.source.kvq.icloud");
  f.write_question("file", "x");  // source.kvq is a file: a path below it is ENOTDIR
  // The tombstone is unsent (its last value is 0), and that is enough to keep the question out of
  // the result.
  ASSERT_TRUE(db.execute_batch("INSERT INTO sync_tombstone VALUES ('cq-queued','queued',1,'d',0)"));
  auto found = detect_local_deletions(db, f.root());
  ASSERT_TRUE(found) << found.error();
  std::vector<std::string> ids;
  for (const auto& d : *found) ids.push_back(d.local_qid);
  // Only the plain loss and the one with a directory in place of a placeholder are reported, in
  // local_qid order.
  EXPECT_EQ(ids, (std::vector<std::string>{"gone", "icloud-dir"}));
}

}  // namespace
}  // namespace kovrin::app
