// The media push against the fake cloud: its store recomputes each upload's signature and
// keeps the bytes, its media/exists answers from what was registered, and its request log
// shows what the push sent (or that it sent nothing).
#include "app/sync_media/media_push.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include "app/cloud_sync/sync_state_store.hpp"
#include "app/db/testing/held_database.hpp"
#include "app/media_store/media_db.hpp"
#include "app/sync_media/cos_upload.hpp"
#include "app/sync_media/entity_walk.hpp"
#include "app/sync_media/testing/media_cloud.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using test_support::kLibrary;
using test_support::MediaCloud;
using test_support::sha256_12;
using test_support::text_member;
using test_support::write_file;

// Each test gets a fresh cloud, library folder and sync state database. A test writes entity files
// or shared objects, records the snapshot a question is supposed to have from its last
// registration, calls push(), and then checks the report, the cloud's request log and the stored
// snapshots. The recorded snapshot decides the path: with none, references are added; with a
// different one, the question is replaced; with an equal one, nothing is sent.
class MediaPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m.ready());
    // The host is part of what each upload signs, so the name the store expects and the endpoint
    // the push is given must follow the same pattern. The port is known only once the cloud is
    // listening, so it is appended at run time.
    m.cloud.knobs({{"cosDomain", "localhost"}, {"cosHost", "{bucket}.cos.{region}.localhost"}});
    set_cos_endpoint_pattern("http://{bucket}.cos.{region}.localhost:" +
                             std::to_string(m.cloud.port()));
  }
  // The endpoint pattern is process-wide and outlives the fixture, so it must be put back for
  // later tests. GoogleTest runs this even when SetUp fails.
  void TearDown() override { set_cos_endpoint_pattern(std::string(kDefaultCosEndpoint)); }

  std::expected<MediaPushReport, AppError> push() {
    return push_library_media(m.client(), kLibrary, m.lib(), *m.sync_db);
  }
  // A shared object in the store with its rows.
  std::string shared(const std::string& q, const std::string& filename, const std::string& bytes) {
    // The same hash names the file and both rows, so the reference leads to the object and the
    // object to bytes that match it.
    const std::string h = sha256_12(bytes);
    write_file(shared_media_object_path(m.lib(), h, "png"), bytes);
    auto db = open_media_db(m.lib());
    EXPECT_TRUE(db);
    EXPECT_TRUE(insert_media_object(*db, h, "png", static_cast<std::int64_t>(bytes.size()),
                                    "image/png", 1));
    EXPECT_TRUE(add_media_ref(*db, q, filename, h));
    return h;
  }
  // Plays the outcome of an earlier registration. "[]" says that the cloud held no media for the
  // question, so any file in it now makes the question changed.
  void stored(const std::string& q, const std::string& text) {
    ASSERT_TRUE(set_media_snapshot_meta(*m.sync_db, q, text));
  }
  // A failed read becomes a text of its own, so a test that expects an absent key (nullopt) cannot
  // pass because the read failed.
  std::optional<std::string> meta(const std::string& key) {
    auto v = sync_meta_get(*m.sync_db, key);
    return v ? *v : std::optional<std::string>("<read failed>");
  }
  // The method must match exactly, the target only in part; the empty default is found in every
  // target. Log order is kept, which the batch tests rely on.
  std::vector<json::Value> sent(std::string_view method, std::string_view target_part = "") {
    std::vector<json::Value> out;
    const json::Value all = m.cloud.requests();
    for (const json::Value& r : all.as_array())
      if (text_member(r, "method") == method &&
          text_member(r, "target").find(target_part) != std::string::npos)
        out.push_back(r);
    return out;
  }
  // Computed afresh from the library as it is now. If building fails the map is empty, and at() in
  // the tests then throws, which fails the test.
  std::map<std::string, std::string> snapshots() {
    auto map = build_media_snapshots(m.lib());
    return map ? *map : std::map<std::string, std::string>{};
  }
  MediaCloud m;
};

// Three references cover three hashes, one of which the cloud already knows: 2 uploads, 1
// deduplicated, 3 registered. The second push finds both snapshots equal and makes no request.
TEST_F(MediaPushTest, UploadsWhatTheCloudLacksRegistersAndThenHasNothingToSend) {
  write_file(m.assets("q1") / "a.png", "entity a");
  const std::string b = shared("q1", "b.png", "shared b");
  write_file(m.assets("q2") / "c.png", "held already");
  const std::string c = sha256_12("held already");
  // Only the reference is seeded, under another question, and no object is put in the store.
  // Existence therefore follows the hash across questions, and the store's key list below holds
  // just what this push uploaded.
  m.cloud.control("seed-media-ref", json::Object{{"libraryId", kLibrary},
                                                 {"ref", json::Object{{"questionId", "other"},
                                                                      {"filename", "c.png"},
                                                                      {"hash", c},
                                                                      {"ext", "png"},
                                                                      {"size", 12},
                                                                      {"mime", "image/png"},
                                                                      {"placement", "entity"}}}});
  // A pull stored "[]" for both before their media came.
  stored("q1", "[]");
  stored("q2", "[]");

  auto r = push();
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(r->uploaded, 2u);
  EXPECT_EQ(r->deduped, 1u);
  EXPECT_EQ(r->refs_registered, 3u);
  // The streamed text is evaluated only when the expectation fails, and then the list has a first
  // element.
  EXPECT_TRUE(r->failed.empty()) << r->failed[0].reason;
  EXPECT_EQ(r->error, std::nullopt);
  EXPECT_EQ(sent("PUT").size(), 2u);
  const json::Value objects = m.cloud.control("objects");
  std::set<std::string> keys;
  for (const json::Value& o : objects.as_array()) keys.insert(text_member(o, "key"));
  const std::string prefix = std::string("media/") + kLibrary + "/";
  EXPECT_EQ(keys,
            (std::set<std::string>{prefix + sha256_12("entity a") + ".png", prefix + b + ".png"}));
  const auto map = snapshots();
  EXPECT_EQ(meta("media_snapshot:q1"), map.at("q1"));
  EXPECT_EQ(meta("media_snapshot:q2"), map.at("q2"));
  // 2 references of q1 and 1 of q2 fit one replacement batch, so a single request names both
  // questions.
  const auto refs = sent("POST", "/media/refs");
  ASSERT_EQ(refs.size(), 1u);
  auto body = json::parse(text_member(refs[0], "body"));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("replaceQuestionIds")->as_array().size(), 2u);

  m.cloud.control("reset-requests");
  auto again = push();
  ASSERT_TRUE(again);
  // Even deduped is 0: hashes of unchanged questions are not asked about again.
  EXPECT_EQ(*again, MediaPushReport{});
  EXPECT_TRUE(m.cloud.requests().as_array().empty());
}

// A store object that is a link to the library's index (the pointer and its rows came with
// the library): it is reported failed, never opened or sent, and the rest goes up.
TEST_F(MediaPushTest, AStoreObjectThatIsALinkToTheIndexIsNeverSent) {
  // Holds the index open while the push runs. POSIX drops a process's record locks on a file when
  // it closes any descriptor of that file, so merely opening and closing the index through the
  // link would show in the lock check at the end.
  test_support::HeldDatabase db(m.lib() / ".index" / "lib.db");
  write_file(m.assets("q1") / "a.png", "entity a");
  const std::string h = shared("q1", "b.png", "shared b");
  const fs::path object = shared_media_object_path(m.lib(), h, "png");
  fs::remove(object);
  // A relative target is resolved from the link's own folder, so the three steps up must match the
  // depth at which shared_media_object_path puts objects below the library root.
  fs::create_symlink("../../../.index/lib.db", object);
  auto r = push();
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  // The refused object costs only its own upload; the entity file still goes up.
  EXPECT_EQ(r->uploaded, 1u);
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0].hash, h);
  EXPECT_NE(r->failed[0].reason.find("数据库"), std::string::npos) << r->failed[0].reason;
  const json::Value objects = m.cloud.control("objects");
  ASSERT_EQ(objects.as_array().size(), 1u);
  EXPECT_EQ(text_member(objects.as_array()[0], "key"),
            std::string("media/") + kLibrary + "/" + sha256_12("entity a") + ".png");
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

// A picture that is a hard link to the index is a regular file to the walk: it is never
// opened to be hashed, and the push says which file stopped it.
TEST_F(MediaPushTest, AnEntityFileThatIsTheIndexStopsThePushUnread) {
  test_support::HeldDatabase db(m.lib() / ".index" / "lib.db");
  fs::create_directories(m.assets("q1"));
  // A hard link shares the index's inode and has no link type to notice, so it has to be
  // recognised as the database itself. The folder must exist before the link is made.
  fs::create_hard_link(db.path(), m.assets("q1") / "db.png");
  auto r = push();
  // Unlike the shared object above, which became one failed entry, this ends the whole push: an
  // entity file's hash comes from its content, which must not be read here.
  ASSERT_FALSE(r);
  EXPECT_NE(fmt_app_error(r.error()).find("数据库"), std::string::npos) << fmt_app_error(r.error());
  EXPECT_TRUE(sent("PUT").empty());
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

// A library file that writes its uuid in capitals and braces pushes like any other: every
// request, the storage credentials included, names the library in its canonical form.
TEST_F(MediaPushTest, AUuidWrittenInCapitalsAndBracesPushesAll) {
  write_file(m.assets("q1") / "a.png", "entity a");
  stored("q1", "[]");
  std::string written = kLibrary;
  for (char& c : written) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  written = "{" + written + "}";
  // The cloud knows the library only by the lower-case form in kLibrary, while the push gets the
  // capitals in braces.
  auto r = push_library_media(m.client(), written, m.lib(), *m.sync_db);
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(r->uploaded, 1u);
  EXPECT_TRUE(r->failed.empty()) << r->failed[0].reason;
  EXPECT_EQ(r->error, std::nullopt);
  EXPECT_EQ(sent("PUT").size(), 1u);
  const std::string prefix = std::string("/api/sync/") + kLibrary + "/";
  std::size_t sync_requests = 0;
  const json::Value requests = m.cloud.requests();
  for (const json::Value& q : requests.as_array()) {
    const std::string target = text_member(q, "target");
    // Uploads go to the object store under other targets, so only the sync API's requests are
    // checked for the prefix.
    if (!target.starts_with("/api/sync/")) continue;
    ++sync_requests;
    EXPECT_TRUE(target.starts_with(prefix)) << target;
  }
  // The exact count keeps the loop above from passing on an empty log.
  EXPECT_EQ(sync_requests, 3u);  // media/exists, media/sts, media/refs
  EXPECT_EQ(sent("GET", "/media/sts").size(), 1u);
}

// A rejected or deferred reference does not make the push fail: it returns a report whose error
// carries the counts, and the snapshot stays as it was so that the next push registers the
// question again.
TEST_F(MediaPushTest, RejectedAndDeferredReferencesLeaveTheSnapshotsUnstored) {
  write_file(m.assets("q1") / "a.png", "a");
  stored("q1", "[]");
  struct Case {
    int rejected, deferred;
    std::optional<std::string> want;
  };
  // Both counts share one message when both are above zero; otherwise only the one that applies is
  // named. The numbers come from the cloud's answer, since the library here has just one
  // reference.
  const Case cases[] = {
      {2, 3,
       "服务端拒绝 2 条、wallclock 预算内未处理完延后 3 条媒体引用，媒体未完整登记，请重试同步"},
      {2, 0, "服务端拒绝 2 条媒体引用，媒体未完整登记，请重试同步"},
      {0, 3, "服务端 wallclock 预算内未处理完延后 3 条媒体引用，媒体未完整登记，请重试同步"},
  };
  for (const Case& c : cases) {
    m.cloud.knobs({{"refsRejected", c.rejected}, {"refsDeferred", c.deferred}});
    auto r = push();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, c.want);
    EXPECT_EQ(meta("media_snapshot:q1"), "[]");
  }
  // The knobs stay set until changed. With both at zero the same library registers completely, so
  // the counts alone held the snapshot back.
  m.cloud.knobs({{"refsRejected", 0}, {"refsDeferred", 0}});
  auto clean = push();
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->error, std::nullopt);
  EXPECT_EQ(meta("media_snapshot:q1"), snapshots().at("q1"));
}

TEST_F(MediaPushTest, ExistenceIsAskedInChunksOf500) {
  // Each file has its own content, which gives 501 distinct hashes; equal contents would share
  // one.
  for (int i = 0; i < 501; ++i)
    write_file(m.assets("q1") / ("f" + std::to_string(i) + ".png"), "content " + std::to_string(i));
  stored("q1", "[]");
  auto r = push();
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  std::vector<std::size_t> sizes;
  for (const json::Value& e : sent("POST", "/media/exists")) {
    auto body = json::parse(text_member(e, "body"));
    // An unreadable body counts as 0 and so fails the comparison of sizes.
    sizes.push_back(body ? body->find("hashes")->as_array().size() : 0);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 1}));
  EXPECT_EQ(r->uploaded, 501u);
  EXPECT_EQ(sent("PUT").size(), 501u);
  // 501 references of one changed question: one replacement batch beyond 200 is allowed.
  EXPECT_EQ(r->refs_registered, 501u);
}

// Each /media/refs request: its replaceQuestionIds (absent: "-") and how many refs it carried.
std::vector<std::pair<std::string, std::size_t>> refs_requests(
    const std::vector<json::Value>& sent) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const json::Value& r : sent) {
    auto body = json::parse(text_member(r, "body"));
    if (!body) {
      out.emplace_back("<unreadable>", 0);
      continue;
    }
    // An absent list stays "-" while a present but empty one gives an empty text, so additive
    // requests can be told from replacements.
    std::string ids = "-";
    if (const json::Value* replace = body->find("replaceQuestionIds");
        replace != nullptr && replace->is_array()) {
      ids.clear();
      for (const json::Value& id : replace->as_array())
        ids += (ids.empty() ? "" : ",") + id.as_string();
    }
    out.emplace_back(ids, body->find("refs")->as_array().size());
  }
  return out;
}

// `n` entity files of one content under question `q`: one object, n references.
void entity_files(const MediaCloud& m, const std::string& q, int n) {
  // The folder is made even when n is 0, which leaves a question that exists but has no media.
  fs::create_directories(m.assets(q));
  for (int i = 0; i < n; ++i) write_file(m.assets(q) / ("f" + std::to_string(i) + ".png"), "same");
}

// A replacement batch carries at most 200 questions and, unless its first question alone has
// more, at most 200 references; a question without references still joins a batch.
TEST_F(MediaPushTest, ReplacementBatchesKeepTo200QuestionsAndReferences) {
  // The batches follow from the running sum: 150 + 150 passes 200, so q1 goes alone; q2 with 300
  // more does too; q3 alone may exceed the limit; 1 + 200 is 201, so q4 goes alone; q5 has exactly
  // 200 and q6 adds 0, so they share; q7 would make 201 and starts the last batch.
  const std::pair<const char*, int> questions[] = {{"q1", 150}, {"q2", 150}, {"q3", 300}, {"q4", 1},
                                                   {"q5", 200}, {"q6", 0},   {"q7", 1}};
  for (const auto& [q, n] : questions) {
    entity_files(m, q, n);
    // The question without files needs a recorded reference that is gone from disk; that
    // difference makes it changed, and its replacement clears the cloud's list.
    stored(q, n == 0 ? "[" + std::string(R"({"filename":"gone.png","hash":"0123456789ab",)") +
                           R"("ext":"png","placement":"entity"})" + "]"
                     : "[]");
  }
  auto r = push();
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(r->error, std::nullopt);
  EXPECT_EQ(refs_requests(sent("POST", "/media/refs")),
            (std::vector<std::pair<std::string, std::size_t>>{
                {"q1", 150}, {"q2", 150}, {"q3", 300}, {"q4", 1}, {"q5,q6", 200}, {"q7", 1}}));
  for (const auto& [q, n] : questions)
    EXPECT_EQ(meta("media_snapshot:" + std::string(q)), snapshots().at(q)) << q;

  // 201 changed questions without references: 200 in one batch, then one.
  m.cloud.control("reset-requests");
  // Numbering from 1000 keeps every name at four digits, so name order is number order and e1200
  // comes last. q1 to q7 are current by now and add nothing.
  for (int i = 0; i < 201; ++i) {
    const std::string q = "e" + std::to_string(1000 + i);
    fs::create_directories(m.assets(q));
    stored(q,
           R"([{"filename":"gone.png","hash":"0123456789ab","ext":"png","placement":"entity"}])");
  }
  auto emptied = push();
  ASSERT_TRUE(emptied) << fmt_app_error(emptied.error());
  const auto batches = refs_requests(sent("POST", "/media/refs"));
  ASSERT_EQ(batches.size(), 2u);
  // 200 ids are joined by 199 commas.
  EXPECT_EQ(std::count(batches[0].first.begin(), batches[0].first.end(), ',') + 1, 200);
  EXPECT_EQ(batches[1], (std::pair<std::string, std::size_t>{"e1200", 0}));
}

// Questions without a recorded snapshot are registered additively, 200 references a request.
TEST_F(MediaPushTest, AdditiveReferencesGoInBatchesOf200) {
  entity_files(m, "q1", 450);
  auto r = push();
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(refs_requests(sent("POST", "/media/refs")),
            (std::vector<std::pair<std::string, std::size_t>>{{"-", 200}, {"-", 200}, {"-", 50}}));
  EXPECT_EQ(r->refs_registered, 450u);
  // Adding references does not show that the cloud's list equals the library's, so no snapshot is
  // recorded.
  EXPECT_EQ(meta("media_snapshot:q1"), std::nullopt);
}

// A question with more than 1000 references ends the push with its name: what went before it
// stays registered with its snapshot, the batch being gathered is not sent. 1000 go.
TEST_F(MediaPushTest, AQuestionWithMoreThan1000ReferencesEndsThePush) {
  // q0 and q1 together have 250 references, so q0 is sent when q1 is reached. q1 is still being
  // gathered when q2 ends the push, and so it is not registered.
  entity_files(m, "q0", 150);
  entity_files(m, "q1", 100);
  entity_files(m, "q2", 1001);
  entity_files(m, "q3", 1);
  for (const char* q : {"q0", "q1", "q2", "q3"}) stored(q, "[]");
  auto r = push();
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_app_error(r.error()), "E-CMD-IO: 题目 q2 的媒体引用超过 1000 条，请拆分题目资源");
  EXPECT_EQ(refs_requests(sent("POST", "/media/refs")),
            (std::vector<std::pair<std::string, std::size_t>>{{"q0", 150}}));
  EXPECT_EQ(meta("media_snapshot:q0"), snapshots().at("q0"));
  for (const char* q : {"q1", "q2", "q3"})
    EXPECT_EQ(meta("media_snapshot:" + std::string(q)), "[]");

  // Files are numbered from 0, so removing f1000 leaves exactly 1000. q0 is current from the first
  // push and does not appear again; q1 and q2 together pass 200 and go separately.
  fs::remove(m.assets("q2") / "f1000.png");
  m.cloud.control("reset-requests");
  auto thousand = push();
  ASSERT_TRUE(thousand) << fmt_app_error(thousand.error());
  EXPECT_EQ(
      refs_requests(sent("POST", "/media/refs")),
      (std::vector<std::pair<std::string, std::size_t>>{{"q1", 100}, {"q2", 1000}, {"q3", 1}}));
  EXPECT_EQ(meta("media_snapshot:q2"), snapshots().at("q2"));
}

// A media.db row that cannot name a store object is no source: its reference is dangling and
// the file its path would reach is never uploaded.
TEST_F(MediaPushTest, RowsThatCannotNameAStoreObjectAreDangling) {
  const std::string h = "0123456789ab";
  struct Row {
    std::string hash, ext;
  };
  // Each row breaks one rule: an ext with slashes, a hash with slashes, upper-case digits, 13
  // digits, 11 digits, and an ext of 17 letters.
  const Row rows[] = {{h, "../../../../outside"}, {"../../../x", ""},  {"ABCDEF012345", "png"},
                      {h + "0", "png"},           {"0123456789a", ""}, {h, std::string(17, 'p')}};
  int n = 0;
  for (const Row& row : rows) {
    // Starting from an empty library leaves one row per round, so the single failed entry belongs
    // to the row under test.
    fs::remove_all(m.lib());
    const std::string q = "q" + std::to_string(n++);
    // A real file waits where the row's path leads, so a missing upload cannot be put down to a
    // missing file.
    write_file(shared_media_object_path(m.lib(), row.hash, row.ext), "would leak");
    auto db = open_media_db(m.lib());
    ASSERT_TRUE(db);
    ASSERT_TRUE(insert_media_object(*db, row.hash, row.ext, 10, "image/png", 1));
    ASSERT_TRUE(add_media_ref(*db, q, "x.png", row.hash));
    m.cloud.control("reset-requests");
    auto r = push();
    ASSERT_TRUE(r) << fmt_app_error(r.error());
    ASSERT_EQ(r->failed.size(), 1u) << row.hash << " " << row.ext;
    EXPECT_EQ(r->failed[0],
              (MediaIntegrityIssue{row.hash, "x.png", std::string(kDanglingRefReason)}));
    EXPECT_TRUE(sent("PUT").empty()) << row.hash << " " << row.ext;
    // With no usable object and no recorded snapshot there is nothing to ask or register, so not
    // even media/exists is called.
    EXPECT_TRUE(m.cloud.requests().as_array().empty());
  }
}

TEST_F(MediaPushTest, BlockedQuestionsAndExpiredCredentialsBecomeNotes) {
  write_file(m.assets("q1") / "a.png", "blocked media");
  write_file(m.assets("q2") / "b.png", "fresh media");
  stored("q2", "[]");
  ASSERT_TRUE(set_media_sync_blocked(*m.sync_db, "q1", true));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The credentials expire in the current second, which has come by the time the push checks them.
  m.cloud.knobs({{"stsExpiredTime", now}});
  auto r = push();
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  const std::string b = sha256_12("fresh media");
  // A blocked question is noted with an empty hash and its id in the filename's place; an expired
  // upload is noted by hash and filename. The blocked note comes first.
  EXPECT_EQ(r->failed,
            (std::vector<MediaIntegrityIssue>{{"", "q1", std::string(kBlockedReason)},
                                              {b, "b.png", std::string(kExpiredReason)}}));
  EXPECT_EQ(r->uploaded, 0u);
  EXPECT_TRUE(sent("PUT").empty());
  const auto exists = sent("POST", "/media/exists");
  ASSERT_EQ(exists.size(), 1u);
  // A blocked question is left out before the existence check, so its hash never reaches the
  // cloud.
  EXPECT_EQ(text_member(exists[0], "body").find(sha256_12("blocked media")), std::string::npos);
  EXPECT_EQ(meta("media_snapshot:q2"), "[]");  // not replaced: its object is still missing
}

}  // namespace
}  // namespace kovrin::app
