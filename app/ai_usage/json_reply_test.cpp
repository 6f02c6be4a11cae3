/*
 * Pins which part of a reply is cut out when several could match, and the exact views and byte
 * counts of the fence search beneath it. The table covers the order of the tests, reversed
 * brackets, empty input and non-ASCII text.
 */
#include "app/ai_usage/json_reply.hpp"

#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

TEST(JsonReply, ExtractionTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"  {\"a\":1}\n ", "{\"a\":1}"},
      {"[1,2] and then some text", "[1,2] and then some text"},
      {"Here it is:\n```json\n{x:1}\n```\nDone.", "{x:1}"},
      {"```JSON{x:1}```", "{x:1}"},
      {"```latex\n\\frac{a}{b}\n```\n```json\n[1,2]\n```", "[1,2]"},
      {"```\n{x:1}\n```", "{x:1}"},
      {"```json   \n```\nlater {x:1}", ""},
      {"```json\n{x:1}", "{x:1}"},
      {"```json never closed, then {x:1}", "{x:1}"},
      {"```jsonc\n{}\n```", "c\n{}"},
      {"} before {", "} before {"},
      {"Result {a} and {b}", "{a} and {b}"},
      {"list: [1] and ] [2]", "[1] and ] [2]"},
      {"] reversed [", "] reversed ["},
      {"", ""},
      {" \u3000\n", ""},
      {"答案：{\"选项\":\"甲\"}。", "{\"选项\":\"甲\"}"},
  };
  for (const auto& [reply, expected] : cases) {
    EXPECT_EQ(extract_json_from_reply(reply), expected) << reply;
  }
}

TEST(JsonReply, FencedBlockSearch) {
  const std::string text = "x```py\ncode```";
  // The opening fence is at byte 1 and the closing one at 11, so the block ends at 11 + 3 = 14,
  // the whole text.
  ASSERT_EQ(text.size(), 14u);
  EXPECT_EQ(find_fenced_block(text), FenceSearch(FenceFound{false, "py\ncode", 14}));
  EXPECT_EQ(find_fenced_block("no fence"), FenceSearch(FenceNotFound{}));
  EXPECT_EQ(find_fenced_block("```json \n{}"), FenceSearch(FenceUnclosed{}));
  // The closing fence starts at byte 14, so 17 bytes are consumed and " b" is left over.
  EXPECT_EQ(find_fenced_block("a ```Json\t\r\n{}``` b"), FenceSearch(FenceFound{true, "{}", 17}));
  EXPECT_EQ(slice_bracket_span("a[1]b", 1, 3), "[1]");
}

}  // namespace
}  // namespace kovrin::app
