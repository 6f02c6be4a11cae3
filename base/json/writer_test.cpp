/*
 * Checks the writer's text against literal expectations and, for floats, against its own round
 * trip. The fixed cases cover layout, escaping, errors and the limits between plain and exponent
 * form. The random tests format many doubles and floats, read them back with the C library, and
 * confirm that one significant digit fewer would lose the value. Escaped strings and random
 * doubles are also passed to `parse`, so a change in the reader can make these tests fail too.
 */
#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/json/reader.hpp"

namespace kovrin::json {
namespace {

// Mixes empty and filled containers, nested objects and several scalar kinds, so both layout tests
// meet the empty-container case and the separators at several depths.
Value sample() {
  return Object{{"id", "f1"},
                {"tags", Array{}},
                {"meta", Object{}},
                {"items", Array{"q1", 2, -3, true, nullptr}},
                {"children", Array{Object{{"id", "f2"}, {"children", Array{}}}}}};
}

TEST(Writer, CompactHasNoWhiteSpace) {
  EXPECT_EQ(to_text(sample()).value(),
            R"({"id":"f1","tags":[],"meta":{},"items":["q1",2,-3,true,null],)"
            R"("children":[{"id":"f2","children":[]}]})");
}

TEST(Writer, PrettyIndentsTwoSpacesPerLevel) {
  EXPECT_EQ(to_text(sample(), Layout::pretty).value(),
            "{\n"
            "  \"id\": \"f1\",\n"
            "  \"tags\": [],\n"
            "  \"meta\": {},\n"
            "  \"items\": [\n"
            "    \"q1\",\n"
            "    2,\n"
            "    -3,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"children\": [\n"
            "    {\n"
            "      \"id\": \"f2\",\n"
            "      \"children\": []\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(Writer, FieldsAfterTheFirstGetASeparator) {
  // The pattern of field writers that append into an object someone else opened.
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("status");
  w.string("draft");
  w.key("updatedAt");
  w.integer(1700000000);
  w.key("n");
  // The extremes of both integer types, which would lose digits if they ever passed through a
  // double.
  w.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
  w.key("m");
  w.integer(std::numeric_limits<std::int64_t>::min());
  w.end_object();
  ASSERT_TRUE(w.finish().has_value());
  EXPECT_EQ(out, R"({"status":"draft","updatedAt":1700000000,"n":18446744073709551615,)"
                 R"("m":-9223372036854775808})");
}

TEST(Writer, EscapesOnlyWhatJsonRequires) {
  // DEL (0x7f) and U+2028 stay as they are, because JSON requires escapes just below 0x20 and for
  // the quote and backslash. The encoded surrogate ED A0 80 is invalid UTF-8 and gives one U+FFFD
  // per byte, three in all, while a genuine U+FFFD remains a single one.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"题目 é 😀", "\"题目 é 😀\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      // Invalid UTF-8 becomes U+FFFD so that the output reads back.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_quoted(out, c.in);
    EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
    const auto back = parse(out);
    // Shows that the output is accepted as JSON; the decoded string is not compared.
    ASSERT_TRUE(back.has_value()) << out;
  }
  std::string key_out;
  Writer w(key_out);
  w.begin_object();
  w.key("a\"b\n");
  w.null();
  w.end_object();
  EXPECT_EQ(key_out, R"({"a\"b\n":null})");
}

TEST(Writer, RefusesFloatsThatAreNotFinite) {
  const struct {
    double d;
    const char* message;
  } cases[] = {{std::numeric_limits<double>::quiet_NaN(), "float must be finite (got NaN)"},
               {std::numeric_limits<double>::infinity(), "float must be finite (got inf)"},
               {-std::numeric_limits<double>::infinity(), "float must be finite (got -inf)"}};
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    w.begin_array();
    w.number(c.d);
    w.end_array();
    const auto done = w.finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, c.message);
    // Nothing of the number (no null) was written.
    EXPECT_EQ(out, "[]");

    // The same refusal through `to_text`: 1.5 has already been written when the error occurs, yet
    // the caller receives the error and no partial text.
    const auto text = to_text(Value(Array{1.5, c.d}));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, c.message);
  }
  std::string out;
  Writer w(out);
  // Takes the float overload, whose value is widened to double for the message.
  w.number(std::numeric_limits<float>::infinity());
  w.number(std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(w.ok());
  // The first error is the one reported.
  EXPECT_EQ(w.finish().error().message, "float must be finite (got inf)");
}

TEST(Writer, UnbalancedEndIsAnError) {
  std::string out;
  Writer w(out);
  w.begin_array();
  // Here a level is open but of the other type; the second writer below covers the empty level
  // stack. Sharing `out` does not matter, as each writer has its own levels and error.
  w.end_object();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.finish().error().message, "end of an object that was not begun");
  Writer v(out);
  v.end_array();
  EXPECT_EQ(v.finish().error().message, "end of an array that was not begun");
}

TEST(FloatLayout, ShortestFormWithFractionOrExponent) {
  // Neighbouring rows pin the limits: 1e15 is plain and 1e16 is not, 1e-5 is plain and 1e-6 is
  // not. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself already
  // rounds to ...992.
  const struct {
    double d;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e21, "1e21"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "1e-6"},
      {1e-5, "0.00001"},
      {0.000123, "0.000123"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {9007199254740993.0, "9007199254740992.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {0.30000000000000004, "0.30000000000000004"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {100.0, "100.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.d), c.text) << c.text;

  // Floats have their own limits: 1e12 and 1e-6 are still plain. 16777217 is 2^24 + 1 and rounds
  // to 16777216 as a float.
  const struct {
    float f;
    const char* text;
  } floats[] = {{0.1f, "0.1"},
                {1.0f, "1.0"},
                {1e12f, "1000000000000.0"},
                {1e13f, "1e13"},
                {1e-6f, "0.000001"},
                {1e-7f, "1e-7"},
                {3.4028235e38f, "3.4028235e38"},
                {16777217.0f, "16777216.0"}};
  for (const auto& c : floats) {
    std::string s;
    append_float(s, c.f);
    EXPECT_EQ(s, c.text) << c.text;
  }
}

// Significant digits of a formatted float: the digits of the mantissa without leading zeros.
int significant_digits(const std::string& s) {
  std::string digits;
  for (char c : s) {
    // Exponent digits must not be counted.
    if (c == 'e') break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // Drops the zeros that only place the point: "0.000123" collects 0000123 and counts 3. A zero
  // value has no other digit and counts as 1.
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  digits.erase(0, first);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return static_cast<int>(digits.size());
}

// The ASSERT macros return from this helper alone, so a caller that loops has to check
// HasFatalFailure itself.
void expect_shortest_round_trip(double d) {
  const std::string s = format_float(d);
  ASSERT_NE(s.find_first_of(".e"), std::string::npos) << s;
  const double back = std::strtod(s.c_str(), nullptr);
  // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
  ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << s;
  // One digit fewer never reads back as the same value.
  const int n = significant_digits(s);
  if (n > 1) {
    char shorter[64];
    // The precision of %e counts digits after the point, so n - 2 prints n - 1 significant digits:
    // for 123.456, n is 6 and "%.4e" gives 1.2346e+02. The guard n > 1 keeps the precision from
    // going negative.
    std::snprintf(shorter, sizeof shorter, "%.*e", n - 2, d);
    ASSERT_NE(std::strtod(shorter, nullptr), d) << s << " vs " << shorter;
  }
  // The reader gives the same value back as a float.
  const auto v = parse(s);
  ASSERT_TRUE(v.has_value()) << s;
  ASSERT_EQ(v->kind(), ValueKind::floating) << s;
  const double read = v->as_double();
  ASSERT_EQ(std::memcmp(&read, &d, sizeof d), 0) << s;
}

TEST(FloatLayout, RandomDoublesReadBackAndAreShortest) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(20240511);
  std::uniform_int_distribution<int> exp10(-40, 40);
  for (int i = 0; i < 200000; ++i) {
    double d;
    // Even rounds take random bit patterns, which spread over the whole exponent range and may be
    // NaN or infinite. Odd rounds keep 53 random bits, divide by 2^53 to get a value in [0, 1),
    // and scale it by a power of ten from -40 to 40.
    if (i % 2 == 0) {
      const std::uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isfinite(d)) continue;
    } else {
      // Moderate magnitudes, where plain decimal layouts are used.
      d = static_cast<double>(rng() >> 11) / 9007199254740992.0 * std::pow(10.0, exp10(rng));
    }
    expect_shortest_round_trip(d);
    // Stops at the first bad value instead of reporting thousands.
    if (HasFatalFailure()) return;
  }
}

TEST(FloatLayout, RandomFloatsReadBack) {
  std::mt19937 rng(7);
  for (int i = 0; i < 100000; ++i) {
    const std::uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f)) continue;
    std::string s;
    append_float(s, f);
    // strtof rounds directly to float; the shortest float digits read with strtod would usually
    // give a different double.
    ASSERT_EQ(std::strtof(s.c_str(), nullptr), f) << s;
    const int n = significant_digits(s);
    if (n > 1) {
      char shorter[64];
      // Widening to double is exact, so the shortened text is rounded from the float's true value.
      std::snprintf(shorter, sizeof shorter, "%.*e", n - 2, static_cast<double>(f));
      ASSERT_NE(std::strtof(shorter, nullptr), f) << s << " vs " << shorter;
    }
  }
}

TEST(WriterSorted, MembersInByteOrderAtEveryDepthAndTheLastOfARepeatedKey) {
  // Covers three rules at once: "B" (0x42) sorts before "a" (0x61), the second "a" wins, and the
  // object inside the array is sorted as well.
  const Value v =
      Object{{"b", Array{Value(Object{{"z", 1}, {"a", 2}})}}, {"B", nullptr}, {"a", 1}, {"a", 2}};
  EXPECT_EQ(to_sorted_text(v).value(), R"({"B":null,"a":2,"b":[{"a":2,"z":1}]})");
}

}  // namespace
}  // namespace kovrin::json
