// The media pull against the fake cloud, each test inside a network namespace of its own: the
// download addresses the fake lists point at 198.18.0.2, a public-range address there, so the
// guarded client fetches them as it would fetch the real store's, with no loopback allowance.
#include "app/sync_media/media_pull.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "app/cloud_sync/sync_state_store.hpp"
#include "app/media_store/media_db.hpp"
#include "app/sync_media/entity_walk.hpp"
#include "app/sync_media/testing/media_cloud.hpp"
#include "base/testing/network_namespace.hpp"
#include "src/mediaref.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using test_support::kLibrary;
using test_support::MediaCloud;
using test_support::read_file;
using test_support::write_file;

// The fake listens on every address of the namespace; its download addresses name the public
// one.
struct PullFixture {
  PullFixture() : m("0.0.0.0") {
    m.cloud.knobs({{"objectBase", std::string("http://") + kovrin::testing::kNamespacePublicV4 +
                                      ":" + std::to_string(m.cloud.port())}});
  }
  // Runs one pull on this fixture's library and state database. prev maps a question id to the
  // snapshot text of its last sync; removals are worked out by comparing it with the cloud's list,
  // so a test that expects one has to pass it.
  std::expected<MediaPullOutcome, AppError> pull(
      const std::vector<std::string>& ids, const std::map<std::string, std::string>& prev = {}) {
    return pull_shared_media(m.client(), kLibrary, m.lib(), ids, prev, *m.sync_db);
  }
  // Keeps three results apart: the stored text, nullopt for a key with no row, and a marker text
  // for a failed read. Without the marker a broken database would satisfy the checks that expect
  // nullopt.
  std::optional<std::string> meta(const std::string& key) {
    auto v = sync_meta_get(*m.sync_db, key);
    return v ? *v : std::optional<std::string>("<read failed>");
  }
  // Opens media.db anew on each call, so it sees what the pull committed. A failed open or read
  // gives an empty list, which shows up as a mismatch because the tests compare it with non-empty
  // lists.
  std::vector<MediaRef> refs() {
    auto db = open_media_db(m.lib());
    if (!db) return {};
    auto r = list_media_refs(*db);
    return r ? *r : std::vector<MediaRef>{};
  }
  MediaCloud m;
};

// Builds one snapshot entry as exact text. The snapshots are compared byte for byte, so the member
// order filename, hash, ext, placement and the lack of spaces matter. Nothing is escaped, so
// arguments must not hold quotes or backslashes.
std::string entry(std::string_view f, std::string_view h, std::string_view e, std::string_view p) {
  return R"({"filename":")" + std::string(f) + R"(","hash":")" + std::string(h) + R"(","ext":")" +
         std::string(e) + R"(","placement":")" + std::string(p) + "\"}";
}

std::string shown(const AppError& e) { return fmt_app_error(e); }

// A macro because it has to return from the test body itself. The first run hands the test over to
// a rerun inside a namespace and returns; the rerun falls through to the rest. It stands before
// the fixture so that the fake listens inside the namespace.
#define IN_NAMESPACE() \
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_network_namespace()

// Needs no namespace, since nothing is downloaded. With no ids there is no question to ask about,
// so the sync API must stay untouched while the call still succeeds.
TEST(MediaPull, EmptyListMakesNoRequest) {
  MediaCloud m;
  ASSERT_TRUE(m.ready());
  auto out = pull_shared_media(m.client(), kLibrary, m.lib(), {}, {}, *m.sync_db);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->hydrated, 0u);
  EXPECT_TRUE(out->failures.empty());
  EXPECT_TRUE(m.cloud.requests().as_array().size() <= 1u);  // the token grant at most
  EXPECT_TRUE(m.requests_to("/api/sync/").empty());
}

TEST(MediaPull, ASecondDeviceReceivesEntityAndSharedMediaVerified) {
  IN_NAMESPACE();
  PullFixture f;
  ASSERT_TRUE(f.m.ready());
  // Seeds one file per case: an entity file in a subfolder, a shared file with an extension and a
  // shared file without one. The returned hashes are used below to find the stored objects.
  const std::string a = f.m.cloud_media("q1", "img/a.png", "entity bytes", "png", "entity");
  const std::string b = f.m.cloud_media("q1", "b.png", "shared bytes", "png", "shared");
  const std::string c = f.m.cloud_media("q1", "clip", "no extension", "", "shared");

  auto out = f.pull({"q1"});
  ASSERT_TRUE(out) << shown(out.error());
  EXPECT_TRUE(out->failures.empty()) << out->failures[0].second;
  EXPECT_EQ(out->hydrated, 3u);
  EXPECT_EQ(read_file(f.m.assets("q1") / "img" / "a.png"), "entity bytes");
  EXPECT_EQ(read_file(shared_media_object_path(f.m.lib(), b, "png")), "shared bytes");
  // A shared object lies in a folder named by the first two characters of its hash. With an empty
  // ext the file name is the bare hash, with no trailing dot.
  EXPECT_EQ(read_file(f.m.lib() / "shared" / "media" / c.substr(0, 2) / c), "no extension");
  // The question's folder gets a pointer instead of the shared bytes. Its size 12 is the length of
  // "shared bytes".
  EXPECT_EQ(read_file(f.m.assets("q1") / "b.png.mediaref"),
            format_mediaref({b, 12, "image/png", "b.png"}));
  EXPECT_FALSE(fs::exists(f.m.assets("q1") / "b.png"));
  // Only shared files have rows in media.db; the entity file img/a.png is expected to have none.
  EXPECT_EQ(f.refs(), (std::vector<MediaRef>{{"q1", "b.png", b}, {"q1", "clip", c}}));
  // The expected entries stand in filename order, with both placements mixed, although img/a.png
  // was seeded first. A stable order lets two snapshots of the same media compare equal as text.
  const std::string snapshot = "[" + entry("b.png", b, "png", "shared") + "," +
                               entry("clip", c, "", "shared") + "," +
                               entry("img/a.png", a, "png", "entity") + "]";
  EXPECT_EQ(f.meta("media_snapshot:q1"), snapshot);
  ASSERT_EQ(out->snapshots.size(), 1u);
  EXPECT_EQ(out->snapshots[0].second, snapshot);
  // Downloads carry neither the sync token nor the client header.
  const auto gets = f.m.requests_to("/__objects/");
  ASSERT_EQ(gets.size(), 3u);
  for (const json::Value& g : gets) {
    EXPECT_EQ(g.find("headers")->find("authorization"), nullptr);
    EXPECT_EQ(g.find("headers")->find("x-kovrin-client"), nullptr);
  }

  // Again: nothing is downloaded, the shared entries are offered again (touched, not written).
  auto again = f.pull({"q1"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hydrated, 0u);
  EXPECT_EQ(f.m.requests_to("/__objects/").size(), 3u);
  EXPECT_EQ(f.meta("media_snapshot:q1"), snapshot);
}

TEST(MediaPull, ManyQuestionsAreAskedInChunksEachCommittedBeforeTheNext) {
  IN_NAMESPACE();
  PullFixture f;
  ASSERT_TRUE(f.m.ready());
  std::vector<std::string> ids;
  // Counting from 10000 gives every id the same width, so text order and number order agree and
  // the chunk borders fall on known ids: q10000 to q10999, q11000 to q11999, q12000 to q12499.
  for (int i = 0; i < 2500; ++i) ids.push_back("q" + std::to_string(10000 + i));
  // The second media list request fails: the first chunk stays committed.
  f.m.cloud.knobs({{"failManifestAfter", 1}});
  auto out = f.pull(ids);
  // The call as a whole reports the error, yet what the first chunk committed must survive it.
  ASSERT_FALSE(out);
  // A question without media is stored as an empty list. That differs from nullopt, which the
  // questions of the failed chunk still have.
  EXPECT_EQ(f.meta("media_snapshot:q10000"), "[]");
  EXPECT_EQ(f.meta("media_snapshot:q10999"), "[]");
  EXPECT_EQ(f.meta("media_snapshot:q11000"), std::nullopt);

  f.m.cloud.knobs({{"failManifestAfter", nullptr}});
  // Drops the requests logged by the failed run, which would otherwise add their chunk sizes to
  // the ones collected below.
  f.m.cloud.control("reset-requests");
  auto all = f.pull(ids);
  ASSERT_TRUE(all) << shown(all.error());
  std::vector<std::size_t> sizes;
  for (const json::Value& r : f.m.requests_to("/api/sync/")) {
    auto body = json::parse(test_support::text_member(r, "body"));
    // Other requests under the same path may carry no questionIds, so only bodies with that member
    // count as list requests.
    if (body && body->find("questionIds") != nullptr)
      sizes.push_back(body->find("questionIds")->as_array().size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(f.meta("media_snapshot:q12499"), "[]");
  EXPECT_EQ(all->snapshots.size(), 2500u);
}

TEST(MediaPull, BadDownloadsAndBadFieldsInstallNothing) {
  IN_NAMESPACE();
  PullFixture f;
  ASSERT_TRUE(f.m.ready());
  // Declares 13 bytes for content of 12, so the size check is the one that must refuse it.
  f.m.cloud_media("q1", "short.png", "twelve bytes", "png", "entity", 13);
  // The declared hash is well formed, 12 lowercase hex digits, but does not belong to the bytes.
  // It passes the field check, and the failure has to come from hashing the download.
  f.m.cloud_media("q2", "forged.png", "real bytes", "png", "entity", std::nullopt,
                  std::string("0123456789ab"));
  // Seeds a reference with no object behind it, so the list names a file whose download answers
  // 404.
  f.m.cloud.control("seed-media-ref", json::Object{{"libraryId", kLibrary},
                                                   {"ref", json::Object{{"questionId", "q3"},
                                                                        {"filename", "gone.png"},
                                                                        {"hash", "aaaaaaaaaaaa"},
                                                                        {"ext", "png"},
                                                                        {"size", 3},
                                                                        {"mime", "image/png"},
                                                                        {"placement", "entity"}}}});
  struct Bad {
    std::string hash, ext, want;
  };
  // Each row breaks one rule and keeps the other field valid: upper case, 11 digits, 13 digits, an
  // extension of 17 letters where 16 is the limit, and an extension with a dot in it.
  const Bad bad[] = {
      {"ABCDEF012345", "png", "hash 必须是 12 位小写十六进制，实得 \"ABCDEF012345\""},
      {"abcdef01234", "png", "hash 必须是 12 位小写十六进制，实得 \"abcdef01234\""},
      {"abcdef0123456", "png", "hash 必须是 12 位小写十六进制，实得 \"abcdef0123456\""},
      {"abcdef012345", std::string(17, 'p'),
       "ext 只允许空或 1-16 位字母数字，实得 \"" + std::string(17, 'p') + "\""},
      {"abcdef012345", "tar.gz", "ext 只允许空或 1-16 位字母数字，实得 \"tar.gz\""},
  };
  std::vector<std::string> ids{"q1", "q2", "q3"};
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    // One question per row, because the failures are gathered below in a map that keeps a single
    // message for each question.
    const std::string q = "b" + std::to_string(i);
    ids.push_back(q);
    f.m.cloud.control("seed-media-ref",
                      json::Object{{"libraryId", kLibrary},
                                   {"ref", json::Object{{"questionId", q},
                                                        {"filename", "x"},
                                                        {"hash", bad[i].hash},
                                                        {"ext", bad[i].ext},
                                                        {"size", 1},
                                                        {"mime", "image/png"},
                                                        {"placement", "shared"}}}});
  }
  auto out = f.pull(ids);
  // Bad entries are reported in the outcome; they do not turn the whole pull into an error.
  ASSERT_TRUE(out) << shown(out.error());
  std::map<std::string, std::string> failures(out->failures.begin(), out->failures.end());
  EXPECT_EQ(failures["q1"], "short.png：媒体大小不符：期望 13，实际 12");
  EXPECT_EQ(failures["q2"], "forged.png：媒体 hash 校验失败");
  EXPECT_EQ(failures["q3"], "gone.png：E-EXT-SYNC-HTTP: 媒体下载失败（HTTP 404）");
  for (std::size_t i = 0; i < std::size(bad); ++i)
    EXPECT_EQ(failures["b" + std::to_string(i)], "x：非法媒体清单字段：" + bad[i].want);
  EXPECT_EQ(out->hydrated, 0u);
  EXPECT_FALSE(fs::exists(f.m.lib() / "items"));
  EXPECT_FALSE(fs::exists(f.m.lib() / "shared"));
  EXPECT_EQ(f.meta("media_snapshot:q1"), std::nullopt);
  EXPECT_EQ(f.meta("media_sync_blocked:q1"), std::nullopt);  // nothing was written
}

// An address that is not http or https is never handed to the transfer library.
TEST(MediaPull, OnlyHttpAddressesAreFetched) {
  IN_NAMESPACE();
  PullFixture f;
  ASSERT_TRUE(f.m.ready());
  // Replaces the base set by the fixture. The list itself still arrives over HTTP; just the
  // download address it contains has the other scheme.
  f.m.cloud.knobs({{"objectBase", "file://"}});
  f.m.cloud_media("q1", "a.png", "bytes", "png", "entity");
  auto out = f.pull({"q1"});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->failures.size(), 1u);
  EXPECT_EQ(out->failures[0].second,
            "a.png：E-EXT-SYNC-HTTP: 媒体下载请求失败：只允许 http 或 https 地址");
}

// The cloud holds no media for these questions, so everything named in prev counts as removed
// there. What happens to each local file then depends on whether it still matches the hash
// recorded at the last sync.
TEST(MediaPull, RemovalsTakeOnlyWhatStillHoldsTheSyncedHash) {
  IN_NAMESPACE();
  PullFixture f;
  ASSERT_TRUE(f.m.ready());
  // The last sync left q1 with two entity files and one pointer, q2 with one pointer.
  write_file(f.m.assets("q1") / "same.png", "as synced");
  // The bytes on disk hash to something other than edited_before, the hash in prev, so this file
  // counts as a local edit and must stay.
  write_file(f.m.assets("q1") / "edited.png", "changed here");
  const std::string same = test_support::sha256_12("as synced");
  const std::string edited_before = test_support::sha256_12("as it was");
  const std::string p = test_support::sha256_12("pointer object");
  const std::string e = test_support::sha256_12("other object");
  auto db = open_media_db(f.m.lib());
  ASSERT_TRUE(db);
  for (const std::string& h : {p, e})
    ASSERT_TRUE(insert_media_object(*db, h, "png", 3, "image/png", 1));
  ASSERT_TRUE(add_media_ref(*db, "q1", "p.png", p));
  // A row whose pointer file does not exist. There is nothing to delete on disk, but the row still
  // has to go, as the final check of refs shows.
  ASSERT_TRUE(add_media_ref(*db, "q1", "missing.png", p));
  ASSERT_TRUE(add_media_ref(*db, "q2", "e.png", e));
  write_file(f.m.assets("q1") / "p.png.mediaref", format_mediaref({p, 3, "image/png", "p.png"}));
  // q2's pointer was edited locally: it names other content now.
  write_file(f.m.assets("q2") / "e.png.mediaref",
             format_mediaref({test_support::sha256_12("edited"), 3, "image/png", "e.png"}));
  // This pointer holds the synced hash but has no row in media.db. It is expected to stay, without
  // failing or blocking q1.
  write_file(f.m.assets("q1") / "unlisted.png.mediaref", format_mediaref({p, 3, "image/png", "u"}));
  // q3 has a value that is no list of entries. The names of the removed files cannot be read from
  // it, so that question must be blocked instead of being treated as having nothing to remove.
  const std::map<std::string, std::string> prev{
      {"q1", "[" + entry("edited.png", edited_before, "png", "entity") + "," +
                 entry("missing.png", p, "png", "shared") + "," +
                 entry("p.png", p, "png", "shared") + "," +
                 entry("same.png", same, "png", "entity") + "," +
                 entry("unlisted.png", p, "png", "shared") + "]"},
      {"q2", "[" + entry("e.png", e, "png", "shared") + "]"},
      {"q3", "0f3c5e"}};
  // Starts q2 unblocked and with a stored snapshot, so the mark found afterwards comes from this
  // pull and the unchanged snapshot shows that it was kept.
  ASSERT_TRUE(set_media_sync_blocked(*f.m.sync_db, "q2", false));
  ASSERT_TRUE(set_media_snapshot_meta(*f.m.sync_db, "q2", prev.at("q2")));

  auto out = f.pull({"q1", "q2", "q3"}, prev);
  ASSERT_TRUE(out) << shown(out.error());
  EXPECT_FALSE(fs::exists(f.m.assets("q1") / "same.png"));
  EXPECT_EQ(read_file(f.m.assets("q1") / "edited.png"), "changed here");
  EXPECT_FALSE(fs::exists(f.m.assets("q1") / "p.png.mediaref"));
  EXPECT_TRUE(fs::exists(f.m.assets("q1") / "unlisted.png.mediaref"));
  // Keeping edited.png does not count as a failure: q1 moves on to the empty list the cloud has,
  // and it is not blocked.
  EXPECT_EQ(f.meta("media_snapshot:q1"), "[]");
  EXPECT_EQ(f.meta("media_sync_blocked:q1"), std::nullopt);

  std::map<std::string, std::string> failures(out->failures.begin(), out->failures.end());
  EXPECT_EQ(failures["q2"], "待删除媒体指针已被本地修改，保留并暂停对账");
  EXPECT_TRUE(fs::exists(f.m.assets("q2") / "e.png.mediaref"));
  EXPECT_EQ(f.meta("media_sync_blocked:q2"), "1");
  EXPECT_EQ(f.meta("media_snapshot:q2"), prev.at("q2"));  // kept for the next pull
  EXPECT_EQ(failures["q3"], "旧版媒体快照缺少删除明细，已暂停回推；请保留本地文件并重试同步");
  EXPECT_EQ(f.meta("media_sync_blocked:q3"), "1");
  EXPECT_TRUE(out->blocked.contains("q2") && out->blocked.contains("q3"));
  // Both rows of q1 are gone, including the one for missing.png. The row of q2 stays, in step with
  // its pointer, which was held back.
  EXPECT_EQ(f.refs(), (std::vector<MediaRef>{{"q2", "e.png", e}}));
}

// Another device put other content under a shared file's name: the pointer, its media.db row
// and the counts all follow, and the next pull finds nothing to keep back.
TEST(MediaPull, ASharedFileRepointedInTheCloudMovesItsReference) {
  IN_NAMESPACE();
  PullFixture f;
  ASSERT_TRUE(f.m.ready());
  const std::string old_hash = f.m.cloud_media("q1", "b.png", "old bytes", "png", "shared");
  auto first = f.pull({"q1"});
  ASSERT_TRUE(first) << shown(first.error());
  ASSERT_TRUE(first->failures.empty()) << first->failures[0].second;
  EXPECT_EQ(f.refs(), (std::vector<MediaRef>{{"q1", "b.png", old_hash}}));
  const std::string snapshot = *f.meta("media_snapshot:q1");

  const std::string new_hash = f.m.cloud_media("q1", "b.png", "new bytes!", "png", "shared");
  // The first round moves the pointer from the old hash to the new one. The second starts from the
  // snapshot the first stored and must come out just as clear.
  for (int round = 0; round < 2; ++round) {
    auto out = f.pull({"q1"}, {{"q1", *f.meta("media_snapshot:q1")}});
    ASSERT_TRUE(out) << shown(out.error());
    EXPECT_TRUE(out->failures.empty()) << out->failures[0].second;
    EXPECT_TRUE(out->blocked.empty()) << "round " << round;
  }
  EXPECT_NE(*f.meta("media_snapshot:q1"), snapshot);
  EXPECT_EQ(f.meta("media_sync_blocked:q1"), std::nullopt);
  // The size in the pointer follows the new content: "new bytes!" has 10 bytes, the old text had
  // 9.
  EXPECT_EQ(read_file(f.m.assets("q1") / "b.png.mediaref"),
            format_mediaref({new_hash, 10, "image/png", "b.png"}));
  EXPECT_EQ(f.refs(), (std::vector<MediaRef>{{"q1", "b.png", new_hash}}));
  auto db = open_media_db(f.m.lib());
  ASSERT_TRUE(db);
  std::map<std::string, std::int64_t> counts;
  const auto objects = list_media_objects(*db);
  ASSERT_TRUE(objects);
  for (const MediaObject& o : *objects) counts[o.hash] = o.ref_count;
  // The old object keeps its row with a count of 0, so losing its last reference does not delete
  // it here. The new one counts 1 even after two rounds, so repeating the pull adds no second
  // reference.
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{old_hash, 0}, {new_hash, 1}}));
}

// Three questions fail on a declared size of 99. In q1 another file has already been written by
// then, in q2 nothing has, and q3 writes nothing either but was blocked before the pull.
TEST(MediaPull, AFailedQuestionIsMarkedOnlyWhenItChangedFiles) {
  IN_NAMESPACE();
  PullFixture f;
  ASSERT_TRUE(f.m.ready());
  f.m.cloud_media("q1", "a.png", "first", "png", "entity");
  f.m.cloud_media("q1", "b.png", "second", "png", "entity", 99);
  f.m.cloud_media("q2", "c.png", "third", "png", "entity", 99);
  f.m.cloud_media("q3", "d.png", "fourth", "png", "entity", 99);
  ASSERT_TRUE(set_media_sync_blocked(*f.m.sync_db, "q3", true));
  ASSERT_TRUE(set_media_snapshot_meta(*f.m.sync_db, "q1", "[]"));
  auto out = f.pull({"q1", "q2", "q3"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->hydrated, 1u);
  EXPECT_EQ(f.meta("media_sync_blocked:q1"), "1");
  EXPECT_EQ(f.meta("media_snapshot:q1"), "[]");  // kept
  EXPECT_EQ(f.meta("media_sync_blocked:q2"), std::nullopt);
  // A failed pull leaves an earlier mark in place. The outcome's own set, checked next, names q1
  // alone because it holds what this pull blocked.
  EXPECT_EQ(f.meta("media_sync_blocked:q3"), "1");
  EXPECT_EQ(out->blocked, (std::unordered_set<std::string>{"q1"}));
}

// A hostile list that names a question's folder (or a folder inside it) as a media file fails
// those entries only: the other files still arrive, and the next pull behaves the same.
TEST(MediaPull, FileNamesThatNameAFolderFailTheirEntryOnly) {
  IN_NAMESPACE();
  PullFixture f;
  ASSERT_TRUE(f.m.ready());
  // Makes sub a real folder with a local file in it. The entry named sub looks like a plain file
  // name and fails only when the existing path is read, while the names ending in a dot or
  // separator are refused by their text.
  write_file(f.m.assets("q1") / "sub" / "kept.png", "local");
  f.m.cloud_media("q1", ".", "dot bytes", "png", "entity");
  f.m.cloud_media("q1", "sub/.", "dot bytes", "png", "entity");
  f.m.cloud_media("q1", "img/", "slash bytes", "png", "shared");
  f.m.cloud_media("q1", "sub", "folder bytes", "png", "entity");
  f.m.cloud_media("q1", "ok.png", "fine bytes", "png", "entity");
  for (int round = 0; round < 2; ++round) {
    auto out = f.pull({"q1"});
    ASSERT_TRUE(out) << shown(out.error());
    std::vector<std::string> failures;
    for (const auto& [qid, text] : out->failures) failures.push_back(qid + " " + text);
    // Sorting makes the comparison independent of the order of failures. Byte order puts "sub/."
    // before "sub：", since the slash is a smaller byte than the first one of the wide colon.
    std::sort(failures.begin(), failures.end());
    EXPECT_EQ(failures, (std::vector<std::string>{
                            "q1 .：不允许指向目录的路径（以 . 或分隔符结尾）：.",
                            "q1 img/：不允许指向目录的路径（以 . 或分隔符结尾）：img/",
                            "q1 sub/.：不允许指向目录的路径（以 . 或分隔符结尾）：sub/.",
                            "q1 sub：读取已有媒体失败：Is a directory",
                        }))
        << "round " << round;
    // ok.png is written in the first round; the second finds it in place and writes nothing.
    EXPECT_EQ(out->hydrated, round == 0 ? 1u : 0u);
  }
  EXPECT_EQ(read_file(f.m.assets("q1") / "ok.png"), "fine bytes");
  EXPECT_EQ(read_file(f.m.assets("q1") / "sub" / "kept.png"), "local");
  // Neither a temporary file beside the folder nor a pointer built from the name "." may be left
  // behind.
  EXPECT_FALSE(fs::exists(f.m.assets("q1") / "sub.tmp-sync-media"));
  EXPECT_FALSE(fs::exists(f.m.assets("q1") / "..mediaref"));
  // The mark comes from the first round, which wrote ok.png before the question failed. The second
  // round writes nothing and does not clear it.
  EXPECT_EQ(f.meta("media_sync_blocked:q1"), "1");
  EXPECT_EQ(f.meta("media_snapshot:q1"), std::nullopt);
}

// Named pipes where media files were or should go: the pull never opens them, so it cannot
// wait on them. One listed by the cloud fails its entry; one the cloud removed stays.
TEST(MediaPull, NamedPipesAreNeverOpened) {
  IN_NAMESPACE();
  PullFixture f;
  ASSERT_TRUE(f.m.ready());
  f.m.cloud_media("q1", "listed.png", "cloud bytes", "png", "entity");
  fs::create_directories(f.m.assets("q1"));
  fs::create_directories(f.m.assets("q2"));
  const fs::path pipes[] = {f.m.assets("q1") / "listed.png", f.m.assets("q2") / "removed.png"};
  for (const fs::path& p : pipes) ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
  const std::map<std::string, std::string> prev{
      {"q2", "[" + entry("removed.png", test_support::sha256_12("old"), "png", "entity") + "]"}};
  // The pull runs on a thread of its own so that the test can watch the clock. Opening a pipe for
  // reading blocks until a writer appears, which would otherwise hang the test run.
  std::promise<std::expected<MediaPullOutcome, AppError>> done;
  auto pulled = done.get_future();
  std::thread puller([&] { done.set_value(f.pull({"q1", "q2"}, prev)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool in_time = true;
  while (pulled.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() < deadline) continue;
    in_time = false;  // a pull that waits on a pipe: a writer that leaves at once ends it
    for (const fs::path& p : pipes) {
      // Opening for both reading and writing without blocking succeeds at once on Linux, and
      // closing again lets a blocked reader see end of file. It is repeated on each turn because
      // the pull may reach the second pipe later.
      const int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  // The thread uses f, prev and done by reference, so it has to end before they go out of scope.
  puller.join();
  EXPECT_TRUE(in_time) << "the pull waited on a named pipe";
  auto out = pulled.get();
  ASSERT_TRUE(out) << shown(out.error());
  ASSERT_EQ(out->failures.size(), 1u);
  EXPECT_EQ(out->failures[0].first, "q1");
  EXPECT_EQ(out->failures[0].second, "listed.png：读取已有媒体失败：不是普通文件");
  // The pipe that stays in q2 is no failure: the question still moves on to the empty list.
  EXPECT_EQ(f.meta("media_snapshot:q2"), "[]");
  for (const fs::path& p : pipes) EXPECT_TRUE(fs::is_fifo(p)) << p;
}

TEST(MediaPull, ALocalFileWithOtherBytesIsNeverOverwritten) {
  IN_NAMESPACE();
  PullFixture f;
  ASSERT_TRUE(f.m.ready());
  f.m.cloud_media("q1", "a.png", "cloud bytes", "png", "entity");
  write_file(f.m.assets("q1") / "a.png", "local bytes");
  auto out = f.pull({"q1"});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->failures.size(), 1u);
  EXPECT_EQ(out->failures[0].second,
            "a.png：本地同名媒体内容不同，拒绝覆盖：" + (f.m.assets("q1") / "a.png").string());
  EXPECT_EQ(read_file(f.m.assets("q1") / "a.png"), "local bytes");
  // The refusal must leave no temporary download next to the local file either.
  EXPECT_FALSE(fs::exists(f.m.assets("q1") / "a.png.tmp-sync-media"));
}

}  // namespace
}  // namespace kovrin::app
