#include "app/index/segmenter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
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

// A long text is cut a piece at a time; the pieces must give exactly the tokens of the whole
// text, whatever stands where a piece would end: a line feed after a carriage return, a
// character of several bytes, invalid bytes, a run of words longer than a piece.
TEST(Segmenter, LongTextsGiveTheTokensOfTheWholeText) {
  std::string corpus;
  for (const auto& c : cases()) corpus += c.input + (c.line % 2 ? "\n" : "\r\n");
  std::string han_run;
  while (han_run.size() < 40'000) han_run += "勾股定理的证明";
  std::string han_commas;  // no byte below 0x80: the pieces end after a full-width comma
  while (han_commas.size() < 60'000) han_commas += "勾股定理的证明，";
  std::string letters(40'000, 'a');
  for (std::size_t i = 7; i < letters.size(); i += 13) letters[i] = 'z';
  std::vector<std::string> texts = {
      corpus + corpus + corpus,
      han_run,
      han_commas,
      han_run + "\n" + corpus + han_run,
      letters + " " + corpus,
      corpus + "\xe4\xb8" + corpus + "\xff" + corpus,
  };
  // Every kind of character at every offset around where the first piece would end.
  for (std::string_view at : {"\r\n", "\r", "\n", " ", "，", "国", "\xe4\xb8", "-", "$"}) {
    for (std::size_t before = 16'370; before < 16'400; ++before) {
      std::string t(before, 'x');
      for (std::size_t i = 5; i < t.size(); i += 9) t[i] = ' ';
      texts.push_back(t + std::string(at) + "中国\r\n" + std::string(20'000, 'y') + "\r");
    }
  }
  for (const std::string& t : texts) {
    const std::string expected = joined(strings(cut_for_search(t)));
    ASSERT_EQ(tokenize_for_index(t), expected) << "a text of " << t.size() << " bytes";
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

// A writable copy of the built-in blob, 8-byte aligned as the compiled-in one is.
class BlobCopy {
 public:
  explicit BlobCopy(std::span<const unsigned char> blob)
      : words_((blob.size() + 8) / 8), size_(blob.size()) {
    std::memcpy(words_.data(), blob.data(), blob.size());
  }
  std::span<const unsigned char> bytes() const {
    return {reinterpret_cast<const unsigned char*>(words_.data()), size_};
  }
  std::size_t size() const { return size_; }
  void resize(std::size_t n) {
    words_.resize((n + 8) / 8);
    size_ = n;
  }
  template <typename T>
  T get(std::size_t at) const {
    T v;
    std::memcpy(&v, bytes().data() + at, sizeof v);
    return v;
  }
  template <typename T>
  void set(std::size_t at, T v) {
    std::memcpy(reinterpret_cast<unsigned char*>(words_.data()) + at, &v, sizeof v);
  }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t size_;
};

// Header fields of the blob (gen_segmenter_data.py): node count at 16, then the offsets of the
// node records, code points, frequencies and root table at 32, 40, 48, 56, the size at 80.
constexpr std::size_t kNodeCount = 16;
constexpr std::size_t kNodesAt = 32;
constexpr std::size_t kCodePointsAt = 40;
constexpr std::size_t kFreqsAt = 48;
constexpr std::size_t kRootAt = 56;
constexpr std::size_t kSizeAt = 80;

using Check = internal::Segmenter::Check;

TEST(Segmenter, BuiltInBlobPassesTheFullCheck) {
  // The process loads the compiled-in blob with the header check only; this is where the
  // rest of it is checked.
  ASSERT_TRUE(internal::Segmenter::from_blob(internal::segmenter_blob(), Check::kFull).has_value());
  // A copy elsewhere cuts exactly as the process-wide segmenter does.
  const BlobCopy copy(internal::segmenter_blob());
  const auto seg = internal::Segmenter::from_blob(copy.bytes());
  ASSERT_TRUE(seg.has_value());
  for (const auto& c : cases()) EXPECT_EQ(search_tokens(*seg, c.input), c.search) << c.line;
}

TEST(Segmenter, DamagedBlobsAreRefused) {
  const BlobCopy good(internal::segmenter_blob());
  ASSERT_TRUE(internal::Segmenter::from_blob(good.bytes(), Check::kHeader).has_value());
  const auto nodes = good.get<std::uint32_t>(kNodeCount);
  const auto node_at = [&](std::uint32_t i) { return good.get<std::uint64_t>(kNodesAt) + 8 * i; };
  const auto cp_at = [&](std::uint32_t i) {
    return good.get<std::uint64_t>(kCodePointsAt) + 4 * i;
  };
  const auto first_child = [&](std::uint32_t i) { return good.get<std::uint32_t>(node_at(i)); };
  // A node with several children, to break the order of siblings.
  std::uint32_t parent = 1;
  while (first_child(parent + 1) - first_child(parent) < 3) ++parent;
  ASSERT_LT(parent, nodes);

  struct Damage {
    const char* what;
    std::function<void(BlobCopy&)> apply;
    bool header_sees_it;  // the constant-time check refuses it too
  };
  const std::vector<Damage> damages = {
      {"empty", [](BlobCopy& b) { b.resize(0); }, true},
      {"cut in the header", [](BlobCopy& b) { b.resize(40); }, true},
      {"cut in half", [](BlobCopy& b) { b.resize(b.size() / 2); }, true},
      {"one byte short", [](BlobCopy& b) { b.resize(b.size() - 1); }, true},
      {"trailing byte", [](BlobCopy& b) { b.resize(b.size() + 1); }, true},
      {"bad magic", [](BlobCopy& b) { b.set<char>(0, 'X'); }, true},
      {"other format", [](BlobCopy& b) { b.set<std::uint32_t>(4, 1); }, true},
      {"size field", [](BlobCopy& b) { b.set<std::uint64_t>(kSizeAt, b.size() + 8); }, true},
      {"node count",
       [](BlobCopy& b) { b.set<std::uint32_t>(kNodeCount, b.get<std::uint32_t>(kNodeCount) + 1); },
       true},
      {"section past the end", [](BlobCopy& b) { b.set<std::uint64_t>(kRootAt, b.size() - 8); },
       true},
      {"misaligned section",
       [](BlobCopy& b) { b.set<std::uint64_t>(kFreqsAt, b.get<std::uint64_t>(kFreqsAt) + 4); },
       true},
      {"child range past the trie",
       [&](BlobCopy& b) { b.set<std::uint32_t>(node_at(nodes - 1), nodes + 5); }, false},
      {"child before its parent",
       [&](BlobCopy& b) { b.set<std::uint32_t>(node_at(parent), parent); }, false},
      {"frequency index out of range",
       [&](BlobCopy& b) { b.set<std::uint32_t>(node_at(parent) + 4, 0xFFFFFFu); }, false},
      {"siblings out of order",
       [&](BlobCopy& b) {
         const auto k = first_child(parent);
         const auto x = b.get<char32_t>(cp_at(k));
         b.set<char32_t>(cp_at(k), b.get<char32_t>(cp_at(k + 1)));
         b.set<char32_t>(cp_at(k + 1), x);
       },
       false},
      {"frequencies out of order",
       [&](BlobCopy& b) {
         const auto at = b.get<std::uint64_t>(kFreqsAt);
         b.set<std::uint64_t>(at + 8, b.get<std::uint64_t>(at + 16));
       },
       false},
      {"root table names another node",
       [&](BlobCopy& b) {
         const auto at = b.get<std::uint64_t>(kRootAt) + 4 * std::uint64_t{U'中'};
         b.set<std::uint32_t>(at, b.get<std::uint32_t>(at) + 1);
       },
       false},
      {"root table misses a child",
       [&](BlobCopy& b) {
         b.set<std::uint32_t>(b.get<std::uint64_t>(kRootAt) + 4 * std::uint64_t{U'中'}, 0);
       },
       false},
  };
  for (const auto& d : damages) {
    BlobCopy bad = good;
    d.apply(bad);
    EXPECT_FALSE(internal::Segmenter::from_blob(bad.bytes(), Check::kFull).has_value()) << d.what;
    EXPECT_EQ(internal::Segmenter::from_blob(bad.bytes(), Check::kHeader).has_value(),
              !d.header_sees_it)
        << d.what;
  }
  // The tables are read in place, so they must lie at the alignment they were written for.
  std::vector<std::uint64_t> words(good.size() / 8 + 2);
  unsigned char* shifted = reinterpret_cast<unsigned char*>(words.data()) + 4;
  std::memcpy(shifted, good.bytes().data(), good.size());
  EXPECT_FALSE(internal::Segmenter::from_blob({shifted, good.size()}).has_value());
}

}  // namespace
}  // namespace kovrin::app
