/*
 * Checks the duplicate-detection forms and the content hash against tables of inputs and expected
 * texts. Normalization is also compared with a fixture file of hex-encoded rows, found through the
 * KOVRIN_SOURCE_DIR macro, so the build must define it as a string literal.
 */
#include "src/dedup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace kovrin {
namespace {

// Reads two hex digits per byte, so "414a" gives "AJ"; a single digit left at the end is ignored,
// and std::stoi throws when a pair holds no number.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// "É" stays a capital because lowering covers ASCII only, while "e" plus a combining accent is
// composed into "é".
TEST(NormalizeDedupText, Folding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Ａ，Ｂ\u3002 \u201cx\u201d", "a,b.\"x\""},
      {" \t\u3000\u200b\u200c\u200d\ufeff\u2028\n\u00a0", ""},
      {"É", "É"},
      {"e\u0301", "é"},
      {"\u2018a\u2019", "'a'"},
      {"ＡＢＣ abc", "abcabc"},
      {"\ufe56\ufe55", "?:"},  // small forms fold through NFKC
      {"第１题：求值！", "第1题:求值!"},
      {"\xff", "\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_dedup_text(c.in), c.out) << c.in;
}

// dedup_nfkc.tsv is written by gen_dedup_nfkc.py from Python's unicodedata.
TEST(NormalizeDedupText, AgreesWithPythonOnFixture) {
  std::ifstream in(KOVRIN_SOURCE_DIR "/src/testdata/dedup_nfkc.tsv");
  ASSERT_TRUE(in) << "missing fixture";
  std::string line;
  int rows = 0, changed = 0;
  while (std::getline(in, line)) {
    const auto t1 = line.find('\t');
    // Without a first tab, t1 + 1 wraps to 0 and this search finds nothing either, so the one
    // check below covers both tabs.
    const auto t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    const std::string input = unhex(std::string_view(line).substr(0, t1));
    const std::string want = unhex(std::string_view(line).substr(t1 + 1, t2 - t1 - 1));
    EXPECT_EQ(normalize_dedup_text(input), want) << line.substr(t2 + 1);
    if (input != want) ++changed;
    ++rows;
  }
  // An empty or cut fixture would pass the loop unnoticed; the second bound keeps rows that
  // normalization leaves alone from making up the whole file.
  EXPECT_GT(rows, 800);
  EXPECT_GT(changed, 500);
}

TEST(Fnv1a64Hex, ReferenceVectors) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
      {"abc", "e71fa2190541574b"},
      {std::string(1, '\0'), "af63bd4c8601b7df"},
      {"题目", "50456edf493b41ea"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fnv1a64_hex(c.in), c.out) << c.in;
    // Sixteen digits for 64 bits: leading zeros must not be dropped.
    EXPECT_EQ(fnv1a64_hex(c.in).size(), 16u);
  }
}

TEST(StripDelimited, Spans) {
  struct Case {
    std::string text, open, close, out;
  } cases[] = {
      {"a[1]b", "[", "]", "a[1]b"},  // "]" followed by a letter does not close
      {"a[1] b[2]", "[", "]", "a b"}, {"x\\iffalse 7\\fill 8\\fi y", "\\iffalse", "\\fi", "x y"},
      {"[a[b] c]", "[", "]", " c]"},  // no nesting
      {"a[open", "[", "]", "a[open"}, {"a[1]2[3", "[", "]", "a2[3"},
      {"none", "[", "]", "none"},     {"[x]", "[", "]", ""},
      {"[x]é", "[", "]", "é"},  // only ASCII letters keep a close from counting
  };
  for (const auto& c : cases) EXPECT_EQ(strip_delimited(c.text, c.open, c.close), c.out) << c.text;
}

// "3.14" yields two runs, "3" and "14", and "14" sorts first as text.
TEST(DigitSignature, Runs) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"1+2=3 [4] \\begin{solution}5\\end{solution}", "1,2,3"},
      {"10 9 10", "10,10,9"},
      {"x\\iffalse 7\\fill 8\\fi y9", "9"},
      {"a[1]b 2", "1,2"},
      {"3.14", "14,3"},
      {"no digits", ""},
      {"１２", ""},  // only ASCII digits count
      {"007 7", "007,7"},
      {"\\begin{solution}1", "1"},  // unclosed solution stays
  };
  for (const auto& c : cases) EXPECT_EQ(digit_signature(c.in), c.out) << c.in;
}

// "函数f" takes seven bytes but is one piece, as pieces are counted in characters.
TEST(CharTrigrams, DistinctInFirstOrder) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V out;
  } cases[] = {
      {"ab", {}},        {"", {}},
      {"abc", {"abc"}},  {"abcabc", {"abc", "bca", "cab"}},
      {"aaaa", {"aaa"}}, {"函数f(x)", {"函数f", "数f(", "f(x", "(x)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(char_trigrams(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kovrin
