/*
 * Checks the answer readers against literal inputs and expected results, so that each rule is
 * pinned by a concrete text. The label tests build their choices through a small helper that fills
 * in labels only, leaving content empty and the correctness flag false. The last test covers the
 * shared trimming function, which treats far more than the ASCII blanks as white space.
 */
#include "app/import_extract/answer_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"

namespace kovrin::app {
namespace {

using Tokens = std::vector<std::string>;

std::vector<SplitChoice> labelled(std::vector<std::string> labels) {
  std::vector<SplitChoice> out;
  for (std::string& l : labels)
    out.push_back(SplitChoice{.label = std::move(l), .content = "", .is_correct = false});
  return out;
}

// The prefix goes only from the start of the text and the colon only directly after it. "答案 ：A" is
// cut at its blank, which leaves "：A" as a token, while "参考答案：A" does not begin with the prefix
// and stays whole.
TEST(SplitAnswerTokens, Table) {
  const std::vector<std::pair<std::string, Tokens>> cases = {
      {"答案：A、C", {"A", "C"}},
      {"答案：：B", {"B"}},
      {"答案答案A", {"A"}},
      {"A和B", {"A", "B"}},
      {"1，2；3", {"1", "2", "3"}},
      {" \t\u3000\n", {}},
      {"答案：", {}},
      {"答案 ：A", {"：A"}},
      {"参考答案：A", {"参考答案：A"}},
      {"x = 1, y = 2", {"x", "=", "1", "y", "=", "2"}},
      {"B\u00a0D", {"B", "D"}},  // no-break space separates
      {"A,,;B", {"A", "B"}},     // separators in a row give no empty token
      {"\u3000答案:A;B\u2003", {"A", "B"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split_answer_tokens(text), want) << text;
}

TEST(AnswerTypes, JudgeAndFill) {
  EXPECT_TRUE(is_judge_type("判断题"));
  EXPECT_TRUE(is_judge_type("True/False"));
  EXPECT_TRUE(is_judge_type("true_false"));
  // Contains neither "判断" nor "true", so it is not recognised although it speaks of right and
  // wrong.
  EXPECT_FALSE(is_judge_type("对错题"));
  EXPECT_FALSE(is_judge_type("单选题"));
  EXPECT_TRUE(is_fill_type("填空题"));
  EXPECT_TRUE(is_fill_type("Fill-in"));
  EXPECT_FALSE(is_fill_type("解答题"));
}

// Words are compared whole: "错误" is false, but "错误的" and "错。" carry something extra and stay
// undetermined.
TEST(ParseJudgeAnswer, WordTable) {
  const std::vector<std::pair<std::string, JudgeAnswer>> cases = {
      {" 正确 ", JudgeAnswer::True},
      {"T", JudgeAnswer::True},
      {"True", JudgeAnswer::True},
      {"TRUE", JudgeAnswer::True},
      {"对", JudgeAnswer::True},
      {"是", JudgeAnswer::True},
      {"√", JudgeAnswer::True},
      {"✓", JudgeAnswer::True},
      {"✔", JudgeAnswer::True},
      {"×", JudgeAnswer::False},
      {"F", JudgeAnswer::False},
      {"FALSE", JudgeAnswer::False},
      {"错", JudgeAnswer::False},
      {"否", JudgeAnswer::False},
      {"✗", JudgeAnswer::False},
      {"✘", JudgeAnswer::False},
      {"错误", JudgeAnswer::False},
      {"", JudgeAnswer::Undetermined},
      {"错误的", JudgeAnswer::Undetermined},
      {"对的", JudgeAnswer::Undetermined},
      {"错。", JudgeAnswer::Undetermined},
      {"yes", JudgeAnswer::Undetermined},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_judge_answer(text), want) << text;
}

// A token is taken apart only if each of its characters names a label: "ABD" gives three tokens,
// while "AE" stays whole because E matches nothing.
TEST(ExpandAnswerToken, AgainstLettersAToD) {
  const auto choices = labelled({"A", "B", "C", "D"});
  EXPECT_EQ(expand_answer_token("ABD", choices), (Tokens{"A", "B", "D"}));
  EXPECT_EQ(expand_answer_token("B.", choices), (Tokens{"B."}));
  EXPECT_EQ(expand_answer_token("AE", choices), (Tokens{"AE"}));
  EXPECT_EQ(expand_answer_token("A", choices), (Tokens{"A"}));
  EXPECT_EQ(expand_answer_token("b）", choices), (Tokens{"b）"}));
  EXPECT_EQ(expand_answer_token("a c", choices), (Tokens{"a", "c"}));
}

TEST(ExpandAnswerToken, ParenthesisedLabelsKeepTheirOpeningParenthesis) {
  const auto choices = labelled({"(A)", "(B)"});
  EXPECT_EQ(choice_position_of_token("(A)", choices), 0u);
  // Normalising keeps the opening parenthesis, so a bare "A" does not reach the label "(A)".
  EXPECT_EQ(choice_position_of_token("A", choices), std::nullopt);
  EXPECT_EQ(expand_answer_token("A", choices), (Tokens{"A"}));
}

TEST(ChoicePositionOfToken, FirstMatchingLabel) {
  EXPECT_EQ(choice_position_of_token("c.", labelled({"A.", "B.", "C."})), 2u);
  // With duplicate labels the lower position wins.
  EXPECT_EQ(choice_position_of_token("A", labelled({"A", "A"})), 0u);
  EXPECT_EQ(choice_position_of_token("E", labelled({"A", "B"})), std::nullopt);
}

TEST(TrimUnicode, RemovesEveryListedSpaceAtBothEnds) {
  EXPECT_EQ(trim("\u3000\u00a0\u2028 x y\u205f\u202f\u0085\t"), "x y");
  EXPECT_EQ(trim("\u200b"), "\u200b");  // a zero-width space is not white space
}

}  // namespace
}  // namespace kovrin::app
