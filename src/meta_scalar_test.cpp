/*
 * Checks reading, formatting, quoting and cutting of the block, largely with tables of input and
 * expected output. Single values go through value_of, which wraps them in a one-line block, so
 * those tests also cover key splitting and comment removal. Whole-block tests call
 * parse_meta_block directly and look at fields, findings and flags. The tests share no state.
 */
#include "src/meta_scalar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kovrin {
namespace {

MetaScalar Str(std::string s) { return MetaScalar{std::move(s)}; }
MetaScalar Int(std::int64_t v) { return MetaScalar{v}; }
MetaScalar Float(double v) { return MetaScalar{v}; }
MetaScalar Bool(bool v) { return MetaScalar{v}; }
MetaScalar List(std::vector<std::string> v) { return MetaScalar{std::move(v)}; }

// The value stored for key "k" of a one-line block.
MetaScalar value_of(const std::string& raw) {
  // raw must stay on one line and should yield no finding; a line break in it would start a new
  // line of the block.
  ParsedMeta m = parse_meta_block("%%KOVRIN-META v=0.1\n%% k: " + raw + "\n%%END-META\n");
  EXPECT_TRUE(m.issues.empty()) << raw;
  auto it = m.fields.find("k");
  if (it == m.fields.end()) {
    // gtest's ASSERT macros cannot be used in a function that returns a value, so a missing key is
    // recorded here and an empty Str goes back to the caller.
    ADD_FAILURE() << "no value for " << raw;
    return {};
  }
  return it->second;
}

// The rows pin the borders between types. The largest int64_t is an Int and the next number up a
// Float; `1e` and `1.2.3` fail the float grammar and stay text; quotes turn `12` and `true` into
// text. A trailing comma in a list adds an empty element.
TEST(MetaValue, TypesEachKind) {
  struct Case {
    std::string raw;
    MetaScalar want;
  } cases[] = {
      {"单选题", Str("单选题")},
      {"-0012", Int(-12)},
      {"+7", Int(7)},
      {"9223372036854775807", Int(9223372036854775807LL)},
      {"-9223372036854775808", Int(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Float(9223372036854775808.0)},
      {"+", Str("+")},
      {"-", Str("-")},
      {"1e3", Float(1000)},
      {".5", Float(0.5)},
      {"5.", Float(5)},
      {"-2.5E-1", Float(-0.25)},
      {"1e", Str("1e")},
      {"1.2.3", Str("1.2.3")},
      {".", Str(".")},
      {"inf", Float(HUGE_VAL)},
      {"-Infinity", Float(-HUGE_VAL)},
      {"1e400", Float(HUGE_VAL)},
      {"1e-400", Float(0.0)},
      {"1e-310", Float(1e-310)},
      {"-0.0", Float(-0.0)},
      {"true", Bool(true)},
      {"false", Bool(false)},
      {"True", Str("True")},
      {"\"12\"", Str("12")},
      {"'true'", Str("true")},
      {"", Str("")},
      {"C# 入门", Str("C# 入门")},
      {"入门 # 注释", Str("入门")},
      {"# 注释", Str("")},
      {"'a # b' # c", Str("a # b")},
      {"\"x \\\" # y\" # c", Str("x \" # y")},
      {"it's # c", Str("it's")},
      {"[1, 2]", List({"1", "2"})},
      {"[a, 'b, c', d, ]", List({"a", "b, c", "d", ""})},
      {"[\"x, \\\"y\\\"\", z]", List({"x, \"y\"", "z"})},
      {"[a'b, c]", List({"a'b", "c"})},
      {"[]", List({})},
      {"[ ]", List({})},
      {"[函数, '定义域, 值域'] # 标签", List({"函数", "定义域, 值域"})},
      {"[", Str("[")},
  };
  // Comparing debug text tells -0.0 from 0.0, which `==` on doubles treats as equal, and makes a
  // failure readable.
  for (const auto& c : cases)
    EXPECT_EQ(meta_scalar_debug(value_of(c.raw)), meta_scalar_debug(c.want)) << c.raw;
}

TEST(MetaValue, NanIsFloat) {
  for (const char* raw : {"nan", "NaN", "-NAN"}) {
    MetaScalar v = value_of(raw);
    ASSERT_TRUE(v.is_float()) << raw;
    EXPECT_TRUE(std::isnan(std::get<double>(v.value)));
  }
}

TEST(MetaBlock, WithoutHeaderIsEmpty) {
  ParsedMeta m = parse_meta_block("\\begin{question}\n%% id: x\n\\end{question}\n");
  EXPECT_TRUE(m.issues.empty());
  EXPECT_FALSE(m.version.has_value());
  EXPECT_TRUE(m.fields.empty());
  EXPECT_FALSE(m.header_found);
  EXPECT_FALSE(m.closed);
}

// The input starts with a byte-order mark, which must not hide the header. The key a occurs twice
// and keeps 2; the line after the closing marker is not read.
TEST(MetaBlock, ReadsFieldsSortedAndLastValueWins) {
  ParsedMeta m = parse_meta_block(
      "\xEF\xBB\xBF%%KOVRIN-META v=0.1\n%% type: 单选题\n%% id: q1\n%% answer: [B]\n"
      "%% a: 1\n%% a: 2\n%%END-META\n%% after: ignored\nbody\n");
  EXPECT_TRUE(m.issues.empty());
  EXPECT_TRUE(m.header_found);
  EXPECT_TRUE(m.closed);
  EXPECT_EQ(m.version, "0.1");
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.fields) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "answer", "id", "type"}));
  // operator[] adds an empty Str for a missing key, so the keys are collected before this point
  // and a lost field shows up as a mismatch.
  EXPECT_EQ(m.fields["a"], Int(2));
  EXPECT_EQ(m.fields["answer"], List({"B"}));
}

// An empty version differs from none: `v=` gives an empty string, while `v = 0.1` gives none
// because the blank breaks the `v=` prefix. The header needs no blank after it, as `METAv=3`
// shows.
TEST(MetaBlock, HeaderVersionForms) {
  struct Case {
    std::string header;
    std::optional<std::string> version;
  } cases[] = {
      {"%%KOVRIN-META", std::nullopt},
      {"%%KOVRIN-META v=", ""},
      {"%%KOVRIN-META  v = 0.1", std::nullopt},
      {"  %%KOVRIN-META\tv= 0.2 ", "0.2"},
      {"%%KOVRIN-METAv=3", "3"},
  };
  for (const auto& c : cases) {
    ParsedMeta m = parse_meta_block("body first\n" + c.header + "\n%%END-META");
    EXPECT_TRUE(m.header_found) << c.header;
    EXPECT_TRUE(m.closed) << c.header;
    EXPECT_EQ(m.version, c.version) << c.header;
  }
}

TEST(MetaBlock, BadLinesBecomeIssuesAndReadingGoesOn) {
  ParsedMeta m = parse_meta_block(
      "%%KOVRIN-META v=0.1\r\n"  // 1
      "%% id: q1\r\n"            // 2
      "\r\n"                     // 3
      "%%\r\n"                   // 4
      "%%   \r\n"                // 5
      "%% note without colon\n"  // 6
      "%% # just a comment\n"    // 7
      "stray text\n"             // 8
      "%% END-META\n"            // 9
      "%%KOVRIN-META v=0.1\n"    // 10
      "  %% subject: 数学\n"     // 11
      "%%END-METAX\n"            // 12
      "garbage\n");
  EXPECT_TRUE(m.closed);
  std::vector<LintIssue> want = {
      lint_error("V-META", 3, "元数据块内的行必须以 `%%` 开头："),
      lint_error("V-META", 6, "元数据行无法解析为 `key: value`：note without colon"),
      lint_error("V-META", 7, "元数据行无法解析为 `key: value`：# just a comment"),
      lint_error("V-META", 8, "元数据块内的行必须以 `%%` 开头：stray text"),
      lint_error("V-META", 9, "元数据行无法解析为 `key: value`：END-META"),
      lint_error("V-META", 10, "元数据行无法解析为 `key: value`：KOVRIN-META v=0.1"),
  };
  EXPECT_EQ(m.issues, want);
  EXPECT_EQ(m.fields["id"], Str("q1"));
  EXPECT_EQ(m.fields["subject"], Str("数学"));
}

// A stray line does not end the block, so late is still read. The missing closing marker is
// reported last and without a line number.
TEST(MetaBlock, UnclosedBlockReadsToEndAndReportsLast) {
  ParsedMeta m = parse_meta_block("%%KOVRIN-META v=0.1\n%% id: q1\nbody\n%% late: 3\n");
  EXPECT_TRUE(m.header_found);
  EXPECT_FALSE(m.closed);
  ASSERT_EQ(m.issues.size(), 2u);
  EXPECT_EQ(m.issues[0], lint_error("V-META", 3, "元数据块内的行必须以 `%%` 开头：body"));
  EXPECT_EQ(m.issues[1],
            lint_error("V-META", std::nullopt, "`%%KOVRIN-META` 块缺少 `%%END-META` 闭合"));
  EXPECT_EQ(m.fields["late"], Int(3));
}

TEST(MetaBlock, KeysAreUnvalidatedAndEmptyKeyAllowed) {
  ParsedMeta m = parse_meta_block("%%KOVRIN-META\n%% : v\n%% Key A : x\n%%END-META\n");
  EXPECT_TRUE(m.issues.empty());
  EXPECT_EQ(m.fields[""], Str("v"));
  EXPECT_EQ(m.fields["Key A"], Str("x"));
}

// Zero counts follow from the digits. The largest double has 17 digits and exponent 308, so 309 -
// 17 = 292 zeros are appended; 5e-324 has its point at -323, so 323 zeros stand before the 5.
TEST(MetaText, FormsOfEachKind) {
  struct Case {
    MetaScalar v;
    std::optional<std::string> want;
  } cases[] = {
      {Int(-42), "-42"},
      {Int(0), "0"},
      {Float(2.0), "2"},
      {Float(1e21), "1000000000000000000000"},
      {Float(0.5), "0.5"},
      {Float(0.1), "0.1"},
      {Float(1e-7), "0.0000001"},
      {Float(-1.5e-3), "-0.0015"},
      {Float(123.456), "123.456"},
      {Float(1.7976931348623157e308), "17976931348623157" + std::string(292, '0')},
      {Float(5e-324), "0." + std::string(323, '0') + "5"},
      {Float(0.0), "0"},
      {Float(std::nan("")), "NaN"},
      {Float(HUGE_VAL), "inf"},
      {Float(-HUGE_VAL), "-inf"},
      {Bool(true), "true"},
      {Bool(false), "false"},
      {Str("\u3000 题 \t"), "题"},
      {List({"a"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(meta_scalar_text(c.v), c.want) << meta_scalar_debug(c.v);
}

// A whole number is written without a point and may come back as an Int: 9007199254740993.0 is
// stored as the double 9007199254740992 and read as an integer, while 1e22 exceeds int64_t and is
// read as a Float. Either type will do if the number is exactly equal.
TEST(MetaText, FloatTextReadsBackExactly) {
  for (double d : {0.1, 1.0 / 3, 2.0 / 3e10, 6.02214076e23, 4.9e-324, 123456789.125,
                   9007199254740993.0, 1e22, 1e-5}) {
    MetaScalar back = value_of(format_meta_float(d));
    ASSERT_TRUE(back.is_float() || back.is_int()) << format_meta_float(d);
    double got = back.is_float() ? std::get<double>(back.value)
                                 : static_cast<double>(std::get<std::int64_t>(back.value));
    EXPECT_EQ(got, d) << format_meta_float(d);
    EXPECT_EQ(format_meta_float(d).find_first_of("eE"), std::string::npos);
  }
}

// Backslashes are plain in single quotes. In double quotes `\n` keeps its backslash, and so does
// one standing before the final quote, which is taken as the closing one. Lone or mixed quotes
// stay in the text.
TEST(MetaString, ParseRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  plain  ", "plain"},
      {"'a \\\" b'", "a \\\" b"},
      {"\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"\"line\\n\"", "line\\n"},
      {"\"end\\\"", "end\\"},
      {"'", "'"},
      {"\"", "\""},
      {"'x\"", "'x\""},
      {"%%\u200BEND-META", "%%END-META"},
      {"\"%%\u200BKOVRIN-META v=0.1\"", "%%KOVRIN-META v=0.1"},
      {"a\u200Bb", "a\u200Bb"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_meta_string(c.in), c.want) << c.in;
}

TEST(MetaString, QuoteReadsBack) {
  for (std::string s : {"", "a\"b\\c", "\\", "\"", "行一\n行二", "  spaced  ", "x\\\"y"}) {
    std::string q = quote_meta_string(s);
    EXPECT_EQ(q.front(), '"');
    EXPECT_EQ(q.back(), '"');
    if (s == "  spaced  ") continue;  // reading trims only outside the quotes
    EXPECT_EQ(parse_meta_string(q), s) << q;
  }
  EXPECT_EQ(quote_meta_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(parse_meta_string(quote_meta_string("  spaced  ")), "  spaced  ");
}

// Inner quotes are left unescaped, unlike in quote_meta_string. A blank inside needs no quoting,
// but one at an end does, the ideographic space U+3000 included.
TEST(QuoteMetaScalar, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"选择题", "选择题"},
      {"a b", "a b"},
      {"a,b", "\"a,b\""},
      {"#1", "\"#1\""},
      {"[x", "\"[x\""},
      {"x]", "\"x]\""},
      {"say \"hi\"", "\"say \"hi\"\""},
      {" a", "\" a\""},
      {"a ", "\"a \""},
      {"", "\"\""},
      {"a\u3000", "\"a\u3000\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote_meta_scalar(in), want) << in;
}

// The elements hold a comma, quotes, a backslash and nothing at all, so the test passes only if
// split_list and parse_meta_string agree with quote_meta_string on escapes.
TEST(MetaString, QuotedListElementsReadBack) {
  std::vector<std::string> items = {"a, b", "say \"hi\"", "back\\slash", ""};
  std::string raw = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) raw += ", ";
    raw += quote_meta_string(items[i]);
  }
  raw += "]";
  EXPECT_EQ(value_of(raw), List(items));
}

// Text before the header and the tail of the closing line are dropped with the block. An unclosed
// block comes back whole, which keeps body text from being lost.
TEST(StripMeta, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"%%KOVRIN-META v=0.1\n%% id: a\n%%END-META\nbody\n", "body\n"},
      {"pre\n  %%KOVRIN-META\r\n%%END-META\r\nbody", "body"},
      {"%%KOVRIN-META\n%%END-META", ""},
      {"%%KOVRIN-META\n%% id: a\nbody\n", "%%KOVRIN-META\n%% id: a\nbody\n"},
      {"no block\n", "no block\n"},
      {"%%KOVRIN-META\n%%END-METAX tail\nrest", "rest"},
      {"\xEF\xBB\xBF%%KOVRIN-META\n%%END-META\nbody", "body"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_meta_block(c.in), c.want) << c.in;
}

// body is 4 bytes long, so equal pointers show that nothing was copied. text must outlive the
// view, hence a named string.
TEST(StripMeta, ResultIsViewIntoInput) {
  std::string text = "%%KOVRIN-META\n%%END-META\nbody";
  std::string_view body = strip_meta_block(text);
  EXPECT_EQ(body.data(), text.data() + text.size() - 4);
}

TEST(Severity, Names) {
  EXPECT_EQ(severity_name(Severity::Error), "error");
  EXPECT_EQ(severity_name(Severity::Warning), "warning");
  EXPECT_EQ(severity_name(Severity::Info), "info");
}

// The string with a NUL is built with an explicit length of 10 bytes, 3 of them for the last
// character; without it the text would end at the NUL.
TEST(MetaDebug, Forms) {
  EXPECT_EQ(meta_scalar_debug(Str("a\"")), "Str(\"a\\\"\")");
  EXPECT_EQ(meta_scalar_debug(Int(7)), "Int(7)");
  EXPECT_EQ(meta_scalar_debug(Bool(false)), "Bool(false)");
  EXPECT_EQ(meta_scalar_debug(List({"x", "y"})), "List([\"x\", \"y\"])");
  // Texts are written in the quoted form of lint messages: no raw control characters.
  EXPECT_EQ(meta_scalar_debug(Str(std::string("a\0\x01\t\x7f\xc2\x85中", 10))),
            "Str(\"a\\0\\u{1}\\t\\u{7f}\\u{85}中\")");
  EXPECT_EQ(meta_scalar_debug(List({"\x1b"})), "List([\"\\u{1b}\"])");
}

}  // namespace
}  // namespace kovrin
