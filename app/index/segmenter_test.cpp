#include "app/index/segmenter.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "app/index/segmenter_internal.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// One row of the table that jieba itself produced (testdata/make_segmenter_cases.py).
struct Case {
  std::size_t line;
  std::string input;
  std::vector<std::string> cut;
  std::vector<std::string> search;
};

std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
    } else if (field.substr(i, 2) == "\\\\") {
      out.push_back('\\');
      ++i;
    } else {
      // "\u{hex}"
      const std::size_t close = field.find('}', i);
      EXPECT_TRUE(field.substr(i, 3) == "\\u{" && close != std::string_view::npos) << field;
      append_utf8(out, static_cast<char32_t>(std::stoul(
                           std::string(field.substr(i + 3, close - i - 3)), nullptr, 16)));
      i = close;
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::vector<std::string> tokens_of(std::string_view field) {
  std::vector<std::string> out;
  if (field.empty()) return out;
  for (auto t : split(field, ' ')) out.push_back(unescape(t));
  return out;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    std::vector<Case> rows;
    std::ifstream in(KOVRIN_SOURCE_DIR "/app/index/testdata/segmenter_cases.tsv", std::ios::binary);
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (line.starts_with("#")) continue;
      const auto fields = split(line, '\t');
      EXPECT_EQ(fields.size(), 3u) << "line " << number;
      if (fields.size() != 3) continue;
      rows.push_back({number, unescape(fields[0]), tokens_of(fields[1]), tokens_of(fields[2])});
    }
    return rows;
  }();
  return all;
}

std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

std::string joined(const std::vector<std::string>& tokens) {
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) out += (i ? " " : "") + tokens[i];
  return out;
}

TEST(Segmenter, FixtureCoversTheVariedSentences) {
  // A parser or fixture fault must not let the comparisons below pass on nothing.
  ASSERT_GE(cases().size(), 300u);
  bool empty_input = false;
  bool crlf = false;
  for (const auto& c : cases()) {
    empty_input = empty_input || c.input.empty();
    crlf = crlf || c.input.find("\r\n") != std::string::npos;
  }
  EXPECT_TRUE(empty_input);
  EXPECT_TRUE(crlf);
}

TEST(Segmenter, AccurateCutMatchesJieba) {
  const auto& seg = internal::process_segmenter().get();
  for (const auto& c : cases()) {
    EXPECT_EQ(strings(seg.cut(c.input)), c.cut) << "line " << c.line << ": " << c.input;
  }
}

TEST(Segmenter, SearchCutMatchesJieba) {
  for (const auto& c : cases()) {
    EXPECT_EQ(strings(cut_for_search(c.input)), c.search) << "line " << c.line << ": " << c.input;
  }
}

TEST(Segmenter, IndexTextIsTheSearchTokensJoinedBySpaces) {
  for (const auto& c : cases()) {
    const std::string expected = joined(c.search);
    EXPECT_EQ(tokenize_for_index(c.input), expected) << "line " << c.line << ": " << c.input;
    EXPECT_EQ(segment_for_search(c.input), expected) << "line " << c.line;
  }
}

TEST(Segmenter, InvalidUtf8BytesBecomeOneByteTokens) {
  struct Row {
    std::string input;
    std::vector<std::string> tokens;
  };
  const std::vector<Row> rows = {
      {"\xff", {"\xff"}},
      {"中\xff国", {"中", "\xff", "国"}},
      {"ab\xc3", {"ab", "\xc3"}},
      {"\xe4\xb8", {"\xe4", "\xb8"}},
      {"\xe4\xb8国家", {"\xe4", "\xb8", "国家"}},
      {"\xed\xa0\x80x", {"\xed", "\xa0", "\x80", "x"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(strings(cut_for_search(r.input)), r.tokens) << r.input;
  }
}

std::vector<std::string> search_tokens(const internal::Segmenter& seg, const std::string& text) {
  return strings(seg.cut_for_search(text));
}

TEST(Segmenter, ConcurrentFirstUseLoadsOnce) {
  internal::SegmenterCell cell;
  ASSERT_EQ(cell.loads(), 0);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const internal::Segmenter*> seen(kThreads, nullptr);
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      const auto& seg = cell.get();
      seen[t] = &seg;
      // Each thread walks the table from another starting row, so different texts are cut at
      // the same moment.
      const auto& all = cases();
      for (std::size_t k = 0; k < all.size(); ++k) {
        const auto& c = all[(k + static_cast<std::size_t>(t) * 37) % all.size()];
        if (search_tokens(seg, c.input) != c.search) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cell.loads(), 1);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

TEST(Segmenter, ProcessWideSegmenterServesConcurrentCallersAndTheWarmUp) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      if (t % 4 == 0) warm_word_segmenter();
      const auto& all = cases();
      for (std::size_t k = 0; k < all.size(); ++k) {
        const auto& c = all[(k * 7 + static_cast<std::size_t>(t)) % all.size()];
        if (tokenize_for_index(c.input) != joined(c.search)) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(internal::process_segmenter().loads(), 1);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

std::vector<unsigned char> compress(const std::vector<unsigned char>& data) {
  std::vector<unsigned char> out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(Segmenter, DamagedBlobsAreRefused) {
  const auto blob = internal::segmenter_blob();
  ASSERT_TRUE(internal::Segmenter::from_blob(blob).has_value());

  std::vector<unsigned char> payload(ZSTD_getFrameContentSize(blob.data(), blob.size()));
  ASSERT_EQ(ZSTD_decompress(payload.data(), payload.size(), blob.data(), blob.size()),
            payload.size());

  EXPECT_FALSE(internal::Segmenter::from_blob({}).has_value());
  EXPECT_FALSE(internal::Segmenter::from_blob(blob.first(blob.size() / 2)).has_value());

  auto bad_magic = payload;
  bad_magic[0] = 'X';
  EXPECT_FALSE(internal::Segmenter::from_blob(compress(bad_magic)).has_value());
  auto trailing = payload;
  trailing.push_back(0);
  EXPECT_FALSE(internal::Segmenter::from_blob(compress(trailing)).has_value());

  // Cut the payload inside the header, the trie streams and the HMM tables.
  const std::vector<std::size_t> cuts = {0,
                                         3,
                                         8,
                                         19,
                                         100,
                                         payload.size() / 4,
                                         payload.size() / 2,
                                         payload.size() * 9 / 10,
                                         payload.size() - 9,
                                         payload.size() - 1};
  for (std::size_t n : cuts) {
    const std::vector<unsigned char> part(payload.begin(),
                                          payload.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(internal::Segmenter::from_blob(compress(part)).has_value()) << "cut at " << n;
  }
}

}  // namespace
}  // namespace kovrin::app
