#include "app/media_http/media_response.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/db/testing/held_database.hpp"
#include "app/media_http/testing/open_files.hpp"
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

// What a client receives of a response as the server sends it: the part in memory, then the
// rest read from the file while it is sent. Not complete when the file ended first: the server
// then closes the connection short of the announced length.
struct Received {
  std::string bytes;
  bool complete = true;
};

Received receive(const MediaResponse& r) {
  Received out{r.body, true};
  if (r.rest_length > 0)
    out.complete = read_exactly_at(r.file.fd(), r.rest_offset, r.rest_length, out.bytes) == 0;
  return out;
}

std::string sent_body(const MediaResponse& r) {
  Received got = receive(r);
  EXPECT_TRUE(got.complete);
  return got.bytes;
}

MediaFile open_file(const fs::path& p) {
  return MediaFile(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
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
  // Read ahead into memory, and (with a smaller limit) sent from the file: the same answers.
  for (std::uint64_t limit : {kMediaInMemoryBytes, std::uint64_t{100}}) {
    for (const Case& c : cases) {
      std::optional<std::string_view> range;
      if (c.range) range = *c.range;
      MediaResponse r = media_file_response(lib(), "q1", "a.mp3", range, nullptr, limit);
      const std::string label = c.range.value_or("(none)") + " limit " + std::to_string(limit);
      EXPECT_EQ(r.status, c.status) << label;
      Headers expected = {{"Content-Type", "audio/mpeg"}, {"Accept-Ranges", "bytes"}};
      if (c.status == 206)
        expected.emplace_back("Content-Range", "bytes " + std::to_string(c.from) + "-" +
                                                   std::to_string(c.from + c.count - 1) + "/1000");
      EXPECT_EQ(r.headers, expected) << label;
      EXPECT_EQ(r.content_length(), c.count) << label;
      EXPECT_EQ(r.body.size(), c.count <= limit ? c.count : 0) << label;
      EXPECT_EQ(sent_body(r), data.substr(c.from, c.count)) << label;
    }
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

// A body past what is read ahead is sent from the file the door opened, at the range's place:
// no copy of it is made, in memory or in the temporary folder.
TEST_F(MediaFileResponse, LargeBodiesAreSentFromTheOpenedFileWithoutACopy) {
  const std::string data = pattern(10000);
  testing::write_file(assets() / "v.webm", data);
  struct stat served {};
  ASSERT_EQ(::stat((assets() / "v.webm").c_str(), &served), 0);
  test_support::TemporaryFolderOverride tmp;
  struct Case {
    std::optional<std::string> range;
    unsigned status;
    std::uint64_t offset, length;
  };
  const Case cases[] = {
      {std::nullopt, 200, 0, 10000},    {"bytes=0-", 206, 0, 10000},
      {"bytes=1000-", 206, 1000, 9000}, {"bytes=2000-7999", 206, 2000, 6000},
      {"bytes=0-10000", 200, 0, 10000},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> range;
    if (c.range) range = *c.range;
    const std::string label = c.range.value_or("(none)");
    MediaResponse r = media_file_response(lib(), "q1", "v.webm", range, nullptr, 4096);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.body, "") << label;
    EXPECT_EQ(r.rest_offset, c.offset) << label;
    EXPECT_EQ(r.rest_length, c.length) << label;
    ASSERT_TRUE(r.file) << label;
    struct stat sent {};
    ASSERT_EQ(::fstat(r.file.fd(), &sent), 0) << label;
    EXPECT_EQ(sent.st_dev, served.st_dev) << label;
    EXPECT_EQ(sent.st_ino, served.st_ino) << label;
    EXPECT_TRUE(sent_body(r) == data.substr(c.offset, c.length)) << label;
    EXPECT_EQ(test_support::descriptors_into(tmp.path()), std::vector<std::string>{}) << label;
  }
  EXPECT_EQ(test_support::names_in(tmp.path()), std::vector<std::string>{});
  // Within what is read ahead, the body is in memory and the file is closed.
  MediaResponse small = media_file_response(lib(), "q1", "v.webm", "bytes=100-199", nullptr, 4096);
  EXPECT_EQ(small.status, 206u);
  EXPECT_FALSE(small.file);
  EXPECT_EQ(small.body, data.substr(100, 100));
  EXPECT_EQ(test_support::descriptors_open_on(assets() / "v.webm"), 0);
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

// A file that changes between the read of its size and the read of its bytes. Within what is
// read ahead: a range it no longer holds is a 500, never a short body under a longer length; a
// whole file is what was read to its end. Past it, the length announced is the size read (or
// the range's) and the bytes go from the file as they are sent: a file that shrank ends the
// answer short of it, one that grew is sent up to it.
TEST_F(MediaFileResponse, AFileThatChangedSinceItsSizeWasReadIsSentAsRead) {
  const std::uint64_t k = 1024;
  const std::string now = pattern(300 * k);
  testing::write_file(assets() / "v.webm", now);
  struct Case {
    std::uint64_t size_read;
    std::optional<std::string> range;
    unsigned status;
    std::uint64_t length;  // announced
    std::string body;      // received
    bool complete;
  };
  const Case cases[] = {
      // Shrunk: it had 600 KiB when its size was read.
      {600 * k, "bytes=0-", 206, 600 * k, now, false},
      {600 * k, "bytes=200000-599999", 206, 400000, now.substr(200000), false},
      {600 * k, std::nullopt, 200, 600 * k, now, false},
      {600 * k, "bytes=300000-309999", 500, 0, "", true},
      {600 * k, "bytes=100-199", 206, 100, now.substr(100, 100), true},
      {600 * k, "bytes=200000-307199", 206, 107200, now.substr(200000), true},
      // Grown: it had 100 KiB, less than what is read ahead, or 280 KiB, more.
      {100 * k, std::nullopt, 200, 300 * k, now, true},
      {100 * k, "bytes=0-", 206, 100 * k, now.substr(0, 100 * k), true},
      {100 * k, "bytes=0-1000", 206, 1001, now.substr(0, 1001), true},
      {280 * k, std::nullopt, 200, 280 * k, now.substr(0, 280 * k), true},
      {280 * k, "bytes=1000-", 206, 280 * k - 1000, now.substr(1000, 280 * k - 1000), true},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> range;
    if (c.range) range = *c.range;
    const std::string label = std::to_string(c.size_read) + " " + c.range.value_or("(none)");
    MediaFile f = open_file(assets() / "v.webm");
    ASSERT_TRUE(f);
    MediaResponse r = media_response_from_file(std::move(f), c.size_read, "video/webm", range);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.content_length(), c.length) << label;
    Received got = receive(r);
    EXPECT_TRUE(got.bytes == c.body) << label << ": " << got.bytes.size() << " bytes";
    EXPECT_EQ(got.complete, c.complete) << label;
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
