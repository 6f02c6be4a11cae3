#include "app/media_store/media_ingest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/db/testing/held_database.hpp"
#include "app/media_store/media_commands.hpp"
#include "app/media_store/media_db.hpp"
#include "base/testing/temp_dir.hpp"
#include "src/mediaref.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using Kind = MediaIngestError::Kind;

std::string sha256sum_prefix(const fs::path& p) {
  std::string out;
  FILE* pipe = ::popen(("sha256sum '" + p.string() + "'").c_str(), "r");
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out.substr(0, 12);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<MediaObject> objects_of(const fs::path& lib) {
  auto db = open_media_db(lib);
  return *list_media_objects(*db);
}

std::vector<MediaRef> refs_of(const fs::path& lib) {
  auto db = open_media_db(lib);
  auto refs = *list_media_refs(*db);
  std::sort(refs.begin(), refs.end(),
            [](const MediaRef& a, const MediaRef& b) { return a.question_id < b.question_id; });
  return refs;
}

class MediaIngest : public ::testing::Test {
 protected:
  fs::path lib() const { return dir_.path() / "lib"; }
  fs::path src(const std::string& name, std::string_view bytes) {
    fs::path p = dir_.path() / "src" / name;
    testing::write_file(p, bytes);
    return p;
  }
  testing::TempDir dir_;
};

TEST_F(MediaIngest, OneVideoInTwoQuestionsIsOneObjectCountedTwice) {
  fs::path clip = src("clip.mp4", std::string(5000, 'v'));
  const std::string hash = sha256sum_prefix(clip);
  auto first = ingest_media_file(lib(), "q1", clip, "clip.mp4");
  auto second = ingest_media_file(lib(), "q2", clip, "video.mp4");
  ASSERT_TRUE(first) << media_ingest_error_display(first.error());
  ASSERT_TRUE(second) << media_ingest_error_display(second.error());
  EXPECT_EQ(first->hash, hash);
  EXPECT_EQ(first->placement, IngestPlacement::Shared);
  EXPECT_FALSE(first->deduped);
  EXPECT_TRUE(second->deduped);
  const fs::path object = lib() / "shared/media" / hash.substr(0, 2) / (hash + ".mp4");
  EXPECT_EQ(first->written_path, object);
  EXPECT_EQ(testing::read_file(object), std::string(5000, 'v'));
  EXPECT_EQ(names_in(lib() / "shared"),
            std::vector<std::string>{"media/" + hash.substr(0, 2) + "/" + hash + ".mp4"});
  auto objects = objects_of(lib());
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0], (MediaObject{hash, "mp4", 5000, "video/mp4", 2}));
  EXPECT_EQ(refs_of(lib()),
            (std::vector<MediaRef>{{"q1", "clip.mp4", hash}, {"q2", "video.mp4", hash}}));
  auto pointer = parse_mediaref_text(lib() / "items/q2.q/assets/video.mp4.mediaref");
  ASSERT_TRUE(pointer);
  EXPECT_EQ(*pointer, (MediaRefSidecar{hash, 5000, "video/mp4", "video.mp4"}));
  // Nothing but the pointers lies in the assets folders: no temporary file is left.
  EXPECT_EQ(names_in(lib() / "items"),
            (std::vector<std::string>{"q1.q/assets/clip.mp4.mediaref",
                                      "q2.q/assets/video.mp4.mediaref"}));
}

TEST_F(MediaIngest, ReingestingOtherContentMovesTheReference) {
  fs::path a = src("a.mp4", "first content");
  fs::path b = src("b.mp4", "second, other content");
  const std::string ha = sha256sum_prefix(a);
  const std::string hb = sha256sum_prefix(b);
  ASSERT_TRUE(ingest_media_file(lib(), "q1", a, "clip.mp4"));
  ASSERT_TRUE(ingest_media_file(lib(), "q1", b, "clip.mp4"));
  EXPECT_EQ(refs_of(lib()), (std::vector<MediaRef>{{"q1", "clip.mp4", hb}}));
  for (const MediaObject& o : objects_of(lib())) EXPECT_EQ(o.ref_count, o.hash == hb ? 1 : 0);
  EXPECT_EQ(parse_mediaref_text(lib() / "items/q1.q/assets/clip.mp4.mediaref")->hash, hb);
  // The same content again changes nothing.
  ASSERT_TRUE(ingest_media_file(lib(), "q1", b, "clip.mp4"));
  EXPECT_EQ(refs_of(lib()), (std::vector<MediaRef>{{"q1", "clip.mp4", hb}}));
  (void)ha;
}

TEST_F(MediaIngest, AnObjectOfAnotherSizeUnderTheSameAddressIsRefused) {
  fs::path clip = src("clip.mp4", "the real content");
  const std::string hash = sha256sum_prefix(clip);
  testing::write_file(lib() / "shared/media" / hash.substr(0, 2) / (hash + ".mp4"), "other");
  auto r = ingest_media_file(lib(), "q1", clip, "clip.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Write);
  EXPECT_TRUE(media_ingest_error_display(r.error()).starts_with("E-MEDIA-INGEST-WRITE: "));
  EXPECT_FALSE(fs::exists(lib() / "items/q1.q/assets/clip.mp4.mediaref"));
  EXPECT_TRUE(objects_of(lib()).empty());
}

TEST_F(MediaIngest, PlacementFollowsKindAndSize) {
  struct Case {
    std::string name;
    std::uint64_t size;
    IngestPlacement placement;
  };
  const Case cases[] = {
      {"big.m4a", 12 * 1024 * 1024, IngestPlacement::Shared},
      {"under.m4a", 10485759, IngestPlacement::Entity},
      {"exact.m4a", 10485760, IngestPlacement::Shared},
      {"tiny.mov", 1024, IngestPlacement::Shared},
      {"huge.png", 500ull * 1024 * 1024, IngestPlacement::Entity},
      {"noext", 10, IngestPlacement::Entity},
      {".mp4", 10, IngestPlacement::Entity},
      {"clip.MP4", 10, IngestPlacement::Shared},
      {"notes.txt", 2 * 1024 * 1024, IngestPlacement::Entity},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Sparse files: the sizes are real, the disk stays empty.
    fs::path p = dir_.path() / "src" / std::to_string(n++) / c.name;
    fs::create_directories(p.parent_path());
    testing::write_file(p, "x");
    fs::resize_file(p, c.size);
    EXPECT_EQ(
        ingest_placement_for(p.extension().string().substr(p.extension().empty() ? 0 : 1), c.size),
        c.placement)
        << c.name;
    if (c.size > 20 * 1024 * 1024) continue;  // the rule is enough; no need to copy it
    auto r = ingest_media_file(lib(), "q" + std::to_string(n), p, "m-" + c.name);
    ASSERT_TRUE(r) << c.name << ": " << media_ingest_error_display(r.error());
    EXPECT_EQ(r->placement, c.placement) << c.name;
    EXPECT_EQ(r->hash.has_value(), c.placement == IngestPlacement::Shared) << c.name;
  }
}

TEST_F(MediaIngest, TheObjectKeepsTheSourceExtensionInItsCase) {
  fs::path clip = src("x.MP4", "upper");
  const std::string hash = sha256sum_prefix(clip);
  auto r = ingest_media_file(lib(), "q1", clip, "photo.mov");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->written_path.filename(), hash + ".MP4");
  auto pointer = parse_mediaref_text(lib() / "items/q1.q/assets/photo.mov.mediaref");
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->original, "photo.MP4");
  EXPECT_EQ(pointer->mime, "video/mp4");
  EXPECT_EQ(objects_of(lib())[0].ext, "MP4");
}

TEST_F(MediaIngest, AStoreObjectWithoutExtensionIsNamedByItsHashAlone) {
  fs::path raw = src("raw", "bytes without a name");
  const std::string hash = sha256sum_prefix(raw);
  fs::create_directories(lib() / "items/q1.q/assets");
  auto r = store_shared_media(lib(), "q1", raw, lib() / "items/q1.q/assets", "blob", "", 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->written_path, lib() / "shared/media" / hash.substr(0, 2) / hash);
  EXPECT_EQ(parse_mediaref_text(lib() / "items/q1.q/assets/blob.mediaref")->original, "blob");
}

TEST_F(MediaIngest, EntityFilesAreCopiedIntoAssetsAndReplaced) {
  fs::path pic = src("p.png", "one");
  auto r = ingest_media_file(lib(), "q1", pic, "图 1.png");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->written_path, lib() / "items/q1.q/assets/图 1.png");
  EXPECT_FALSE(r->deduped);
  testing::write_file(pic, "two");
  ASSERT_TRUE(ingest_media_file(lib(), "q1", pic, "图 1.png"));
  EXPECT_EQ(testing::read_file(lib() / "items/q1.q/assets/图 1.png"), "two");
  EXPECT_EQ(names_in(lib() / "items"), std::vector<std::string>{"q1.q/assets/图 1.png"});
  EXPECT_FALSE(fs::exists(lib() / ".index/media.db"));
}

TEST_F(MediaIngest, ChecksRefuseBeforeAnythingIsWritten) {
  fs::path pic = src("p.png", "x");
  struct Case {
    std::string question;
    std::string name;
    fs::path source;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"q1", "", pic, Kind::InvalidName},
      {"q1", ".", pic, Kind::InvalidName},
      {"q1", "..", pic, Kind::InvalidName},
      {"q1", "sub/a.png", pic, Kind::InvalidName},
      {"q1", "sub\\a.png", pic, Kind::InvalidName},
      {"q1", "a\nb.png", pic, Kind::InvalidName},
      {"q1", "a\rb.png", pic, Kind::InvalidName},
      {"q1", std::string("a\0b.png", 7), pic, Kind::InvalidName},
      {"", "a.png", pic, Kind::InvalidName},
      {"q 1", "a.png", pic, Kind::InvalidName},
      {"q.1", "a.png", pic, Kind::InvalidName},
      {"题1", "a.png", pic, Kind::InvalidName},
      {"q1", "a.png", src(".SSH/pic.png", "k"), Kind::SensitiveSource},
      {"q1", "a.png", src("ID_RSA", "k"), Kind::SensitiveSource},
      {"q1", "a.png", src(".Aws/config.png", "k"), Kind::SensitiveSource},
      {"q1", "a.png", src(".git-credentials", "k"), Kind::SensitiveSource},
      {"q1", "a.png", dir_.path() / "src/missing.png", Kind::Read},
      {"q1", "a.png", dir_.path() / "src", Kind::Read},
  };
  for (const Case& c : cases) {
    auto r = ingest_media_file(lib(), c.question, c.source, c.name);
    ASSERT_FALSE(r) << c.question << " / " << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.question << " / " << c.name;
  }
  EXPECT_FALSE(fs::exists(lib() / "items"));
  EXPECT_EQ(media_ingest_error_display(
                ingest_media_file(lib(), "q1", src("id_ed25519", "k"), "a").error()),
            "E-MEDIA-INGEST-SENSITIVE-SOURCE");
  EXPECT_EQ(media_ingest_error_display(ingest_media_file(lib(), "q1", pic, "..").error()),
            "E-MEDIA-INVALID-NAME");
  // Accepted: a public key, mixed ids, names with spaces and dots.
  EXPECT_TRUE(ingest_media_file(lib(), "Ab_1-2", src("id_rsa.pub", "pub"), "id_rsa.pub"));
  EXPECT_TRUE(ingest_media_file(lib(), "q1", pic, "a b..c.png"));
}

// A source that is the library's index or a journal of it (a picture an import found as a link
// to it, or the index picked by hand): never opened, nothing written, and the connection that
// has the index open keeps its locks.
TEST_F(MediaIngest, ASourceThatIsADatabaseIsRefusedUnopened) {
  test_support::HeldDatabase db(lib() / ".index" / "lib.db");
  const fs::path from = dir_.path() / "src";
  fs::create_directories(from);
  fs::create_symlink(db.path(), from / "db.png");
  fs::create_symlink(db.path(), from / "clip.mp4");
  fs::create_hard_link(db.path(), from / "hard.webp");
  fs::create_symlink(db.shm(), from / "shm.m4a");
  struct Case {
    fs::path source;
    std::string name;
  };
  const Case cases[] = {{from / "db.png", "db.png"},    {from / "clip.mp4", "clip.mp4"},
                        {from / "hard.webp", "a.webp"}, {from / "shm.m4a", "a.m4a"},
                        {db.path(), "lib.db"},          {db.wal(), "x.mp4"}};
  for (const Case& c : cases) {
    auto r = ingest_media_file(lib(), "q1", c.source, c.name);
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().kind, Kind::Read) << c.source;
    EXPECT_TRUE(media_ingest_error_display(r.error()).starts_with("E-MEDIA-INGEST-READ: 拒绝打开"))
        << media_ingest_error_display(r.error());
  }
  EXPECT_FALSE(fs::exists(lib() / "items"));
  EXPECT_FALSE(fs::exists(lib() / "shared"));
  // The store's own steps, which the import calls with its staged files.
  const fs::path assets = lib() / "items/q2.q/assets";
  fs::create_directories(assets);
  EXPECT_FALSE(store_entity_media(from / "db.png", assets, "x.png", lib()));
  EXPECT_FALSE(store_shared_media(lib(), "q2", from / "clip.mp4", assets, "c.mp4", "mp4", 1));
  EXPECT_FALSE(media_hash_of_file(from / "hard.webp"));
  EXPECT_EQ(names_in(lib() / "items"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(lib() / "shared"));
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

TEST_F(MediaIngest, EverySensitiveNameInAnyCaseIsRefused) {
  const std::string files[] = {".NETRC", ".Npmrc", ".pgPass",  ".Git-Credentials",
                               "Id_Rsa", "ID_DSA", "id_ECDSA", "Id_Ed25519"};
  const std::string folders[] = {".SSH", ".Aws", ".KUBE", ".GnuPG", ".Docker"};
  for (const std::string& f : files) {
    auto r = ingest_media_file(lib(), "q1", src("keys/" + f, "k"), "a.png");
    ASSERT_FALSE(r) << f;
    EXPECT_EQ(r.error().kind, Kind::SensitiveSource) << f;
  }
  for (const std::string& d : folders) {
    auto r = ingest_media_file(lib(), "q1", src("home/" + d + "/deep/pic.png", "k"), "a.png");
    ASSERT_FALSE(r) << d;
    EXPECT_EQ(r.error().kind, Kind::SensitiveSource) << d;
  }
  // Near misses pass.
  for (std::string f : {"netrc", "id_rsa.pub", "my.ssh.png", "x.aws"})
    EXPECT_TRUE(ingest_media_file(lib(), "q1", src("ok/" + f, "k"), "n-" + f)) << f;
}

TEST_F(MediaIngest, ALinkIntoACredentialFolderIsSensitive) {
  fs::path key = src(".ssh/key.png", "secret");
  fs::path link = dir_.path() / "src/innocent.png";
  fs::create_symlink(key, link);
  EXPECT_TRUE(is_sensitive_source_path(link));
  EXPECT_FALSE(is_sensitive_source_path(src("pics/ssh.png", "x")));
}

void make_old(const fs::path& p, std::chrono::seconds age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST_F(MediaIngest, TheSweepRemovesOnlyOldTemporariesOfOtherProcesses) {
  const fs::path shard = lib() / "shared/media/ab";
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  };
  const Case cases[] = {
      {".x.mp4.tmp-1234-7", std::chrono::hours(2), true},
      {".x.mp4.tmp-1234-8", std::chrono::minutes(1), false},
      {".x.mp4.tmp-" + me + "-7", std::chrono::hours(2), false},
      {".x.mp4.tmp-12a4-7", std::chrono::hours(2), false},
      {".x.mp4.tmp-1234-", std::chrono::hours(2), false},
      {".x.mp4.tmp-1234-7-1", std::chrono::hours(2), false},
      {".x.mp4.tmp-99999999999-7", std::chrono::hours(2), false},
      {"x.mp4.tmp-1234-7", std::chrono::hours(2), false},
      {"old.tmp-ingest", std::chrono::hours(2), true},
      {".y.tmp-ingest", std::chrono::seconds(3599), false},
      {"abcdefabcdef.mp4", std::chrono::hours(2), false},
  };
  for (const Case& c : cases) {
    testing::write_file(shard / c.name, "t");
    make_old(shard / c.name, c.age);
  }
  testing::write_file(lib() / "shared/media/.x.mp4.tmp-1234-9", "root level");
  make_old(lib() / "shared/media/.x.mp4.tmp-1234-9", std::chrono::hours(2));
  // A future time is kept as well.
  testing::write_file(shard / ".f.tmp-1234-1", "t");
  make_old(shard / ".f.tmp-1234-1", -std::chrono::hours(2));

  ASSERT_TRUE(ingest_media_file(lib(), "q1", src("a.png", "x"), "a.png"));
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(shard / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::exists(lib() / "shared/media/.x.mp4.tmp-1234-9"));
  EXPECT_TRUE(fs::exists(shard / ".f.tmp-1234-1"));

  // Once per library and process: a stale file that appears later stays.
  testing::write_file(shard / ".z.tmp-1234-1", "t");
  make_old(shard / ".z.tmp-1234-1", std::chrono::hours(2));
  ASSERT_TRUE(ingest_media_file(lib(), "q1", src("b.png", "x"), "b.png"));
  EXPECT_TRUE(fs::exists(shard / ".z.tmp-1234-1"));
}

TEST(MediaTempPath, NamesTheTargetAndCountsUp) {
  fs::path a = media_temp_path_beside("/d/clip.mp4");
  fs::path b = media_temp_path_beside("/d/clip.mp4");
  const std::string prefix = ".clip.mp4.tmp-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(a.parent_path(), "/d");
  ASSERT_TRUE(a.filename().string().starts_with(prefix)) << a;
  ASSERT_TRUE(b.filename().string().starts_with(prefix)) << b;
  EXPECT_EQ(std::stoull(b.filename().string().substr(prefix.size())),
            std::stoull(a.filename().string().substr(prefix.size())) + 1);
  EXPECT_TRUE(media_temp_path_beside("/d/").filename().string().starts_with(".media.tmp-"));
  EXPECT_TRUE(media_temp_path_beside("x").parent_path().empty());
}

TEST_F(MediaIngest, ConcurrentIngestsOfNewContentBothRecordTheirReference) {
  fs::path clip = src("same.mp4", std::string(200000, 's'));
  std::vector<std::thread> threads;
  std::vector<bool> ok(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      ok[static_cast<std::size_t>(i)] =
          ingest_media_file(lib(), "q" + std::to_string(i), clip, "same.mp4").has_value();
    });
  for (auto& t : threads) t.join();
  for (bool b : ok) EXPECT_TRUE(b);
  auto objects = objects_of(lib());
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].ref_count, 4);
  EXPECT_EQ(names_in(lib() / "shared").size(), 1u);  // no temporary copy is left behind
}

TEST(MediaIngestAppError, WriteFailuresAreClassifiedByErrno) {
  struct Case {
    int err;
    std::string code;
  };
  const Case cases[] = {{EACCES, "E-FILE-LOCKED"},   {EPERM, "E-FILE-LOCKED"},
                        {ENOSPC, "E-FILE-DISKFULL"}, {EDQUOT, "E-FILE-DISKFULL"},
                        {EIO, "E-FILE-WRITE"},       {EEXIST, "E-FILE-WRITE"}};
  for (const Case& c : cases) {
    MediaIngestError e;
    e.kind = Kind::Write;
    e.errno_value = c.err;
    e.detail = "d";
    AppError app = media_ingest_app_error(e);
    auto* fe = std::get_if<AppError::FileEvent>(&app.value);
    ASSERT_NE(fe, nullptr) << c.err;
    EXPECT_EQ(fe->code, c.code) << c.err;
    EXPECT_EQ(fe->detail, "E-MEDIA-INGEST-WRITE: d");
  }
  MediaIngestError read;
  read.kind = Kind::Read;
  read.detail = "gone";
  auto cmd = std::get<AppError::Command>(media_ingest_app_error(read).value);
  EXPECT_EQ(cmd.code, "E-MEDIA-INGEST-READ");
  EXPECT_EQ(cmd.message_key, "errors.media.ingest_read");
  EXPECT_EQ(cmd.detail, "E-MEDIA-INGEST-READ: gone");
}

}  // namespace
}  // namespace kovrin::app
