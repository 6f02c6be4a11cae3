#include "app/media_http/media_response.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/db/testing/held_database.hpp"
#include "base/testing/temp_dir.hpp"
#include "src/mediaref.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;
using test_support::HeldDatabase;
using test_support::looks_like_database;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// The whole body a response sends: the part in memory, then the rest from the file.
std::string sent_body(const MediaResponse& r) {
  std::string out = r.body;
  if (r.rest_length > 0) {
    EXPECT_EQ(read_exactly_at(r.file.fd(), r.rest_offset, r.rest_length, out), 0);
  }
  return out;
}

class MediaFileResponse : public ::testing::Test {
 protected:
  fs::path lib() const { return dir_.path() / "lib"; }
  fs::path assets() const { return lib() / "items/q1.q/assets"; }
  testing::TempDir dir_;
};

TEST_F(MediaFileResponse, RangeTableForAThousandBytes) {
  const std::string data = pattern(1000);
  testing::write_file(assets() / "a.mp3", data);
  struct Case {
    std::optional<std::string> range;
    unsigned status;
    std::size_t from, count;
  };
  const Case cases[] = {
      {std::nullopt, 200, 0, 1000},
      {"bytes=0-", 206, 0, 1000},
      {"bytes=100-199", 206, 100, 100},
      {"bytes=999-999", 206, 999, 1},
      {"bytes=999-", 206, 999, 1},
      {"bytes=500-1500", 200, 0, 1000},
      {"bytes=0-1000", 200, 0, 1000},
      {"bytes=1000-", 200, 0, 1000},
      {"bytes=10-5", 200, 0, 1000},
      {"bytes=-500", 200, 0, 1000},
      {"bytes=0-10,20-30", 200, 0, 1000},
      {"Bytes=0-10", 200, 0, 1000},
      {"bytes =0-10", 200, 0, 1000},
      {"bytes= 0-10", 200, 0, 1000},
      {"  bytes=0-10 \t", 206, 0, 11},
      {"bytes=+5-+9", 206, 5, 5},
      {"bytes=+-9", 200, 0, 1000},
      {"bytes=5-+", 200, 0, 1000},
      {"bytes=5--9", 200, 0, 1000},
      {"bytes=5", 200, 0, 1000},
      {"bytes=", 200, 0, 1000},
      {"bytes=18446744073709551616-", 200, 0, 1000},
      {"bytes=12345678901234567890-", 200, 0, 1000},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> range;
    if (c.range) range = *c.range;
    MediaResponse r = media_file_response(lib(), "q1", "a.mp3", range);
    const std::string label = c.range.value_or("(none)");
    EXPECT_EQ(r.status, c.status) << label;
    Headers expected = {{"Content-Type", "audio/mpeg"}, {"Accept-Ranges", "bytes"}};
    if (c.status == 206)
      expected.emplace_back("Content-Range", "bytes " + std::to_string(c.from) + "-" +
                                                 std::to_string(c.from + c.count - 1) + "/1000");
    EXPECT_EQ(r.headers, expected) << label;
    EXPECT_EQ(sent_body(r), data.substr(c.from, c.count)) << label;
  }
}

TEST_F(MediaFileResponse, EmptyFileIsSentWholeWhateverTheRange) {
  testing::write_file(assets() / "e.png", "");
  for (std::string_view range : {"bytes=0-", "bytes=0-0"}) {
    MediaResponse r = media_file_response(lib(), "q1", "e.png", range);
    EXPECT_EQ(r.status, 200u) << range;
    EXPECT_EQ(r.content_length(), 0u);
  }
}

TEST_F(MediaFileResponse, LargeBodiesKeepOnlyTheirFirstPieceInMemory) {
  const std::string data = pattern(10000);
  testing::write_file(assets() / "v.webm", data);
  MediaResponse whole = media_file_response(lib(), "q1", "v.webm", std::nullopt, 4096);
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body.size(), 4096u);
  EXPECT_EQ(whole.content_length(), 10000u);
  EXPECT_EQ(sent_body(whole), data);
  MediaResponse open = media_file_response(lib(), "q1", "v.webm", "bytes=1000-", 4096);
  EXPECT_EQ(open.status, 206u);
  EXPECT_EQ(open.body.size(), 4096u);
  EXPECT_EQ(open.content_length(), 9000u);
  EXPECT_EQ(sent_body(open), data.substr(1000));
  EXPECT_EQ(open.headers.back().second, "bytes 1000-9999/10000");
}

TEST_F(MediaFileResponse, TypesComeFromTheServedFile) {
  testing::write_file(assets() / "photo.JPG", "j");
  testing::write_file(assets() / "clip.m4v", "m");
  testing::write_file(assets() / "diagram.svg", "<svg/>");
  testing::write_file(lib() / "shared/media/ab/abcdef012345.PNG", "p");
  testing::write_file(assets() / "pic.gif.mediaref",
                      format_mediaref({"abcdef012345", 1, "image/png", "pic.PNG"}));
  struct Case {
    std::string name, type;
  };
  const Case cases[] = {{"photo.JPG", "image/jpeg"},
                        {"clip.m4v", "video/mp4"},
                        {"diagram", "image/svg+xml"},
                        {"pic.gif", "image/png"}};
  for (const Case& c : cases) {
    MediaResponse r = media_file_response(lib(), "q1", c.name, std::nullopt);
    ASSERT_EQ(r.status, 200u) << c.name;
    EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>{"Content-Type", c.type}));
  }
  EXPECT_EQ(guess_content_type("/x/.png"), "application/octet-stream");
  EXPECT_EQ(guess_content_type("/x/a"), "application/octet-stream");
  EXPECT_EQ(guess_content_type("/x/a.Mp3"), "audio/mpeg");
}

TEST_F(MediaFileResponse, ResolutionFailuresCarryTheirCodeAndNoHeaders) {
  testing::write_file(assets() / "b.png.mediaref",
                      format_mediaref({"0123456789ab", 1, "image/png", "b.png"}));
  struct Case {
    std::string id, name;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {{"q%2D1", "a.png", 400, "E-MEDIA-INVALID-NAME"},
                        {"q1", "../x.png", 400, "E-MEDIA-INVALID-NAME"},
                        {"q1", "a.png", 404, "E-MEDIA-NOT-FOUND"},
                        {"q1", "b.png", 502, "E-MEDIA-BROKEN-MEDIAREF"}};
  for (const Case& c : cases) {
    MediaResponse r = media_file_response(lib(), c.id, c.name, std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_TRUE(r.headers.empty()) << c.name;
  }
}

// A picture of a question that is a link to the library's index, through every way resolution
// finds a file: the index is never opened, so the locks its connection holds stay.
TEST_F(MediaFileResponse, ADatabaseBehindAMediaNameIsRefusedUnopened) {
  HeldDatabase db(lib() / ".index" / "lib.db");
  fs::create_directories(assets());
  fs::create_directories(lib() / "shared/media/ab");
  fs::create_symlink("../../../.index/lib.db", assets() / "db.png");
  fs::create_symlink("../../../.index/lib.db-shm", assets() / "shm.gif");
  fs::create_hard_link(db.path(), assets() / "hard.jpg");
  fs::create_symlink("../../.index/lib.db", lib() / "items/q1.q/direct.webp");
  testing::write_file(assets() / "p.png.mediaref",
                      format_mediaref({"abcdef012345", 1, "image/png", "p.png"}));
  fs::create_symlink("../../../.index/lib.db", lib() / "shared/media/ab/abcdef012345.png");
  struct Case {
    std::string name;
    unsigned status;
  };
  const Case cases[] = {
      {"db.png", 403},   {"db", 403},          {"shm.gif", 403},
      {"hard.jpg", 403}, {"direct.webp", 403}, {"p.png", 403},
  };
  for (const Case& c : cases) {
    for (std::optional<std::string_view> range :
         {std::optional<std::string_view>(), std::optional<std::string_view>("bytes=0-")}) {
      MediaResponse r = media_file_response(lib(), "q1", c.name, range);
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_TRUE(r.body == kMediaDatabaseRefusal) << c.name << ": " << r.body.size() << " bytes";
      EXPECT_FALSE(looks_like_database(sent_body(r))) << c.name;
    }
  }
  // A pointer that is itself a link to the index is a broken pointer, never read.
  fs::create_symlink("../../../.index/lib.db", assets() / "q.png.mediaref");
  EXPECT_EQ(media_file_response(lib(), "q1", "q.png", std::nullopt).status, 502u);
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

// A file that changes between the read of its size and the read of its bytes: a range it no
// longer holds is a 500, never a short body under a longer length; a whole file is what was
// read to its end, past the part kept in memory.
TEST_F(MediaFileResponse, AFileThatChangedSinceItsSizeWasReadIsSentAsRead) {
  const std::uint64_t k = 1024;
  const std::string now = pattern(300 * k);
  testing::write_file(assets() / "v.webm", now);
  MediaFile f(::open((assets() / "v.webm").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(f);
  struct Case {
    std::uint64_t size_read;
    std::optional<std::string> range;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      // Shrunk: it had 600 KiB when its size was read.
      {600 * k, "bytes=0-", 500, ""},
      {600 * k, "bytes=200000-599999", 500, ""},
      {600 * k, "bytes=100-199", 206, now.substr(100, 100)},
      {600 * k, std::nullopt, 200, now},
      // Grown: it had 100 KiB, less than what is kept in memory.
      {100 * k, std::nullopt, 200, now},
      {100 * k, "bytes=0-", 206, now.substr(0, 100 * k)},
      {100 * k, "bytes=0-1000", 206, now.substr(0, 1001)},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> range;
    if (c.range) range = *c.range;
    const std::string label = std::to_string(c.size_read) + " " + c.range.value_or("(none)");
    MediaResponse r = media_response_from_file(f, c.size_read, "video/webm", range);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.content_length(), c.body.size()) << label;
    EXPECT_TRUE(sent_body(r) == c.body) << label;
    if (c.status == 500) {
      EXPECT_TRUE(r.headers.empty()) << label;
    }
  }
}

TEST_F(MediaFileResponse, AReadThatEndsEarlyIsAnError) {
  // What a streamed body meets when the file shrank after its length went out.
  testing::write_file(assets() / "short.png", "abc");
  MediaFile f(::open((assets() / "short.png").c_str(), O_RDONLY));
  ASSERT_TRUE(f);
  std::string out;
  EXPECT_EQ(read_exactly_at(f.fd(), 1, 2, out), 0);
  EXPECT_EQ(out, "bc");
  EXPECT_EQ(read_exactly_at(f.fd(), 1, 10, out), EIO);
  EXPECT_EQ(out, "bcbc");
}

}  // namespace
}  // namespace kovrin::app
