/*
 * Runs small Chinese texts through the reader and compares the resulting groups, sections and
 * pages, so the expectations pin down the order in which lines are classified. Most cases use a
 * single page numbered 0; the running-header case builds four, because repetition is counted by
 * page. A table at the end checks the numeral parser directly and then through chapter headings.
 */
#include "app/answer_pairing/answer_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kovrin::app {
namespace {

using Entries = std::vector<NumberedEntry>;

// Temporaries may be passed, since the result owns its strings and keeps no view of the text.
AnswerSectionReader read_one(std::string_view text) { return read_answer_sections({{text, 0}}); }

TEST(AnswerReader, ExercisesAndAnswersOfOneChapter) {
  const std::string text =
      "习题1\n一、选择题\n1. 下列说法正确的是\nA. 甲 B. 乙\n2. 求值\n参考答案\n一、选择题\n1. A 2. "
      "C\n";
  const AnswerSectionReader r = read_one(text);
  ASSERT_EQ(r.groups.size(), 2u);
  EXPECT_EQ(r.groups[0].side, SectionSide::Question);
  EXPECT_EQ(r.groups[0].heading, "choice");
  EXPECT_EQ(r.groups[0].entries,
            (Entries{{"下列说法正确的是\nA. 甲 B. 乙", 1, 0}, {"求值", 2, 0}}));
  EXPECT_EQ(r.groups[1].side, SectionSide::Answer);
  EXPECT_EQ(r.groups[1].heading, "choice");
  EXPECT_EQ(r.groups[1].entries, (Entries{{"A", 1, 0}, {"C", 2, 0}}));

  // Without the exercise heading the questions come before any section and are not read.
  const AnswerSectionReader bare = read_one(text.substr(text.find('\n') + 1));
  ASSERT_EQ(bare.groups.size(), 1u);
  EXPECT_EQ(bare.groups[0].side, SectionSide::Answer);
}

TEST(AnswerReader, RunningHeaderOnThreePagesOpensNoSection) {
  // Page 0 holds the questions and page 1 the first answer; each further page with the header
  // continues the numbering, so a wrongly opened section would show up as an extra group.
  auto sections = [](int pages_with_header) {
    std::vector<std::string> texts = {"习题\n1. 甲题\n2. 乙题", "参考答案\n1. 甲", "", ""};
    for (int i = 1; i < pages_with_header; ++i)
      texts[i + 1] = "参考答案\n" + std::to_string(i + 1) + ". 乙";
    std::vector<PairingPage> pages;
    for (std::uint32_t i = 0; i < texts.size(); ++i) pages.push_back({texts[i], i});
    return read_answer_sections(pages);
  };
  const AnswerSectionReader three = sections(3);  // "参考答案" on pages 1, 2 and 3
  // "习题" opens section 1 and the first "参考答案" section 2; the later two find the answer side
  // already active.
  EXPECT_EQ(three.section, 2u);
  ASSERT_EQ(three.groups.size(), 2u);
  EXPECT_EQ(three.groups[1].entries.size(), 3u);
  EXPECT_EQ(three.answer_pages, (std::set<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(sections(2).section, 3u);  // on two pages it is a heading each time
}

TEST(AnswerReader, ChaptersWithoutExerciseHeadings) {
  // No exercise heading occurs, so the chapter lines open the questions: chapter 2 exceeds the
  // highest question chapter, 1, and ends the answers.
  const AnswerSectionReader r = read_one(
      "第一章 函数\n1. 一题\n2. 二题\n答案\n1. 甲\n第二章 极限\n1. 三题\n参考答案\n1. 乙\n");
  ASSERT_EQ(r.groups.size(), 4u);
  EXPECT_EQ(r.groups[0].chapter, 1u);
  EXPECT_EQ(r.groups[1].side, SectionSide::Answer);
  EXPECT_EQ(r.groups[2].side, SectionSide::Question);
  EXPECT_EQ(r.groups[2].chapter, 2u);
  EXPECT_EQ(r.groups[3].entries, (Entries{{"乙", 1, 0}}));
}

TEST(AnswerReader, EntriesContinuationsAndInlineAnswers) {
  // "1.5 cm" is a decimal and "1、丙" has another mark, so both continue the entry above. "1. 3.14"
  // has a space after the point, so it is a real number 1 and restarts the run. The fullwidth "１."
  // is not read as a number.
  const AnswerSectionReader r = read_one(
      "习题\n1. 甲\n1.5 cm\n2. 乙\n1、丙\n1. 3.14\n１. 解\n参考答案\n1. B 2. AD 3. 对 4. 4.5\n"
      "2. B 1. C\n（一）单项选择题（每题3分）\n1. B 3. C\n");
  ASSERT_EQ(r.groups.size(), 4u);
  EXPECT_EQ(r.groups[0].entries, (Entries{{"甲\n1.5 cm", 1, 0}, {"乙\n1、丙", 2, 0}}));
  EXPECT_EQ(r.groups[1].entries, (Entries{{"3.14\n１. 解", 1, 0}}));
  EXPECT_EQ(r.groups[1].heading, r.groups[0].heading);
  // The falling-back line "2. B 1. C" is one entry 2 that continues the same run.
  EXPECT_EQ(r.groups[2].entries,
            (Entries{{"B", 1, 0}, {"AD", 2, 0}, {"对", 3, 0}, {"4.5", 4, 0}, {"B 1. C", 2, 0}}));
  EXPECT_EQ(r.groups[3].heading, "single");
  EXPECT_EQ(r.groups[3].entries, (Entries{{"B", 1, 0}, {"C", 3, 0}}));
}

TEST(AnswerReader, KindHeadingsAndNoise) {
  auto heading_of = [](const std::string& line) {
    const AnswerSectionReader r = read_one("习题\n" + line + "\n1. 题\n");
    return r.groups.empty() ? std::string("<none>") : r.groups[0].heading;
  };
  EXPECT_EQ(heading_of("（一）单项选择题（每题3分）"), "single");
  EXPECT_EQ(heading_of("二、综合题"), "综合题");
  EXPECT_EQ(heading_of("三、阅读下面的材料"), "");                  // no "题": the line is dropped
  EXPECT_EQ(heading_of("二、" + std::string(80, 'x') + "题"), "");  // over 70 characters
  // A table-of-contents line or one over 40 characters is never a section heading.
  EXPECT_TRUE(read_one("参考答案……12\n1. A\n").groups.empty());
  // With 41 characters before it the line is too long for a heading, no section opens, and "1. A"
  // has nowhere to go.
  EXPECT_TRUE(read_one(std::string(41, 'x') + "参考答案\n1. A\n").groups.empty());
  // Page numbers inside a run are noise, not continuations.
  const AnswerSectionReader r = read_one("习题\n1. 甲\n- 3 -\niv\n2. 乙\n");
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].entries, (Entries{{"甲", 1, 0}, {"乙", 2, 0}}));
}

TEST(ChapterNumber, Table) {
  // "三五" shows that a second digit replaces the first, and "百" that a bare unit counts once.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"３", 3},   {"十", 10},  {"二十三", 23},        {"一百二十", 120},
      {"百", 100}, {"三五", 5}, {"十A", std::nullopt}, {"一百零五", 105},
      {"", 0},     {"+7", 7},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_chapter_number(text), want) << text;
  EXPECT_EQ(read_one("第十二章 x\n").chapter, 12u);
  EXPECT_EQ(read_one("第二十章\n").chapter, 20u);
  // The heading pattern does not accept 零, so no chapter is set here, although the parser itself
  // reads "一百零五" as 105.
  EXPECT_EQ(read_one("第一百零五章\n").chapter, std::nullopt);
  EXPECT_EQ(read_one("第3节\n").chapter, std::nullopt);
}

}  // namespace
}  // namespace kovrin::app
