/*
 * Checks the resolution of media names against real files in a temporary library. Each test lays
 * out question q1 under items/, adds plain files, pointer files or symbolic links, and compares
 * the returned path or error. Between them the tests fix which names are refused, the order in
 * which candidates are tried, how pointers lead into the shared store, and what happens to links
 * that leave the library. The last test goes through the command and checks the codes and keys it
 * replies with.
 */
#include "app/media_store/media_resolve.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/temp_dir.hpp"
#include "src/mediaref.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using E = MediaResolveError;

// Each test gets a fresh temporary folder, so a file laid down by one cannot satisfy another. The
// library is a subfolder of it, which leaves room beside the library for targets that lie outside.
class MediaResolve : public ::testing::Test {
 protected:
  fs::path lib() const { return dir_.path() / "lib"; }
  fs::path q() const { return lib() / "items/q1.q"; }
  void file(const fs::path& p) { testing::write_file(p, "bytes"); }
  // The recorded size 5 matches the objects made by file(), whose content "bytes" is five bytes
  // long. Only the hash and the original name vary between tests.
  void pointer(const fs::path& p, const std::string& hash, const std::string& original) {
    testing::write_file(p, format_mediaref({hash, 5, "image/png", original}));
  }
  std::expected<fs::path, E> resolve(std::string_view id, std::string_view name) {
    return resolve_media_path(lib(), id, name);
  }
  testing::TempDir dir_;
};

TEST_F(MediaResolve, RefusesBadIdsAndNamesThatLeaveTheQuestion) {
  file(q() / "assets/x.png");
  // x.png exists in q1, yet each of these ids gives InvalidName and not NotFound: the id is judged
  // by its characters before anything is looked up.
  for (std::string_view id : {"", "abc.1", "q 1", "题", "a/b"})
    EXPECT_EQ(resolve(id, "x.png"), std::unexpected(E::InvalidName)) << id;
  // "a/../x.png" would end at an existing file but is refused for its ".." part. The length 6
  // keeps the NUL byte inside the string; without it the name would stop at "x".
  for (std::string name :
       {std::string("../x.png"), std::string("a/../x.png"), std::string("/etc/passwd"),
        std::string("C:\\x.png"), std::string("x\0.png", 6), std::string()})
    EXPECT_EQ(resolve("q1", name), std::unexpected(E::InvalidName)) << name;
  // Letters of both cases, digits, "-" and "_" make an id.
  file(lib() / "items/Abc_1-2.q/assets/x.png");
  EXPECT_EQ(resolve("Abc_1-2", "x.png"), lib() / "items/Abc_1-2.q/assets/x.png");
}

TEST_F(MediaResolve, PicksTheFirstCandidateInItsOrder) {
  file(q() / "assets/a.png");
  pointer(q() / "assets/a.png.mediaref", "abcdef012345", "a.png");  // the real file wins
  file(q() / "b.png");
  file(q() / "assets/sub/c.png");
  file(q() / "assets/x.png");
  file(q() / "assets/clip.MP4");
  // The svg in assets competes with a png in the question folder. The svg wins although png comes
  // first among the extensions, so all the extensions are tried in assets before the question
  // folder is looked at.
  file(q() / "assets/diagram.svg");
  file(q() / "diagram.png");
  file(q() / "assets/notes.txt");
  // A folder with a media name must not be taken for a file.
  fs::create_directories(q() / "assets/dir.png");
  struct Case {
    std::string name;
    std::expected<fs::path, E> result;
  };
  // Paths are compared element by element, so "./x.png" is expected back as assets/./x.png: the
  // result is joined, not normalised.
  const Case cases[] = {
      {"a.png", q() / "assets/a.png"},
      {"b.png", q() / "b.png"},
      {"sub/c.png", q() / "assets/sub/c.png"},
      {"./x.png", q() / "assets/./x.png"},
      {"clip.MP4", q() / "assets/clip.MP4"},
      {"diagram", q() / "assets/diagram.svg"},
      {"notes.txt", std::unexpected(E::NotFound)},
      {"photo.jpg", std::unexpected(E::NotFound)},
      {"dir.png", std::unexpected(E::NotFound)},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve("q1", c.name), c.result) << c.name;
  // Fallback names are not tried for a name that has a media extension.
  file(q() / "assets/photo.jpg.png");
  EXPECT_EQ(resolve("q1", "photo.jpg"), std::unexpected(E::NotFound));
  EXPECT_EQ(resolve("q1", "notes.txt"), std::unexpected(E::NotFound));
  // "txt" is no media extension, so the image extensions are appended to the whole name: notes.txt
  // becomes notes.txt.webp. As webp is the last one tried, this also shows that the list is walked
  // to its end.
  file(q() / "assets/notes.txt.webp");
  EXPECT_EQ(resolve("q1", "notes.txt"), q() / "assets/notes.txt.webp");
}

TEST_F(MediaResolve, FollowsPointersByTheRecordedExtension) {
  // Objects lie in a folder named by the first two characters of their hash: abcdef012345 goes
  // into "ab".
  const fs::path shard = lib() / "shared/media/ab";
  // Linux names are case-sensitive: the pointer's extension decides which object is meant.
  file(shard / "abcdef012345.PNG");
  file(shard / "abcdef012345.png");
  // The question asks for a.png but the pointer records a.PNG, and the recorded spelling picks the
  // object.
  pointer(q() / "assets/a.png.mediaref", "abcdef012345", "a.PNG");
  EXPECT_EQ(resolve("q1", "a.png"), shard / "abcdef012345.PNG");
  pointer(q() / "assets/b.png.mediaref", "abcdef012345", "b.png");
  EXPECT_EQ(resolve("q1", "b.png"), shard / "abcdef012345.png");
  // A pointer directly in the question folder counts too.
  pointer(q() / "c.gif.mediaref", "abcdef012345", "c.png");
  EXPECT_EQ(resolve("q1", "c.gif"), shard / "abcdef012345.png");
}

TEST_F(MediaResolve, BrokenPointersEndTheSearch) {
  // This object exists, so the "c.png" case below fails for its recorded extension and not for a
  // missing file.
  file(lib() / "shared/media/ab/abcdef012345.txt");
  file(q() / "a.png");  // would be found, were the pointer not in the way
  struct Case {
    std::string name;
    std::string pointer_text;
  };
  const Case cases[] = {
      {"a.png", format_mediaref({"0123456789ab", 5, "image/png", "a.png"})},  // no object
      {"b.png", "no header at all\n"},
      {"c.png", format_mediaref({"abcdef012345", 5, "text/plain", "c.txt"})},  // no media kind
      {"d.png", std::string("\xff\xfe not utf-8")},
  };
  // Each pointer is written into assets, the first folder searched. The error must be
  // BrokenMediaref, which tells a damaged pointer from a name that has nothing behind it.
  for (const Case& c : cases) {
    testing::write_file(q() / "assets" / (c.name + ".mediaref"), c.pointer_text);
    EXPECT_EQ(resolve("q1", c.name), std::unexpected(E::BrokenMediaref)) << c.name;
  }
}

TEST_F(MediaResolve, ALinkLeadingOutOfTheLibraryIsNotFound) {
  file(dir_.path() / "private/secret.png");
  file(q() / "assets/inside.png");
  fs::create_directories(q() / "assets");
  fs::create_symlink(dir_.path() / "private/secret.png", q() / "assets/a.png");
  // A link that stays inside the library is allowed, and the result is the path of the link
  // itself, not that of its target.
  fs::create_symlink(q() / "assets/inside.png", q() / "assets/b.png");
  // "out/secret.png" has no ".." and passes the name check; only following the folder link shows
  // that it leaves the library.
  fs::create_symlink(dir_.path() / "private", q() / "assets/out");
  EXPECT_EQ(resolve("q1", "a.png"), std::unexpected(E::NotFound));
  EXPECT_EQ(resolve("q1", "out/secret.png"), std::unexpected(E::NotFound));
  EXPECT_EQ(resolve("q1", "b.png"), q() / "assets/b.png");
  // A shard folder that is a link out of the library is refused the same way.
  file(dir_.path() / "private/abcdef012345.png");
  fs::create_directories(lib() / "shared/media");
  fs::create_symlink(dir_.path() / "private", lib() / "shared/media/ab");
  pointer(q() / "assets/c.png.mediaref", "abcdef012345", "c.png");
  // The pointer is well formed and its object can be reached through the link, so the answer is
  // NotFound and not BrokenMediaref.
  EXPECT_EQ(resolve("q1", "c.png"), std::unexpected(E::NotFound));
}

TEST_F(MediaResolve, TheCommandRepliesWithPathOrCodedError) {
  file(q() / "assets/a.png");
  auto ok = resolve_media(lib().string(), "q1", "a.png");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->as_string(), (q() / "assets/a.png").string());
  struct Case {
    std::string id, name, code, key;
  };
  const Case cases[] = {
      {"q1", "x.png", "E-MEDIA-NOT-FOUND", "errors.media.e_media_not_found"},
      {"q.1", "x.png", "E-MEDIA-INVALID-NAME", "errors.media.e_media_invalid_name"},
  };
  for (const Case& c : cases) {
    auto r = resolve_media(lib().string(), c.id, c.name);
    ASSERT_FALSE(r);
    // std::get throws if the error holds another alternative, so this also checks that the command
    // form of the error is used.
    const auto& cmd = std::get<AppError::Command>(r.error().value);
    EXPECT_EQ(cmd.code, c.code);
    EXPECT_EQ(cmd.message_key, c.key);
    EXPECT_EQ(cmd.detail, c.code);
  }
  // The third error needs a damaged pointer on disk, so it is checked apart from the table.
  testing::write_file(q() / "assets/b.png.mediaref", "junk");
  auto broken = resolve_media(lib().string(), "q1", "b.png");
  EXPECT_EQ(std::get<AppError::Command>(broken.error().value).message_key,
            "errors.media.e_media_broken_mediaref");
}

}  // namespace
}  // namespace kovrin::app
