#include "app/bin/kovrin/json_text.hpp"

#include <gtest/gtest.h>

namespace kovrin::cli {
namespace {

TEST(JsonQuote, EscapesQuoteBackslashAndControlsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x1b[31m\x01\x1f\b\f", 9), R"("\u001b[31m\u0001\u001f\u0008\u000c")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"题 /\x7f", "\"题 /\x7f\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(json_quote(in), want) << in;
}

TEST(ReadJsonString, ReadsBackWhatJsonQuoteWrites) {
  std::string raw = std::string("x\0y\x1b\"\\\n题", 9);
  std::string lit = json_quote(raw) + ",";
  std::size_t pos = 0;
  EXPECT_EQ(read_json_string(lit, pos), raw);
  EXPECT_EQ(pos, lit.size() - 1);
}

}  // namespace
}  // namespace kovrin::cli
