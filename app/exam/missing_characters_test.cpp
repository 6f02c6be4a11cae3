// Reading the characters a compile's fonts lacked off its log, and finding where the document
// holds them, without running TeX.
#include "app/exam/missing_characters.hpp"

#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

TEST(MissingCharacters, EachNotedCharacterOnceInTheOrderMet) {
  struct Case {
    std::string log;
    std::vector<char32_t> expected;
  } cases[] = {
      // As XeTeX writes them, whole or wrapped after the font's name; a character met in two
      // fonts or twice is named once.
      {"(./exam.tex\nMissing character: There is no 阴 (U+9634) in font "
       "[latinmodern-math.otf]/OT:script=math;language=dflt;!\n"
       "Missing character: There is no 阴 (U+9634) in font [latinmodern-math.otf]/OT:scr\n"
       "ipt=math;language=dflt;!\n"
       "Missing character: There is no 𠀀 (U+20000) in font [FandolSong-Regular.otf]/OT:\n"
       "language=dflt;!\nMissing character: There is no 影 (U+5F71) in font x!\n",
       {U'阴', U'𠀀', U'影'}},
      // Lower-case hexadecimal digits read too.
      {"Missing character: There is no ☃ (U+26c3) in font y!\n", {U'\u26C3'}},
      // Not a note: inside another line, no code, a code that is no character, too many digits.
      {"see Missing character: There is no a (U+0061) in font z!\n"
       "Missing character: There is no b in font z!\n"
       "Missing character: There is no ? (U+D800) in font z!\n"
       "Missing character: There is no ? (U+110000) in font z!\n"
       "Missing character: There is no ? (U+0000041) in font z!\n"
       "Missing character: There is no ? (U+) in font z!\n"
       "Missing character: There is no ? (U+4G) in font z!\n",
       {}},
      // A note at the very end of the log, without its line feed.
      {"Missing character: There is no 甲 (U+7532) in font", {U'甲'}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(missing_characters(c.log), c.expected) << c.log;
}

TEST(MissingCharacters, FoundInTheLinesOfTheSpanThatHoldsThem) {
  const std::string text =
      "\\kovrinname{阴阳测验}\n"         // 1
      "\\kovrinqbegin{a}{5}\n"           // 2
      "求 $S_{阴影}=2$ 时 $x$ 的值。\n"  // 3
      "\\kovrinqend{}\n"                 // 4
      "\\kovrinqbegin{b}{5}\n"           // 5
      "$V_{圆柱}$ 与 $v_{甲}$\n"         // 6
      "\\kovrinqend{}\n"                 // 7
      "答案：影\n";                      // 8, the second place of question a
  const std::vector<LineSpan> spans = {{2, 4}, {5, 7}, {8, 8}};
  const auto found = characters_in_lines(text, spans, {U'甲', U'影', U'阳', U'圆', U'丙'});
  ASSERT_EQ(found.by_span.size(), 3u);
  EXPECT_EQ(found.by_span[0], (std::vector<char32_t>{U'影'}));
  EXPECT_EQ(found.by_span[1], (std::vector<char32_t>{U'甲', U'圆'}));
  EXPECT_EQ(found.by_span[2], (std::vector<char32_t>{U'影'}));
  // The title's character and one the text does not hold at all are the rest.
  EXPECT_EQ(found.elsewhere, (std::vector<char32_t>{U'阳', U'丙'}));
  // Spans past the end of the text hold nothing.
  const auto past = characters_in_lines(text, {{20, 30}}, {U'甲'});
  EXPECT_EQ(past.by_span, (std::vector<std::vector<char32_t>>{{}}));
  EXPECT_EQ(past.elsewhere, (std::vector<char32_t>{U'甲'}));
}

TEST(MissingCharacters, NamedWithTheirCodes) {
  EXPECT_EQ(characters_text({U'阴', U'𠀀', U'a'}),
            "“阴”（U+9634）、“𠀀”（U+20000）、“a”（U+0061）");
  EXPECT_EQ(characters_text({}), "");
}

}  // namespace
}  // namespace kovrin::app
