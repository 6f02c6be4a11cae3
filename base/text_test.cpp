#include "base/text.hpp"

#include <gtest/gtest.h>

#include "base/hash.hpp"

namespace kovrin {
namespace {

TEST(Text, TrimRemovesExactlyWhiteSpaceProperty) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a  ", "a"},
      {"\u3000题\u3000", "题"},
      {"\u0085\u00a0x\u2028\u2029\u202f\u205f\u1680", "x"},
      {"\u2000\u200ax\u200a", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space stays
      {"\ufeffx", "\ufeffx"},              // byte-order mark stays
      {"\t\n\v\f\rx\r", "x"},
      {"", ""},
      {"\u3000", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, TrimEndKeepsInvalidTrailingBytes) {
  std::string s = "a \xe3\x80";  // truncated U+3000
  EXPECT_EQ(trim_end(s), s);
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("题目 abc"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));         // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));     // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe9\xa2"));         // truncated
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));  // emoji
  EXPECT_EQ(utf8_char_count("a题😀"), 3u);
}

TEST(Text, SplitLinesDropsCrBeforeLf) {
  auto lines = split_lines("a\r\nb\rc\n\nd");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b\rc");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "d");
  EXPECT_EQ(split_lines("x\n").size(), 1u);
}

TEST(Text, CharOffsetsLossyUtf8AndLineFeeds) {
  const std::string stray = std::string("a题") + '\xff' + 'b';
  EXPECT_EQ(char_offsets(stray), (std::vector<std::size_t>{0, 1, 4, 5, 6}));
  EXPECT_EQ(char_offsets(""), (std::vector<std::size_t>{0}));
  const std::string cut = std::string("a\xe9\xa2") + 'b';  // a character cut short
  EXPECT_EQ(lossy_utf8(cut), "a\uFFFD\uFFFDb");
  EXPECT_EQ(lossy_utf8("题"), "题");
  EXPECT_EQ(to_lf("a\r\nb\rc\n\r"), "a\nb\nc\n\n");
}

TEST(Text, LineIndexAgreesWithCountingFromTheStart) {
  for (const std::string text : {"", "\n", "a", "a\nb\n\nc", "\n\nx\r\n题\n", "ab\n"}) {
    const LineIndex lines(text);
    for (std::size_t pos = 0; pos <= text.size() + 2; ++pos)
      EXPECT_EQ(lines.line_of(pos), line_of_offset(text, pos)) << debug_quoted(text) << " " << pos;
  }
  const LineIndex lines("a\nb\nc");
  EXPECT_EQ(lines.line_of(0), 1u);
  EXPECT_EQ(lines.line_of(1), 1u);  // the line feed itself ends line 1
  EXPECT_EQ(lines.line_of(2), 2u);
  EXPECT_EQ(lines.line_of(4), 3u);
}

TEST(Text, StripUtf8BomDropsOneLeadingMark) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xEF\xBB\xBF"
       "a",
       "a"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},                               // only one
      {"a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},  // not leading
      {"\xEF\xBB", "\xEF\xBB"},            // cut short
      {"\xEF\xBB\xBF", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_utf8_bom(c.in), c.out) << debug_quoted(c.in);
}

TEST(Text, DebugQuotedEscapesControlsOrWhatTheCallerNames) {
  EXPECT_EQ(debug_quoted(std::string("a\"b\\\t\r\n\0\x01\x7f\u0085题", 15)),
            "\"a\\\"b\\\\\\t\\r\\n\\0\\u{1}\\u{7f}\\u{85}题\"");
  EXPECT_EQ(debug_quoted("\xb2x"), "\"\xEF\xBF\xBDx\"");
  const auto never = [](char32_t) { return false; };
  EXPECT_EQ(debug_quoted("\xb2\x01\n", never, BadUtf8::keep), "\"\xb2\x01\\n\"");
  EXPECT_EQ(debug_quoted("\u3000", [](char32_t c) { return c == 0x3000; }), "\"\\u{3000}\"");
}

TEST(Hash, Fnv1a64ReferenceVectors) {
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64_hex("foobar"), "85944171f73967e8");
}

TEST(Hash, Fnv1a64GoesOnFromTheHashOfWhatCameBefore) {
  for (std::size_t cut = 0; cut <= 6; ++cut)
    EXPECT_EQ(fnv1a64(std::string_view("foobar").substr(cut),
                      fnv1a64(std::string_view("foobar").substr(0, cut))),
              0x85944171f73967e8ULL)
        << cut;
}

TEST(LowerHex, TwoDigitsPerByteForEveryByte) {
  EXPECT_EQ(lower_hex(std::string("a\x00\xff-", 4)), "6100ff2d");
  EXPECT_EQ(lower_hex(""), "");
}

}  // namespace
}  // namespace kovrin
