/*
 * Checks the media reference sidecar from text to disk: what format_mediaref writes, what
 * parse_mediaref accepts or rejects, and how parse_mediaref_text reports read and format errors as
 * one string. Later tests cover the paths derived from a name or a sidecar, the extension tables
 * and the two directory listings. Large input sets are tables run by a loop that prints the
 * failing input, and tests that touch the disk each build their own tree in a TempDir.
 */
#include "src/mediaref.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/temp_dir.hpp"

namespace kovrin {
namespace {
namespace fs = std::filesystem;

using Kind = MediaRefSidecarError::Kind;

using kovrin::testing::TempDir;

void write(const fs::path& p, std::string_view bytes) { kovrin::testing::write_file(p, bytes); }

// The non-ASCII name makes each round trip through this sample check that UTF-8 bytes survive.
const MediaRefSidecar kSample{"0a1b2c3d4e5f", 2048, "image/png", "图1.png"};

TEST(MediaRef, FormatsFiveLinesAndReadsThemBack) {
  const std::string text = format_mediaref(kSample);
  EXPECT_EQ(text,
            "%%KOVRIN-MEDIAREF\nhash: 0a1b2c3d4e5f\nsize: 2048\nmime: image/png\n"
            "original: 图1.png\n");
  auto back = parse_mediaref(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, kSample);
}

TEST(MediaRef, ReaderIsLenient) {
  // One input gathers the tolerated variations: a byte-order mark, a blank line before the header,
  // CRLF ends, stray blanks, fields in another order, an unknown key, a line without a colon and
  // no final line feed. None may leak into a value, such as a CR left on the mime.
  const std::string text =
      "\xEF\xBB\xBF\r\n%%KOVRIN-MEDIAREF \r\n   original: 图1.png\r\n\tmime:image/png\r\n"
      "note: x\r\nno colon here\r\n  size : 2048\r\nhash: 0a1b2c3d4e5f  ";
  auto r = parse_mediaref(text);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, kSample);
}

TEST(MediaRef, LaterLinesReplaceEarlierOnesAndEmptyValuesAreKept) {
  // A repeated key takes its last value, so hash ends as "bb" and size as 42, read from "+42". A
  // key with nothing after its colon counts as present and does not fail as a missing field.
  auto r = parse_mediaref(
      "%%KOVRIN-MEDIAREF\nhash: aa\nhash: bb\nsize: 1\nsize: +42\nmime:\noriginal:\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (MediaRefSidecar{"bb", 42, "", ""}));
}

TEST(MediaRef, RejectionsInOrder) {
  const std::string tail = "mime: m\noriginal: o\n";
  struct Case {
    std::string text;
    MediaRefSidecarError want;
  } cases[] = {
      {"", {Kind::Header, {}}},
      {"\n  \n", {Kind::Header, {}}},
      {"%%KOVRIN-MEDIAREF v=1\nhash: ab\nsize: 1\n" + tail, {Kind::Header, {}}},
      {"hash: ab\n%%KOVRIN-MEDIAREF\n", {Kind::Header, {}}},
      {"%%kovrin-mediaref\nhash: ab\nsize: 1\n" + tail, {Kind::Header, {}}},
      {"%%KOVRIN-MEDIAREF\nhash: ab\nsize: 1\noriginal: o\n", {Kind::Field, "mime"}},
      {"%%KOVRIN-MEDIAREF\nhash: ab\nsize: 1\nmime: m\n", {Kind::Field, "original"}},
      {"%%KOVRIN-MEDIAREF\nhash: ab\n" + tail, {Kind::Field, "size"}},
      {"%%KOVRIN-MEDIAREF\nsize: 1\n" + tail, {Kind::Field, "hash"}},
      {"%%KOVRIN-MEDIAREF\nHash: ab\nsize: 1\n" + tail, {Kind::Field, "hash"}},
      // The size is judged when read, the hash only at the end.
      {"%%KOVRIN-MEDIAREF\nsize: x\n" + tail, {Kind::Size, {}}},
      {"%%KOVRIN-MEDIAREF\nsize: -1\n" + tail, {Kind::Size, {}}},
      {"%%KOVRIN-MEDIAREF\nsize: 1.5\n" + tail, {Kind::Size, {}}},
      {"%%KOVRIN-MEDIAREF\nsize: \n" + tail, {Kind::Size, {}}},
      {"%%KOVRIN-MEDIAREF\nsize: +\n" + tail, {Kind::Size, {}}},
      {"%%KOVRIN-MEDIAREF\nsize: 18446744073709551616\n" + tail, {Kind::Size, {}}},
      // A bad size stops reading even when a good one follows.
      {"%%KOVRIN-MEDIAREF\nhash: ab\nsize: x\nsize: 3\n" + tail, {Kind::Size, {}}},
      {"%%KOVRIN-MEDIAREF\nhash: 0A1B\nsize: 1\n" + tail, {Kind::Hash, {}}},
      {"%%KOVRIN-MEDIAREF\nhash: \nsize: 1\n" + tail, {Kind::Hash, {}}},
      {"%%KOVRIN-MEDIAREF\nhash: abg\n" + tail, {Kind::Hash, {}}},
  };
  // The rows fix which error wins when several apply. With "size: x" and no hash the answer is
  // Size; with "hash: abg" and no size it is Hash, so a bad hash is reported before a missing
  // size. An empty hash value is a Hash error, but an absent hash line is Field "hash".
  for (const Case& c : cases) {
    auto r = parse_mediaref(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
  // This is 2^64 - 1, the largest unsigned 64-bit value; the table above rejects the number one
  // higher, so overflow is an error and does not wrap to 0.
  auto max = parse_mediaref("%%KOVRIN-MEDIAREF\nhash: abc\nsize: 18446744073709551615\n" + tail);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->size, 18446744073709551615ULL);
}

TEST(MediaRef, ErrorMessages) {
  EXPECT_EQ(mediaref_error_message({Kind::Header, {}}),
            "E-MEDIAREF-HEADER: 缺 %%KOVRIN-MEDIAREF 头行");
  EXPECT_EQ(mediaref_error_message({Kind::Field, "mime"}), "E-MEDIAREF-FIELD: 缺字段 `mime`");
  EXPECT_EQ(mediaref_error_message({Kind::Size, {}}), "E-MEDIAREF-SIZE: size 不是合法非负整数");
  EXPECT_EQ(mediaref_error_message({Kind::Hash, {}}),
            "E-MEDIAREF-HASH: hash 应为 hex 字符（小写）");
}

TEST(MediaRef, ParseFromFile) {
  TempDir dir;
  write(dir.path() / "ok.mediaref", format_mediaref(kSample));
  write(dir.path() / "bad.mediaref", "%%KOVRIN-MEDIAREF\nhash: ab\n");
  // 0xE9 opens a three-byte UTF-8 sequence but a line feed follows, so the file is not valid UTF-8
  // and has to fail as a read error, not as a missing field.
  write(dir.path() / "latin1.mediaref", "%%KOVRIN-MEDIAREF\nhash: ab\xE9\n");

  auto ok = parse_mediaref_text(dir.path() / "ok.mediaref");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, kSample);

  auto bad = parse_mediaref_text(dir.path() / "bad.mediaref");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "E-MEDIAREF-FIELD: 缺字段 `size`");

  for (const char* name : {"latin1.mediaref", "missing.mediaref"}) {
    auto r = parse_mediaref_text(dir.path() / name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().starts_with("读文件失败：")) << r.error();
    EXPECT_GT(r.error().size(), std::string_view("读文件失败：").size());
  }
}

TEST(MediaRef, SidecarPathAppendsToWholeName) {
  // The suffix goes after the existing extension, not in its place, so photo.png and photo.jpg in
  // one folder get different sidecars.
  EXPECT_EQ(mediaref_sidecar_path("photo.png"), fs::path("photo.png.mediaref"));
  EXPECT_EQ(mediaref_sidecar_path("q/assets/a.b.jpg"), fs::path("q/assets/a.b.jpg.mediaref"));
  EXPECT_EQ(mediaref_sidecar_path("README"), fs::path("README.mediaref"));
}

TEST(MediaRef, ObjectPath) {
  struct Case {
    // The folder is the first two characters of the hash, or all of a shorter one. The extension
    // is what follows the last dot, letter case kept; ".hidden" counts as one, unlike in fs::path.
    std::string hash, original, want;
  } cases[] = {
      {"0a1b2c3d4e5f", "Photo.JPG", "0a/0a1b2c3d4e5f.JPG"},
      {"0a1b2c3d4e5f", "scan", "0a/0a1b2c3d4e5f"},
      {"ab", "a.b.png", "ab/ab.png"},
      {"ab", ".hidden", "ab/ab.hidden"},
      {"ab", "file.", "ab/ab"},
      {"ab", "README", "ab/ab"},
      {"ab", "", "ab/ab"},
      {"a", "x.png", "a/a.png"},
      {"ab", "x.abcdefghijklmnop", "ab/ab.abcdefghijklmnop"},  // 16 characters
      // Anything but a short plain extension is dropped, never copied into the path.
      {"ab", "x.abcdefghijklmnopq", "ab/ab"},  // 17 characters
      {"ab", "evil./../../etc", "ab/ab"},
      {"ab", "evil.a/b", "ab/ab"},
      {"ab", "evil.a\\b", "ab/ab"},
      {"ab", std::string("evil.p\0g", 8), "ab/ab"},
      {"ab", "图.片", "ab/ab"},
      {"ab", "a.p-g", "ab/ab"},
      {"ab", "a.p g", "ab/ab"},
  };
  // The NUL row passes a length of 8 because a string built from the bare literal would end at the
  // NUL and test ".p" instead.
  for (const Case& c : cases) {
    EXPECT_EQ(media_object_rel_path({c.hash, 1, "m", c.original}), c.want) << c.original;
  }
}

TEST(MediaRef, ExtensionTables) {
  struct Case {
    std::string_view ext, mime;
    MediaKind kind;
  } cases[] = {
      {"png", "image/png", MediaKind::Image},
      {".PNG", "image/png", MediaKind::Image},
      {"jpg", "image/jpeg", MediaKind::Image},
      {"jpeg", "image/jpeg", MediaKind::Image},
      {"gif", "image/gif", MediaKind::Image},
      {"svg", "image/svg+xml", MediaKind::Image},
      {"webp", "image/webp", MediaKind::Image},
      {"pdf", "application/pdf", MediaKind::Image},
      {".MP3", "audio/mpeg", MediaKind::Audio},
      {"m4a", "audio/mp4", MediaKind::Audio},
      {"aac", "audio/mp4", MediaKind::Audio},
      {"wav", "audio/wav", MediaKind::Audio},
      {"ogg", "audio/ogg", MediaKind::Audio},
      {"flac", "audio/flac", MediaKind::Audio},
      {"mp4", "video/mp4", MediaKind::Video},
      {"M4V", "video/mp4", MediaKind::Video},
      {"mov", "video/quicktime", MediaKind::Video},
      {"mkv", "video/x-matroska", MediaKind::Video},
      {"avi", "video/x-msvideo", MediaKind::Video},
      {"..webm", "video/webm", MediaKind::Video},
      {"tiff", "application/octet-stream", MediaKind::Other},
      {".", "application/octet-stream", MediaKind::Other},
      {"", "application/octet-stream", MediaKind::Other},
      {"p.ng", "application/octet-stream", MediaKind::Other},
      {"verylongextension", "application/octet-stream", MediaKind::Other},
  };
  // Case and leading dots are ignored, but a dot inside, as in "p.ng", is not. The kind cannot be
  // taken from the MIME prefix: pdf is application/pdf yet counts as Image.
  for (const Case& c : cases) {
    EXPECT_EQ(mime_for_extension(c.ext), c.mime) << c.ext;
    EXPECT_EQ(media_kind_for_extension(c.ext), c.kind) << c.ext;
  }
}

// Directory iteration has no specified order, so a listing is sorted before it is compared.
std::vector<fs::path> sorted(std::vector<fs::path> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(MediaRef, ListsQuestionSidecarsOneLevelInsideAssets) {
  TempDir dir;
  const fs::path items = dir.path() / "items";
  // Two of these entries qualify. The others are a plain image, a bare ".mediaref", an upper-case
  // suffix, a file beside assets, one in a deeper folder, a directory, a file directly in items
  // and a symbolic link.
  write(items / "q1/assets/a.png.mediaref", "x");
  write(items / "q1/assets/a.png", "x");
  write(items / "q1/assets/.mediaref", "x");
  write(items / "q1/assets/b.MEDIAREF", "x");
  write(items / "q1/a.png.mediaref", "x");
  write(items / "q1/assets/sub/b.mediaref", "x");
  fs::create_directories(items / "q1/assets/dir.mediaref");
  write(items / "q2/assets/c.mediaref", "x");
  write(items / "loose.mediaref", "x");
  fs::create_symlink(items / "q1/assets/a.png", items / "q2/assets/link.mediaref");

  EXPECT_EQ(
      sorted(list_question_mediarefs(items)),
      (std::vector<fs::path>{items / "q1/assets/a.png.mediaref", items / "q2/assets/c.mediaref"}));
  EXPECT_TRUE(list_question_mediarefs(dir.path() / "nowhere").empty());
}

TEST(MediaRef, ListsSharedObjectsOneLevelBelowSubfolders) {
  TempDir dir;
  const fs::path media = dir.path() / "media";
  // Depth decides, not the extension: 0a2c is listed without one, while top.png lies too high and
  // 0a99.png too deep.
  write(media / "0a/0a1b.png", "x");
  write(media / "0a/0a2c", "x");
  write(media / "ff/ffee.mp3", "x");
  write(media / "top.png", "x");
  write(media / "0a/deeper/0a99.png", "x");
  fs::create_directories(media / "empty");

  EXPECT_EQ(
      sorted(list_shared_media_files(media)),
      (std::vector<fs::path>{media / "0a/0a1b.png", media / "0a/0a2c", media / "ff/ffee.mp3"}));
  EXPECT_TRUE(list_shared_media_files(dir.path() / "nowhere").empty());
  EXPECT_TRUE(list_shared_media_files(media / "top.png").empty());
}

}  // namespace
}  // namespace kovrin
