#include "render/typst_block.hpp"

#include <gtest/gtest.h>

#include <string>

#include "render/testing/print.hpp"
#include "render/testing/text.hpp"

namespace kovrin::render {
namespace {

using testing::repeat;

struct Case {
  std::string code;
  std::string_view reason;  // empty: accepted
};

TEST(TypstBlockTest, RawBlockRules) {
  const std::string four_loops = "for x in (1, 2) {} for y in () {} for z in () {} for w in () {}";
  const Case cases[] = {
      {"#rect(width: 2cm)[甲]", ""},
      {"  \n\t ", "empty"},
      {std::string(12000, 'a'), ""},
      {std::string(12001, 'a'), "too_long"},
      {" " + std::string(12000, 'a') + " \n", ""},  // counted after trimming
      {repeat("字", 12000), ""},                    // characters, not bytes
      {repeat("字", 12001), "too_long"},
      {"// #read the manual", "#read"},
      {"#let s = \"#read\"", "#read"},
      {"#image(\"a.png\") read(\"b\")", "#image"},
      {"#let r = read(\"x\")", "read("},
      {"#import \"@preview/cetz:0.2.2\"", "#import"},
      {"#sys.inputs", "#sys"},
      {"#plugin(\"a.wasm\")", "#plugin"},
      {"let p = plugin(\"a\")", "plugin("},
      {"$$x$$", "$$"},
      {"$x$ and $y$", ""},
      {four_loops, ""},
      {four_loops + " for v in () {}", "budget_loop_count"},
      {"forfor x", ""},
      {"0x1F", "budget_int_notation"},
      {"#let a = 0b101", "budget_int_notation"},
      {"(0o7)", "budget_int_notation"},
      {"a0x1", ""},
      {"_0x1", ""},
      {"1e5", "budget_int_notation"},
      {"2.5e-3", "budget_int_notation"},
      {"1E+9", "budget_int_notation"},
      {"x1e5", ""},
      {"x1_0e5", ""},
      {"1e", ""},
      {"9999", ""},
      {"10000", "budget_int_literal"},
      {"10_000", "budget_int_literal"},
      {"99 * 99", ""},
      {"99*99", ""},
      {"100 * 100", "budget_int_literal"},
      {"99 * 99 * 2", "budget_int_literal"},
      {"100 + 100", ""},
      {"3.14159", "budget_int_literal"},
      {"x12345", "budget_int_literal"},
      {"#rgb(\"#123456\")", "budget_int_literal"},
      {"99 * x * 99", ""},
      {"99 *\n99", ""},
      {"99999999999999999999999", "budget_int_literal"},
      {"#box[", "unbalanced_brackets"},
      {"#let s = \"]\"", "unbalanced_brackets"},
      {"#f((1, 2)", ""},
      {"#f({)", ""},
      {std::string(200, '[') + std::string(200, ']'), ""},
      {std::string(201, '[') + std::string(201, ']'), "unbalanced_brackets"},
  };
  for (const Case& c : cases) {
    const auto got = check_kvqtypst_block(c.code);
    if (c.reason.empty()) {
      EXPECT_TRUE(got.has_value()) << c.code.substr(0, 80) << " -> " << got.error().payload;
    } else {
      ASSERT_FALSE(got.has_value()) << c.code.substr(0, 80);
      EXPECT_EQ(got.error(), disallowed_typst_block_error(c.reason)) << c.code.substr(0, 80);
    }
  }
}

TEST(TypstBlockTest, FlushIntLiteral) {
  IntLiteralScan scan;
  EXPECT_TRUE(flush_int_literal(scan).has_value());  // nothing pending
  EXPECT_FALSE(scan.previous.has_value());

  scan.pending = "1_2";
  ASSERT_TRUE(flush_int_literal(scan).has_value());
  EXPECT_EQ(scan.previous, 12);
  EXPECT_TRUE(scan.pending.empty());

  scan.multiply = true;
  scan.pending = "833";
  ASSERT_TRUE(flush_int_literal(scan).has_value());
  EXPECT_EQ(scan.previous, 9996);
  EXPECT_FALSE(scan.multiply);

  scan.multiply = true;
  scan.pending = "9223372036854775807";
  EXPECT_EQ(flush_int_literal(scan).error(), disallowed_typst_block_error("budget_int_literal"));
}

TEST(TypstBlockTest, AssetFileNamesAndWidths) {
  const std::pair<std::string, std::string_view> names[] = {
      {"fig-1.png", ""},
      {"0.jpg", ""},
      {"a.b.png", "name_charset"},
      {std::string(60, 'a') + ".png", ""},
      {std::string(61, 'a') + ".png", "name_too_long"},
      {"A.png", "name_charset"},
      {"-a.png", "name_charset"},
      {".png", "name_charset"},
      {"a_b.png", "name_charset"},
      {"a.jpeg", "extension"},
      {"a.PNG", "extension"},
      {"a", "extension"},
      {"图.png", "name_charset"},
  };
  for (const auto& [name, reason] : names) {
    const auto got = check_asset_file_name(name);
    if (reason.empty())
      EXPECT_TRUE(got.has_value()) << name;
    else
      EXPECT_EQ(got.error(), invalid_asset_reference_error(reason)) << name;
  }
  const std::pair<std::string_view, bool> widths[] = {
      {"5cm", true},        {"12.5mm", true},     {"3pt", true},          {"1em", true},
      {"12345678pt", true}, {"1234.567cm", true}, {"123456789pt", false}, {"0.5\\linewidth", false},
      {"50%", false},       {".5cm", false},      {"5.cm", false},        {"5 cm", false},
      {"cm", false},        {"5", false},         {"5in", false},         {"1.2.3cm", false},
      {"-5cm", false},
  };
  for (const auto& [width, ok] : widths) {
    const auto got = check_width_value(width);
    if (ok)
      EXPECT_TRUE(got.has_value()) << width;
    else
      EXPECT_EQ(got.error(), invalid_asset_reference_error("width")) << width;
  }
}

}  // namespace
}  // namespace kovrin::render
