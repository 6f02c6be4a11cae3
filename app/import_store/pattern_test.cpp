/*
 * Checks find_all on its own through a table of byte ranges, then against a loop over find(). Both
 * tests use static patterns, compiled once, and compare offsets in bytes, not characters.
 */
#include "app/import_store/pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kovrin::app {
namespace {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

Ranges ranges_of(const std::vector<ImportPattern::Match>& matches) {
  Ranges out;
  for (const auto& m : matches) out.emplace_back(m.begin(), m.end());
  return out;
}

TEST(ImportPatternFindAll, EveryMatchLeftToRightWithoutOverlap) {
  static const ImportPattern digits(R"(\d+)", "digits");
  // Matches the empty string wherever there is no x, which drives the stepping after empty
  // matches.
  static const ImportPattern xs("x*", "xs");
  struct Case {
    const char* name;
    // A reference, because patterns cannot be copied.
    const ImportPattern& pattern;
    std::string text;
    std::size_t start;
    Ranges want;
  };
  // The offset case starts inside "12", so its first match is only the "2" at [1,2).
  const Case cases[] = {
      {"several", digits, "a1b22c333", 0, {{1, 2}, {3, 5}, {6, 9}}},
      {"from an offset", digits, "12 34", 1, {{1, 2}, {3, 5}}},
      {"none", digits, "题目", 0, {}},
      // An empty match moves the search one whole character on: 题 is three bytes.
      {"empty matches", xs, "题x", 0, {{0, 0}, {3, 4}, {4, 4}}},
      {"an empty text", xs, "", 0, {{0, 0}}},
      {"not UTF-8", digits, std::string("1\xff") + "2", 0, {}},
      {"past the end", digits, "12", 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ranges_of(c.pattern.find_all(c.text, c.start)), c.want);
  }
}

// The groups of each match are those find() gives at the same place.
TEST(ImportPatternFindAll, GroupsAreThoseOfFind) {
  // The second group is optional, so "乙" matches without it and leaves that group unset.
  static const ImportPattern pair(R"((\p{Han})(\d)?)", "pair");
  const std::string text = "甲1乙丙2";
  const std::vector<ImportPattern::Match> all = pair.find_all(text);
  ASSERT_EQ(all.size(), 3u);
  std::size_t at = 0;
  for (const ImportPattern::Match& m : all) {
    const auto one = pair.find(text, at);
    ASSERT_TRUE(one);
    EXPECT_EQ(m.groups, one->groups);
    // Each match holds at least one character, so this loop moves forward without special care for
    // empty matches.
    at = one->end();
  }
  EXPECT_EQ(all[1].group(text, 1), "乙");
  EXPECT_EQ(all[1].groups[2].first, std::string_view::npos);
  EXPECT_EQ(all[2].group(text, 2), "2");
}

}  // namespace
}  // namespace kovrin::app
