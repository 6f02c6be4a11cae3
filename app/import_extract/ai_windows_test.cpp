/*
 * Pins the limits and byte offsets of the windows in both modes. Multi-byte characters are used
 * throughout, so that a mix-up of characters and bytes shows as a wrong offset or window count.
 */
#include "app/import_extract/ai_windows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrin::app {
namespace {

// Question mode needs this provider kind as well as the model identifier; the built-in one below
// stays in character mode with the same identifier.
const Provider kCustom{ProviderKind::custom, "mine"};
const Provider kBuiltIn{ProviderKind::mi_lm, ""};
constexpr std::string_view kMimo = "xiaomi/mimo-v2.5";

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(IsMimoWindowModel, OnlyTheCustomProviderWithThatExactId) {
  EXPECT_TRUE(is_mimo_window_model(kCustom, kMimo));
  EXPECT_TRUE(is_mimo_window_model(kCustom, " \tXiaomi/MiMo-V2.5 \n"));
  EXPECT_FALSE(is_mimo_window_model(kCustom, "xiaomi/mimo-v2.5x"));
  EXPECT_FALSE(is_mimo_window_model(kCustom, "xiaomi/mimo-v2.6"));
  EXPECT_FALSE(is_mimo_window_model(kBuiltIn, kMimo));
  EXPECT_FALSE(is_mimo_window_model(Provider{ProviderKind::open_ai, ""}, kMimo));
}

TEST(SplitIntoCharWindows, EightThousandCharactersIsOneWindow) {
  // One unit takes one byte and the other three. A limit measured in bytes would cut the second
  // text, which has 24,000 bytes, too early.
  for (std::string_view unit : {"a", "题"}) {
    const std::string text = repeat(unit, 8000);
    const auto one = split_into_char_windows(text);
    ASSERT_EQ(one.size(), 1u) << unit;
    EXPECT_EQ(one[0], (SplitWindow{text, 0, text.size()}));
    const std::string longer = text + std::string(unit);
    const auto more = split_into_char_windows(longer);
    EXPECT_GT(more.size(), 1u) << unit;
    EXPECT_EQ(more.front().start, 0u);
    EXPECT_EQ(more.back().end, longer.size());
  }
  EXPECT_EQ(repeat("题", 8000).size(), 24000u);
}

TEST(SplitIntoAiWindows, ModesAndEmptyText) {
  EXPECT_TRUE(split_into_ai_windows("", kCustom, kMimo).empty());
  EXPECT_EQ(count_ai_windows("", kCustom, kMimo), 0u);
  // Without both provider and model the count uses character mode, where an empty text is still
  // one window, unlike the zero above.
  EXPECT_EQ(count_ai_windows("", std::nullopt, kMimo), 1u);
  EXPECT_EQ(count_ai_windows("", kCustom, std::nullopt), 1u);
  const std::string text = "1. 甲\n2. 乙\n3. 丙\n";
  EXPECT_EQ(count_ai_windows(text, kBuiltIn, kMimo), 1u);  // built-in: character mode
  EXPECT_EQ(count_ai_windows(text, kCustom, kMimo), 3u);   // one per numbered question
  EXPECT_EQ(count_ai_windows(text, std::nullopt, std::nullopt), 1u);
}

TEST(SplitIntoAiWindows, TextBeforeTheFirstNumberBelongsToTheFirstQuestion) {
  const std::string text = "试卷说明\n1. 甲\n2. 乙";
  const auto w = split_into_ai_windows(text, kCustom, kMimo);
  const std::size_t third = text.find("2. 乙");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], (SplitWindow{"试卷说明\n1. 甲\n", 0, third}));
  EXPECT_EQ(w[1], (SplitWindow{"2. 乙", third, text.size()}));
}

TEST(SplitIntoAiWindows, NumberLineStarts) {
  const std::vector<std::pair<std::string, bool>> lines = {
      {"１．全角", true}, {"3、顿号", true},   {"  4）括号", true}, {"\t5)半角", true},
      {"6．点", true},    {"第1题 题", false}, {"(1) 小题", false}, {"x1. 不是", false},
  };
  for (const auto& [line, starts] : lines) {
    // The leading question is needed to tell the results apart: a text with one numbered line and
    // a text with none both give a single window.
    const std::string text = "0. 前\n" + line + "\n";
    EXPECT_EQ(split_into_ai_windows(text, kCustom, kMimo).size(), starts ? 2u : 1u) << line;
  }
}

TEST(SplitIntoAiWindows, LongQuestionIsCutWithOverlap) {
  const std::string head = "甲\n";
  const std::string q = "1. " + repeat("题", 398);  // 401 characters
  const std::string text = head + q;
  const auto w = split_into_ai_windows(text, kCustom, kMimo);
  // The first segment starts at 0 and so holds "甲\n" too: 403 characters.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].start, 0u);
  EXPECT_EQ(w[0].text, text.substr(0, w[0].end));
  EXPECT_EQ(w[1].end, text.size());
  EXPECT_EQ(w[1].text, text.substr(w[1].start));

  // A short first question takes up the start at 0, so the long one begins at its own number and
  // its cut can be worked out exactly: 401 characters give pieces from 0 to 400 and from 350 to
  // 401.
  const std::string two = "1. 短\n" + q;
  const auto v = split_into_ai_windows(two, kCustom, kMimo);
  const std::size_t at = two.find("1. 题");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1].start, at);
  EXPECT_EQ(v[1].text, q.substr(0, 3 + 397 * 3));  // first 400 characters
  EXPECT_EQ(v[2].start, at + 3 + 347 * 3);         // 50 characters before the cut
  EXPECT_EQ(v[2].end, two.size());
}

TEST(SplitIntoAiWindows, WithoutNumberLinesEvery400Characters) {
  const std::string text = repeat("字", 800);
  const auto w = split_into_ai_windows(text, kCustom, kMimo);
  // The windows cover characters 0 to 400, 350 to 750 and 700 to 800, since a new one starts 50
  // before the last cut. At three bytes a character the second starts at byte 1050.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], (SplitWindow{repeat("字", 400), 0, 1200}));
  EXPECT_EQ(w[1].start, 350u * 3);
  EXPECT_EQ(w[2].end, text.size());
}

}  // namespace
}  // namespace kovrin::app
