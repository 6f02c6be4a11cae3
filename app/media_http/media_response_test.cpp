#include "app/media_http/media_response.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "src/mediaref.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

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
