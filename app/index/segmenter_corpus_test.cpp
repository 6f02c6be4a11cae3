// The segmenter against python3-jieba's own search-mode cut of a large corpus of
// exam-question texts (testdata/make_segmenter_corpus.py).
#include "app/index/testdata/segmenter_corpus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "app/index/segmenter.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

using testdata::CorpusLine;

const std::vector<CorpusLine>& corpus() {
  static const std::vector<CorpusLine> lines = [] {
    auto read = testdata::read_segmenter_corpus(std::string(KOVRIN_SOURCE_DIR "/") +
                                                testdata::kSegmenterCorpusPath);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
    return read ? std::move(*read) : std::vector<CorpusLine>{};
  }();
  return lines;
}

// Where two joined cuts first part, with a little context of each, for the failure message.
std::string first_difference(std::string_view ours, std::string_view theirs) {
  std::size_t at = 0;
  while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) ++at;
  // Back up to a character boundary so the excerpt is valid UTF-8.
  while (at > 0 && at < ours.size() && (static_cast<unsigned char>(ours[at]) & 0xC0) == 0x80) --at;
  const std::size_t from = at > 60 ? at - 60 : 0;
  auto excerpt = [&](std::string_view s) {
    std::size_t begin = from;
    while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    std::size_t end = std::min(s.size(), at + 60);
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    return std::string(s.substr(begin, end - begin));
  };
  return "\n  ours:  …" + excerpt(ours) + "…\n  jieba: …" + excerpt(theirs) + "…";
}

TEST(SegmenterCorpus, CorpusIsLargeAndVaried) {
  // A reader or fixture fault must not let the comparison below pass on little or nothing.
  const auto& lines = corpus();
  ASSERT_GE(lines.size(), 500u);
  std::size_t chars = 0;
  bool line_feed = false, crlf = false, latex = false, full_width = false, half_width = false,
       latin = false, tab = false;
  for (const auto& l : lines) {
    chars += utf8_char_count(l.input);
    line_feed = line_feed || l.input.find('\n') != std::string::npos;
    crlf = crlf || l.input.find("\r\n") != std::string::npos;
    tab = tab || l.input.find('\t') != std::string::npos;
    latex = latex || l.input.find("\\frac{") != std::string::npos;
    full_width = full_width || l.input.find("，") != std::string::npos;
    half_width = half_width || l.input.find(", ") != std::string::npos;
    latin = latin || l.input.find("the ") != std::string::npos;
    EXPECT_FALSE(l.expected.empty() && !l.input.empty()) << "line " << l.line;
  }
  EXPECT_GE(chars, 100'000u);
  EXPECT_TRUE(line_feed);
  EXPECT_TRUE(crlf);
  EXPECT_TRUE(tab);
  EXPECT_TRUE(latex);
  EXPECT_TRUE(full_width);
  EXPECT_TRUE(half_width);
  EXPECT_TRUE(latin);
}

TEST(SegmenterCorpus, SearchCutMatchesJiebaOnEveryLine) {
  const auto& lines = corpus();
  ASSERT_FALSE(lines.empty());
  std::size_t mismatches = 0;
  for (const auto& l : lines) {
    const std::string ours = tokenize_for_index(l.input);
    if (ours == l.expected) continue;
    // Report a few in full; the count says how widespread a fault is.
    if (++mismatches <= 10) {
      ADD_FAILURE() << "line " << l.line << first_difference(ours, l.expected);
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << lines.size() << " lines";
}

}  // namespace
}  // namespace kovrin::app
