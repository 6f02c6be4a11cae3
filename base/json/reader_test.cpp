/*
 * Pins down what `parse` accepts, what tree it builds and at which byte it gives up. Refusals are
 * table driven: one parameterised test takes an input with its full error text, and three tables
 * feed it syntax, number and string cases. The other tests walk the resulting tree for number
 * kinds, escapes, member order and the three treatments of a repeated key, then probe the nesting
 * limit and a round trip through the writer. The tests share no state and can run in any order.
 * The tables compare the text with its position, so a change in wording or in column counting
 * fails here.
 */
#include "base/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/json/writer.hpp"

namespace kovrin::json {
namespace {

// One row of a refusal table. `error` is the whole text with its position, not just the message.
// Rows are built from C literals, so an input holding a NUL byte would be cut short there; such a
// row needs a string built with an explicit length.
struct Refused {
  std::string input;
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as a dump of its bytes; PrintToString quotes the input and escapes its
// control characters.
void PrintTo(const Refused& r, std::ostream* os) { *os << testing::PrintToString(r.input); }

class ReaderRefuses : public testing::TestWithParam<Refused> {};

// The ASSERT has to come first: calling `error()` on an expected that holds a value is undefined,
// so an input wrongly accepted must end the test before the comparison.
TEST_P(ReaderRefuses, WithTextAndPosition) {
  const auto r = parse(GetParam().input);
  ASSERT_FALSE(r.has_value()) << GetParam().input;
  EXPECT_EQ(r.error().text(), GetParam().error) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ReaderRefuses,
    testing::Values(Refused{"", "EOF while parsing a value at line 1 column 0"},
                    Refused{"  ", "EOF while parsing a value at line 1 column 2"},
                    Refused{"[", "EOF while parsing a list at line 1 column 1"},
                    Refused{"[1", "EOF while parsing a list at line 1 column 2"},
                    Refused{"{", "EOF while parsing an object at line 1 column 1"},
                    Refused{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
                    Refused{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
                    Refused{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
                    Refused{"nul", "EOF while parsing a value at line 1 column 3"},
                    Refused{"nulx", "expected ident at line 1 column 4"},
                    Refused{"tRue", "expected ident at line 1 column 2"},
                    Refused{"[1,]", "trailing comma at line 1 column 4"},
                    Refused{"{\"a\":1,}", "trailing comma at line 1 column 8"},
                    Refused{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                    Refused{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
                    Refused{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                    Refused{"{1:2}", "key must be a string at line 1 column 2"},
                    Refused{"[,1]", "expected value at line 1 column 2"},
                    Refused{"x", "expected value at line 1 column 1"},
                    Refused{"'a'", "expected value at line 1 column 1"},
                    // Form feed and no-break space are not JSON white space.
                    Refused{"\f1", "expected value at line 1 column 1"},
                    Refused{"\xC2\xA0"
                            "1",
                            "expected value at line 1 column 1"},
                    // A byte order mark is a stray character like any other.
                    Refused{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
                    Refused{"1 2", "trailing characters at line 1 column 3"},
                    Refused{"[] x", "trailing characters at line 1 column 4"},
                    Refused{"[1,2]]", "trailing characters at line 1 column 6"},
                    Refused{"{}\n{}", "trailing characters at line 2 column 1"},
                    Refused{"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
                    Refused{"[\n1,\n\n  x]", "expected value at line 4 column 3"}));

// Malformed numbers stop at the first byte that cannot continue them: the 1 in `01`, the bracket
// in `[1.]`. Range is judged only once the number is complete, so that error sits on its last
// digit: in `[-1.5e400]` the final 0 is byte 9 and the bracket, byte 10, is not counted. Input
// that ends where a digit is still due is an EOF error, not an invalid number.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ReaderRefuses,
    testing::Values(Refused{"01", "invalid number at line 1 column 2"},
                    Refused{"-", "EOF while parsing a value at line 1 column 1"},
                    Refused{"-a", "invalid number at line 1 column 2"},
                    Refused{"+1", "expected value at line 1 column 1"},
                    Refused{".5", "expected value at line 1 column 1"},
                    Refused{"1.", "EOF while parsing a value at line 1 column 2"},
                    Refused{"1.e", "invalid number at line 1 column 3"},
                    Refused{"[1.]", "invalid number at line 1 column 4"},
                    Refused{"1e", "EOF while parsing a value at line 1 column 2"},
                    Refused{"1e+", "EOF while parsing a value at line 1 column 3"},
                    Refused{"1ex", "invalid number at line 1 column 3"},
                    Refused{"1e400", "number out of range at line 1 column 5"},
                    Refused{"[-1.5e400]", "number out of range at line 1 column 9"},
                    Refused{"NaN", "expected value at line 1 column 1"},
                    Refused{"Infinity", "expected value at line 1 column 1"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, ReaderRefuses,
    testing::Values(
        Refused{"\"abc", "EOF while parsing a string at line 1 column 4"},
        Refused{"\"a\\", "EOF while parsing a string at line 1 column 3"},
        Refused{"\"\\x\"", "invalid escape at line 1 column 3"},
        Refused{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        Refused{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        Refused{"\"a\nb\"",
                "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                "column 0"},
        Refused{"\"\t\"",
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                "column 2"},
        // Surrogates must pair: a trailing one alone, a leading one alone or followed by
        // anything but an escaped trailing one.
        Refused{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        Refused{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        Refused{"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        Refused{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        Refused{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        Refused{"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
        Refused{"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        // Raw bytes must be UTF-8.
        Refused{"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        Refused{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        Refused{"{\"\xC0\xAF\":1}", "invalid unicode code point at line 1 column 5"}));

// The kind follows from how the number is written as well as from its size: non-negative integers
// are unsigned, negative ones signed, and whatever fits neither 64-bit range becomes a float. The
// inputs sit on the borders: 18446744073709551615 is 2^64-1 and stays an integer, one more does
// not; -9223372036854775808 is -2^63 and stays, one less does not.
TEST(Reader, KeepsNumberKindsApart) {
  const auto v = parse(
      "[0, 7, -7, 18446744073709551615, -9223372036854775808, 1.0, 1e2, -0, "
      "18446744073709551616, -9223372036854775809, 1e-400]");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const Array& a = v->as_array();
  // An ASSERT, since the indexing below would run past the end of a shorter array.
  ASSERT_EQ(a.size(), 11u);
  EXPECT_EQ(a[0].kind(), ValueKind::unsigned_integer);
  EXPECT_EQ(a[1].as_uint(), 7u);
  EXPECT_EQ(a[2].kind(), ValueKind::integer);
  EXPECT_EQ(a[2].as_int(), -7);
  EXPECT_EQ(a[3].as_uint(), 18446744073709551615u);
  EXPECT_EQ(a[4].as_int(), INT64_MIN);
  // A fraction or exponent makes a float even when the value is whole.
  EXPECT_EQ(a[5].kind(), ValueKind::floating);
  EXPECT_EQ(a[6].kind(), ValueKind::floating);
  EXPECT_EQ(a[6].as_double(), 100.0);
  // -0 keeps its sign, so it is a float.
  EXPECT_EQ(a[7].kind(), ValueKind::floating);
  EXPECT_TRUE(std::signbit(a[7].as_double()));
  // Integers beyond 64 bits become the nearest float.
  EXPECT_EQ(a[8].as_double(), 18446744073709551616.0);
  // The literal is rounded by the C++ compiler in the same way, to -2^63, the nearest double. The
  // comparison therefore tests rounding, not that the last digit survives.
  EXPECT_EQ(a[9].as_double(), -9223372036854775809.0);
  // Underflow gives zero, not an error.
  EXPECT_EQ(a[10].as_double(), 0.0);
}

// The expected values are C++ literals of the same digits, so the reader must agree with the
// compiler's correctly rounded conversion. The table includes the largest finite double
// (1.79...e308), the smallest subnormal (5e-324) and a value just under the smallest normal one
// (2.225...e-308).
TEST(Reader, ReadsFloatsExactly) {
  // Values that a naive decimal conversion gets one unit in the last place wrong.
  const struct {
    const char* text;
    double value;
  } cases[] = {{"0.1", 0.1},
               {"2.2250738585072011e-308", 2.2250738585072011e-308},
               {"9007199254740993", 9007199254740993.0},
               {"1.7976931348623157e308", 1.7976931348623157e308},
               {"5e-324", 5e-324},
               {"0.30000000000000004", 0.30000000000000004},
               {"123456789012345678901234567890", 123456789012345678901234567890.0}};
  for (const auto& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    ASSERT_TRUE(v->is_number()) << c.text;
    // 9007199254740993 is 2^53+1: it fits 64 bits and so arrives as an unsigned integer, which the
    // cast rounds to 9007199254740992, as the literal does. The 30-digit row is too large for that
    // and arrives as a float. No row is negative, so the signed kind needs no branch.
    const double got =
        v->kind() == ValueKind::floating ? v->as_double() : static_cast<double>(v->as_uint());
    EXPECT_EQ(got, c.value) << c.text;
  }
}

// The surrogate pair D83D DE00 joins to one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
// which takes the four UTF-8 bytes F0 9F 98 80. Encoding each half by itself would give six bytes
// of invalid UTF-8.
TEST(Reader, DecodesEscapes) {
  const auto v = parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u4e2d\uD83D\uDE00\u0000")");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  std::string expected = "\"\\/\b\f\n\r\tA\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  expected.push_back('\0');
  EXPECT_EQ(v->as_string(), expected);
  // Raw UTF-8 is taken as it is.
  EXPECT_EQ(parse("\"题目\"")->as_string(), "题目");
}

// The second `z` overwrites the value in slot 0 instead of adding a member, so four keys read give
// three members, in the order z, a, m.
TEST(Reader, KeepsMemberOrderAndLastOfRepeatedKeys) {
  const auto v = parse(R"({"z":1,"a":2,"z":3,"m":{}})");
  ASSERT_TRUE(v.has_value());
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "z");
  EXPECT_EQ(o[0].value, Value(3));
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "m");
}

TEST(Reader, RepeatedKeysInLargeObjects) {
  // Past the size where the reader indexes keys, repeats still replace in place.
  std::string text = "{";
  // Forty keys k0 to k39, each with its own number as value. The text ends in a comma, so the line
  // below must supply at least one more member.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"again\",\"k39\":null,\"new\":true}";
  const auto v = parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  // 40 keys plus `new` make 41; the repeats of k3 and k39 add nothing. A stale or missed index
  // entry would show as a larger size, or as `new` in a slot other than 40.
  ASSERT_EQ(v->as_object().size(), 41u);
  EXPECT_EQ(*v->find("k3"), Value("again"));
  EXPECT_TRUE(v->find("k39")->is_null());
  EXPECT_EQ(v->as_object()[40].key, "new");
}

// The column is that of the closing quote of the repeated key, before its value is read: in the
// first row the second `libPath` with its quotes spans bytes 16 to 24.
TEST(Reader, RefusesRepeatedKeysWhenAsked) {
  std::string large = "{";
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  large += "\"k3\":0}";
  const struct {
    std::string text;
    const char* refusal;  // null: read
  } cases[] = {
      {R"({"libPath":"a","libPath":"b"})", "duplicate field `libPath` at line 1 column 24"},
      // Found after escapes are read, also when the first value was null.
      {R"({"n":null,"\u006e":1})", "duplicate field `n` at line 1 column 18"},
      // At any depth, inside arrays too.
      {R"({"q":{"a":1,"b":{"c":1,"c":2}}})", "duplicate field `c` at line 1 column 26"},
      {R"([{"x":1},{"x":2,"x":3}])", "duplicate field `x` at line 1 column 19"},
      // Past the size where the reader indexes keys.
      {large, "duplicate field `k3` at line 1 column 345"},
      // The same key in sibling objects, and keys that differ only in case, are no repeat.
      {R"({"a":{"k":1},"b":{"k":2},"K":3,"k":4})", nullptr},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.text, RepeatedKey::refuse);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
      // Without a repeat the policy must make no difference: the tree equals the one the default
      // reader builds.
      EXPECT_EQ(*v, *parse(c.text)) << c.text;
    } else {
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(v.error().text(), c.refusal) << c.text;
      // The default reader keeps the last copy of the same text.
      EXPECT_TRUE(parse(c.text).has_value()) << c.text;
    }
  }
}

// Here `find` and the last-value policy part ways: with every member kept, `find("k3")` gives 3,
// whereas the default reader would leave "again" under that key. Callers after the later copy must
// walk the members.
TEST(Reader, KeepsEveryRepeatWhenAsked) {
  std::string large = "{";
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  large += "\"k3\":\"again\"}";
  const auto big = parse(large, RepeatedKey::keep_all);
  ASSERT_TRUE(big.has_value()) << big.error().text();
  ASSERT_EQ(big->as_object().size(), 41u);
  EXPECT_EQ(*big->find("k3"), Value(3));  // the first of the two
  EXPECT_EQ(big->as_object()[40].value, Value("again"));

  const auto v = parse(R"({"z":1,"a":{"c":1,"c":2},"z":3})", RepeatedKey::keep_all);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "z");
  EXPECT_EQ(o[0].value, Value(1));
  EXPECT_EQ(o[1].value.as_object().size(), 2u);  // at any depth
  EXPECT_EQ(o[2].key, "z");
  EXPECT_EQ(o[2].value, Value(3));
  // Everything else reads as always.
  EXPECT_EQ(parse(R"({"a":1} x)", RepeatedKey::keep_all).error().text(),
            "trailing characters at line 1 column 9");
}

// Builds a document exactly `depth` levels deep. The innermost object is the `{}` itself, so only
// depth-1 wrappers surround it; for objects `depth` must be at least 1, or the count of closing
// braces goes negative.
std::string nested(int depth, char open) {
  std::string s;
  if (open == '[') return std::string(depth, '[') + std::string(depth, ']');
  for (int i = 1; i < depth; ++i) s += "{\"a\":";
  return s + "{}" + std::string(depth - 1, '}');
}

// Tests both sides of the limit: 127 is read, 128 refused. For arrays the column is the opening
// bracket that goes too deep, the 128th byte. Objects check the message alone; their 128th brace
// comes after 127 wrappers of 5 bytes.
TEST(Reader, NestingLimitIs127) {
  EXPECT_TRUE(parse(nested(127, '[')).has_value());
  const auto deep = parse(nested(128, '['));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");

  EXPECT_TRUE(parse(nested(127, '{')).has_value());
  const auto deep_objects = parse(nested(128, '{'));
  ASSERT_FALSE(deep_objects.has_value());
  EXPECT_EQ(deep_objects.error().message, "recursion limit exceeded");
}

// Arrays and objects draw on one count. With a separate count for each, this text would reach only
// 64 in both and be accepted.
TEST(Reader, NestingLimitCountsMixedLevels) {
  std::string s;
  for (int i = 0; i < 64; ++i) s += "[{\"k\":";
  s += "0";
  for (int i = 0; i < 64; ++i) s += "}]";
  const auto r = parse(s);  // 128 levels
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

// The input is already in compact form with its members in order, so the text must come back byte
// for byte. The pretty form is compared as a tree, since only its white space may differ.
TEST(Reader, ParsedTreeWritesBackCompact) {
  const char* text = R"({"b":[1,-2,3.5,true,false,null,"x"],"a":{"c":[]}})";
  const auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_text(*v).value(), text);
  const auto again = parse(to_text(*v, Layout::pretty).value());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *v);
}

}  // namespace
}  // namespace kovrin::json
