/*
 * Checks the quoting twice: against exact literals, and by reading a quoted string back with the
 * JSON reader.
 */
#include "app/bin/kovrin/json_text.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace kovrin::cli {
namespace {

TEST(JsonQuote, EscapesQuoteBackslashAndControlsOnly) {
  // The strings with an explicit length need it: "\0" would otherwise end up empty.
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

TEST(JsonQuote, ReadsBackThroughTheJsonReader) {
  constexpr char kRaw[] = "x\0y\x1b\"\\\n题";
  // Dropping one byte removes the terminator but keeps the embedded zero, where a plain `const
  // char*` conversion would stop after "x".
  const std::string raw(kRaw, sizeof kRaw - 1);
  auto back = json::parse(json_quote(raw));
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->is_string());
  EXPECT_EQ(back->as_string(), raw);
}

}  // namespace
}  // namespace kovrin::cli
