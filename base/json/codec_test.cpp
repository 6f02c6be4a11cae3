/*
 * Exercises the JSON codec through descriptors declared beside the tests: scalars, containers,
 * records and the four enumeration styles are read, refused and written back. Most refusals go
 * through check_cases, which decodes one input twice, straight from text and again after parsing
 * it into a Value, because the two paths word some errors differently and text errors carry a
 * position. Each group defines its C++ type, then its field or variant table, then the descriptor
 * that points at that table, so declarations must stay in that order. Expected columns count bytes
 * of the input, so editing an input string usually means recounting its column.
 */
#include "base/json/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/variant.hpp"

namespace kovrin::json {
namespace {

// "ok" or the error text, for tables of cases.
template <class T>
std::string read_text(std::string_view text, const Type<T>& type) {
  // The decoded value is dropped here; tests that care about it call from_text themselves. The
  // error text includes the position, so a case pins down both the wording and the place where
  // reading stopped.
  const auto r = from_text(text, type);
  return r ? std::string("ok") : r.error().text();
}
// Decodes the same input by way of a Value. Syntax errors surface in parse before the descriptor
// is consulted, so they get the "unparsable: " prefix and still carry a position, while errors
// from from_value have none.
template <class T>
std::string read_value(std::string_view text, const Type<T>& type) {
  const auto v = parse(text);
  if (!v) return "unparsable: " + v.error().text();
  const auto r = from_value(*v, type);
  return r ? std::string("ok") : r.error().text();
}

// One input with the outcome expected from each path. The two results are spelled out separately,
// not derived from each other, since they can differ in more than the position suffix: `[]` given
// to a single-key enumeration is an example of input where the wording depends on the reader.
struct Case {
  std::string input;
  std::string text;   // result read from JSON text
  std::string value;  // result read from the parsed value
};

// Runs both paths for every case and uses EXPECT, so one mismatch does not hide the later ones.
// The streamed input tells which row and which path failed, as all rows share these two source
// lines.
template <class T>
void check_cases(const Type<T>& type, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(read_text(c.input, type), c.text) << "text: " << c.input;
    EXPECT_EQ(read_value(c.input, type), c.value) << "value: " << c.input;
  }
}

// ---------------------------------------------------------------------------------------
// Scalars.

TEST(CodecScalars, SignedIntegers) {
  // The rows bracket the 32-bit range: -2147483648 and 2147483647 pass, and one step beyond either
  // is an "invalid value", since the input is still an integer. A fraction or exponent makes it an
  // "invalid type" instead, even when the number is whole: `5e1` is reported as `50.0`. The column
  // is the count of bytes consumed, so the three bytes of `"5"` give column 3.
  check_cases(
      kI32,
      {
          {"5", "ok", "ok"},
          {"-2147483648", "ok", "ok"},
          {"2147483647", "ok", "ok"},
          {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10",
           "invalid value: integer `2147483648`, expected i32"},
          {"-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11",
           "invalid value: integer `-2147483649`, expected i32"},
          {"5.0", "invalid type: floating point `5.0`, expected i32 at line 1 column 3",
           "invalid type: floating point `5.0`, expected i32"},
          {"5e1", "invalid type: floating point `50.0`, expected i32 at line 1 column 3",
           "invalid type: floating point `50.0`, expected i32"},
          {"\"5\"", "invalid type: string \"5\", expected i32 at line 1 column 3",
           "invalid type: string \"5\", expected i32"},
          {"null", "invalid type: null, expected i32 at line 1 column 4",
           "invalid type: null, expected i32"},
          {"true", "invalid type: boolean `true`, expected i32 at line 1 column 4",
           "invalid type: boolean `true`, expected i32"},
          // Arrays and objects are not consumed, so the position is just before them.
          {" [1]", "invalid type: sequence, expected i32 at line 1 column 1",
           "invalid type: sequence, expected i32"},
          {"{}", "invalid type: map, expected i32 at line 1 column 0",
           "invalid type: map, expected i32"},
      });
  EXPECT_EQ(from_text("-7", kI32).value(), -7);
  // The magnitude 9223372036854775808 is one more than INT64_MAX, so a reader that parsed the
  // digits as a signed number first and negated afterwards would overflow. The sign has to take
  // part in the range check.
  EXPECT_EQ(from_text("-9223372036854775808", kI64).value(), INT64_MIN);
}

TEST(CodecScalars, UnsignedIntegers) {
  // A negative integer is out of range for an unsigned type, not of the wrong type, so `-1` yields
  // "invalid value" while `1.5` yields "invalid type".
  check_cases(
      kU32,
      {
          {"4294967295", "ok", "ok"},
          {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10",
           "invalid value: integer `4294967296`, expected u32"},
          {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2",
           "invalid value: integer `-1`, expected u32"},
          {"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3",
           "invalid type: floating point `1.5`, expected u32"},
      });
  // `-0` counts as the floating point number -0.0, because an integer has no negative zero. It is
  // therefore refused as a wrong type, although its numeric value would fit in a u8.
  check_cases(kU8, {
                       {"255", "ok", "ok"},
                       {"256", "invalid value: integer `256`, expected u8 at line 1 column 3",
                        "invalid value: integer `256`, expected u8"},
                       {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2",
                        "invalid type: floating point `-0.0`, expected u8"},
                   });
  // kUsize shares its kind with kU64 and differs in the name alone, so this row checks that the
  // error takes its expectation from the descriptor and not from the kind.
  check_cases(kUsize, {{"-1", "invalid value: integer `-1`, expected usize at line 1 column 2",
                        "invalid value: integer `-1`, expected usize"}});
  // 18446744073709551615 is the largest unsigned 64-bit integer. One more no longer fits any
  // integer the parser keeps, so it becomes a floating point number and the refusal changes from
  // "invalid value" to "invalid type", with the rounded form 1.8446744073709552e19 in the text.
  check_cases(
      kU64,
      {
          {"18446744073709551615", "ok", "ok"},
          {"18446744073709551616",
           "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20",
           "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      });
  EXPECT_EQ(from_text("18446744073709551615", kU64).value(), UINT64_MAX);
}

TEST(CodecScalars, FloatsTakeAnyNumber) {
  EXPECT_EQ(from_text("1", kF64).value(), 1.0);
  EXPECT_EQ(from_text("-3", kF64).value(), -3.0);
  EXPECT_EQ(from_text("2.5e-3", kF64).value(), 0.0025);
  // Compared with the float literal: 0.1f and the double 0.1 are different numbers, so the result
  // must have been rounded to float precision for this to hold.
  EXPECT_EQ(from_text("0.1", kF32).value(), 0.1f);
  // Builds the Value by hand from an unsigned integer, so the float reader has to convert a stored
  // integer and not just a stored double.
  EXPECT_EQ(from_value(Value(std::uint64_t{7}), kF32).value(), 7.0f);
  check_cases(kF64, {{"\"1\"", "invalid type: string \"1\", expected f64 at line 1 column 3",
                      "invalid type: string \"1\", expected f64"}});
  check_cases(kF32, {{"[]", "invalid type: sequence, expected f32 at line 1 column 0",
                      "invalid type: sequence, expected f32"}});
}

TEST(CodecScalars, BooleansAndStrings) {
  // `tru` is a syntax error, not a type mismatch, which is why the parsed-value column shows the
  // "unparsable: " prefix along with a position. The quoted word `"true"` is a string and is not
  // converted.
  check_cases(kBool, {
                         {"false", "ok", "ok"},
                         {"\"true\"",
                          "invalid type: string \"true\", expected a boolean at line 1 column 6",
                          "invalid type: string \"true\", expected a boolean"},
                         {"1", "invalid type: integer `1`, expected a boolean at line 1 column 1",
                          "invalid type: integer `1`, expected a boolean"},
                         {"tru", "EOF while parsing a value at line 1 column 3",
                          "unparsable: EOF while parsing a value at line 1 column 3"},
                     });
  check_cases(
      kString,
      {
          {"\"\"", "ok", "ok"},
          {"1", "invalid type: integer `1`, expected a string at line 1 column 1",
           "invalid type: integer `1`, expected a string"},
          {"-1.5", "invalid type: floating point `-1.5`, expected a string at line 1 column 4",
           "invalid type: floating point `-1.5`, expected a string"},
      });
  // string_type changes the expectation in the message and nothing else; the kind stays string, so
  // ordinary strings would still be read.
  check_cases(string_type("path string"),
              {{"1", "invalid type: integer `1`, expected path string at line 1 column 1",
                "invalid type: integer `1`, expected path string"}});
  EXPECT_EQ(from_text("\"a\\u00e9\\n\"", kString).value(), "a\xC3\xA9\n");
}

TEST(CodecScalars, FoundTextsAreQuotedReadably) {
  // Controls, invisible characters and combining marks are shown as \u{...}; CJK text is not.
  const char* text = "\"a\\n\\u001b\\t\\\"\\\\é\\u200b\\u0301\\u3000题\\u0000\"";
  EXPECT_EQ(read_text(text, kU32),
            "invalid type: string \"a\\n\\u{1b}\\t\\\"\\\\é\\u{200b}\\u{301}\\u{3000}题\\0\", "
            "expected u32 at line 1 column 46");
}

TEST(CodecScalars, ListsOptionalsAndMaps) {
  const auto strings = list_of(kString);
  // Uses the descriptor that Builtin composes from the element type, whereas `strings` above is
  // composed by hand with list_of; both forms are covered in this test. For `["a",1]` the column
  // is 6 because the element error is raised just after the `1`, before the closing bracket.
  check_cases(Builtin<std::vector<std::string>>::value,
              {
                  {"[]", "ok", "ok"},
                  {"null", "invalid type: null, expected a sequence at line 1 column 4",
                   "invalid type: null, expected a sequence"},
                  {"\"x\"", "invalid type: string \"x\", expected a sequence at line 1 column 3",
                   "invalid type: string \"x\", expected a sequence"},
                  {"[\"a\",1]", "invalid type: integer `1`, expected a string at line 1 column 6",
                   "invalid type: integer `1`, expected a string"},
                  {"[\"a\",]", "trailing comma at line 1 column 6",
                   "unparsable: trailing comma at line 1 column 6"},
              });
  // Lists keep input order and repeated elements.
  EXPECT_EQ(from_text(R"(["b","a","b"])", strings).value(),
            (std::vector<std::string>{"b", "a", "b"}));

  // An optional takes null as none and hands anything else to its inner type. White space on
  // either side of the value is accepted, and a cut-off `nul` is a syntax error, not none.
  const auto maybe = Builtin<std::optional<std::int32_t>>::value;
  EXPECT_EQ(from_text("null", maybe).value(), std::nullopt);
  EXPECT_EQ(from_text(" 3 ", maybe).value(), 3);
  EXPECT_EQ(read_text("nul", maybe), "EOF while parsing a value at line 1 column 3");

  constexpr static auto kCounts = map_of(kI32);
  // The second `b` resets its slot and then reads 3, so the last value stays and no duplicate
  // error arises, unlike a repeated declared key of a record. Writing follows the sorted order of
  // std::map, hence `a` before `b` although `b` came first in the input.
  const auto counts = from_text(R"({"b":1,"a":2,"b":3})", kCounts);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (std::map<std::string, std::int32_t>{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(to_text(*counts, kCounts).value(), R"({"a":2,"b":3})");
  check_cases(kCounts, {{"[]", "invalid type: sequence, expected a map at line 1 column 0",
                         "invalid type: sequence, expected a map"}});
}

// ---------------------------------------------------------------------------------------
// Records.

struct Entry {
  std::string id;
  std::int32_t n = 0;
  // An absent key leaves this as none, so it needs no default in the table to be optional in an
  // object. The array form is stricter and still wants a place for it.
  std::optional<std::string> note;
  std::vector<std::string> tags;
  // The initializer is deliberately visible in results: a kept default reads as 7, so it cannot be
  // confused with a value-initialized 0.
  std::uint32_t extra = 7;
  friend bool operator==(const Entry&, const Entry&) = default;
};
// The order of this table is part of what the tests check: it fixes positions in the array form,
// which missing field is named first, and the order of written keys. The fields with defaults
// stand last, so an array may stop after `note`. Omitting an empty `tags` relies on its default
// too; without it, the writer's own output would fail with a missing field.
constexpr FieldDesc kEntryFields[] = {
    field<&Entry::id>("id"),
    field<&Entry::n>("n"),
    field<&Entry::note>("note"),
    field<&Entry::tags>("tags", {.has_default = true, .omit = Omit::if_empty}),
    field<&Entry::extra>("extra", {.has_default = true}),
};
constexpr auto kEntry = record<Entry>("Entry", kEntryFields);

TEST(CodecRecords, ObjectKeysInAnyOrderUnknownKeysSkipped) {
  // The undeclared key `x` appears twice without a duplicate error, because repeats are tracked
  // for declared keys only. Its value holds 1e400, which is beyond the range of a double, so
  // skipping must check syntax without converting numbers. Declared keys come in nearly reverse
  // order to show that position plays no part in an object.
  const auto e =
      from_text(R"({"extra":3,"x":{"deep":[1,{"z":null}],"huge":1e400,"x":1,"x":2},"tags":["t"],)"
                R"("n":-2,"note":"hi","id":"a","x":"again"})",
                kEntry);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ(*e, (Entry{"a", -2, "hi", {"t"}, 3}));
}

TEST(CodecRecords, AbsentOptionalIsNoneAndDefaultsStay) {
  // `tags` and `extra` keep what the default constructor gave them, so `extra` is 7, and the
  // absent `note` is none.
  EXPECT_EQ(from_text(R"({"id":"a","n":1})", kEntry).value(), (Entry{"a", 1, std::nullopt, {}, 7}));
  EXPECT_EQ(from_text(R"({"id":"a","n":1,"note":null})", kEntry).value().note, std::nullopt);
}

TEST(CodecRecords, RefusalsFromText) {
  // Columns show where each check happens. A missing field is known once the object has closed, so
  // `{"n":1}` reports column 7, its full length. A wrong field type is reported right after the
  // offending value: the null for `tags` ends at byte 27. For trailing text the column is that of
  // the extra character itself, the `x` at byte 18.
  check_cases(
      kEntry,
      {
          // The first missing field in declaration order; the position is after the object.
          {R"({"n":1})", "missing field `id` at line 1 column 7", "missing field `id`"},
          {R"({"id":"a"})", "missing field `n` at line 1 column 10", "missing field `n`"},
          {"{}", "missing field `id` at line 1 column 2", "missing field `id`"},
          // A list field with a default still takes only an array.
          {R"({"id":"a","n":1,"tags":null})",
           "invalid type: null, expected a sequence at line 1 column 27",
           "invalid type: null, expected a sequence"},
          {R"("abc")", "invalid type: string \"abc\", expected struct Entry at line 1 column 5",
           "invalid type: string \"abc\", expected struct Entry"},
          {"5", "invalid type: integer `5`, expected struct Entry at line 1 column 1",
           "invalid type: integer `5`, expected struct Entry"},
          {"null", "invalid type: null, expected struct Entry at line 1 column 4",
           "invalid type: null, expected struct Entry"},
          // A syntax error inside a skipped value still counts.
          {R"({"x":[1,},"id":"a","n":1})", "expected value at line 1 column 9",
           "unparsable: expected value at line 1 column 9"},
          {R"({"id":"a","n":1} x)", "trailing characters at line 1 column 18",
           "unparsable: trailing characters at line 1 column 18"},
      });
}

TEST(CodecRecords, RepeatedDeclaredKeyOnlyFromText) {
  // Repeated key: refused at the key, named as the record declares it.
  EXPECT_EQ(read_text(R"({"id":"a","id":"b","n":1})", kEntry),
            "duplicate field `id` at line 1 column 14");
  EXPECT_EQ(read_text(R"({"id":"a","n":1,"\u006e":2})", kEntry),
            "duplicate field `n` at line 1 column 24");
  // Having been given is tracked apart from the value: the first `note` was null and left the
  // member as none, yet the second still counts as a repeat.
  EXPECT_EQ(read_text(R"({"id":"a","n":1,"note":null,"note":"x"})", kEntry),
            "duplicate field `note` at line 1 column 34");
  // A parsed value can no longer hold the repeat: its last value is read.
  EXPECT_EQ(from_value(parse(R"({"id":"a","id":"b","n":1})").value(), kEntry).value().id, "b");
}

TEST(CodecRecords, ArrayForm) {
  // Three elements are enough, since the two remaining fields have defaults: `tags` stays empty
  // and `extra` stays 7. The null is needed to fill the place of `note`.
  EXPECT_EQ(from_text(R"(["a", 1, null])", kEntry).value(), (Entry{"a", 1, std::nullopt, {}, 7}));
  EXPECT_EQ(from_text(R"(["a", 1, "n", ["t"], 9])", kEntry).value(),
            (Entry{"a", 1, "n", {"t"}, 9}));
  // The paths differ on a sixth element. The text reader stops at it and reports trailing
  // characters at byte 18 without knowing how long the array is, while a parsed array knows its
  // length and reports 6. An array that is too short reads the same on both paths, apart from the
  // position.
  check_cases(
      kEntry,
      {
          // An optional field without default must be given in the array.
          {R"(["a",1])",
           "invalid length 2, expected struct Entry with 5 elements at line 1 column 7",
           "invalid length 2, expected struct Entry with 5 elements"},
          {"[]", "invalid length 0, expected struct Entry with 5 elements at line 1 column 2",
           "invalid length 0, expected struct Entry with 5 elements"},
          {R"(["a",1,null,[],3,4])", "trailing characters at line 1 column 18",
           "invalid length 6, expected fewer elements in array"},
          {R"(["a",1,null,[],3,])", "trailing comma at line 1 column 18",
           "unparsable: trailing comma at line 1 column 18"},
          {R"([1,1,null])", "invalid type: integer `1`, expected a string at line 1 column 2",
           "invalid type: integer `1`, expected a string"},
      });
}

// Shares kEntryFields with kEntry, so the two descriptors differ in the accepted form alone and
// the tests can compare them directly.
constexpr auto kObjectEntry = record<Entry>("Entry", kEntryFields, {.objects_only = true});

TEST(CodecRecords, AnObjectsOnlyRecordRefusesTheArrayForm) {
  EXPECT_EQ(from_text(R"({"id":"a","n":1})", kObjectEntry).value(),
            (Entry{"a", 1, std::nullopt, {}, 7}));
  // The array is refused before its opening bracket is consumed, hence column 0. Even an array
  // that kEntry would read in full is reported as a wrong type, not as a wrong length.
  check_cases(
      kObjectEntry,
      {
          {R"(["a", 1, null])", "invalid type: sequence, expected struct Entry at line 1 column 0",
           "invalid type: sequence, expected struct Entry"},
          {"[]", "invalid type: sequence, expected struct Entry at line 1 column 0",
           "invalid type: sequence, expected struct Entry"},
      });
  // Inside a list, each element is judged alone.
  EXPECT_EQ(read_text(R"([{"id":"a","n":1},["b",2,null]])", list_of(kObjectEntry)),
            "invalid type: sequence, expected struct Entry at line 1 column 18");
}

TEST(CodecRecords, ErrorsInListElementsPointIntoTheText) {
  const auto entries = list_of(kEntry);
  EXPECT_EQ(read_text("[{\"id\":\"a\",\"n\":1},\n {\"id\":\"b\",\"n\":\"x\"}]", entries),
            "invalid type: string \"x\", expected i32 at line 2 column 18");
  EXPECT_EQ(read_text(R"([{"id":"a","n":1},{"id":"b"}])", entries),
            "missing field `n` at line 1 column 28");
}

TEST(CodecRecords, WritesKeysInDeclarationOrderWithOmissions) {
  const Entry e{"a", 1, std::nullopt, {}, 7};
  // Shows the two treatments of nothing: the absent `note` is written as null because its field
  // has no omit option, while the empty `tags` is left out. `extra` is written even though it
  // equals its default; defaults matter for reading only.
  EXPECT_EQ(to_text(e, kEntry).value(), R"({"id":"a","n":1,"note":null,"extra":7})");
  const Entry full{"b", -1, "x", {"t", "u"}, 0};
  EXPECT_EQ(to_text(full, kEntry, Layout::pretty).value(),
            "{\n  \"id\": \"b\",\n  \"n\": -1,\n  \"note\": \"x\",\n  \"tags\": [\n    \"t\",\n"
            "    \"u\"\n  ],\n  \"extra\": 0\n}");
  // Both layouts must read back to an equal record. For `e` this includes the omitted `tags`,
  // which returns as an empty list through its default.
  for (const Entry& x : {e, full}) {
    EXPECT_EQ(from_text(to_text(x, kEntry).value(), kEntry).value(), x);
    EXPECT_EQ(from_text(to_text(x, kEntry, Layout::pretty).value(), kEntry).value(), x);
  }
}

TEST(CodecRecords, CommandArgumentsReadLikeParsedValues) {
  const Value args = parse(R"({"id":"a","n":"1"})").value();
  // Compares whole Error objects, so arguments and parsed values must agree in every part that
  // Error compares, not just in the printed text.
  EXPECT_EQ(from_args(args, kEntry).error(), from_value(args, kEntry).error());
  EXPECT_EQ(from_args(args, kEntry).error().text(), "invalid type: string \"1\", expected i32");
}

struct Measure {
  double ratio = 0;
};
constexpr FieldDesc kMeasureFields[] = {field<&Measure::ratio>("ratio")};
constexpr auto kMeasure = record<Measure>("Measure", kMeasureFields);

TEST(CodecRecords, WritingANonFiniteFloatFails) {
  // A whole number is written as 1.0, keeping its fraction, so a reader of the JSON still sees a
  // floating point number.
  EXPECT_EQ(to_text(Measure{0.5}, kMeasure).value(), R"({"ratio":0.5})");
  EXPECT_EQ(to_text(Measure{1.0}, kMeasure).value(), R"({"ratio":1.0})");
  // encode returns nothing, so the failure is remembered by the Writer and comes out when to_text
  // calls finish. The partly written text is dropped and the caller gets the error alone. The
  // infinity case repeats this in the pretty layout.
  const auto nan = to_text(Measure{std::nan("")}, kMeasure);
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().message, "float must be finite (got NaN)");
  const auto inf =
      to_text(Measure{-std::numeric_limits<double>::infinity()}, kMeasure, Layout::pretty);
  ASSERT_FALSE(inf.has_value());
  EXPECT_EQ(inf.error().message, "float must be finite (got -inf)");
}

// A record that holds itself, nested to any depth the reader allows.
struct Node {
  std::string id;
  // A vector of the type being defined is allowed because std::vector accepts an incomplete
  // element type as a member; an optional or a plain member of Node would not compile here.
  std::vector<Node> children;
  Value meta;
};
// Breaks a cycle: the descriptor needs the field table, the table needs kNodes, and kNodes needs
// the address of the descriptor. Declaring kNode first gives it an address that constant
// expressions may use, and list_of stores that address without reading the object. The definition
// below must follow the table.
extern const Type<Node> kNode;
constexpr auto kNodes = list_of(kNode);
constexpr FieldDesc kNodeFields[] = {
    field<&Node::id>("id"),
    field<&Node::children>("children", kNodes, {.has_default = true}),
    field<&Node::meta>("meta", {.has_default = true}),
};
constexpr Type<Node> kNode = record<Node>("Node", kNodeFields);

// Builds `levels` nested nodes, each the only child of the one before; `levels` must be at least
// 1. For 2 levels without leaf children the result is {"id":"n","children":[{"id":"n"}]}. With
// leaf_children the innermost node also gets an empty array, which adds exactly one nesting level.
std::string chain(int levels, bool leaf_children) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"({"id":"n","children":[)";
  // The loop opened a children array for the innermost node as well. This cuts that last opening
  // off, so the next line can close the node with or without an array of its own.
  s.erase(s.size() - std::string_view(R"(,"children":[)").size());
  s += leaf_children ? R"(,"children":[]})" : "}";
  // Starts at 1 because the innermost node is already closed; each remaining level needs its array
  // and its object closed.
  for (int i = 1; i < levels; ++i) s += "]}";
  return s;
}

TEST(CodecRecords, RecursiveRecordsStopAtTheNestingLimit) {
  // Each level is an object and its children array: level 64's object is the 127th level.
  const auto ok = from_text(chain(64, false), kNode);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // Counting starts at 1 for the root, and the loop adds one for each step down the first child,
  // so 64 nodes give 64.
  int depth = 1;
  for (const Node* n = &*ok; !n->children.empty(); n = &n->children[0]) ++depth;
  EXPECT_EQ(depth, 64);
  // The empty array in the last node is the 128th level: 64 objects and 64 arrays, one past the
  // limit of 127. Nothing else differs from the input that was just accepted.
  const auto deep = from_text(chain(64, true), kNode);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Skipped values count too.
  const std::string skipped =
      R"({"id":"n","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // The outer object plus 127 arrays again makes 128 levels, this time below a key that Node does
  // not declare. Taking the first 24 characters keeps exactly the message and cuts off the
  // position.
  EXPECT_EQ(read_text(skipped, kNode).substr(0, 24), "recursion limit exceeded");
}

TEST(CodecRecords, ValueFieldsKeepAnyJson) {
  const auto n = from_text(R"({"id":"x","meta":{"b":[1,2.5,"s"],"a":null,"b":true}})", kNode);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  // In the kept tree the repeated `b` takes the later value, true, but holds its first place, so
  // it is still written before `a`. `children` was absent and is written as [], since its field
  // has a default but no omit option.
  EXPECT_EQ(to_text(*n, kNode).value(), R"({"id":"x","children":[],"meta":{"b":true,"a":null}})");
}

struct Tagged {
  Value meta;
  friend bool operator==(const Tagged&, const Tagged&) = default;
};
using TaggedBlock = std::variant<Tagged>;
constexpr FieldDesc kTaggedFields[] = {field<&Tagged::meta>("meta")};
constexpr auto kTagged = record<Tagged>("T::Meta", kTaggedFields, {.struct_variant = true});
constexpr VariantDesc kTaggedVariants[] = {data_variant("meta", "Meta", kTagged)};
// A single-variant enumeration is enough here: with the internal style, fields that come before
// the tag have to be held back until the variant is known, whatever the number of variants.
constexpr auto kTaggedBlock = enumeration<TaggedBlock>(
    "T", kTaggedVariants, variant_ops<TaggedBlock>, {.style = EnumStyle::internal, .tag = "kind"});

TEST(CodecRecords, ValueFieldsSetAsideWithATagDropRepeats) {
  // `meta` arrives before `kind`, so it is held as a value before the record reads it. Repeats
  // inside it collapse at each depth, keeping the last: the outer `a` becomes the array, and the
  // inner `x` becomes 2. The record then sees the same tree that parse would build.
  const auto b = from_text(R"({"meta":{"a":1,"a":[{"x":1,"x":2}]},"kind":"meta"})", kTaggedBlock);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(std::get<Tagged>(*b).meta, parse(R"({"a":[{"x":2}]})").value());
}

// ---------------------------------------------------------------------------------------
// Enumerations.

enum class Color { red, green, dark_blue };
// Entries are matched to enumerators by number, so both lists must keep the same order: dark_blue
// is 2 and is written with the name at index 2. Reordering one of them alone would still compile
// and would exchange names silently.
constexpr VariantDesc kColorVariants[] = {unit_variant("red"), unit_variant("green"),
                                          unit_variant("dark-blue")};
constexpr auto kColor = enumeration<Color>("Color", kColorVariants);

TEST(CodecEnums, PlainStringsAndSingleKeyObjects) {
  EXPECT_EQ(from_text(R"("dark-blue")", kColor).value(), Color::dark_blue);
  EXPECT_EQ(from_text(R"({ "green" : null })", kColor).value(), Color::green);
  EXPECT_EQ(from_value(parse(R"({"green":null})").value(), kColor).value(), Color::green);
  EXPECT_EQ(to_text(Color::dark_blue, kColor).value(), R"("dark-blue")");
  // The optional handles null itself, before the enumeration is asked. Without that wrapper null
  // is refused, as the last row of the table below shows.
  const auto maybe = optional_of(kColor);
  EXPECT_EQ(from_text("null", maybe).value(), std::nullopt);
  // The paths word structural errors differently. From text, input that is neither a string nor an
  // object with exactly one key is "expected value" at the point of failure; a parsed value is
  // described as a whole, such as "map with a single key". Unknown names and bad content read
  // alike on both, and names are case-sensitive, so `Green` is unknown.
  check_cases(kColor, {
                          {R"("Green")",
                           "unknown variant `Green`, expected one of `red`, `green`, `dark-blue` "
                           "at line 1 column 7",
                           "unknown variant `Green`, expected one of `red`, `green`, `dark-blue`"},
                          {R"({"green": 1})",
                           "invalid type: integer `1`, expected unit at line 1 column 11",
                           "invalid type: integer `1`, expected unit"},
                          {"{}", "expected value at line 1 column 2",
                           "invalid value: map, expected map with a single key"},
                          {R"({"red":null,"green":null})", "expected value at line 1 column 11",
                           "invalid value: map, expected map with a single key"},
                          {R"({"red":null)", "EOF while parsing an object at line 1 column 11",
                           "unparsable: EOF while parsing an object at line 1 column 11"},
                          {R"({"oops":null})",
                           "unknown variant `oops`, expected one of `red`, `green`, `dark-blue` "
                           "at line 1 column 7",
                           "unknown variant `oops`, expected one of `red`, `green`, `dark-blue`"},
                          {"5", "expected value at line 1 column 1",
                           "invalid type: integer `5`, expected string or map"},
                          {"null", "expected value at line 1 column 1",
                           "invalid type: null, expected string or map"},
                      });
}

enum class Status2 { draft, archived };
constexpr VariantDesc kStatusVariants[] = {unit_variant("draft"), unit_variant("archived")};
constexpr auto kStatus = enumeration<Status2>("ExamStatus", kStatusVariants);
enum class Only { json_object };
constexpr VariantDesc kOnlyVariants[] = {unit_variant("json_object")};
constexpr auto kOnly = enumeration<Only>("Only", kOnlyVariants);

TEST(CodecEnums, UnknownVariantListsOneOrTwoNames) {
  // The list of names changes form with its length: one name stands alone, two are joined by "or",
  // and the three colors above are introduced by "one of".
  EXPECT_EQ(read_value(R"("text")", kOnly), "unknown variant `text`, expected `json_object`");
  EXPECT_EQ(read_value(R"("x")", kStatus), "unknown variant `x`, expected `draft` or `archived`");
}

enum class Source { builtin, user };
constexpr VariantDesc kSourceVariants[] = {unit_variant("builtin"), unit_variant("user")};
// The fallback is an index into the variant table, so 1 means `user`. Inserting a variant ahead of
// it would require changing this number as well.
constexpr auto kSource = enumeration<Source>("PluginSource", kSourceVariants, {.fallback = 1});

TEST(CodecEnums, FallbackVariantTakesUnknownNames) {
  EXPECT_EQ(from_text(R"("builtin")", kSource).value(), Source::builtin);
  // `Builtin` differs from the known name in case alone and so falls back to `user`; the spelling
  // that was read is not kept, and writing gives `user`.
  EXPECT_EQ(from_text(R"("Builtin")", kSource).value(), Source::user);
  EXPECT_EQ(from_text(R"({"anything":null})", kSource).value(), Source::user);
  // The fallback forgives the name, not the content: the key is accepted as `user`, but a unit
  // variant still requires null, so the 1 at byte 13 is refused.
  EXPECT_EQ(read_text(R"({"anything":1})", kSource),
            "invalid type: integer `1`, expected unit at line 1 column 13");
  EXPECT_EQ(to_text(Source::user, kSource).value(), R"("user")");
}

// Read only from a plain string: the single-key object form is a wrong type.
constexpr auto kSourceName =
    enumeration<Source>("PluginSource", kSourceVariants, {.fallback = 1, .names_only = true});

TEST(CodecEnums, NamesOnlyRefusesTheObjectForm) {
  EXPECT_EQ(from_text(R"("builtin")", kSourceName).value(), Source::builtin);
  EXPECT_EQ(from_text(R"("Builtin")", kSourceName).value(), Source::user);
  // Each object is refused at column 0, before its keys are looked at, so known names, unknown
  // names and an empty object fail alike and the fallback does not apply. The expectation is "a
  // string", not "string or map", because the object form is not on offer.
  check_cases(
      kSourceName,
      {
          {R"({"builtin":null})", "invalid type: map, expected a string at line 1 column 0",
           "invalid type: map, expected a string"},
          {R"({"anything":null})", "invalid type: map, expected a string at line 1 column 0",
           "invalid type: map, expected a string"},
          {"{}", "invalid type: map, expected a string at line 1 column 0",
           "invalid type: map, expected a string"},
      });
}

// Externally tagged with content.
struct Rect {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};
// Empty type that gives the unit variant a place of its own in the std::variant, whose
// alternatives need a type even when there is no content.
struct Circle {
  friend bool operator==(const Circle&, const Circle&) = default;
};
using Shape = std::variant<Circle, std::uint32_t, Rect>;
constexpr FieldDesc kRectFields[] = {field<&Rect::w>("w"), field<&Rect::h>("h")};
constexpr auto kRect = record<Rect>("Shape::Rect", kRectFields, {.struct_variant = true});
// Runs parallel to the alternatives of Shape: index 1 is the std::uint32_t and `radius`, index 2
// is Rect and `rect`. The content descriptor in each entry must describe the alternative at the
// same index, as the engine reaches it through an untyped pointer.
constexpr VariantDesc kShapeVariants[] = {unit_variant("circle"),
                                          data_variant("radius", "Radius", kU32),
                                          data_variant("rect", "Rect", kRect)};
constexpr auto kShape = enumeration<Shape>("Shape", kShapeVariants, variant_ops<Shape>);

TEST(CodecEnums, ExternallyTaggedContent) {
  EXPECT_EQ(from_text(R"("circle")", kShape).value(), Shape(Circle{}));
  EXPECT_EQ(from_text(R"({"radius":5})", kShape).value(), Shape(5u));
  EXPECT_EQ(from_text(R"({"rect":{"h":2,"w":1}})", kShape).value(), Shape(Rect{1, 2}));
  EXPECT_EQ(from_text(R"({"rect":[1,2]})", kShape).value(), Shape(Rect{1, 2}));
  // A bare string can name a unit variant only; for the others the message says which kind of
  // content was expected. The paths part ways on struct content: text also accepts the array [1,2]
  // for `rect`, while a parsed value refuses it and leaves the record's name out of the message.
  // The missing `h` is reported at byte 15, the end of the inner object, not of the whole input.
  check_cases(
      kShape,
      {
          {R"("radius")", "invalid type: unit variant, expected newtype variant at line 1 column 8",
           "invalid type: unit variant, expected newtype variant"},
          {R"("rect")", "invalid type: unit variant, expected struct variant at line 1 column 6",
           "invalid type: unit variant, expected struct variant"},
          {R"({"rect":{"w":1}})", "missing field `h` at line 1 column 15", "missing field `h`"},
          {R"({"rect":5})",
           "invalid type: integer `5`, expected struct variant Shape::Rect at line 1 column 9",
           "invalid type: integer `5`, expected struct variant"},
          {R"({"rect":[1,2]})", "ok", "invalid type: sequence, expected struct variant"},
          {R"({"radius":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12",
           "invalid value: integer `-1`, expected u32"},
      });
  EXPECT_EQ(to_text(Shape(Circle{}), kShape).value(), R"("circle")");
  EXPECT_EQ(to_text(Shape(5u), kShape).value(), R"({"radius":5})");
  EXPECT_EQ(to_text(Shape(Rect{1, 2}), kShape).value(), R"({"rect":{"w":1,"h":2}})");
}

// Adjacently tagged: a provider choice held as a plain struct.
enum class OcrKind { mineru_saas, mathpix, custom };
// A plain struct in place of a std::variant: `name` carries content for the custom kind alone.
// Since equality compares both members, `name` has to be empty for the other kinds, or two equal
// choices would compare as different.
struct OcrProvider {
  OcrKind kind = OcrKind::mineru_saas;
  std::string name;
  friend bool operator==(const OcrProvider&, const OcrProvider&) = default;
};
// Connects the struct to the engine by hand, doing what variant_ops does for a std::variant. The
// three functions must agree with kOcrVariants: the index is the enumerator's number, and a
// content pointer is returned exactly for the variant that has a content descriptor.
constexpr EnumOps kOcrOps{
    [](const void* p) { return static_cast<int>(static_cast<const OcrProvider*>(p)->kind); },
    [](void* p, int i) -> void* {
      auto* o = static_cast<OcrProvider*>(p);
      o->kind = static_cast<OcrKind>(i);
      // Selecting a variant starts from fresh content, so a name left from an earlier value cannot
      // survive a change of kind.
      o->name.clear();
      // The engine reads into this pointer using the variant's descriptor, which is kString for
      // custom, so it must point at a std::string.
      return o->kind == OcrKind::custom ? &o->name : nullptr;
    },
    [](const void* p) -> const void* {
      // The reading side of the same mapping, used when writing; it changes nothing and returns
      // the content of the current kind.
      const auto* o = static_cast<const OcrProvider*>(p);
      return o->kind == OcrKind::custom ? &o->name : nullptr;
    }};
// The first name is the JSON spelling and the second appears in errors after the type name, as in
// the "unit variant" messages tested below. The order follows OcrKind.
constexpr VariantDesc kOcrVariants[] = {unit_variant("mineru_saas", "MineruSaas"),
                                        unit_variant("mathpix", "Mathpix"),
                                        data_variant("custom", "Custom", kString)};
constexpr auto kOcr =
    enumeration<OcrProvider>("OcrProvider", kOcrVariants, kOcrOps,
                             {.style = EnumStyle::adjacent, .tag = "kind", .content = "name"});

TEST(CodecEnums, AdjacentlyTaggedReadsEitherOrder) {
  const OcrProvider mathpix{OcrKind::mathpix, ""};
  const OcrProvider custom_x{OcrKind::custom, "x"};
  // These spellings mean the same unit variant: content absent, content null on either side of the
  // tag, the two-element array, and an object with undeclared keys, which are skipped. Each is
  // read on both paths.
  for (const char* text : {R"({"kind":"mathpix"})", R"({"kind":"mathpix","name":null})",
                           R"({"name":null,"kind":"mathpix"})", R"(["mathpix",null])",
                           R"({"region":"cn","kind":"mathpix","other":[{}]})"}) {
    EXPECT_EQ(from_text(text, kOcr).value(), mathpix) << text;
    EXPECT_EQ(from_value(parse(text).value(), kOcr).value(), mathpix) << text;
  }
  for (const char* text : {R"({"kind":"custom","name":"x"})", R"({"name":"x","kind":"custom"})",
                           R"(["custom","x"])"}) {
    EXPECT_EQ(from_text(text, kOcr).value(), custom_x) << text;
    EXPECT_EQ(from_value(parse(text).value(), kOcr).value(), custom_x) << text;
  }
  EXPECT_EQ(from_text(R"({"kind":"custom","name":""})", kOcr).value(),
            (OcrProvider{OcrKind::custom, ""}));
}

TEST(CodecEnums, AdjacentlyTaggedRefusals) {
  // The position depends on key order. With the tag first, the content is checked as it is read,
  // so the error stands right after it, at byte 28. With the content first it is held until the
  // object ends, and the same error is reported at byte 29, the closing brace. A variant with
  // content needs its key present, and a null there is passed on to the string reader, which
  // refuses it.
  check_cases(
      kOcr,
      {
          {R"({"kind":"mathpix","name":"x"})",
           "invalid type: string \"x\", expected unit variant OcrProvider::Mathpix at line 1 "
           "column 28",
           "invalid type: string \"x\", expected unit variant OcrProvider::Mathpix"},
          // Content before the tag is read once the tag is known.
          {R"({"name":"x","kind":"mathpix"})",
           "invalid type: string \"x\", expected unit variant OcrProvider::Mathpix at line 1 "
           "column 29",
           "invalid type: string \"x\", expected unit variant OcrProvider::Mathpix"},
          {R"({"kind":"mathpix","name":[]})",
           "invalid type: sequence, expected unit variant OcrProvider::Mathpix at line 1 column 27",
           "invalid type: sequence, expected unit variant OcrProvider::Mathpix"},
          {R"({"kind":"custom"})", "missing field `name` at line 1 column 17",
           "missing field `name`"},
          {R"({"kind":"custom","name":null})",
           "invalid type: null, expected a string at line 1 column 28",
           "invalid type: null, expected a string"},
          {"{}", "missing field `kind` at line 1 column 2", "missing field `kind`"},
          {R"({"name":"x"})", "missing field `kind` at line 1 column 12", "missing field `kind`"},
          {R"({"kind":"Mathpix"})",
           "unknown variant `Mathpix`, expected one of `mineru_saas`, `mathpix`, `custom` at line "
           "1 "
           "column 17",
           "unknown variant `Mathpix`, expected one of `mineru_saas`, `mathpix`, `custom`"},
          {R"({"kind":5})",
           "invalid type: integer `5`, expected variant identifier at line 1 column 9",
           "invalid type: integer `5`, expected variant identifier"},
          {R"("mathpix")",
           "invalid type: string \"mathpix\", expected adjacently tagged enum OcrProvider at line "
           "1 "
           "column 9",
           "invalid type: string \"mathpix\", expected adjacently tagged enum OcrProvider"},
          {"null",
           "invalid type: null, expected adjacently tagged enum OcrProvider at line 1 column 4",
           "invalid type: null, expected adjacently tagged enum OcrProvider"},
          {R"(["mathpix"])",
           "invalid length 1, expected adjacently tagged enum OcrProvider at line 1 column 11",
           "invalid length 1, expected adjacently tagged enum OcrProvider"},
          {"[]", "invalid length 0, expected adjacently tagged enum OcrProvider at line 1 column 2",
           "invalid length 0, expected adjacently tagged enum OcrProvider"},
          {R"([5,null])",
           "invalid type: integer `5`, expected variant identifier at line 1 column 2",
           "invalid type: integer `5`, expected variant identifier"},
          {R"(["custom","x",1])", "trailing characters at line 1 column 15",
           "invalid length 3, expected fewer elements in array"},
      });
  // Repeats exist only in text.
  EXPECT_EQ(read_text(R"({"kind":"mathpix","kind":"mathpix"})", kOcr),
            "duplicate field `kind` at line 1 column 24");
  EXPECT_EQ(read_text(R"({"kind":"custom","name":"x","name":"y"})", kOcr),
            "duplicate field `name` at line 1 column 34");
  // Both names come before the tag, so the repeat is caught while the first is still held back, at
  // the end of the second key, byte 18, and before any variant is known.
  EXPECT_EQ(read_text(R"({"name":"x","name":"y","kind":"custom"})", kOcr),
            "duplicate field `name` at line 1 column 18");
  // A repeated tag is refused even when it names the same variant again.
  EXPECT_EQ(read_text(R"({"kind":"custom","name":"x","kind":"custom"})", kOcr),
            "duplicate field `kind` at line 1 column 34");
}

TEST(CodecEnums, AdjacentlyTaggedWritesContentOnlyForDataVariants) {
  // A unit variant leaves the content key out instead of writing null. The reader accepts both
  // forms, so the shorter one reads back to the same choice.
  EXPECT_EQ(to_text(OcrProvider{OcrKind::mineru_saas, ""}, kOcr).value(),
            R"({"kind":"mineru_saas"})");
  EXPECT_EQ(to_text(OcrProvider{OcrKind::custom, "x"}, kOcr).value(),
            R"({"kind":"custom","name":"x"})");
  EXPECT_EQ(to_text(OcrProvider{OcrKind::custom, "x"}, kOcr, Layout::pretty).value(),
            "{\n  \"kind\": \"custom\",\n  \"name\": \"x\"\n}");
}

// Internally tagged: blocks whose fields stand beside the tag.
struct Cover {
  // Being optional, this may be missing from the object form, so {"kind":"cover"} is complete; the
  // array form still needs an element for it.
  std::optional<std::string> subtitle;
  friend bool operator==(const Cover&, const Cover&) = default;
};
struct Heading {
  std::string text;
  std::uint8_t level = 0;
  friend bool operator==(const Heading&, const Heading&) = default;
};
struct Example {
  std::string qid;
  std::vector<std::string> variation_qids;
  friend bool operator==(const Example&, const Example&) = default;
};
struct PageBreak {
  friend bool operator==(const PageBreak&, const PageBreak&) = default;
};
using Block = std::variant<Cover, Heading, Example, PageBreak>;
constexpr FieldDesc kCoverFields[] = {field<&Cover::subtitle>("subtitle")};
constexpr FieldDesc kHeadingFields[] = {field<&Heading::text>("text"),
                                        field<&Heading::level>("level")};
// The default on `variationQids` lets both forms leave the list out. It has no omit option, so an
// empty list is still written as [].
constexpr FieldDesc kExampleFields[] = {
    field<&Example::qid>("qid"),
    field<&Example::variation_qids>("variationQids", {.has_default = true})};
constexpr auto kCover =
    record<Cover>("HandoutBlockWire::Cover", kCoverFields, {.struct_variant = true});
constexpr auto kHeading =
    record<Heading>("HandoutBlockWire::Heading", kHeadingFields, {.struct_variant = true});
constexpr auto kExample =
    record<Example>("HandoutBlockWire::Example", kExampleFields, {.struct_variant = true});
// The order must match the alternatives of Block. Three entries carry records whose fields share
// one object with the tag, and the last is a unit variant represented by the empty PageBreak.
constexpr VariantDesc kBlockVariants[] = {
    data_variant("cover", "Cover", kCover), data_variant("heading", "Heading", kHeading),
    data_variant("example", "Example", kExample), unit_variant("pageBreak", "PageBreak")};
constexpr auto kBlock = enumeration<Block>("HandoutBlockWire", kBlockVariants, variant_ops<Block>,
                                           {.style = EnumStyle::internal, .tag = "kind"});

TEST(CodecEnums, InternallyTaggedReads) {
  // Pairs of input and expected block. The tag may come after the fields, and in arrays it is the
  // first element with the field values behind it. A page break ignores other keys in an object,
  // whereas extra array elements are refused in the next test.
  const struct {
    const char* text;
    Block block;
  } cases[] = {
      {R"({"kind":"pageBreak"})", PageBreak{}},
      {R"({"note":1,"kind":"pageBreak","x":[]})", PageBreak{}},
      {R"(["pageBreak"])", PageBreak{}},
      {R"({"kind":"cover"})", Cover{}},
      {R"({"subtitle":null,"kind":"cover"})", Cover{}},
      {R"(["cover","s"])", Cover{"s"}},
      {R"({"level":9,"text":"t","kind":"heading"})", Heading{"t", 9}},
      {R"(["heading","t",0])", Heading{"t", 0}},
      {R"({"kind":"example","qid":"q"})", Example{"q", {}}},
      {R"(["example","q"])", Example{"q", {}}},
      {R"(["example","q",["v1","v2"]])", Example{"q", {"v1", "v2"}}},
  };
  for (const auto& c : cases) {
    const auto from_json = from_text(c.text, kBlock);
    // Stops the test on a failed read, because the next line dereferences the result and that is
    // valid only when it holds a block.
    ASSERT_TRUE(from_json.has_value()) << c.text << ": " << from_json.error().text();
    EXPECT_EQ(*from_json, c.block) << c.text;
    EXPECT_EQ(from_args(parse(c.text).value(), kBlock).value(), c.block) << c.text;
  }
}

TEST(CodecEnums, InternallyTaggedRefusals) {
  // Field errors are placed at the end of the whole block, not at the field: `level` with 1.0 ends
  // at byte 40, but the column is 41, the closing brace. Array lengths leave the tag out of the
  // count, so `["cover"]` has length 0 and `["cover",null,1]` has length 2 against the one
  // expected.
  check_cases(
      kBlock,
      {
          {R"("x")",
           "invalid type: string \"x\", expected internally tagged enum HandoutBlockWire at line 1 "
           "column 3",
           "invalid type: string \"x\", expected internally tagged enum HandoutBlockWire"},
          {"null",
           "invalid type: null, expected internally tagged enum HandoutBlockWire at line 1 column "
           "4",
           "invalid type: null, expected internally tagged enum HandoutBlockWire"},
          {"{}", "missing field `kind` at line 1 column 2", "missing field `kind`"},
          {"[]", "missing field `kind` at line 1 column 2", "missing field `kind`"},
          {R"({"kind":1})",
           "invalid type: integer `1`, expected variant identifier at line 1 column 9",
           "invalid type: integer `1`, expected variant identifier"},
          {R"({"kind":"Heading"})",
           "unknown variant `Heading`, expected one of `cover`, `heading`, `example`, `pageBreak` "
           "at "
           "line 1 column 17",
           "unknown variant `Heading`, expected one of `cover`, `heading`, `example`, `pageBreak`"},
          // Field errors surface once the whole block was read.
          {R"({"kind":"heading","text":"a"})", "missing field `level` at line 1 column 29",
           "missing field `level`"},
          {R"({"kind":"heading","text":"a","level":1.0})",
           "invalid type: floating point `1.0`, expected u8 at line 1 column 41",
           "invalid type: floating point `1.0`, expected u8"},
          {R"({"kind":"heading","text":"a","level":256})",
           "invalid value: integer `256`, expected u8 at line 1 column 41",
           "invalid value: integer `256`, expected u8"},
          {R"(["cover"])",
           "invalid length 0, expected struct variant HandoutBlockWire::Cover with 1 element at "
           "line "
           "1 column 9",
           "invalid length 0, expected struct variant HandoutBlockWire::Cover with 1 element"},
          {R"(["cover",null,1])",
           "invalid length 2, expected 1 element in sequence at line 1 column 16",
           "invalid length 2, expected 1 element in sequence"},
          {R"(["pageBreak",1])",
           "invalid length 1, expected 0 elements in sequence at line 1 column 15",
           "invalid length 1, expected 0 elements in sequence"},
      });
  // The repeated tag is caught at once, at the end of its second key, byte 24. The repeated `text`
  // below is noticed only when the fields are read after the object has closed, so its column is
  // 50, the full length of the input.
  EXPECT_EQ(read_text(R"({"kind":"heading","kind":"heading"})", kBlock),
            "duplicate field `kind` at line 1 column 24");
  // Repeated fields beside the tag are refused too, though they were set aside first.
  EXPECT_EQ(read_text(R"({"kind":"heading","text":"a","text":"b","level":1})", kBlock),
            "duplicate field `text` at line 1 column 50");
  // In a list, the error of a block is placed where the list reader stopped after it.
  EXPECT_EQ(read_text(R"([{"kind":"heading","text":"a"},{"kind":"cover"}])", list_of(kBlock)),
            "missing field `level` at line 1 column 31");
}

TEST(CodecEnums, InternallyTaggedWritesTagFirst) {
  // One block of each variant, including an absent optional and an empty list, so the expected
  // text shows that both are still written, as null and [].
  const std::vector<Block> blocks{Cover{}, Heading{"t", 2}, Example{"q", {}}, PageBreak{}};
  const auto kBlocks = list_of(kBlock);
  const auto text = to_text(blocks, kBlocks);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"([{"kind":"cover","subtitle":null},{"kind":"heading","text":"t","level":2},)"
                   R"({"kind":"example","qid":"q","variationQids":[]},{"kind":"pageBreak"}])");
  EXPECT_EQ(from_text(*text, kBlocks).value(), blocks);
}

// Untagged: the content alone decides.
struct Ref {
  std::uint32_t id = 0;
  friend bool operator==(const Ref&, const Ref&) = default;
};
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
using IdOrRef = std::variant<Nothing, std::string, Ref>;
constexpr FieldDesc kRefFields[] = {field<&Ref::id>("id")};
constexpr auto kRef = record<Ref>("Ref", kRefFields);
// In this style the names are not part of the JSON; the order decides which variant is tried
// first. The three kinds of content do not overlap here: null for the unit variant, a string, and
// an object or array for Ref. Variants that accept the same input would make the earlier one win.
constexpr VariantDesc kIdOrRefVariants[] = {
    unit_variant("Nothing"), data_variant("Id", "Id", kString), data_variant("Ref", "Ref", kRef)};
constexpr auto kIdOrRef = enumeration<IdOrRef>("IdOrRef", kIdOrRefVariants, variant_ops<IdOrRef>,
                                               {.style = EnumStyle::untagged});

TEST(CodecEnums, UntaggedTakesTheFirstVariantThatReads) {
  EXPECT_EQ(from_text("null", kIdOrRef).value(), IdOrRef(Nothing{}));
  EXPECT_EQ(from_text(R"("x")", kIdOrRef).value(), IdOrRef(std::string("x")));
  EXPECT_EQ(from_text(R"({"id":3})", kIdOrRef).value(), IdOrRef(Ref{3}));
  // The array form of a record also works without a tag: [3] fails as null and as a string, then
  // reads as a Ref whose first field is 3.
  EXPECT_EQ(from_text(R"([3])", kIdOrRef).value(), IdOrRef(Ref{3}));
  // The failures of the single variants are dropped in favor of one general message. For {"id":-3}
  // the cause is a negative number for a u32, but the text does not say so, and the column is 9,
  // the end of the object, because the input is taken in whole before variants are tried.
  check_cases(kIdOrRef, {{"5",
                          "data did not match any variant of untagged enum IdOrRef at line 1 "
                          "column 1",
                          "data did not match any variant of untagged enum IdOrRef"},
                         {R"({"id":-3})",
                          "data did not match any variant of untagged enum IdOrRef at line 1 "
                          "column 9",
                          "data did not match any variant of untagged enum IdOrRef"}});
  // Only the content is written, so a unit variant becomes plain null. Each result is an input
  // that was read back to the same variant above.
  EXPECT_EQ(to_text(IdOrRef(Nothing{}), kIdOrRef).value(), "null");
  EXPECT_EQ(to_text(IdOrRef(std::string("x")), kIdOrRef).value(), R"("x")");
  EXPECT_EQ(to_text(IdOrRef(Ref{3}), kIdOrRef).value(), R"({"id":3})");
}

}  // namespace
}  // namespace kovrin::json
