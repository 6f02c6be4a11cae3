/*
 * Checks the statistics from the bottom up: the rules that read single META values, then the
 * commands on small libraries, then the JSON writers alone. The reading tests hand field maps
 * straight to the parsers in tables of cases. The library tests add questions, tombstone some,
 * move the index into a SearchState and compare a command's whole JSON text, so key order, row
 * order and number spelling are checked along with the figures. Changes to the library have to
 * come before that move.
 */
#include "app/search/statistics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/search/testing/search_test_util.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using searchtest::SearchFixture;
using testutil::exec;

const std::string kBody = "\\begin{question}\n题\n\\end{question}\n";

// Joins code, message key and detail so that one string comparison covers all three. An error of
// another alternative yields a marker text instead of a null dereference, and the comparison then
// fails with a readable message.
std::string command_detail(const AppError& e) {
  const auto* c = std::get_if<AppError::Command>(&e.value);
  return c ? c->code + " " + c->message_key + " " + c->detail : "<not a command error>";
}

// A failed command becomes text too, so a test can compare the result directly and a failure shows
// its error in the mismatch.
std::string text_of(const std::expected<json::Value, AppError>& v) {
  if (!v) return "<error " + fmt_app_error(v.error()) + ">";
  return json::to_text(*v).value_or("<unwritable>");
}

MetaScalar str(std::string s) { return MetaScalar{std::move(s)}; }
MetaScalar list(std::vector<std::string> items) { return MetaScalar{std::move(items)}; }

// ---------------------------------------------------------------------------------------------
// Reading rules.

TEST(StatReading, Numbers) {
  struct Case {
    std::string text;
    std::optional<double> value;  // NaN stands for "a number whose value is NaN"
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1", 1.0},
      {"0", 0.0},
      {"+.5", 0.5},
      {"5e-1", 0.5},
      {"1.0000001", 1.0000001},
      {"-0.1", -0.1},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e+2", 100.0},
      {"2E3", 2000.0},
      {"nan", nan},
      {"NaN", nan},
      {"-inf", -inf},
      {"+Infinity", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"4.9e-324", 4.9e-324},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1_000", std::nullopt},
      {"+-1", std::nullopt},
      {"infinit", std::nullopt},
      {"nan(1)", std::nullopt},
      {"1,5", std::nullopt},
      {"e5", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = parse_stat_number(c.text);
    // The assertion stops the test on a mismatch, so both optionals are known to agree before
    // either one is dereferenced below.
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (!v) continue;
    // NaN compares unequal even to itself, so a NaN case needs its own check. The infinities from
    // 1e400 and -1e400 compare normally.
    if (std::isnan(*c.value))
      EXPECT_TRUE(std::isnan(*v)) << c.text;
    else
      EXPECT_EQ(*v, *c.value) << c.text;
  }
}

// The two limits of the signed 64-bit range are accepted and one past the maximum is refused, not
// clamped. Leading zeros stay decimal, so 007 is 7, and a text that only denotes a whole number,
// such as 3e1, is no integer.
TEST(StatReading, Integers) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"30", 30},
      {"+40", 40},
      {"-1", -1},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"30.5", std::nullopt},
      {"3e1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"++3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stat_integer(c.text), c.value) << c.text;
}

// The value goes through its text form before it is parsed. That is why an integer 1 is accepted,
// and why " +.5 " gives 0.5 here although parse_stat_number itself refuses white space. A boolean
// or a list gives no number, and 1.0000001 is out of range without being rounded back to 1.
TEST(StatReading, ValidPValue) {
  struct Case {
    MetaScalar value;
    std::optional<double> p;
  };
  const Case cases[] = {
      {str("1"), 1.0},
      {str("0"), 0.0},
      {MetaScalar{std::int64_t{1}}, 1.0},
      {MetaScalar{0.25}, 0.25},
      {str(" +.5 "), 0.5},
      {str("5e-1"), 0.5},
      {str("1.0000001"), std::nullopt},
      {str("-0.1"), std::nullopt},
      {str("abc"), std::nullopt},
      {str("nan"), std::nullopt},
      {MetaScalar{std::nan("")}, std::nullopt},
      {MetaScalar{true}, std::nullopt},
      {list({"0.5"}), std::nullopt},
      {str(""), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_p_value({{"p_value", c.value}}), c.p) << meta_scalar_debug(c.value);
  }
  EXPECT_EQ(valid_p_value({}), std::nullopt);
  // Field names are matched with their letter case.
  EXPECT_EQ(valid_p_value({{"P_value", str("0.5")}}), std::nullopt);
}

TEST(StatReading, LowConfidence) {
  struct Case {
    MetaScalar value;
    bool low;
  };
  const Case cases[] = {
      {MetaScalar{std::int64_t{30}}, false},
      {MetaScalar{std::int64_t{29}}, true},
      {str("+40"), false},
      {str("30.5"), true},
      {str("3e1"), true},
      // A float value's text form is its shortest decimal: 40.0 is "40".
      {MetaScalar{40.0}, false},
      {MetaScalar{30.5}, true},
      {list({"40"}), true},
      {str("many"), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_low_confidence({{"attempts", c.value}}), c.low) << meta_scalar_debug(c.value);
  EXPECT_TRUE(is_low_confidence({}));
}

TEST(StatReading, DatesAndPoints) {
  // Trimming covers the ideographic space U+3000 as well as ASCII blanks.
  EXPECT_EQ(assessment_date({{"last_assessed", str("  2024-10-01\u3000")}}), "2024-10-01");
  EXPECT_EQ(assessment_date({{"last_assessed", str("")}}), std::nullopt);
  EXPECT_EQ(assessment_date({{"last_assessed", list({"2024-10-01"})}}), std::nullopt);
  // A date written as a bare number still counts, through its text form; nothing checks that the
  // text looks like a date.
  EXPECT_EQ(assessment_date({{"last_assessed", MetaScalar{std::int64_t{20240101}}}}), "20240101");
  EXPECT_EQ(assessment_date({}), std::nullopt);

  // Items are trimmed before the empty test, so one made only of blanks is dropped, while the two
  // spellings of 函数 become equal and both stay.
  EXPECT_EQ(knowledge_points_of({{"points", list({" 函数\u3000", "", " \u3000", "函数", "导数"})}}),
            (std::vector<std::string>{"函数", "函数", "导数"}));
  EXPECT_TRUE(knowledge_points_of({{"points", str("函数")}}).empty());
  EXPECT_TRUE(knowledge_points_of({}).empty());
}

// ---------------------------------------------------------------------------------------------
// Figures on a library.

class StatsLibrary : public SearchFixture {
 protected:
  // Moves the fixture's index away, so each test adds, tombstones or alters its rows first and
  // calls this once.
  SearchState take_state() { return SearchState(std::move(index)); }
  void stat(std::string_view id, std::string subject, std::vector<std::string> meta) {
    // The subject line goes in front of the caller's lines; `meta` is taken by value, so the
    // caller's list is untouched.
    meta.insert(meta.begin(), "subject: " + subject);
    add(id, meta, kBody);
  }
};

// The band bounds are fixed labels, one product each.
const std::string kBuckets =
    R"([{"lo":0.0,"hi":0.1,"count":%0,"lowConfidence":%0},)"
    R"({"lo":0.1,"hi":0.2,"count":%1,"lowConfidence":%1},)"
    R"({"lo":0.2,"hi":0.30000000000000004,"count":%2,"lowConfidence":%2},)"
    R"({"lo":0.30000000000000004,"hi":0.4,"count":%3,"lowConfidence":%3},)"
    R"({"lo":0.4,"hi":0.5,"count":%4,"lowConfidence":%4},)"
    R"({"lo":0.5,"hi":0.6000000000000001,"count":%5,"lowConfidence":%5},)"
    R"({"lo":0.6000000000000001,"hi":0.7000000000000001,"count":%6,"lowConfidence":%6},)"
    R"({"lo":0.7000000000000001,"hi":0.8,"count":%7,"lowConfidence":%7},)"
    R"({"lo":0.8,"hi":0.9,"count":%8,"lowConfidence":%8},)"
    R"({"lo":0.9,"hi":1.0,"count":%9,"lowConfidence":%9}])";

// The distribution's JSON with the given (count, lowConfidence) per band.
std::string distribution(const std::array<std::pair<int, int>, 10>& bands, int total,
                         int with_stats) {
  std::string b = kBuckets;
  // Each hole occurs twice, count before lowConfidence, so the second find meets the other one
  // once the first is filled. For band 5 with {2, 1}, "count":%5 becomes 2 and then
  // "lowConfidence":%5 becomes 1. Single digits are enough because the bands end at 9.
  for (int i = 0; i < 10; ++i) {
    const std::string hole = "%" + std::to_string(i);
    auto at = b.find(hole);
    b.replace(at, hole.size(), std::to_string(bands[static_cast<std::size_t>(i)].first));
    at = b.find(hole);
    b.replace(at, hole.size(), std::to_string(bands[static_cast<std::size_t>(i)].second));
  }
  return R"({"buckets":)" + b + R"(,"total":)" + std::to_string(total) + R"(,"withStats":)" +
         std::to_string(with_stats) + "}";
}

TEST_F(StatsLibrary, AccuracyBands) {
  stat("a1", "数学", {"p_value: 0", "attempts: 30"});
  stat("a2", "数学", {"p_value: 0.1", "attempts: 29"});
  // 0.3 * 10 rounds to exactly 3 in a double, so this falls in band 3 although that band's printed
  // lower bound is 0.30000000000000004. The labels do not decide the band. Without `attempts` it
  // also counts as low confidence.
  stat("a3", "数学", {"p_value: 0.3"});
  stat("a4", "数学", {"p_value: 0.7", "attempts: 100"});
  // trunc(1 * 10) is 10, one past the last band, so a p-value of 1 has to be put in band 9.
  stat("a5", "数学", {"p_value: 1", "attempts: +40"});
  stat("a6", "数学", {"p_value: 0.29999999999999993", "attempts: 30"});  // just below 0.3
  // This and the next three have no valid p-value: they raise `total` but neither `withStats` nor
  // a band, and a8 and a9 do not count as low confidence anywhere despite lacking attempts.
  stat("a7", "数学", {"p_value: 1.2", "attempts: 30"});
  stat("a8", "数学", {"p_value: -0.1"});
  stat("a9", "数学", {});
  stat("a10", "数学", {"p_value: nan"});
  stat("a11", "数学", {"chapter: 其他", "p_value: 0.5"});
  stat("phys", "物理", {"p_value: 0.5"});
  stat("gone", "数学", {"p_value: 0.5"});
  // One id in two live files: the question counts once.
  add("dup", {"subject: 数学", "p_value: 0.5", "attempts: 50"}, kBody, 1000,
      "items/dup-a.q/source.kvq");
  add("dup", {"subject: 数学", "p_value: 0.5", "attempts: 50"}, kBody, 1000,
      "items/dup-b.q/source.kvq");
  tombstone({"gone"});

  SearchState state = take_state();
  // Of the 12 questions, a1 to a11 and dup, the four without a valid p-value leave 8 with
  // statistics. Band 5 holds a11, which is low for want of attempts, and dup, which is not.
  EXPECT_EQ(text_of(accuracy_distribution_command(state, "数学", std::nullopt)),
            distribution(
                {{{1, 0}, {1, 1}, {1, 0}, {1, 1}, {0, 0}, {2, 1}, {0, 0}, {1, 0}, {0, 0}, {1, 0}}},
                12, 8));
  EXPECT_EQ(text_of(accuracy_distribution_command(state, "数学", std::string("其他"))),
            distribution(
                {{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
                1, 1));
  // An empty chapter is a real filter, unlike nullopt: it selects the questions that have no
  // chapter. Only a11 drops out, giving 11 and 7.
  EXPECT_EQ(text_of(accuracy_distribution_command(state, "数学", std::string(""))),
            distribution(
                {{{1, 0}, {1, 1}, {1, 0}, {1, 1}, {0, 0}, {1, 0}, {0, 0}, {1, 0}, {0, 0}, {1, 0}}},
                11, 7));
  EXPECT_EQ(text_of(accuracy_distribution_command(state, "化学", std::nullopt)),
            distribution({}, 0, 0));
  // The subject is not trimmed, so a leading blank matches nothing, and an empty scope is an
  // answer of zeros, not an error.
  EXPECT_EQ(text_of(accuracy_distribution_command(state, " 数学", std::nullopt)),
            distribution({}, 0, 0));
}

TEST_F(StatsLibrary, TrendOverAssessmentDates) {
  stat("t1", "数学", {"last_assessed: 2024-05-01", "p_value: 0.4", "attempts: 12"});
  stat("t2", "数学", {"last_assessed: 2024-05-01", "p_value: 0.8", "attempts: 50"});
  stat("t3", "数学", {"last_assessed: 2024-09-30", "p_value: 0.5"});
  stat("t4", "数学", {"last_assessed: 2024-10-01", "p_value: 0.2", "attempts: 30"});
  // Byte order puts this after 2024-10-01, since '9' is greater than '1' at the first differing
  // byte.
  stat("t5", "数学", {"last_assessed: 2024-9-30", "p_value: 1", "attempts: 30"});
  // A longer text is a date of its own, not merged with 2024-05-01, and sorts right after it as
  // its extension.
  stat("t6", "数学", {"last_assessed: 2024-05-01 09:00", "p_value: 0.5", "attempts: 30"});
  stat("t7", "数学", {"last_assessed: 2024-06-01", "p_value: 1.5"});
  stat("t8", "数学", {"p_value: 0.5"});
  stat("t9", "数学", {"last_assessed: \"\"", "p_value: 0.5"});
  stat("t10", "数学", {"last_assessed: 2024-07-01"});
  // Shares its date with t1 and t2; if the subject filter let it in, that day's count would be 3
  // and its mean about 0.43.
  stat("t11", "物理", {"last_assessed: 2024-05-01", "p_value: 0.1"});

  SearchState state = take_state();
  // The first mean is (0.4 + 0.8) / 2, which in doubles prints as 0.6000000000000001. Only t1,
  // with 12 attempts, is low that day. t7 to t10 lack a date or a valid p-value and add no point.
  EXPECT_EQ(text_of(knowledge_point_trend_command(state, "数学", std::nullopt)),
            R"([{"date":"2024-05-01","avgPValue":0.6000000000000001,"count":2,"lowConfidence":1},)"
            R"({"date":"2024-05-01 09:00","avgPValue":0.5,"count":1,"lowConfidence":0},)"
            R"({"date":"2024-09-30","avgPValue":0.5,"count":1,"lowConfidence":1},)"
            R"({"date":"2024-10-01","avgPValue":0.2,"count":1,"lowConfidence":0},)"
            R"({"date":"2024-9-30","avgPValue":1.0,"count":1,"lowConfidence":0}])");
  EXPECT_EQ(text_of(knowledge_point_trend_command(state, "数学", std::string("无此章"))), "[]");
}

TEST_F(StatsLibrary, KnowledgePointAggregation) {
  // A point listed twice counts twice, and so does its p-value: with k2 this makes 函数 count 3 with
  // 2 having statistics.
  stat("k1", "数学",
       {"points: [函数, 函数]", "p_value: 0.5", "attempts: 40", "last_assessed: 2024-09-30"});
  stat("k2", "数学", {"points: [\"\u3000函数\u3000\", \"  \", 导数]", "last_assessed: 2024-10-01"});
  stat("k3", "数学", {"points: [导数]", "p_value: 0.5", "attempts: 40"});
  // A plain text in `points` is not a one-item list, so this adds nothing; its 0.1 would otherwise
  // pull the mean of 函数 below 0.5.
  stat("k4", "数学", {"points: 函数", "p_value: 0.1", "attempts: 40"});
  stat("k5", "数学",
       {"points: [Abc, 三角函数]", "p_value: 0.9", "attempts: 10", "last_assessed: 2024-9-30"});
  // The latest date is the greatest text, so 日期 reports 2024-9-30 even though k7 has 2024-10-01.
  stat("k6", "数学", {"points: [日期]", "last_assessed: 2024-9-30"});
  stat("k7", "数学", {"points: [日期]", "last_assessed: 2024-10-01"});
  stat("k8", "数学", {"points: []", "p_value: 0.3"});
  stat("k9", "物理", {"points: [函数]"});

  SearchState state = take_state();
  auto rows = knowledge_point_aggregation(state, "数学", std::nullopt);
  ASSERT_TRUE(rows.has_value());
  // Ties in count fall back to byte order: 导数 before 日期, and ASCII Abc before 三角函数. Points match
  // as whole strings, so 三角函数 does not add to 函数. A point without any valid p-value has a null
  // mean, not 0.
  EXPECT_EQ(
      json::to_text(knowledge_point_stats_json(*rows)).value_or(""),
      R"([{"point":"函数","count":3,"withStats":2,"avgPValue":0.5,"lowConfidence":1,"lastAssessed":"2024-10-01"},)"
      R"({"point":"导数","count":2,"withStats":1,"avgPValue":0.5,"lowConfidence":1,"lastAssessed":"2024-10-01"},)"
      R"({"point":"日期","count":2,"withStats":0,"avgPValue":null,"lowConfidence":2,"lastAssessed":"2024-9-30"},)"
      R"({"point":"Abc","count":1,"withStats":1,"avgPValue":0.9,"lowConfidence":1,"lastAssessed":"2024-9-30"},)"
      R"({"point":"三角函数","count":1,"withStats":1,"avgPValue":0.9,"lowConfidence":1,"lastAssessed":"2024-9-30"}])");
  auto none = knowledge_point_aggregation(state, "化学", std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(StatsLibrary, QualityMatrix) {
  stat("m1", "数学", {"p_value: 1.7", "discrimination: 0.35", "attempts: 30"});
  stat("m2", "数学", {"discrimination: 0.35"});
  // NaN is a number for the purpose of getting a row, so m3 appears, but JSON cannot hold it and
  // the cell prints null.
  stat("m3", "数学", {"p_value: nan", "attempts: +30"});
  // Attempts alone earn no row, and m9 gets none either because neither of its texts is a number.
  stat("m4", "数学", {"attempts: 50"});
  stat("m5", "数学", {"p_value: -0.2", "attempts: -1"});
  stat("m6", "数学", {"p_value: 0.5", "attempts: 30.5"});
  // One past the 32-bit maximum becomes null instead of wrapping to 0; m10 holds the largest value
  // that fits.
  stat("m7", "数学", {"p_value: 0.5", "attempts: 4294967296"});
  // 40.0 has the text form 40, which is why it passes the digits-only rule that refuses 30.5.
  stat("m8", "数学", {"p_value: 0.5", "attempts: 40.0"});
  stat("m9", "数学", {"p_value: \"\"", "discrimination: abc"});
  // The matrix has no subject scope, so a question of another subject is listed too.
  stat("m10", "物理", {"p_value: 0.1", "attempts: 4294967295"});
  stat("m11", "数学", {"p_value: 0.5"});
  tombstone({"m11"});

  SearchState state = take_state();
  EXPECT_EQ(text_of(quality_matrix_command(state)),
            R"([{"id":"m1","pValue":1.7,"discrimination":0.35,"attempts":30},)"
            R"({"id":"m2","pValue":null,"discrimination":0.35,"attempts":null},)"
            R"({"id":"m3","pValue":null,"discrimination":null,"attempts":30},)"
            R"({"id":"m5","pValue":-0.2,"discrimination":null,"attempts":null},)"
            R"({"id":"m6","pValue":0.5,"discrimination":null,"attempts":null},)"
            R"({"id":"m7","pValue":0.5,"discrimination":null,"attempts":null},)"
            R"({"id":"m8","pValue":0.5,"discrimination":null,"attempts":40},)"
            R"({"id":"m10","pValue":0.1,"discrimination":null,"attempts":4294967295}])");
}

TEST_F(StatsLibrary, QualityMatrixOfDeletedOrStatlessQuestionsIsEmpty) {
  stat("x1", "数学", {"attempts: 30"});
  stat("x2", "数学", {"p_value: 0.5"});
  tombstone({"x2"});
  SearchState state = take_state();
  EXPECT_EQ(text_of(quality_matrix_command(state)), "[]");
}

TEST_F(StatsLibrary, UnreadableSourceFailsTheCommand) {
  stat("r1", "数学", {"p_value: 0.5"});
  stat("r2", "数学", {"p_value: 0.5"});
  // Turns the stored source of one question into a blob. r1 stays readable, yet every command must
  // fail as a whole instead of answering from r1 alone.
  exec(conn(), "UPDATE docs SET raw = CAST(raw AS BLOB) WHERE qid='r2'");
  SearchState state = take_state();
  const std::string scope_error =
      "E-CMD-IO errors.cmd.io invalid column type BLOB at index 0 (column raw), expected TEXT";
  auto d = accuracy_distribution_command(state, "数学", std::nullopt);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(command_detail(d.error()), scope_error);
  auto t = knowledge_point_trend_command(state, "数学", std::nullopt);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(command_detail(t.error()), scope_error);
  auto k = knowledge_point_aggregation(state, "数学", std::nullopt);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(command_detail(k.error()), scope_error);
  auto q = quality_matrix_command(state);
  ASSERT_FALSE(q.has_value());
  // The index differs from the scoped figures because the matrix query returns `raw` as its second
  // column, counted from 0.
  EXPECT_EQ(command_detail(q.error()),
            "E-CMD-IO errors.cmd.io invalid column type BLOB at index 1 (column raw), expected "
            "TEXT");
}

TEST(StatsCommands, NoIndexYet) {
  SearchState state;
  const std::string not_loaded = "E-CMD-IO errors.cmd.io 题库尚未加载";
  EXPECT_EQ(command_detail(accuracy_distribution_command(state, "数学", std::nullopt).error()),
            not_loaded);
  EXPECT_EQ(command_detail(knowledge_point_trend_command(state, "数学", std::nullopt).error()),
            not_loaded);
  EXPECT_EQ(command_detail(knowledge_point_aggregation(state, "数学", std::nullopt).error()),
            not_loaded);
  EXPECT_EQ(command_detail(quality_matrix_command(state).error()), not_loaded);
}

// Calls the writers directly with values built by hand, which reaches NaN and infinity without a
// library. Finite neighbours in the same record are still written.
TEST(StatsJson, NonFiniteNumbersAreNull) {
  EXPECT_EQ(json::to_text(trend_points_json({{"d", std::nan(""), 1, 0}})).value_or(""),
            R"([{"date":"d","avgPValue":null,"count":1,"lowConfidence":0}])");
  EXPECT_EQ(
      json::to_text(quality_cells_json({{"q", std::numeric_limits<double>::infinity(), -0.5, 7}}))
          .value_or(""),
      R"([{"id":"q","pValue":null,"discrimination":-0.5,"attempts":7}])");
}

}  // namespace
}  // namespace kovrin::app
