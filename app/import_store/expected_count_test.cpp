/*
 * Tests the numbering estimate, the count buckets and the telemetry of the count check. The
 * estimate is checked with a table of texts, against Perl's view of the same characters, and from
 * several threads at once. The telemetry tests swap in a sink that records each event as a line of
 * text, so that order, names and properties are compared together.
 */
#include "app/import_store/expected_count.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/writer.hpp"
#include "base/telemetry.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Each row isolates one rule. In 1.2.3. the first two numbers are followed by a digit and refused,
// which leaves only 3 and a run of 1. In 第1题本第2题 the 本 blocks the second number, while 题 in the
// row above does not. The row 1. 2. 3. 5. 6. 7. 8. has runs of 3 and 4, so it gives 4.
TEST(EstimateExpectedCount, Table) {
  // Leading zeros keep the value at 0, so a number of 41 digits still reads as 7 without overflow.
  const std::string zeros(40, '0');
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 0},
      {"没有题号的文字", 0},
      {"1. 甲\n2. 乙\n3. 丙", 3},
      {"1、甲\n2、乙\n3、丙", 3},
      {"１．甲\n２．乙", 2},
      {"(1) 甲 (2) 乙 （3） 丙", 3},
      {"第1题 第2题 第3题 第5题", 3},
      {"第1题题第2题", 2},
      {"第1题本第2题", 1},
      {"1.2.3.", 1},
      {"1. a\n2. b\n3. c\n(1) (2) (3) (4) (5)", 5},
      {"1.\n2.\n3.\n4.\n5.\n6.\n7.\n8.\n9.\n10.\n1.\n2.\n3.\n4.\n5.", 10},
      {"1. 2. 3. 5. 6. 7. 8.", 4},
      {"π≈3.14", 0},
      {"a1. 例1. x", 0},
      {"\u0661. \u0662. \u0663.", 0},
      {"99999999999999999999. 1.", 1},
      {zeros + "7. " + zeros + "8.", 2},
      {"18446744073709551615. 18446744073709551614.", 2},
      {"1.２.", 1},
      {"1)²", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(estimate_expected_count(text), want) << text;
}

// The character classes against Perl's Unicode tables: a character before "1." blocks the
// number when it is Alphabetic or numeric (or an opening parenthesis); a character after "1."
// blocks it when it is numeric.
TEST(EstimateExpectedCount, CharacterClassesAgreeWithPerl) {
  const std::vector<char32_t> samples = {
      U'a',      U'Z',      U'中',     U'题',     U'本',     U'é',      U'Ω',          U'ア',
      U'\u00B2', U'\u2460', U'\u2167', U'\uFF11', U'\u0661', U' ',      U'\u3000',     U'，',
      U'-',      U'+',      U'$',      U'(',      U'（',     U'\u0301', U'\U0001F600', U'Ⅻ'};
  // One character per line, because the Perl command reads, chomps and answers line by line.
  std::string input;
  for (char32_t c : samples) {
    append_utf8(input, c);
    input += '\n';
  }
  kovrin::testing::TempDir dir;
  const auto chars = dir.path() / "chars.txt";
  kovrin::testing::write_file(chars, input);
  const std::string cmd =
      "perl -CSD -ne 'chomp; print((/\\A[\\p{Alphabetic}\\p{N}]\\z/ ? 1 : 0), "
      "(/\\A\\p{N}\\z/ ? 1 : 0), (/\\A\\p{Nd}\\z/ ? 1 : 0), \"\\n\")' " +
      chars.string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // A failing command, a missing perl included, fails the test instead of skipping it.
  ASSERT_EQ(pclose(p), 0);
  // Three flags and a line feed make 4 bytes per sample; the loop below indexes by that width, so
  // a wrong size must stop the test here.
  ASSERT_EQ(out.size(), samples.size() * 4) << out;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const bool alnum = out[i * 4] == '1';
    const bool numeric = out[i * 4 + 1] == '1';
    const bool decimal = out[i * 4 + 2] == '1';
    std::string c;
    append_utf8(c, samples[i]);
    const bool paren = samples[i] == U'(' || samples[i] == U'（';
    // A decimal digit before "1." joins the number itself instead of standing before it.
    if (!decimal) {
      // Only one number is in the text, so the result is 1 when it is accepted and 0 when its
      // neighbour blocks it.
      EXPECT_EQ(estimate_expected_count(c + "1."), (alnum || paren) ? 0u : 1u) << c;
    }
    // Letters after the number do not block it, so only the numeric flag matters on this side: 1.a
    // gives 1, 1.² gives 0.
    EXPECT_EQ(estimate_expected_count("1." + c), numeric ? 0u : 1u) << c;
  }
}

// The digit style finds 1 and 2, the ordinal style 1 to 3, so every thread must get 3. Run on its
// own, this test also has the threads compete for the first construction of the patterns.
TEST(EstimateExpectedCount, ParallelCallsShareThePatterns) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock; the values are read only after the joins.
  std::vector<std::uint64_t> got(8);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back(
        [&got, i] { got[i] = estimate_expected_count("1. a 2. b 第1题 第2题 第3题"); });
  }
  for (auto& t : threads) t.join();
  for (std::uint64_t g : got) EXPECT_EQ(g, 3u);
}

// Probes both sides of each limit, such as 49 and 50, so that a < turned into <= is caught.
TEST(CountBucket, Boundaries) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "<50"},         {49, "<50"},           {50, "50-200"},      {199, "50-200"},
      {200, "200-500"},   {499, "200-500"},      {500, "500-1k"},     {999, "500-1k"},
      {1000, "1k-3k"},    {2999, "1k-3k"},       {3000, "3k-10k"},    {9999, "3k-10k"},
      {10000, "10k-30k"}, {29999, "10k-30k"},    {30000, "30k-100k"}, {99999, "30k-100k"},
      {100000, "100k+"},  {UINT64_MAX, "100k+"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(count_bucket(x), want) << x;
}

// Records events through a sink that captures this. The sink must not outlive the fixture, so the
// destructor puts the previous one back before the members it uses are destroyed.
class CountCheckTelemetry : public ::testing::Test {
 protected:
  CountCheckTelemetry() {
    previous_ = set_telemetry_sink([this](std::string_view name, const json::Value& props) {
      std::lock_guard lock(mu_);
      // Properties that cannot be written as text show up as ?, which then fails the comparison.
      events_.push_back(std::string(name) + " " + json::to_text(props).value_or("?"));
    });
  }
  ~CountCheckTelemetry() override { set_telemetry_sink(std::move(previous_)); }
  // Gives a copy made under the lock, so the caller can compare it while the sink stays installed.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  TelemetrySink previous_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(CountCheckTelemetry, EventsInOrderWithBuckets) {
  track_import_count_check(0, 7, 7, CountRetryOutcome::NotNeeded);
  track_import_count_check(120, 100, 120, CountRetryOutcome::Matched);
  // The first answer lacks 300 - 180 = 120 and the second 300 - 250 = 50, both in the 50-200
  // bucket. This is the one call here that sends all three events.
  track_import_count_check(300, 180, 250, CountRetryOutcome::Mismatch);
  track_import_count_check(40, 41, 41, CountRetryOutcome::NotNeeded);
  // A failed re-ask sends the first mismatch and the closing event, but no retry mismatch.
  track_import_count_check(20, 10, 10, CountRetryOutcome::Failed);
  const std::vector<std::string> want = {
      R"(question_import_count_checked {"checkable":false,"initialMismatch":false,"hasMissing":false,"retryOutcome":"not_needed","expectedCountBucket":"<50","actualCountBucket":"<50","missingCountBucket":"<50"})",
      R"(question_import_count_mismatch {"expectedCountBucket":"50-200","actualCountBucket":"50-200","missingCountBucket":"<50","hasMissing":true})",
      R"(question_import_count_checked {"checkable":true,"initialMismatch":true,"hasMissing":false,"retryOutcome":"matched","expectedCountBucket":"50-200","actualCountBucket":"50-200","missingCountBucket":"<50"})",
      R"(question_import_count_mismatch {"expectedCountBucket":"200-500","actualCountBucket":"50-200","missingCountBucket":"50-200","hasMissing":true})",
      R"(question_import_count_retry_mismatch {"expectedCountBucket":"200-500","actualCountBucket":"200-500","missingCountBucket":"50-200","hasMissing":true})",
      R"(question_import_count_checked {"checkable":true,"initialMismatch":true,"hasMissing":true,"retryOutcome":"mismatch","expectedCountBucket":"200-500","actualCountBucket":"200-500","missingCountBucket":"50-200"})",
      R"(question_import_count_checked {"checkable":true,"initialMismatch":false,"hasMissing":false,"retryOutcome":"not_needed","expectedCountBucket":"<50","actualCountBucket":"<50","missingCountBucket":"<50"})",
      R"(question_import_count_mismatch {"expectedCountBucket":"<50","actualCountBucket":"<50","missingCountBucket":"<50","hasMissing":true})",
      R"(question_import_count_checked {"checkable":true,"initialMismatch":true,"hasMissing":true,"retryOutcome":"failed","expectedCountBucket":"<50","actualCountBucket":"<50","missingCountBucket":"<50"})",
  };
  // Compares whole lines, so the order of the events and of the keys inside each one counts as
  // well.
  EXPECT_EQ(events(), want);
}

}  // namespace
}  // namespace kovrin::app
