/*
 * Checks how a long text is cut into windows, with bounds compared as character positions although
 * the segments carry byte offsets. A table covers hard cuts, snapping to blank lines and the rules
 * that keep windows moving forward. Two further tests look at runs of line feeds and multi-byte
 * text, and a randomized one checks properties that hold for any cut positions: full coverage, no
 * gaps, bounded length and progress.
 */
#include "src/segment.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace kovrin {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Segment bounds in characters, so that cases read as the character positions they mean.
Spans char_spans(std::string_view text, const std::vector<TextSegment>& segs) {
  Spans out;
  for (const auto& s : segs) {
    // Ties the copied text to its offsets, so each test that goes through this helper also checks
    // that the two agree.
    EXPECT_EQ(s.text, text.substr(s.start, s.end - s.start));
    out.emplace_back(utf8_char_count(text.substr(0, s.start)),
                     utf8_char_count(text.substr(0, s.end)));
  }
  return out;
}

// `n` characters of filler with "\n\n" ending at each of `breaks` (character positions).
std::string text_with_breaks(std::size_t n, std::vector<std::size_t> breaks,
                             std::string_view fill = "a") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    bool lf = false;
    // A break position is the end of the pair, so the line feeds take the two characters before
    // it: for 420 they are characters 418 and 419.
    for (std::size_t b : breaks) lf = lf || i + 1 == b || i + 2 == b;
    s.append(lf ? std::string_view("\n") : fill);
  }
  return s;
}

// Two rows worth tracing. With window 400, snap 50 and a break at 250, the radius grows 50, 100,
// 200 before the region [200, 500] takes in the pair. With window 300 and a break at 1390, the
// first search stops at 300 + 900 = 1200 and the cut stays at 300; the second window's nominal cut
// is 600, its search reaches 1500, and the break is found.
TEST(SplitNumberedSegments, Windows) {
  struct Case {
    const char* what;
    std::string text;
    // All three are counts of characters, in the order the function takes them.
    std::size_t window, overlap, snap;
    Spans want;
  } cases[] = {
      {"empty", "", 400, 50, 0, {}},
      {"exactly one window", std::string(400, 'a'), 400, 50, 0, {{0, 400}}},
      {"one more", std::string(401, 'a'), 400, 50, 0, {{0, 400}, {350, 401}}},
      {"hard cuts", std::string(1000, 'a'), 400, 50, 0, {{0, 400}, {350, 750}, {700, 1000}}},
      {"hard cuts ignore blank lines",
       text_with_breaks(1000, {390}),
       400,
       50,
       0,
       {{0, 400}, {350, 750}, {700, 1000}}},
      {"snap to a paragraph",
       text_with_breaks(9000, {7800}),
       8000,
       400,
       300,
       {{0, 7800}, {7400, 9000}}},
      {"no blank line: nominal cuts",
       std::string(24000, 'a'),
       8000,
       400,
       300,
       {{0, 8000}, {7600, 15600}, {15200, 23200}, {22800, 24000}}},
      {"tie goes to the earlier break",
       text_with_breaks(500, {380, 420}),
       400,
       0,
       50,
       {{0, 380}, {380, 500}}},
      {"nearer break wins", text_with_breaks(500, {370, 410}), 400, 0, 50, {{0, 410}, {410, 500}}},
      {"break beyond the nominal cut",
       text_with_breaks(500, {430}),
       400,
       0,
       50,
       {{0, 430}, {430, 500}}},
      {"radius doubles until a break",
       text_with_breaks(500, {250}),
       400,
       0,
       50,
       {{0, 250}, {250, 500}}},
      {"search reaches three windows, no further",
       text_with_breaks(2000, {1390}),
       300,
       0,
       10,
       {{0, 300}, {300, 1390}, {1390, 1690}, {1690, 1990}, {1990, 2000}}},
      {"break at the window's start does not count",
       text_with_breaks(1000, {400}),
       400,
       0,
       5,
       {{0, 400}, {400, 800}, {800, 1000}}},
      {"the break that ended a window is not found again",
       text_with_breaks(20000, {7800}),
       8000,
       400,
       300,
       {{0, 7800}, {7400, 15400}, {15000, 20000}}},
      {"overlap larger than the cut: next start is the cut",
       std::string(30, 'a'),
       10,
       20,
       0,
       {{0, 10}, {10, 20}, {20, 30}}},
      {"overlap equal to window: moves to the cut",
       std::string(25, 'a'),
       10,
       10,
       0,
       {{0, 10}, {10, 20}, {20, 25}}},
      {"window of zero keeps the text whole", std::string(5, 'a'), 0, 0, 0, {{0, 5}}},
  };
  for (const auto& c : cases) {
    const auto segs = split_numbered_segments(c.text, c.window, c.overlap, c.snap);
    EXPECT_EQ(char_spans(c.text, segs), c.want) << c.what;
  }
}

TEST(SplitNumberedSegments, ThreeLineFeedsHoldOnePair) {
  // Line feeds at characters 397, 398, 399: the pair is 397-398, the candidate 399.
  std::string text(800, 'a');
  text[397] = text[398] = text[399] = '\n';
  // The search resumes after a whole pair, so 398-399 is not tried as a second one. It would end
  // at 400, the nominal cut itself, and would win over 399.
  EXPECT_EQ(char_spans(text, split_numbered_segments(text, 400, 0, 5)),
            (Spans{{0, 399}, {399, 799}, {799, 800}}));
}

TEST(SplitNumberedSegments, CjkCountsCharactersAndReturnsByteOffsets) {
  const std::string text = text_with_breaks(1000, {420}, "题");
  const auto segs = split_numbered_segments(text, 400, 50, 30);
  // Stops the test here on a wrong count, since the next lines index into the result.
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].start, 0u);
  EXPECT_EQ(segs[0].end, 418u * 3 + 2);  // 418 CJK characters and the two line feeds
  // The second window starts at 420 - 50 = 370 and ends at its nominal 770, because the sole
  // break, at 420, is not past the previous cut.
  EXPECT_EQ(char_spans(text, segs), (Spans{{0, 420}, {370, 770}, {720, 1000}}));
}

TEST(SplitNumberedSegments, RandomTextsKeepTheInvariants) {
  // The fixed seed gives the same texts on each run, so a failing round can be reproduced.
  std::mt19937 rng(7);
  const std::string_view pieces[] = {"a", "题", "\n", "\n\n", "😀", " "};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 600);
    for (int i = 0; i < len; ++i) text.append(pieces[rng() % std::size(pieces)]);
    // The window is at least 1 and the overlap stays below it, as the header asks of callers; the
    // progress checks below depend on that.
    const std::size_t window = 1 + rng() % 80, overlap = rng() % window, snap = rng() % 60;
    const auto segs = split_numbered_segments(text, window, overlap, snap);
    if (text.empty()) {
      EXPECT_TRUE(segs.empty());
      continue;
    }
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs.front().start, 0u);
    EXPECT_EQ(segs.back().end, text.size());
    const std::size_t n = utf8_char_count(text);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const auto& s = segs[i];
      ASSERT_LT(s.start, s.end);
      EXPECT_TRUE(is_valid_utf8(s.text)) << "cut inside a character";
      const std::size_t chars = utf8_char_count(s.text);
      if (snap == 0 && i + 1 < segs.size()) {
        EXPECT_EQ(chars, window);
      }
      // A cut lies at most 3 × window past the nominal one, which is itself at most one window
      // past the start, hence the factor 4.
      EXPECT_LE(chars, std::min(n, 4 * window));
      if (i > 0) {
        EXPECT_GT(s.start, segs[i - 1].start);
        EXPECT_LE(s.start, segs[i - 1].end);  // no gap between windows
        EXPECT_GT(s.end, segs[i - 1].end);    // every window brings new text
      }
    }
  }
}

}  // namespace
}  // namespace kovrin
