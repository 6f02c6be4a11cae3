/*
 * Builds small SVG texts from page pieces and compares the fingerprints with each other, so no
 * hash value is written down. Each case varies one thing, be it the offset, body, height or
 * background, to show whether it counts.
 */
#include "render/page_fingerprint.hpp"

#include <gtest/gtest.h>

namespace kovrin::render {
namespace {

// An empty `offset` leaves out the transform, as for a first page. The body sits in an inner
// group, so finding the page's end takes nested counting.
std::string page(std::string_view body, std::string_view offset = {}, bool background = true) {
  std::string out;
  if (background)
    out += "    <path class=\"typst-shape\" fill=\"#ffffff\" d=\"M 0 0v 100 h 50 v -100 Z \"/>\n";
  out += offset.empty() ? "    <g>\n"
                        : "    <g transform=\"matrix(1 0 0 1 0 " + std::string(offset) + ")\">\n";
  out += "        <g class=\"typst-text\"><use xlink:href=\"#g1\" x=\"0\"/>" + std::string(body) +
         "</g>\n";
  out += "    </g>\n";
  return out;
}

// The defs after the pages hold a path of their own, and must add neither a page nor a background.
std::string svg(double height, const std::string& pages) {
  return "<svg class=\"typst-doc\" viewBox=\"0 0 50 " + std::to_string(height) +
         "\" width=\"50pt\">\n" + pages +
         "    <defs id=\"glyph\"><symbol id=\"g1\"><path d=\"M 0 0\"/></symbol></defs>\n</svg>";
}

TEST(PageFingerprintTest, OnePerPageEqualForEqualPagesWhereverTheyStand) {
  auto three = plain_svg_page_fingerprints(svg(
      300, page("<text>A</text>") + page("<text>B</text>", "100") + page("<text>A</text>", "200")));
  ASSERT_TRUE(three) << three.error();
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0], (*three)[2]);  // same page at another offset
  EXPECT_NE((*three)[0], (*three)[1]);

  auto changed = plain_svg_page_fingerprints(svg(
      300, page("<text>A</text>") + page("<text>X</text>", "100") + page("<text>A</text>", "200")));
  ASSERT_TRUE(changed);
  // A change in the middle page leaves its neighbours' fingerprints as they were.
  EXPECT_EQ((*changed)[0], (*three)[0]);
  EXPECT_NE((*changed)[1], (*three)[1]);
  EXPECT_EQ((*changed)[2], (*three)[2]);
}

TEST(PageFingerprintTest, SizeAndBackgroundCount) {
  // The second page starts at 100 of 150, so it is 50 high. The bodies and backgrounds are equal,
  // which leaves the size as the one difference.
  auto tall =
      plain_svg_page_fingerprints(svg(150, page("<text>A</text>") + page("<text>A</text>", "100")));
  ASSERT_TRUE(tall);
  EXPECT_NE((*tall)[0], (*tall)[1]);  // 100 high against 50 high
  auto bare = plain_svg_page_fingerprints(svg(100, page("<text>A</text>", {}, false)));
  auto filled = plain_svg_page_fingerprints(svg(100, page("<text>A</text>")));
  ASSERT_TRUE(bare && filled);
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_NE((*bare)[0], (*filled)[0]);
}

TEST(PageFingerprintTest, RefusesWhatIsNotAPlainSvg) {
  // The three fail for different reasons: no root element, no viewBox, and an outer group still
  // open when the text ends.
  EXPECT_FALSE(plain_svg_page_fingerprints("<html></html>"));
  EXPECT_FALSE(plain_svg_page_fingerprints("<svg width=\"1\">"));
  EXPECT_FALSE(plain_svg_page_fingerprints("<svg viewBox=\"0 0 1 1\">\n<g><g></g>"));
}

}  // namespace
}  // namespace kovrin::render
