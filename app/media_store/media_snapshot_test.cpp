/*
 * Pins the exact JSON text of media snapshots, the two forms accepted on reading, and the error
 * messages with their positions. The texts are compared literally, so a change in key order,
 * spacing or wording shows up here.
 */
#include "app/media_store/media_snapshot.hpp"

#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

TEST(MediaSnapshot, WritesCompactAndReadsBack) {
  EXPECT_EQ(media_snapshot_to_json({}), "[]");
  EXPECT_EQ(parse_media_snapshot(" [] ")->size(), 0u);
  // The entries cover non-ASCII text, which is written unescaped, a quote, which is escaped, and
  // an empty extension, which is still written as a key.
  const std::vector<MediaSnapshotEntry> entries = {
      {"图 1.png", "0a1b2c3d4e5f", "png", "entity"},
      {"clip \"x\".mp4", "abcdefabcdef", "", "shared"},
  };
  const std::string text = media_snapshot_to_json(entries);
  EXPECT_EQ(
      text,
      R"([{"filename":"图 1.png","hash":"0a1b2c3d4e5f","ext":"png","placement":"entity"},)"
      R"({"filename":"clip \"x\".mp4","hash":"abcdefabcdef","ext":"","placement":"shared"}])");
  EXPECT_EQ(*parse_media_snapshot(text), entries);
}

TEST(MediaSnapshot, ReadsObjectsInAnyOrderAndArraysOfFour) {
  // The first element has its keys out of order and an unknown key "x" holding an array, which has
  // to be skipped whole. The second gives the values by position, and both forms may stand in one
  // list.
  auto r = parse_media_snapshot(
      R"([{"placement":"shared","x":[1],"ext":"mp4","hash":"h","filename":"f"},)"
      R"(["g","h2","png","entity"]])");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (std::vector<MediaSnapshotEntry>{{"f", "h", "mp4", "shared"},
                                                 {"g", "h2", "png", "entity"}}));
}

TEST(MediaSnapshot, ErrorsFailTheWholeListWithTheReadersText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and name the last character read. The missing `ext` is noticed at the
  // closing brace, column 49, and the repeated key at its closing quote, column 27. For `{}`
  // nothing has been consumed yet, hence column 0.
  const Case cases[] = {
      {R"([{"filename":"f","hash":"h","placement":"shared"}])",
       "missing field `ext` at line 1 column 49"},
      {R"([["f","h","png"]])",
       "invalid length 3, expected struct MediaSnapshotEntry with 4 elements at line 1 column 16"},
      {R"([3])",
       "invalid type: integer `3`, expected struct MediaSnapshotEntry at line 1 column 2"},
      {R"([{"filename":"f","filename":"g","hash":"h","ext":"","placement":"s"}])",
       "duplicate field `filename` at line 1 column 27"},
      {R"([{"filename":1,"hash":"h","ext":"","placement":"s"}])",
       "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([] x)", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto r = parse_media_snapshot(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kovrin::app
