#include "app/answer_pairing/pairing_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrin::app {
namespace {

TEST(PairingTextKey, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3．已知 $x^2=4$，求 x。", "已知x24求x"},
      {"\\textbf{注意} 1. 计算", "注意1计算"},
      {"12、ABC", "abc"},
      {"1234. x", "1234x"},
      {"  7 . 求值", "求值"},
      {"，。！？$^=", ""},
      {"①Ⅻ题", "1xii题"},  // the normaliser folds compatibility forms first
      {"甲〇٣", "甲〇٣"},  // Nl and non-ASCII Nd stay
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pairing_text_key(text), want) << text;
  EXPECT_EQ(pairing_text_key(std::string(300, 'q')), std::string(120, 'q'));
  std::string han;
  for (int i = 0; i < 200; ++i) han += "题";
  EXPECT_EQ(pairing_text_key(han).size(), 120u * 3);  // counted in characters, not bytes
}

TEST(BigramSimilarity, HandComputedValues) {
  // abcdefg / abcdefx: bigrams ab bc cd de ef fg vs … ef fx: 5 common of 6 each, 10 / 12.
  EXPECT_DOUBLE_EQ(bigram_similarity("abcdefg", "abcdefx"), 10.0 / 12.0);
  EXPECT_DOUBLE_EQ(bigram_similarity("abcdefgh", "abcdef"), 1.0);
  EXPECT_DOUBLE_EQ(bigram_similarity("abc", "abcdef"), 1.0);
  EXPECT_DOUBLE_EQ(bigram_similarity("abd", "abcdef"), 0.0);
  EXPECT_DOUBLE_EQ(bigram_similarity("", "abc"), 0.0);
  EXPECT_DOUBLE_EQ(bigram_similarity("aaaaaa", "aaaaab"), 0.8);
  // 已知函数求值 / 已知函数求解: 已知 知函 函数 数求 common, 求值≠求解: 8 / 10.
  EXPECT_DOUBLE_EQ(bigram_similarity("已知函数求值", "已知函数求解"), 0.8);
}

}  // namespace
}  // namespace kovrin::app
