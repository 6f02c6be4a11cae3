/*
 * Pins the id encoding with fixed values, then drives the generator through its branches by
 * setting the fake clock and the stored state. A threaded test uses the generator without a fake
 * clock, and the last test covers reserved names.
 */
#include "src/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/clock.hpp"

namespace kovrin {
namespace {

TEST(QuestionId, EncodesReferenceValues) {
  EXPECT_EQ(encode_question_id(1700000000000ULL, 12345), "065wzsb800c1s");
  EXPECT_EQ(encode_question_id(1700000000000ULL, 12346), "065wzsb800c1t");
  EXPECT_EQ(encode_question_id(0, 0), "0000000000000");
  // The lowest time bit sits just above the 17 counter bits, so it appears as 4 in the tenth
  // digit.
  EXPECT_EQ(encode_question_id(1, 0), "0000000004000");
  EXPECT_EQ(encode_question_id(0, 131071), "0000000003zzz");
}

TEST(QuestionId, SameMillisecondCountsUpAndCarriesIntoTime) {
  ScopedFakeClock clock(1700000000000);
  // Stored time equals the clock, so the counter path runs and no random value enters the result.
  internal::reset_question_id_state(1700000000000ULL, 12345);
  EXPECT_EQ(new_question_id(false), "065wzsb800c1t");
  internal::reset_question_id_state(1700000000000ULL, 131071);
  EXPECT_EQ(new_question_id(false), encode_question_id(1700000000001ULL, 0));
}

TEST(QuestionId, ClockGoingBackStillIncreases) {
  ScopedFakeClock clock(1700000000000);
  internal::reset_question_id_state(0, 0);
  std::string prev = new_question_id(false);
  clock.set(1700000000000 - 3600 * 1000);
  for (int i = 0; i < 50; ++i) {
    std::string next = new_question_id(false);
    EXPECT_LT(prev, next);
    // Fifty steps can carry into the time at most once. This start time is a multiple of 8, so
    // adding 1 changes the tenth digit and leaves the first nine alone.
    EXPECT_EQ(next.substr(0, 9), prev.substr(0, 9));  // M stays
    prev = next;
  }
}

// The clock stands still, so the second call moves to the stored time plus one.
TEST(QuestionId, StrictFlagGivesDistinctMilliseconds) {
  ScopedFakeClock clock(1700000000000);
  internal::reset_question_id_state(0, 0);
  std::string a = new_question_id(true);
  std::string b = new_question_id(true);
  EXPECT_EQ(a.substr(0, 9), encode_question_id(1700000000000ULL, 0).substr(0, 9));
  EXPECT_EQ(b.substr(0, 9), encode_question_id(1700000000001ULL, 0).substr(0, 9));
}

TEST(QuestionId, ConcurrentIdsAreUniqueAndValid) {
  internal::reset_question_id_state(0, 0);
  std::vector<std::vector<std::string>> per(8);
  std::vector<std::thread> threads;
  for (auto& v : per)
    threads.emplace_back([&v] {
      // Each thread fills its own vector, so the test needs no lock of its own.
      for (int i = 0; i < 2000; ++i) v.push_back(new_question_id(false));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : per) {
    // Order is checked within one thread, since calls from different threads interleave freely.
    for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);
    for (const auto& id : v) {
      ASSERT_EQ(id.size(), 13u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdefghjkmnpqrstvwxyz"), std::string::npos);
      all.insert(id);
    }
  }
  // The set drops duplicates, so 8 * 2000 entries remain only if all ids differ.
  EXPECT_EQ(all.size(), 16000u);
}

TEST(ReservedName, WholeNameIgnoringAsciiCase) {
  for (const char* yes : {"CON", "con", "Lpt9", "nul", "COM1", "aux"})
    EXPECT_TRUE(is_windows_reserved_name(yes)) << yes;
  // Near misses: digits outside 1 to 9, longer words, an extension and a trailing space.
  for (const char* no : {"", "com0", "con1", "console", "aux.tex", "con ", "lpt10"})
    EXPECT_FALSE(is_windows_reserved_name(no)) << no;
}

}  // namespace
}  // namespace kovrin
