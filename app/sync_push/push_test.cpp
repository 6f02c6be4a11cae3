/*
 * Runs whole pushes from a library folder against a fake cloud and checks three records that must
 * agree: the requests the cloud logged, the counters in the report, and the rows left in sync.db.
 * The fixture is new for each test, but its request log grows through the test, so an unchanged
 * count after another push means that nothing more was sent. Many tests push a second time to show
 * what the stored rows make the next push skip or send again. Knobs that disturb the fake must be
 * set before the push they are meant for. Chunking, reconciliation and tombstone pruning are also
 * called directly with hand-made input.
 */
#include "app/sync_push/push.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/cloud_sync/sync_db.hpp"
#include "app/cloud_sync/sync_state_store.hpp"
#include "app/sync_push/testing/sync_fixture.hpp"
#include "base/log.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

using test_support::SyncFixture;

// Four digits keep text order equal to number order: q0002 sorts before q0010, while q2 would sort
// after q10. Tests that pick a row or a sent question by position expect number order.
std::string qid(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "q%04d", i);
  return buf;
}

class PushTest : public ::testing::Test {
 protected:
  // The index is appended to the body, so texts differ even without their ids: with the default
  // body, question 3 holds x3.
  void write_many(int n, const std::string& body = "x") {
    for (int i = 0; i < n; ++i)
      f.write_question(qid(i), SyncFixture::question_text(qid(i), body + std::to_string(i)));
  }
  // The fixture's fields are read at the call, so assigning f.device makes the next push come from
  // another device. The caller must then open that device's database as well.
  std::expected<PushReport, AppError> push(Connection& db) {
    return build_push_bundle(f.client(), f.uuid, f.device, f.root(), db);
  }
  std::vector<SyncStateRow> rows(Connection& db) { return sync_state_list_all(db).value(); }
  // Sums over the whole log, earlier pushes of the test included. The fake logs each body as text,
  // hence the second parse.
  std::size_t questions_sent(std::string_view op) {
    std::size_t n = 0;
    for (const json::Value& r : f.requests_to(op))
      n += json::parse(r.find("body")->as_string())->find("questions")->as_array().size();
    return n;
  }
  SyncFixture f;
};

// 200 is the largest number of changes that goes through the push operation; the next test adds
// one and gets a bundle.
TEST_F(PushTest, TwoHundredChangesGoAsOnePushAndAreWrittenBackRowByRow) {
  write_many(200);
  auto db = f.db();
  auto r = push(db);
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(f.requests_to("push").size(), 1u);
  EXPECT_EQ(f.requests_to("bundle").size(), 0u);
  EXPECT_EQ(r->pushed, 200u);
  EXPECT_EQ(r->created, 200u);
  EXPECT_EQ(r->updated, 0u);
  // The fake gives each stored question the next revision, so 200 new questions end at 200.
  EXPECT_EQ(r->rev, 200);
  const auto all = rows(db);
  ASSERT_EQ(all.size(), 200u);
  // A row written from a push reply carries a cq- id; one written from the manifest carries
  // "pending:" and the local id, as the bundle test expects.
  EXPECT_TRUE(all[0].cloud_uuid.starts_with("cq-"));
  EXPECT_EQ(all[0].base_hash, sync_text_hash(SyncFixture::question_text(qid(0), "x0")));
  // The META object travels with the text.
  auto body = json::parse(f.requests_to("push")[0].find("body")->as_string());
  const json::Value& first = body->find("questions")->as_array()[0];
  EXPECT_EQ(first.find("meta")->find("id")->as_string(), qid(0));
  // Nothing changed: nothing is sent, everything is skipped.
  auto again = push(db);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->skipped, 200u);
  EXPECT_EQ(f.requests_to("push").size(), 1u);
  // One edit goes alone and counts as an update.
  f.write_question(qid(7), SyncFixture::question_text(qid(7), "edited"));
  auto edit = push(db);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->updated, 1u);
  EXPECT_EQ(edit->skipped, 199u);
  EXPECT_EQ(f.cloud_questions().at(qid(7)), SyncFixture::question_text(qid(7), "edited"));
}

TEST_F(PushTest, TwoHundredAndOneChangesGoAsABundleAndTheManifestWritesTheirRows) {
  write_many(201);
  auto db = f.db();
  auto r = push(db);
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(f.requests_to("push").size(), 0u);
  EXPECT_EQ(f.requests_to("bundle").size(), 1u);
  // One reading of 201 entries takes pages of 100, 100 and 1. The bound is a minimum, so further
  // readings pass too.
  EXPECT_GE(f.requests_to("manifest").size(), 3u);  // 100 entries a page
  EXPECT_EQ(r->bundled, 201u);
  EXPECT_EQ(r->pushed, 0u);
  const auto all = rows(db);
  ASSERT_EQ(all.size(), 201u);
  for (const SyncStateRow& row : all) EXPECT_EQ(row.cloud_uuid, "pending:" + row.local_qid);
  // The last question, q0200, was the 201st stored.
  EXPECT_EQ(all[200].base_rev, 201);
  auto again = push(db);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->skipped, 201u);
  EXPECT_EQ(f.requests_to("bundle").size(), 1u);
}

TEST_F(PushTest, ANewDeviceWhoseTextsTheServiceHoldsSendsNothingOnItsFirstPush) {
  write_many(5);
  {
    auto db = f.db();
    ASSERT_TRUE(push(db));
  }
  // The hash of q0004 no longer matches the manifest, so four of the five questions can be
  // recorded without sending and the fifth must go.
  f.write_question(qid(4), SyncFixture::question_text(qid(4), "changed here only"));
  // Another device opens the same library folder: its sync state starts empty.
  f.device = "dev-B";
  auto db = f.db();
  EXPECT_TRUE(rows(db).empty());
  // With two entries a page the four matching questions lie on the first two pages, so a rebuild
  // that stopped after one page would find two.
  f.cloud.control("knobs", json::Object{{"manifestPageSize", 2}});
  const auto pushes_before = f.requests_to("push").size();
  auto r = push(db);
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(r->rebuilt_from_manifest, 4u);
  // Questions rebuilt from the manifest count as skipped too: 4 skipped and 1 pushed make the
  // five.
  EXPECT_EQ(r->skipped, 4u);
  EXPECT_EQ(r->pushed, 1u);
  ASSERT_EQ(f.requests_to("push").size(), pushes_before + 1);
  EXPECT_EQ(questions_sent("push"), 6u);  // 5 from the first device, 1 now
  EXPECT_EQ(rows(db)[0].cloud_uuid, "pending:" + qid(0));
}

TEST_F(PushTest, ShortReplyIsNotedAndTheMissingQuestionsGoAgainNextTime) {
  write_many(10);
  f.cloud.knobs({{"pushDropRows", 2}});
  std::vector<LogRecord> logged;
  auto previous = set_log_sink([&](const LogRecord& r) { logged.push_back(r); }, LogLevel::Warn);
  auto db = f.db();
  auto r = push(db);
  // Restored before the first ASSERT, because a failing ASSERT leaves the test while the sink
  // still refers to the local vector.
  set_log_sink(previous);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->partial_rejected, 2u);
  EXPECT_EQ(r->pushed, 8u);
  // The two unanswered questions, q0008 and q0009, get no row, and that is what makes the next
  // push see them as changed.
  EXPECT_EQ(rows(db).size(), 8u);
  bool warned = false;
  for (const LogRecord& rec : logged)
    if (rec.message == "云同步批次响应条数不完整" &&
        rec.target == "kovrin_local_lib::cloud_sync::push")
      warned = true;
  EXPECT_TRUE(warned);
  f.cloud.knobs({{"pushDropRows", 0}});
  auto next = push(db);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->pushed, 2u);
  EXPECT_EQ(next->skipped, 8u);
  auto body = json::parse(f.requests_to("push")[1].find("body")->as_string());
  const auto& qs = body->find("questions")->as_array();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].find("localQid")->as_string(), qid(8));
  EXPECT_EQ(qs[1].find("localQid")->as_string(), qid(9));
}

// The fake holds the push's reply until the question has been typed: the edit falls between
// the push's reading of the files and its write of their states, however the machine runs.
TEST_F(PushTest, AQuestionEditedWhileItsPushIsUnderWayKeepsItsOldState) {
  write_many(3);
  f.cloud.knobs({{"holdOps", json::Array{"push"}}});
  auto db = f.db();
  // The edit needs its own thread: push() below blocks until the held reply is released.
  std::thread editor([&] {
    // Once the request is logged the files have been read, so the edit cannot slip into the sent
    // text. EXPECT rather than ASSERT lets the thread go on to the release after a timeout;
    // otherwise the push would stay held.
    EXPECT_TRUE(kovrin::testing::wait_until([&] { return !f.requests_to("push").empty(); }))
        << "the push never reached the cloud";
    f.write_question(qid(1), SyncFixture::question_text(qid(1), "typed during the push"));
    f.cloud.control("release");
  });
  auto r = push(db);
  // Joined before any ASSERT can return, since destroying a joinable std::thread ends the program.
  editor.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pushed, 3u);
  // The cloud took all three texts, so all count as pushed, but q0001 gets no row because its file
  // has changed since it was read. It had none before, so its old state is absence.
  EXPECT_EQ(r->skipped_writeback, 1u);
  EXPECT_FALSE(sync_state_by_local_qid(db, qid(1)).value().has_value());
  EXPECT_TRUE(sync_state_by_local_qid(db, qid(2)).value().has_value());
}

TEST_F(PushTest, BundleChunksKeepToTheQuestionAndByteCaps) {
  struct Case {
    std::vector<std::uint64_t> sizes;
    // Half-open index ranges: {0, 2} covers questions 0 and 1.
    std::vector<std::pair<std::size_t, std::size_t>> want;
  };
  std::vector<Case> cases;
  // The question cap alone cuts here: 1000, 1000 and 500 questions, with few bytes in each.
  cases.push_back({std::vector<std::uint64_t>(2500, 100), {{0, 1000}, {1000, 2000}, {2000, 2500}}});
  cases.push_back({std::vector<std::uint64_t>(450, 7000), {{0, 450}}});
  // The byte cap is inclusive: 3,000,000 + 500,000 fills a chunk exactly, and the next single byte
  // opens another. In the case below, one byte more in the second question already splits the
  // pair.
  cases.push_back({{3'000'000, 500'000, 1}, {{0, 2}, {2, 3}}});
  cases.push_back({{3'000'000, 500'001}, {{0, 1}, {1, 2}}});
  // A question larger than the byte cap is not dropped; it travels in a chunk of its own.
  cases.push_back({{10, 4'000'000, 10}, {{0, 1}, {1, 2}, {2, 3}}});
  cases.push_back({{}, {}});
  for (const Case& c : cases) EXPECT_EQ(bundle_chunks(c.sizes), c.want) << c.sizes.size();
  // The size is the compact JSON of the upload, byte for byte.
  EXPECT_EQ(upload_size({"q1", "a\"b", json::Object{{"id", "q1"}}}),
            std::string(R"({"localQid":"q1","sourceTex":"a\"b","meta":{"id":"q1"}})").size());
}

// Reconciliation writes a question's row only when the manifest's revision is newer than the
// row's: an entry at the row's own revision is passed over and counts nowhere.
TEST_F(PushTest, ReconciliationPassesOverAnEntryNoNewerThanTheRow) {
  const std::string cloud_text = SyncFixture::question_text("q1", "云端");
  f.cloud.edit_as_other_device(
      json::Object{{"libraryId", f.uuid}, {"localQid", "q1"}, {"sourceTex", cloud_text}});
  const std::string sent = SyncFixture::question_text("q1", "本机发出");
  f.write_question("q1", sent);
  ChangedQuestion q;
  q.local_qid = "q1";
  q.rel_path = "items/q1.q/source.kvq";
  q.abs_path = f.root() / q.rel_path;
  q.text = sent;
  // This is the hash of the sent text, which differs from the cloud's text, so a rewritten row
  // must also count one mismatch.
  q.hash = sync_text_hash(sent);
  q.has_state = true;
  const std::int64_t cloud_rev = 1;  // the fake's first write
  struct Case {
    std::int64_t row_rev;
    bool rewritten;
  };
  // The row revisions are 1, 6 and 0 against a manifest revision of 1; just the last is older, so
  // just that row is rewritten.
  for (const Case c :
       {Case{cloud_rev, false}, Case{cloud_rev + 5, false}, Case{cloud_rev - 1, true}}) {
    SCOPED_TRACE(c.row_rev);
    auto db = f.db();
    ASSERT_TRUE(db.execute_batch("DELETE FROM sync_state"));
    const SyncStateRow before{"cq-held", "q1", q.rel_path, "older-hash", c.row_rev, 5};
    ASSERT_TRUE(sync_state_upsert(db, before));
    PushReport report;
    ASSERT_TRUE(reconcile_with_manifest(f.client(), f.uuid, {q}, {"q1"}, db, report));
    const auto after = sync_state_by_local_qid(db, "q1").value();
    ASSERT_TRUE(after);
    if (!c.rewritten) {
      EXPECT_EQ(*after, before);
      EXPECT_EQ(report.hash_mismatch, 0u);
      continue;
    }
    // Rewritten under its cloud id with the hash sent; the manifest's other hash is counted.
    EXPECT_EQ(after->cloud_uuid, "cq-held");
    EXPECT_EQ(after->base_hash, q.hash);
    EXPECT_EQ(after->base_rev, cloud_rev);
    EXPECT_EQ(report.hash_mismatch, 1u);
  }
}

TEST_F(PushTest, AFailingBundleAfterAnAcceptedOneStillRecordsTheFirst) {
  // Above 200 changes the push uses bundles, and 1001 questions make two: 1000 and 1. The knob
  // below fails the second call.
  write_many(1001);
  f.cloud.knobs({{"failCalls", json::Object{{"bundle", json::Array{2}}}}});
  auto db = f.db();
  auto r = push(db);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fmt_app_error(r.error()).starts_with("E-EXT-SYNC-HTTP: "))
      << fmt_app_error(r.error());
  // The push returned an error, yet the rows of the accepted bundle are kept, so those questions
  // need not be sent again.
  EXPECT_EQ(rows(db).size(), 1000u);
  f.cloud.knobs({{"failCalls", json::Object{}}});
  auto next = push(db);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->skipped, 1000u);
  // A single remaining change is below the bundle limit and goes through the push operation.
  EXPECT_EQ(next->pushed, 1u);
}

TEST_F(PushTest, SentTombstonesOlderThanThirtyDaysArePrunedAndUnsentOnesNever) {
  auto db = f.db();
  const std::int64_t now = 1'800'000'000;
  const std::int64_t day = 86400;
  // The last column is 1 for a sent tombstone. Row a is sent and 31 days old, so it goes; b is
  // sent but 29 days old; c is 90 days old but unsent, so its deletion has still to reach the
  // service.
  ASSERT_TRUE(db.execute_batch(
      "INSERT INTO sync_tombstone VALUES ('a','a'," + std::to_string(now - 31 * day) +
      ",'d',1);INSERT INTO sync_tombstone VALUES ('b','b'," + std::to_string(now - 29 * day) +
      ",'d',1);INSERT INTO sync_tombstone VALUES ('c','c'," + std::to_string(now - 90 * day) +
      ",'d',0);"));
  // The clock is passed in, so the ages are exact whenever the test runs.
  ASSERT_TRUE(prune_pushed_tombstones(db, [&] { return now; }));
  auto st = db.prepare(
      "SELECT group_concat(cloud_uuid) FROM (SELECT cloud_uuid FROM sync_tombstone ORDER BY 1)");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->read_text(0).value(), "b,c");
}

// Pushes carry no base revision: the service keeps whichever text arrives last, so a device
// that pushes before pulling replaces another device's newer text. Only pulling first avoids
// it; this test keeps the loss visible.
TEST_F(PushTest, APushBeforeAPullOverwritesTheOtherDevicesNewerText) {
  f.write_question("q1", SyncFixture::question_text("q1", "v1"));
  auto db = f.db();
  ASSERT_TRUE(push(db));
  f.cloud.edit_as_other_device(json::Object{{"libraryId", f.uuid},
                                            {"localQid", "q1"},
                                            {"sourceTex", "v2 from B"},
                                            {"meta", json::Object{}}});
  // The local edit is needed for the loss to show: an unchanged text would be skipped and the
  // other device's text would stay.
  f.write_question("q1", SyncFixture::question_text("q1", "v1 edited on A"));
  ASSERT_TRUE(push(db));
  EXPECT_EQ(f.cloud_questions().at("q1"), SyncFixture::question_text("q1", "v1 edited on A"));
}

TEST_F(PushTest, ALibraryWithoutItemsSendsNoQuestionsButItsTombstones) {
  auto db = f.db();
  ASSERT_TRUE(db.execute_batch("INSERT INTO sync_tombstone VALUES ('cq-x','x',1,'d',0)"));
  auto r = push(db);
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(r->rev, 0);
  EXPECT_EQ(r->deleted_pushed, 1u);
  // An empty sync state alone does not cause a manifest reading; without local questions there is
  // nothing to compare.
  EXPECT_EQ(f.requests_to("manifest").size(), 0u);
  EXPECT_EQ(f.requests_to("push").size(), 0u);
  EXPECT_EQ(f.requests_to("delete").size(), 1u);
}

}  // namespace
}  // namespace kovrin::app
