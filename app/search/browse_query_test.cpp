/*
 * Pins down what the BrowseQuery readers accept, what they refuse and the exact failure texts.
 * Accepted input goes through read_ok, which reads from text and compares whole records, so a
 * value landing in the wrong member shows up as a mismatch. Refusals are mostly read from a parsed
 * value, where the text carries no position; the last test covers the position that the text
 * reader adds.
 */
#include "app/search/browse_query.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

// Reads text that is expected to succeed. A failure is recorded and a default record returned, so
// the calling test goes on to its own comparison.
BrowseQuery read_ok(std::string_view text) {
  auto q = read_browse_query_text(text);
  // The streamed message is evaluated only when the check fails, which is why q.error() may stand
  // here: calling it on a result that holds a value would be undefined. ASSERT_TRUE would not
  // compile, as it returns from a void function only.
  EXPECT_TRUE(q.has_value()) << text << ": " << q.error();
  return q.value_or(BrowseQuery{});
}

TEST(BrowseQueryRead, EmptyObjectAndEmptyArrayAreTheDefault) {
  EXPECT_EQ(read_ok("{}"), BrowseQuery{});
  EXPECT_EQ(read_ok("[]"), BrowseQuery{});
  // The two comparisons above would hold whatever the defaults were, so the defaults themselves
  // are checked here.
  const BrowseQuery d{};
  EXPECT_FALSE(d.limit.has_value());
  EXPECT_EQ(d.sel_kind, "");
  EXPECT_EQ(d.sort, "");
  EXPECT_TRUE(d.tags.empty());
}

// Gives all 34 keys a value other than the default, so a key that is not read leaves a visible
// difference. Neighbouring members of the same type get different values, such as 2019 and 2024
// for the year bounds, which exposes swapped rows.
TEST(BrowseQueryRead, EveryKeyByName) {
  BrowseQuery q = read_ok(R"({
    "subject":"数学","selKind":"tag","selValue":"函数","typeFilter":"单选题","query":"三角 x",
    "chapter":"函数/导数","year":2020,"score":4.5,"difficultyMin":10,"difficultyMax":90,
    "source":"期中","knowledgePoint":"导","knowledgePoints":["导数","极值"],
    "knowledgePointMode":"any","yearMin":2019,"yearMax":2024,"scoreMin":1,"scoreMax":9.5,
    "accuracyMin":20,"accuracyMax":80,"types":["填空题"],"hasAnswer":true,"hasAnalysis":false,
    "hasImage":true,"hasTable":false,"hasMedia":true,"tags":["a","b"],"tagMode":"all",
    "excludeTags":["旧"],"excludeIds":["q-9"],"seed":-7,"limit":50,"folderId":"f-1",
    "sort":"time"})");
  BrowseQuery e;
  e.subject = "数学";
  e.sel_kind = "tag";
  e.sel_value = "函数";
  e.type_filter = "单选题";
  e.query = "三角 x";
  e.chapter = "函数/导数";
  e.year = 2020;
  e.score = 4.5;
  e.difficulty_min = 10;
  e.difficulty_max = 90;
  e.source = "期中";
  e.knowledge_point = "导";
  e.knowledge_points = {"导数", "极值"};
  e.knowledge_point_mode = "any";
  e.year_min = 2019;
  e.year_max = 2024;
  // The JSON has the integer 1 here; a double member takes it as 1.0, while an integer member
  // refuses a floating point number.
  e.score_min = 1.0;
  e.score_max = 9.5;
  e.accuracy_min = 20;
  e.accuracy_max = 80;
  e.types = {"填空题"};
  e.has_answer = true;
  e.has_analysis = false;
  e.has_image = true;
  e.has_table = false;
  e.has_media = true;
  e.tags = {"a", "b"};
  e.tag_mode = "all";
  e.exclude_tags = {"旧"};
  e.exclude_ids = {"q-9"};
  e.seed = -7;
  e.limit = 50;
  e.folder_id = "f-1";
  e.sort = "time";
  EXPECT_EQ(q, e);

  // The same request in positional form, element i for key i.
  BrowseQuery p = read_ok(R"(["数学","tag","函数","单选题","三角 x","函数/导数",2020,4.5,10,90,
    "期中","导",["导数","极值"],"any",2019,2024,1,9.5,20,80,["填空题"],true,false,true,false,
    true,["a","b"],"all",["旧"],["q-9"],-7,50,"f-1","time"])");
  // Comparing with the same e shows that both forms give an identical record, and so that the
  // table's row order matches the positional order.
  EXPECT_EQ(p, e);
}

TEST(BrowseQueryRead, AcceptedValues) {
  struct Case {
    std::string text;
    BrowseQuery expected;
  };
  // Applies one change to a default record, so each case also asserts that the members it does not
  // mention kept their defaults.
  auto with = [](auto set) {
    BrowseQuery q;
    set(q);
    return q;
  };
  // Null leaves subject unset while "" sets it to an empty string, and the two compare unequal.
  // The large numbers are the limits of their types: 18446744073709551615 is 2^64 - 1 and
  // -9223372036854775808 is -2^63. "Subject" counts as an unknown key because matching is
  // case-sensitive; if it matched, the 5 would be refused as not a string.
  const Case cases[] = {
      {R"({"subject":null})", BrowseQuery{}},
      {R"({"subject":""})", with([](BrowseQuery& q) { q.subject = ""; })},
      {R"({"score":5})", with([](BrowseQuery& q) { q.score = 5.0; })},
      {R"({"score":-0.25e1})", with([](BrowseQuery& q) { q.score = -2.5; })},
      {R"({"limit":0})", with([](BrowseQuery& q) { q.limit = 0; })},
      {R"({"limit":18446744073709551615})",
       with([](BrowseQuery& q) { q.limit = std::numeric_limits<std::uint64_t>::max(); })},
      {R"({"year":-9223372036854775808})",
       with([](BrowseQuery& q) { q.year = std::numeric_limits<std::int64_t>::min(); })},
      {R"({"yearMin":2024,"yearMax":2020})", with([](BrowseQuery& q) {
         q.year_min = 2024;
         q.year_max = 2020;
       })},
      {R"({"difficultyMin":150,"accuracyMax":-3})", with([](BrowseQuery& q) {
         // Neither number is clamped or refused: the reader only asks whether it fits the member's
         // type.
         q.difficulty_min = 150;
         q.accuracy_max = -3;
       })},
      {R"({"selKind":"bogus","sort":"sideways"})", with([](BrowseQuery& q) {
         q.sel_kind = "bogus";
         q.sort = "sideways";
       })},
      {R"({"hasImage":null,"seed":null,"limit":null})", BrowseQuery{}},
      {R"({"unknown":{"deep":[1,2,{"x":null}]},"Subject":5})", BrowseQuery{}},
      {R"(["数学"])", with([](BrowseQuery& q) { q.subject = "数学"; })},
      {R"([null,"all"])", with([](BrowseQuery& q) { q.sel_kind = "all"; })},
  };
  for (const Case& c : cases) EXPECT_EQ(read_ok(c.text), c.expected) << c.text;
}

TEST(BrowseQueryRead, RefusedValuesNameTheExpectedKind) {
  struct Case {
    std::string text;
    std::string error;
  };
  // "invalid type" means the wrong kind of JSON value, "invalid value" a number of the right kind
  // that does not fit. So 2e3 is a type failure for year, being floating point although whole,
  // while 9223372036854775808 is a value failure, one above the i64 maximum. Null is refused for
  // plain strings and lists because only the optional members have a state for it.
  const Case cases[] = {
      {R"({"selKind":null})", "invalid type: null, expected a string"},
      {R"({"sort":null})", "invalid type: null, expected a string"},
      {R"({"sort":1})", "invalid type: integer `1`, expected a string"},
      {R"({"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"tags":"函数"})", "invalid type: string \"函数\", expected a sequence"},
      {R"({"tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"excludeIds":{}})", "invalid type: map, expected a sequence"},
      {R"({"year":2020.0})", "invalid type: floating point `2020.0`, expected i64"},
      {R"({"year":2e3})", "invalid type: floating point `2000.0`, expected i64"},
      {R"({"year":"2020"})", "invalid type: string \"2020\", expected i64"},
      {R"({"year":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"seed":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"score":"5"})", "invalid type: string \"5\", expected f64"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"limit":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"hasImage":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"hasImage":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"hasMedia":0})", "invalid type: integer `0`, expected a boolean"},
      {R"("query")", "invalid type: string \"query\", expected struct BrowseQuery"},
      {R"(5)", "invalid type: integer `5`, expected struct BrowseQuery"},
      {R"(null)", "invalid type: null, expected struct BrowseQuery"},
  };
  for (const Case& c : cases) {
    // Parsing first keeps syntax errors apart from refusals by the reader, and gives the failure
    // texts without a line and column.
    auto v = json::parse(c.text);
    // Has to be an ASSERT, as *v is dereferenced next.
    ASSERT_TRUE(v.has_value()) << c.text;
    auto q = read_browse_query(*v);
    ASSERT_FALSE(q.has_value()) << c.text;
    EXPECT_EQ(q.error(), c.error) << c.text;
  }
}

TEST(BrowseQueryRead, PositionalFormHoldsAtMost34Elements) {
  // A complete request, then one element more.
  const std::string arr = R"(["数学","tag","函数","单选题","三角 x","函数/导数",2020,4.5,10,90,
    "期中","导",["导数","极值"],"any",2019,2024,1,9.5,20,80,["填空题"],true,false,true,false,
    true,["a","b"],"all",["旧"],["q-9"],-7,50,"f-1","time","extra"])";
  auto v = json::parse(arr);
  ASSERT_TRUE(v.has_value());
  auto q = read_browse_query(*v);
  ASSERT_FALSE(q.has_value());
  // The 34 values of a complete request plus "extra" make 35. The surplus element is refused, not
  // ignored as an unknown key in an object would be.
  EXPECT_EQ(q.error(), "invalid length 35, expected fewer elements in array");
  // Element 2 (selKind) must be a string, also when the rest are left off.
  auto bad = read_browse_query(*json::parse("[null, null]"));
  ASSERT_FALSE(bad.has_value());
  // The first null passes because subject is optional; the second reaches sel_kind, a plain string
  // with no unset state.
  EXPECT_EQ(bad.error(), "invalid type: null, expected a string");
}

TEST(BrowseQueryRead, TextFailuresCarryTheirPosition) {
  auto q = read_browse_query_text("{\n  \"limit\": -1}");
  ASSERT_FALSE(q.has_value());
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // column that follows is left open.
  EXPECT_EQ(q.error().rfind("invalid value: integer `-1`, expected usize at line 2", 0), 0u)
      << q.error();
}

}  // namespace
}  // namespace kovrin::app
