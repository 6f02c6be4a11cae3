/*
 * Compares whole generated sources with golden texts, one per way an answer can be placed or
 * refused, and then runs the same cases through the META parser and the linter. Because the
 * question id is new on each call, it is replaced by a fixed word before comparing. Separate tests
 * cover record fields, choice letters, picture binding and the attachment lookup, which the golden
 * cases touch only with an empty list of staged pictures.
 */
#include "app/import_extract/candidate_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "app/import_extract/candidate_notes.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {
namespace {

// Labels carry a dot, so the letter answers in the cases also exercise label normalising. The
// argument must hold at least four flags.
std::vector<SplitChoice> abcd(std::vector<bool> correct = {false, false, false, false}) {
  std::vector<SplitChoice> out;
  const char* labels[] = {"A.", "B.", "C.", "D."};
  const char* contents[] = {"$1$", "$2$", "$3$", "$4$"};
  for (std::size_t i = 0; i < 4; ++i) {
    out.push_back(
        SplitChoice{.label = labels[i], .content = contents[i], .is_correct = correct[i]});
  }
  return out;
}

// The confidence of 0.9 and the unset low_confidence flag keep the confidence note out of the
// cases.
ParsedSplit item(std::string question, std::string answer, std::vector<SplitChoice> choices = {},
                 std::optional<std::string> type = std::nullopt) {
  ParsedSplit s;
  s.question = std::move(question);
  s.answer = std::move(answer);
  s.choices = std::move(choices);
  s.type = std::move(type);
  s.confidence = 0.9;
  return s;
}

// The META id is new on every call; the golden texts hold "ID" in its place.
std::string without_id(const std::string& tex) {
  // Only the META id line has this shape; the candidate's own item_id never appears in the text.
  return std::regex_replace(tex, std::regex("%% id: [0-9a-z]+\n"), "%% id: ID\n");
}

const std::string kHead = "%%KOVRIN-META v=0.1\n%% id: ID\n";

// One input with everything expected of its candidate. An absent note or answer must be absent in
// the result as well, not merely empty.
struct Golden {
  std::string name;
  ParsedSplit split;
  std::string tex;                  // with the id as "ID"
  std::optional<std::string> note;  // joined note lines
  std::optional<std::string> answer;
  std::string type;
  // Error rules the lint must report: a choice question whose answer could not be placed is
  // left for the reviewer with exactly the missing-answer findings, and a kept answer whose
  // formula never closes with the refusal of its export.
  std::vector<std::string> lint_errors = {};
};

std::vector<Golden> golden_cases() {
  std::vector<Golden> g;
  {
    // Without choices or a given type the question counts as "解答题", and the answer goes in front
    // of the solution, separated by an empty line.
    ParsedSplit s = item("求 $6\\times 7$。", "42");
    s.solution = "略";
    g.push_back({"solve with answer and solution", s,
                 kHead + "%% type: 解答题\n%% subject: 数学\n%%END-META\n\n\\begin{question}\n"
                         "  求 $6\\times 7$。\n\\end{question}\n\n\\begin{solution}\n"
                         "  参考答案：42\n\n略\n\\end{solution}\n",
                 std::nullopt, std::nullopt, "解答题"});
  }
  // The prefix is removed, then "BD" matches no label as a whole and is expanded into two letters.
  // Two positions make it a multiple-choice question.
  g.push_back({"multi letters BD", item("选出偶数", "答案：BD", abcd()),
               kHead + "%% type: 多选题\n%% subject: 数学\n%% answer: [B, D]\n%%END-META\n\n"
                       "\\begin{question}\n  选出偶数\n  \\paren[]\n  \\begin{choices}\n"
                       "    \\item $1$\n    \\item* $2$\n    \\item $3$\n    \\item* $4$\n"
                       "  \\end{choices}\n\\end{question}\n",
               std::nullopt, "[B, D]", "多选题"});
  // B is placed and X is only reported: a stray token does not invalidate the match beside it.
  g.push_back({"one letter and a stray token", item("选出 2", "B、X", abcd()),
               kHead + "%% type: 单选题\n%% subject: 数学\n%% answer: [B]\n%%END-META\n\n"
                       "\\begin{question}\n  选出 2\n  \\paren[]\n  \\begin{choices}\n"
                       "    \\item $1$\n    \\item* $2$\n    \\item $3$\n    \\item $4$\n"
                       "  \\end{choices}\n\\end{question}\n",
               "选择题原始答案中「X」无法完全对应选项，请人工确认", "[B]", "单选题"});
  // E matches no label, so the flag on the third choice supplies C. The note still reports E,
  // since the letter did not come from the answer text.
  g.push_back({"unmatched answer falls back to isCorrect",
               item("选出 3", "E", abcd({false, false, true, false})),
               kHead + "%% type: 单选题\n%% subject: 数学\n%% answer: [C]\n%%END-META\n\n"
                       "\\begin{question}\n  选出 3\n  \\paren[]\n  \\begin{choices}\n"
                       "    \\item $1$\n    \\item $2$\n    \\item* $3$\n    \\item $4$\n"
                       "  \\end{choices}\n\\end{question}\n",
               "选择题原始答案中「E」无法完全对应选项，请人工确认", "[C]", "单选题"});
  // The flag points to C but the answer says B; the flag is ignored, and no note mentions the
  // conflict.
  g.push_back({"a matching token wins over isCorrect",
               item("选出 2", "B", abcd({false, false, true, false})),
               kHead + "%% type: 单选题\n%% subject: 数学\n%% answer: [B]\n%%END-META\n\n"
                       "\\begin{question}\n  选出 2\n  \\paren[]\n  \\begin{choices}\n"
                       "    \\item $1$\n    \\item* $2$\n    \\item $3$\n    \\item $4$\n"
                       "  \\end{choices}\n\\end{question}\n",
               std::nullopt, "[B]", "单选题"});
  // Shared by the two cases in which no choice can be marked: the \paren is empty and no item
  // carries a star.
  const std::string unanswered_body =
      "\\begin{question}\n  选一个\n  \\paren[]\n  \\begin{choices}\n"
      "    \\item $1$\n    \\item $2$\n    \\item $3$\n    \\item $4$\n"
      "  \\end{choices}\n\\end{question}\n";
  // The given type survives because it contains "选"; with no correct choice known there is nothing
  // to count.
  g.push_back({"no answer keeps a choice type",
               item("选一个", "", abcd(), "选择题"),
               kHead + "%% type: 选择题\n%% subject: 数学\n%%END-META\n\n" + unanswered_body,
               "选择题答案无法与选项对应，请人工补全后再入库",
               std::nullopt,
               "选择题",
               {"V-CHOICE", "V-REQ"}});
  // Differs from the case before only in the note, which quotes the whole answer so that the
  // reviewer does not lose it.
  g.push_back({"unplaceable answer is quoted",
               item("选一个", "见图", abcd(), "选择题"),
               kHead + "%% type: 选择题\n%% subject: 数学\n%%END-META\n\n" + unanswered_body,
               "选择题原始答案：见图；无法与选项对应，请人工补全后再入库",
               std::nullopt,
               "选择题",
               {"V-CHOICE", "V-REQ"}});
  // The only \paren is the one from the stem; the choices follow it directly.
  g.push_back({"stem with paren gets no second one", item("$1+1=$\\paren[]", "B", abcd()),
               kHead + "%% type: 单选题\n%% subject: 数学\n%% answer: [B]\n%%END-META\n\n"
                       "\\begin{question}\n  $1+1=$\\paren[]\n  \\begin{choices}\n"
                       "    \\item $1$\n    \\item* $2$\n    \\item $3$\n    \\item $4$\n"
                       "  \\end{choices}\n\\end{question}\n",
               std::nullopt, "[B]", "单选题"});
  // The answer is written twice, as a mark in the stem and in its original wording in the
  // solution.
  g.push_back({"judge true", item("$1<2$。", "对", {}, "判断题"),
               kHead + "%% type: 判断题\n%% subject: 数学\n%% answer: true\n%%END-META\n\n"
                       "\\begin{question}\n  $1<2$。\n  \\paren[\\true]\n\\end{question}\n\n"
                       "\\begin{solution}\n  参考答案：对\n\\end{solution}\n",
               std::nullopt, "true", "判断题"});
  // An unknown word leaves the stem without any \paren and META without an answer, but the
  // solution still keeps the word.
  g.push_back({"judge undetermined", item("$1<2$。", "可能", {}, "判断题"),
               kHead + "%% type: 判断题\n%% subject: 数学\n%%END-META\n\n"
                       "\\begin{question}\n  $1<2$。\n\\end{question}\n\n"
                       "\\begin{solution}\n  参考答案：可能\n\\end{solution}\n",
               "判断题答案无法识别为 true/false，请人工补全", std::nullopt, "判断题"});
  // "错" would read as false, yet the stem's own \paren prevents writing, so the answer appears
  // only in the note and the solution.
  g.push_back({"judge with its own paren", item("$1>2$ \\paren[]", "错", {}, "判断题"),
               kHead + "%% type: 判断题\n%% subject: 数学\n%%END-META\n\n"
                       "\\begin{question}\n  $1>2$ \\paren[]\n\\end{question}\n\n"
                       "\\begin{solution}\n  参考答案：错\n\\end{solution}\n",
               "判断题已有 \\paren，未改写以避免与 AI 原始答案「错」冲突，请人工确认", std::nullopt,
               "判断题"});
  // Covers both spellings of a blank, plain underscores and escaped ones. Two blanks meet two
  // tokens, so each is filled in text order.
  g.push_back({"fill blanks written", item("1+1=____，2+2=\\_\\_", "2；4", {}, "填空题"),
               kHead + "%% type: 填空题\n%% subject: 数学\n%% answer: [2, 4]\n%%END-META\n\n"
                       "\\begin{question}\n  1+1=\\fillin*[2]，2+2=\\fillin*[4]\n"
                       "\\end{question}\n\n\\begin{solution}\n  参考答案：2；4\n\\end{solution}\n",
               std::nullopt, "[2, 4]", "填空题"});
  // Expected source when the blanks must stay untouched; "{}" marks where the answer text goes.
  const std::string fill_kept = kHead +
                                "%% type: 填空题\n%% subject: 数学\n%%END-META\n\n"
                                "\\begin{question}\n  1+1=____，2+2=\\_\\_\n\\end{question}\n\n"
                                "\\begin{solution}\n  参考答案：{}\n\\end{solution}\n";
  const std::string fill_note =
      "填空答案已保留在参考解答；请在审核中定位每个 \\fillin* 后再确认入库";
  // Copies the template before filling it, so each case starts from the same text.
  auto kept = [&](const std::string& answer) {
    std::string t = fill_kept;
    t.replace(t.find("{}"), 2, answer);
    return t;
  };
  // One token for two blanks: nothing is written, not even the first blank, as it is unknown which
  // one the 2 belongs to.
  g.push_back({"fill one token two blanks", item("1+1=____，2+2=\\_\\_", "2", {}, "填空题"),
               kept("2"), fill_note, std::nullopt, "填空题"});
  // The counts agree here, two tokens for two blanks, so only the single dollar in "$x" stops the
  // writing. The same open formula then sits in the solution, where the lint reports it.
  g.push_back({"fill token with an odd dollar",
               item("1+1=____，2+2=\\_\\_", "$x；4", {}, "填空题"),
               kept("$x；4"),
               fill_note,
               std::nullopt,
               "填空题",
               {"V-STRUCT"}});
  // Quotes protect the hash inside the META block only. The stem shows the bare token, and the
  // candidate's answer, read back from META, has no quotes either.
  g.push_back({"fill token with a hash is quoted in META", item("记号 ____。", "#3", {}, "填空题"),
               kHead + "%% type: 填空题\n%% subject: 数学\n%% answer: [\"#3\"]\n%%END-META\n\n"
                       "\\begin{question}\n  记号 \\fillin*[#3]。\n\\end{question}\n\n"
                       "\\begin{solution}\n  参考答案：#3\n\\end{solution}\n",
               std::nullopt, "[#3]", "填空题"});
  // If "__" counted as a blank, there would be two blanks for one token and nothing would be
  // written.
  g.push_back({"two underscores are no blank", item("a__b ____", "1", {}, "填空题"),
               kHead + "%% type: 填空题\n%% subject: 数学\n%% answer: [1]\n%%END-META\n\n"
                       "\\begin{question}\n  a__b \\fillin*[1]\n\\end{question}\n\n"
                       "\\begin{solution}\n  参考答案：1\n\\end{solution}\n",
               std::nullopt, "[1]", "填空题"});
  {
    // No pictures are staged in these cases, so the name cannot be bound and no media entry
    // appears. The analysis is trimmed, and with neither answer nor solution the solution block is
    // left out.
    ParsedSplit s = item("看图作答。", "");
    s.images = {"b.png"};
    s.analysis = "  由图可知。 ";
    g.push_back({"missing picture of a text import", s,
                 kHead + "%% type: 解答题\n%% subject: 数学\n%%END-META\n\n"
                         "\\begin{question}\n  看图作答。\n\\end{question}\n\n"
                         "\\iffalse %%ANALYSIS:text\n由图可知。\n\\fi\n",
                 "图片 b.png 未能在 OCR 识别结果中找到实际文件，已跳过（不会写入 "
                 "assets），请人工核查原始文档",
                 std::nullopt, "解答题"});
  }
  return g;
}

TEST(BuildCandidateFromSplit, GoldenSources) {
  for (const Golden& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    // The two empty arguments are the absent count warning and the empty list of staged pictures.
    const auto [cand, media] =
        build_candidate_from_split(c.split, "text-ai", "a.txt#L1-L3", "数学", false, {}, {});
    EXPECT_EQ(without_id(cand.tex), c.tex);
    EXPECT_EQ(cand.note, c.note);
    EXPECT_EQ(cand.answer, c.answer);
    EXPECT_EQ(cand.type, c.type);
    EXPECT_EQ(cand.subject, "数学");
    EXPECT_TRUE(media.empty());
  }
}

// Every produced source reads back as a closed META block and lints without an error, except
// the missing answer of a choice question nobody could answer, which must block approval.
TEST(BuildCandidateFromSplit, EveryGoldenSourceParsesAndLintsClean) {
  for (const Golden& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    const auto [cand, media] =
        build_candidate_from_split(c.split, "text-ai", "a.txt#L1-L3", "数学", false, {}, {});
    const ParsedMeta meta = parse_meta_block(cand.tex);
    EXPECT_TRUE(meta.header_found && meta.closed);
    for (const LintIssue& issue : meta.issues) {
      EXPECT_NE(issue.severity, Severity::Error) << issue.rule << " " << issue.message;
    }
    // The stored lint must describe the final text, so it is computed again from that text and
    // compared.
    EXPECT_EQ(cand.lint, lint_snippet(cand.tex));
    std::vector<std::string> errors;
    for (const LintItem& item : cand.lint) {
      if (item.severity == "error") errors.push_back(item.rule);
    }
    // Sorted because the expected rules are listed alphabetically and the order of the findings
    // does not matter here.
    std::ranges::sort(errors);
    EXPECT_EQ(errors, c.lint_errors);
  }
}

TEST(BuildCandidateFromSplit, FieldsIdsAndWarning) {
  ParsedSplit s = item("x", "", {});
  s.low_confidence = true;
  s.confidence = 0.5;
  const CountMismatchWarning w{.expected_count = 10,
                               .actual_count = 9,
                               .start_line = 1,
                               .end_line = 40,
                               .retry_error = std::nullopt};
  const auto [c, media] = build_candidate_from_split(s, "ocr", "job#1", "待定", true, w, {});
  // Two notes at once, joined by a line break in the order in which they arise.
  EXPECT_EQ(c.note,
            "置信度 < 0.7，请仔细校对\n未能读取库默认学科，subject 暂填「待定」，请确认后修改");
  EXPECT_EQ(c.confidence, 0.5);
  EXPECT_EQ(c.source_type, "ocr");
  EXPECT_EQ(c.source_ref, "job#1");
  EXPECT_EQ(c.status, "pending");
  EXPECT_EQ(c.count_mismatch_warning, w);
  // Twenty characters fit a UTC time in whole seconds: ten for the date, "T", eight for the time
  // and "Z".
  EXPECT_EQ(c.created_at.size(), 20u);
  const ParsedMeta meta = parse_meta_block(c.tex);
  const auto id = meta_scalar_text(meta.fields.at("id"));
  ASSERT_TRUE(id);
  // The question and its candidate get separate ids, so one must not be used to look up the other.
  EXPECT_NE(*id, c.item_id);
  EXPECT_FALSE(c.item_id.empty());
}

TEST(BuildCandidateFromSplit, NoNotesLeavesNoteAbsent) {
  const auto [c, media] =
      build_candidate_from_split(item("x", "B", abcd()), "text-ai", "r", "数学", false, {}, {});
  EXPECT_FALSE(c.note.has_value());
}

// The steps from 25 to 26 and up to 52 are where a plain base-26 conversion would go wrong.
TEST(ChoiceLetters, ByPosition) {
  EXPECT_EQ(choice_letters(0), "A");
  EXPECT_EQ(choice_letters(25), "Z");
  EXPECT_EQ(choice_letters(26), "AA");
  EXPECT_EQ(choice_letters(27), "AB");
  EXPECT_EQ(choice_letters(52), "BA");
}

// The empty answer leaves the choice to the flag on the last entry, position 26, which shows that
// two-letter names reach the answer list.
TEST(BuildCandidateFromSplit, TwentySevenChoicesLetterTheLastAA) {
  std::vector<SplitChoice> many;
  for (int i = 0; i < 27; ++i)
    many.push_back({.label = "x" + std::to_string(i), .content = "c", .is_correct = false});
  many.back().is_correct = true;
  const auto [c, media] =
      build_candidate_from_split(item("选", "", many), "text-ai", "r", "数学", false, {}, {});
  EXPECT_EQ(c.answer, "[AA]");
}

// The item names the picture by file name, twice, while the stem links it by full reference. Both
// lead to the same staged file, which is listed once.
TEST(BuildCandidateFromSplit, PicturesBindLinkAndNote) {
  const std::vector<StagedImage> staged = {{.reference = "images/a.png", .staged_name = "h1.png"}};
  ParsedSplit s = item("如图 ![](images/a.png) 所示。", "");
  s.images = {"a.png", "a.png"};
  {
    const auto [c, media] = build_candidate_from_split(s, "ocr", "r", "数学", false, {}, staged);
    EXPECT_EQ(media, std::vector<std::string>{"h1.png"});
    EXPECT_NE(c.tex.find("如图 \\includegraphics{assets/h1.png} 所示。"), std::string::npos);
    EXPECT_NE(c.tex.find("%% media: [h1.png]\n"), std::string::npos);
    EXPECT_FALSE(c.note.has_value());
  }
  // Without a link in the stem the picture stays bound, but the note must tell the reviewer which
  // command to add.
  s.question = "如图所示。";
  const auto [c, media] = build_candidate_from_split(s, "ocr", "r", "数学", false, {}, staged);
  EXPECT_EQ(c.note,
            "图片 h1.png 已登记，但正文中未找到匹配的图片引用，请人工确认是否需要补充 "
            "\\includegraphics{assets/h1.png}");
}

TEST(ResolveAttachmentByName, Table) {
  using K = AttachmentLookup::Kind;
  // Comparing addresses shows that the result points into the searched list, which therefore has
  // to outlive it.
  const std::vector<StagedImage> two = {{"images/a.png", "1"}, {"images/b.png", "2"}};
  EXPECT_EQ(resolve_attachment_by_name("images/a.png", two).image, &two[0]);
  EXPECT_EQ(resolve_attachment_by_name("a.png", two).image, &two[0]);
  EXPECT_EQ(resolve_attachment_by_name("img/a.png", two).kind, K::Missing);
  // File names are compared with regard to case.
  EXPECT_EQ(resolve_attachment_by_name("A.png", two).kind, K::Missing);
  const std::vector<StagedImage> same = {{"p1/a.png", "1"}, {"p2/a.png", "2"}};
  EXPECT_EQ(resolve_attachment_by_name("a.png", same).kind, K::Ambiguous);
  EXPECT_EQ(resolve_attachment_by_name("p1/a.png", same).image, &same[0]);
  // By file name both entries would fit "a.png"; the exact reference is found first and avoids the
  // ambiguity.
  const std::vector<StagedImage> back = {{"a.png", "1"}, {"x\\a.png", "2"}};
  EXPECT_EQ(resolve_attachment_by_name("a.png", back).image, &back[0]);
  EXPECT_EQ(resolve_attachment_by_name("x\\a.png", back).image, &back[1]);
  // A backslash separates directories as well, so the bare name finds this entry.
  const std::vector<StagedImage> only_back = {{"x\\a.png", "2"}};
  EXPECT_EQ(resolve_attachment_by_name("a.png", only_back).image, &only_back[0]);
  // The two separators are not interchangeable in an exact comparison, and a name with a directory
  // gets no second try by file name.
  EXPECT_EQ(resolve_attachment_by_name("x/a.png", only_back).kind, K::Missing);
  // Even exact references are ambiguous when two entries share one.
  const std::vector<StagedImage> twice = {{"a.png", "1"}, {"a.png", "2"}};
  EXPECT_EQ(resolve_attachment_by_name("a.png", twice).kind, K::Ambiguous);
  EXPECT_EQ(resolve_attachment_by_name("", {}).kind, K::Missing);
}

}  // namespace
}  // namespace kovrin::app
