/*
 * Round-trips frames through the encoder and a decoder fed in pieces, then feeds the decoder
 * frames it must refuse.
 */
#include "render/frame.hpp"

#include <gtest/gtest.h>

namespace kovrin::render {
namespace {

TEST(FrameTest, RoundTripsInPiecesOfAnySize) {
  std::string bytes = encode_frame(json::Object{{"op", "render"}, {"id", 7u}},
                                   {"abc", std::string("\0\xff", 2), ""});
  bytes += encode_frame(json::Object{{"event", "ready"}}, {});
  // Step 1 splits even the length prefix, while step 1000 delivers both frames in one piece, so
  // the inner loop must yield two from a single feed.
  for (std::size_t step : {1u, 3u, 1000u}) {
    FrameDecoder d;
    std::vector<Frame> got;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      d.feed(std::string_view(bytes).substr(at, step));
      while (auto f = d.next()) {
        ASSERT_TRUE(*f) << f->error();
        got.push_back(std::move(**f));
      }
    }
    ASSERT_EQ(got.size(), 2u) << step;
    EXPECT_EQ(got[0].header.find("op")->as_string(), "render");
    EXPECT_EQ(got[0].blobs, (std::vector<std::string>{"abc", std::string("\0\xff", 2), ""}));
    EXPECT_EQ(got[1].header.find("event")->as_string(), "ready");
    EXPECT_TRUE(got[1].blobs.empty());
  }
}

TEST(FrameTest, BrokenFramesAreErrors) {
  // The -1 stands where an array is expected, so it is refused before any blob length is read. The
  // last case is 0x7fffffff, above the limit of 2^30, and fails on its four prefix bytes with no
  // JSON behind them.
  const std::string cases[] = {
      std::string("\x02\x00\x00\x00[]", 6),               // not an object
      std::string("\x0c\x00\x00\x00{\"blobs\":-1}", 16),  // bad length
      std::string("\xff\xff\xff\x7f", 4),                 // far too long
  };
  for (const auto& c : cases) {
    FrameDecoder d;
    d.feed(c);
    auto f = d.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(f->has_value());
  }
}

}  // namespace
}  // namespace kovrin::render
