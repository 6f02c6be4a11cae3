// The XeLaTeX paper a teacher hands out, measured on the PDF the whole-exam render makes with
// the real TeX tools: the answer parentheses of choice and judge questions, the fill blanks, the
// numbers of sub-questions, the page footer, the answer space at a page break and the set signs.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "app/exam/testing/exam_fixtures.hpp"
#include "app/exam_render/exam_pipeline.hpp"
#include "app/exam_render/testing/render_fixture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using exam_testing::error_text;
namespace fs = std::filesystem;
using render_testing::RenderLibrary;
using render_testing::tool_output;

constexpr double kPtPerMm = 72.0 / 25.4;

// One word of `pdftotext -bbox`, in points from the top left corner of its page.
struct Word {
  int page = 0;
  std::string text;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

std::string unescape_html(std::string s) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"&lt;", "<"},
                                 {"&gt;", ">"},
                                 {"&quot;", "\""},
                                 {"&#39;", "'"},
                                 {"&amp;", "&"}}) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  }
  return s;
}

std::vector<Word> words_of(const std::string& pdf) {
  const std::string html = tool_output("pdftotext", {"-bbox", pdf, "-"});
  static const std::regex kItem(
      R"re(<page |<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  std::vector<Word> out;
  int page = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), kItem), end; it != end; ++it) {
    const std::smatch& m = *it;
    if (!m[1].matched) {
      ++page;
      continue;
    }
    out.push_back({page, unescape_html(m[5].str()), std::stod(m[1].str()), std::stod(m[2].str()),
                   std::stod(m[3].str()), std::stod(m[4].str())});
  }
  return out;
}

// The first word that begins with `prefix`; fails the test when there is none.
const Word& word_starting(const std::vector<Word>& words, std::string_view prefix) {
  for (const Word& w : words)
    if (std::string_view(w.text).starts_with(prefix)) return w;
  ADD_FAILURE() << "no word begins with " << prefix;
  static const Word none;
  return none;
}

// The words on the same line of the same page as `w`, left to right.
std::vector<Word> line_of(const std::vector<Word>& words, const Word& w) {
  std::vector<Word> out;
  const double mid = (w.y0 + w.y1) / 2;
  for (const Word& o : words)
    if (o.page == w.page && o.y0 < mid && o.y1 > mid) out.push_back(o);
  std::sort(out.begin(), out.end(), [](const Word& a, const Word& b) { return a.x0 < b.x0; });
  return out;
}

// The footer line of a page: its words joined without spaces.
std::string footer_of(const std::vector<Word>& words, int page) {
  const Word* anchor = nullptr;
  for (const Word& w : words)
    if (w.page == page && (anchor == nullptr || w.y0 > anchor->y0)) anchor = &w;
  if (anchor == nullptr) return "";
  std::string out;
  for (const Word& w : line_of(words, *anchor)) out += w.text;
  return out;
}

// The page's grey levels (0 black .. 255 white) at 144 dpi, as rows.
std::vector<std::string> grey_rows(const std::string& pdf, int page, const fs::path& dir) {
  const fs::path stem = dir / ("page-" + std::to_string(page));
  const std::string out =
      tool_output("pdftoppm", {"-f", std::to_string(page), "-l", std::to_string(page), "-r", "144",
                               "-gray", "-singlefile", pdf, stem.string()});
  EXPECT_EQ(out.find("<exit"), std::string::npos) << out;
  const std::string pgm = testing::read_file(stem.string() + ".pgm");
  // "P5\n<w> <h>\n255\n" then one byte per pixel.
  static const std::regex kHead(R"(^P5\s+(\d+)\s+(\d+)\s+255\s)");
  std::smatch m;
  if (!std::regex_search(pgm, m, kHead)) {
    ADD_FAILURE() << "not a PGM page image";
    return {};
  }
  const std::size_t w = std::stoul(m[1].str()), h = std::stoul(m[2].str());
  std::vector<std::string> rows;
  for (std::size_t y = 0; y < h; ++y) rows.push_back(pgm.substr(m.length() + y * w, w));
  return rows;
}

std::size_t px(double pt) { return static_cast<std::size_t>(pt * 2); }

// Whether some pixel row between y0 and y1 (points) is dark from x0 to x1 (points): a drawn line.
bool has_rule(const std::vector<std::string>& rows, double x0, double x1, double y0, double y1) {
  for (std::size_t y = px(y0); y <= px(y1) && y < rows.size(); ++y) {
    std::size_t dark = 0, all = 0;
    for (std::size_t x = px(x0); x < px(x1) && x < rows[y].size(); ++x, ++all)
      if (static_cast<unsigned char>(rows[y][x]) < 160) ++dark;
    if (all > 0 && dark == all) return true;
  }
  return false;
}

// Whether nothing is printed in the box from (x0, y0) to (x1, y1) (points).
bool is_empty(const std::vector<std::string>& rows, double x0, double x1, double y0, double y1) {
  for (std::size_t y = px(y0); y <= px(y1) && y < rows.size(); ++y)
    for (std::size_t x = px(x0); x < px(x1) && x < rows[y].size(); ++x)
      if (static_cast<unsigned char>(rows[y][x]) < 200) return false;
  return true;
}

class ExamPaper : public ::testing::Test {
 protected:
  // Renders the stored exam through XeLaTeX and returns the PDF's path.
  std::string render(const std::string& exam_id, std::uint64_t now = 1700000000) {
    auto r = render_exam_to_pdf(lib_.root(), resources_, exam_id, {}, now, plugins_,
                                RenderEngine::xelatex);
    EXPECT_TRUE(r) << (r ? "" : error_text(r));
    return r ? r->pdf_path : "";
  }
  testing::TempDir dir_;
  RenderLibrary lib_{dir_.path() / "lib"};
  std::optional<fs::path> resources_ = fs::path(KOVRIN_SOURCE_DIR) / "resources" / "exam-zh";
  PassThroughPlugins plugins_;
};

TEST_F(ExamPaper, StudentPaperShowsAnswerParenthesesAndPlainBlanks) {
  lib_.add_question(
      "choice-1",
      "甲题：较小的根为\\paren[A]\n\\begin{choices}\n\\item 2 \\item 3 \\item 5 \\item "
      "6\n\\end{choices}");
  lib_.add_question("judge-1", "乙题：两点之间线段最短。\\paren[\\false]");
  lib_.add_question("fill-1", "丙题：$1+1=$\\fillin[2]，再算 $2+2=$\\fillin*[4]。");
  lib_.add_exam("exam-1", {{"一、选择与填空", {{"choice-1", 5}, {"judge-1", 5}, {"fill-1", 5}}}});
  const std::string pdf = render("exam-1");
  ASSERT_FALSE(pdf.empty());
  const std::vector<Word> words = words_of(pdf);

  // The parentheses stand at the end of the question's line, right of its text, with room for
  // the letter or the mark between them.
  for (const char* stem : {"甲题", "乙题"}) {
    SCOPED_TRACE(stem);
    const Word& text = word_starting(words, stem);
    const std::vector<Word> line = line_of(words, text);
    auto open =
        std::find_if(line.begin(), line.end(), [](const Word& w) { return w.text == "（"; });
    auto close =
        std::find_if(line.begin(), line.end(), [](const Word& w) { return w.text == "）"; });
    if (open == line.end() || close == line.end()) {
      ADD_FAILURE() << "no parentheses on the question's line";
      continue;
    }
    EXPECT_GT(open->x0, text.x1);
    EXPECT_GE(close->x0 - open->x1, 2 * 12.0) << "less than two characters between them";
  }

  // A blank is an empty line to write on: a drawn rule as wide as three characters, and
  // nothing printed above it.
  const std::vector<Word> line = line_of(words, word_starting(words, "丙题"));
  auto equals = std::find_if(line.begin(), line.end(), [](const Word& w) { return w.text == "="; });
  auto after = std::find_if(line.begin(), line.end(),
                            [](const Word& w) { return w.text.starts_with("，"); });
  ASSERT_NE(equals, line.end());
  ASSERT_NE(after, line.end());
  EXPECT_GE(after->x0 - equals->x1, 3 * 12.0) << "the blank is narrower than three characters";
  const std::vector<std::string> rows = grey_rows(pdf, equals->page, dir_.path());
  EXPECT_TRUE(has_rule(rows, equals->x1 + 8, after->x0 - 4, equals->y1 - 4, equals->y1 + 6));
  EXPECT_TRUE(is_empty(rows, equals->x1 + 2, after->x0 - 2, equals->y0, equals->y1 - 4))
      << "something is printed in the blank";
}

TEST_F(ExamPaper, SubQuestionsAreNumberedWithinTheirQuestion) {
  lib_.add_question("q-1", "第一题的题干。");
  lib_.add_question("mat-1",
                    "阅读下面的材料，完成各题。\n\\begin{material}\n春眠不觉晓，处处闻啼鸟。\n"
                    "\\end{material}\n\\begin{problem}[points=4]\n作者是谁？\n\\end{problem}\n"
                    "\\begin{problem}\n回答两问：\n\\begin{problem}\n季节？\n\\end{problem}\n"
                    "\\begin{problem}\n景物？\n\\end{problem}\n\\end{problem}");
  lib_.add_question("q-3", "第三题的题干。");
  lib_.add_exam("exam-1", {{"一、阅读", {{"q-1", 5}, {"mat-1", 10}, {"q-3", 5}}}});
  const std::string pdf = render("exam-1");
  ASSERT_FALSE(pdf.empty());
  // Every label in reading order: what a question's or sub-question's line begins with.
  std::vector<Word> labels;
  static const std::regex kLabel(R"(^(\d+\.|\(\d+\)|①|②|③))");
  const std::vector<Word> words = words_of(pdf);
  for (Word w : words) {
    std::smatch m;
    if (!std::regex_search(w.text, m, kLabel)) continue;
    w.text = m[1].str();
    labels.push_back(w);
  }
  std::sort(labels.begin(), labels.end(), [](const Word& a, const Word& b) {
    return std::tie(a.page, a.y0) < std::tie(b.page, b.y0);
  });
  std::vector<std::string> texts;
  for (const Word& w : labels) texts.push_back(w.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"1.", "2.", "(1)", "(2)", "①", "②", "3."}));
  // A sub-question's own points stand in its line, before its text.
  ASSERT_GE(labels.size(), 3u);
  std::string first;
  for (const Word& w : line_of(words, labels[2])) first += w.text;
  EXPECT_EQ(first, "(1)（4分）作者是谁？");
}

TEST_F(ExamPaper, FooterNamesThePapersSubject) {
  lib_.add_question("q-1", "题干。");
  for (const char* subject : {"语文", "物理"}) {
    SCOPED_TRACE(subject);
    auto plan = lib_.plan("exam-1", {{"一", {{"q-1", 5}}}});
    plan.subject = subject;
    lib_.add_exam_record("exam-1", plan);
    const std::string pdf =
        render("exam-1", subject == std::string("语文") ? 1700000000 : 1700000100);
    ASSERT_FALSE(pdf.empty());
    EXPECT_EQ(footer_of(words_of(pdf), 1), std::string(subject) + "试题第1页（共1页）");
  }
}

// Where a question's answer space meets the foot of a page, what does not fit there goes on at
// the top of the next page: the student gets the whole space either way.
TEST_F(ExamPaper, AnswerSpaceThatDoesNotFitIsCarriedToTheNextPage) {
  // A question running over a page break shows where the text area ends and begins.
  std::string lines;
  for (int i = 1; i <= 60; ++i) lines += "刻度行 " + std::to_string(i) + "\\par\n";
  lib_.add_question("ruler", lines);
  lib_.add_exam("ruler-exam", {{"一", {{"ruler", 1}}}});
  const std::vector<Word> ruler = words_of(render("ruler-exam"));
  double bottom = 0, top = 1e9;
  for (const Word& w : ruler) {
    if (!w.text.starts_with("刻度行")) continue;
    if (w.page == 1) bottom = std::max(bottom, w.y1);
    if (w.page == 2) top = std::min(top, w.y0);
  }
  ASSERT_GT(bottom, 0);
  ASSERT_LT(top, 1e9);

  // Questions of one line, each followed by 60 mm; the first one has some lines more, so that
  // a page break falls inside an answer space.
  auto plan = lib_.plan("exam-1", {});
  ExamGroupWire group{"二、解答题", {}, std::nullopt};
  const std::vector<std::string> stems_of = {"甲题", "乙题", "丙题", "丁题", "戊题", "己题"};
  for (std::size_t i = 0; i < stems_of.size(); ++i) {
    const std::string qid = "solve-" + std::to_string(i + 1);
    lib_.add_question(
        qid, stems_of[i] + "：求方程的解。" +
                 (i == 0 ? "\\par 已知条件一\\par 已知条件二\\par 已知条件三\\par 已知条件四"
                           "\\par 已知条件五\\par 已知条件六"
                         : ""));
    group.items.push_back({qid, 10, 60});
    plan.total_score += 10;
  }
  plan.groups = {group};
  lib_.add_exam_record("exam-1", plan);
  const std::vector<Word> words = words_of(render("exam-1", 1700000100));
  std::vector<Word> stems;
  for (const std::string& stem : stems_of) stems.push_back(word_starting(words, stem));
  int breaks = 0;
  for (std::size_t i = 0; i + 1 < stems.size(); ++i) {
    const Word& a = stems[i];
    const Word& b = stems[i + 1];
    SCOPED_TRACE(a.text);
    // The question's last line: the first question has its extra lines below its first.
    double last = a.y1;
    for (const Word& w : words)
      if (i == 0 && w.page == a.page && w.text.starts_with("已知条件")) last = std::max(last, w.y1);
    // The space below the question, unrolled over a page break when there is one.
    double space_mm = 0;
    if (a.page == b.page) {
      space_mm = (b.y0 - last) / kPtPerMm;
    } else {
      ++breaks;
      ASSERT_EQ(b.page, a.page + 1);
      EXPECT_LT((bottom - last) / kPtPerMm, 60.0) << "the page break is not inside the space";
      space_mm = ((bottom - last) + (b.y0 - top)) / kPtPerMm;
    }
    EXPECT_GE(space_mm, 59.0);
  }
  EXPECT_GE(breaks, 1);
}

// The paper's head carries what the Typst paper's does: the admission number's twelve boxes, the
// score table and the choice answer card, whose cells offer the choices each question has.
TEST_F(ExamPaper, HeadHasAdmissionBoxesScoreTableAndACardOfEachQuestionsChoices) {
  lib_.add_question("two-1",
                    "甲题：天是蓝的吗？\\paren\n\\begin{choices}\n\\item 是\n\\item 否\n"
                    "\\end{choices}");
  lib_.add_question("judge-1", "乙题：两点之间线段最短。\\paren[\\true]");
  lib_.add_question("four-1",
                    "丙题：较小的根为\\paren\n\\begin{choices}\n\\item 2 \\item 3 \\item 5 \\item "
                    "6\n\\end{choices}");
  lib_.add_question("mat-1",
                    "丁题：读材料。\n\\begin{problem}\n哪个对？\n\\begin{choices}\n\\item 一\n"
                    "\\item 二\n\\item 三\n\\end{choices}\n\\end{problem}");
  lib_.add_exam("exam-1", {{"一、选择题", {{"two-1", 5}, {"judge-1", 5}, {"four-1", 5}}},
                           {"二、阅读", {{"mat-1", 5}}}});
  const std::string pdf = render("exam-1");
  ASSERT_FALSE(pdf.empty());
  const std::vector<Word> words = words_of(pdf);
  const Word& first_group = word_starting(words, "一、选择题");
  auto above_questions = [&](const Word& w) {
    EXPECT_EQ(w.page, 1) << w.text;
    EXPECT_LT(w.y1, first_group.y0) << w.text << " is not above the questions";
  };

  // 准考证号 with a row of boxes to its right: a rule twelve boxes long along their top.
  const Word& admission = word_starting(words, "准考证号");
  above_questions(admission);
  const std::vector<std::string> rows = grey_rows(pdf, 1, dir_.path());
  EXPECT_TRUE(has_rule(rows, admission.x1 + 2, admission.x1 + 2 + 12 * 12 - 4, admission.y0 - 8,
                       admission.y1))
      << "no boxes after 准考证号";

  // The score table's head row, and its row to write the scores in.
  const Word& table = word_starting(words, "得分栏");
  above_questions(table);
  std::string head;
  for (const Word& w : line_of(words, table)) head += w.text;
  EXPECT_EQ(head, "得分栏第I卷第II卷附加题总分阅卷人");

  // The card: a cell for each choice question, with a box for each of its choices; the judge
  // and the material question have none.
  const Word& card = word_starting(words, "选择题答题卡");
  above_questions(card);
  std::vector<Word> cells;
  for (const Word& w : words)
    if (w.page == 1 && w.y0 > card.y1 && w.y1 < first_group.y0) cells.push_back(w);
  // Line by line from the top (a line's Chinese and Latin words sit at different heights).
  std::string offered;
  while (!cells.empty()) {
    const Word top = *std::min_element(cells.begin(), cells.end(),
                                       [](const Word& a, const Word& b) { return a.y0 < b.y0; });
    for (const Word& w : line_of(cells, top)) offered += w.text;
    const double mid = (top.y0 + top.y1) / 2;
    std::erase_if(cells, [&](const Word& w) { return w.y0 < mid && w.y1 > mid; });
  }
  EXPECT_EQ(offered, "第1题AB第3题ABCD");
}

// Intersection and union in a formula are the font's binary operators, as on the screen and the
// Typst paper: no taller drawn signs that read as the n-ary ⋂ and ⋃.
TEST_F(ExamPaper, IntersectionAndUnionAreTheFontsBinaryOperators) {
  lib_.add_question("sets-1", "集合运算：$A\\cap B$ 与 $A\\cup B$。");
  lib_.add_exam("exam-1", {{"一、填空题", {{"sets-1", 5}}}});
  const std::string pdf = render("exam-1");
  ASSERT_FALSE(pdf.empty());
  const std::vector<Word> words = words_of(pdf);
  const Word& a = word_starting(words, "\xf0\x9d\x90\xb4");  // 𝐴, the formula's first letter
  const std::vector<std::string> rows = grey_rows(pdf, a.page, dir_.path());
  // The height in points of what is printed between x0 and x1 around the formula's line.
  auto ink_height = [&](const Word& w) {
    double top = 1e9, bottom = -1;
    for (std::size_t y = px(w.y0 - 6); y <= px(w.y1 + 6) && y < rows.size(); ++y)
      for (std::size_t x = px(w.x0); x < px(w.x1) && x < rows[y].size(); ++x)
        if (static_cast<unsigned char>(rows[y][x]) < 128) {
          top = std::min(top, y / 2.0);
          bottom = std::max(bottom, y / 2.0);
        }
    return bottom - top;
  };
  for (const char* sign : {"\u2229", "\u222a"}) {  // ∩, ∪
    SCOPED_TRACE(sign);
    const std::vector<Word> line = line_of(words, a);
    auto it = std::find_if(line.begin(), line.end(), [&](const Word& w) { return w.text == sign; });
    ASSERT_NE(it, line.end()) << "no " << sign << " glyph on the formula's line";
    EXPECT_LE(ink_height(*it), ink_height(a)) << "the sign is taller than the letter A";
  }
  for (const Word& w : words) {
    EXPECT_EQ(w.text.find("\u22c2"), std::string::npos) << w.text;  // ⋂
    EXPECT_EQ(w.text.find("\u22c3"), std::string::npos) << w.text;  // ⋃
  }
}

}  // namespace
}  // namespace kovrin::app
