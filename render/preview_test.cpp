#include "render/preview.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "render/testing/sample_exam.hpp"
#include "render/testing/tools.hpp"
#include "render/typst_render.hpp"

namespace kovrin::render {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::choice_question;
using testing::command_output;
using testing::item;
using testing::material_of;
using testing::solve_question;
using testing::text_runs;
using testing::TextRun;
using testing::twenty_questions;

TEST(TypstStringLiteralTest, EscapesAndDrops) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\tb\"c\\d\fe", R"("a\tb\"c\\de")"},
      {"行\n回\r", R"("行\n回\r")"},
      {"\x01x\x7f\u0085y\u00a0", "\"xy\u00a0\""},
      {"", R"("")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(typst_string_literal(in), out) << in;
}

TEST(FillTemplateTest, ZihaoGrades) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"0", "42pt"}, {"-0", "36pt"}, {"5", "10.5pt"}, {"-5", "9pt"}, {"6", "7.5pt"},
      {"-6", {}},    {"05", {}},     {" 5", {}},      {"", {}},
  };
  for (const auto& [grade, size] : cases) {
    SCOPED_TRACE(grade);
    auto main = fill_exam_preview_template("[t]", "[s]", "\"1\"", "\"2\"", "q", "a",
                                           PreviewLayout{"a4", std::string(grade), true});
    if (!size) {
      ASSERT_FALSE(main);
      EXPECT_EQ(
          render_error_message(main.error()),
          "字号档位 \"" + std::string(grade) + "\" 不在常用中文字号映射表内，无法确定正文字号");
    } else {
      ASSERT_TRUE(main);
      EXPECT_THAT(*main, HasSubstr("#set text(size: " + std::string(*size) + ","));
    }
  }
}

TEST(FillTemplateTest, SealingLineAndSlots) {
  auto on = fill_exam_preview_template("[__KOVRIN_SUBJECT__]", "[数学]", "\"100\"", "\"90\"",
                                       "QUESTIONS", "SHEET", PreviewLayout{"a3", "5", true});
  auto off = fill_exam_preview_template("[t]", "[s]", "\"1\"", "\"2\"", "q", "a",
                                        PreviewLayout{"a4", "5", false});
  ASSERT_TRUE(on);
  ASSERT_TRUE(off);
  for (const std::string* m : {&*on, &*off}) {
    EXPECT_THAT(*m, Not(HasSubstr("__KOVRIN_SEALLINE")));
    EXPECT_THAT(*m, Not(HasSubstr("__KOVRIN_PAPER__")));
  }
  EXPECT_THAT(*on, HasSubstr("密封线内不得答题"));
  EXPECT_THAT(*on, HasSubstr("装订线"));
  EXPECT_THAT(*off, Not(HasSubstr("密封线内不得答题")));
  EXPECT_THAT(*off, Not(HasSubstr("dash: \"dashed\"")));
  // A value holding a later slot's name stays as it is.
  EXPECT_THAT(
      *on, HasSubstr("#let kovrin-title = [__KOVRIN_SUBJECT__]\n#let kovrin-subject = [数学]\n"));
  EXPECT_THAT(*on, HasSubstr("paper: \"a3\","));
  EXPECT_THAT(*on, HasSubstr("#let kovrin-questions = [\nQUESTIONS\n]\n"));
  EXPECT_THAT(*on, HasSubstr("lang: \"zh\", region: \"cn\""));
}

TEST(PreviewDocumentTest, RefusesEmptyExamsAndGroups) {
  auto none = build_exam_preview_document(material_of({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(render_error_message(none.error()), "预览试卷至少需要一个大题");
  auto empty = build_exam_preview_document(
      material_of({{"一、选择题", {item("a", choice_question(1))}, {}}, {"二\n填空", {}, {}}}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(render_error_message(empty.error()), "预览大题 \"二\\n填空\" 至少需要一道题");
  auto bad_id =
      build_exam_preview_document(material_of({{"一", {item("Bad_Id", choice_question(1))}, {}}}));
  ASSERT_FALSE(bad_id);
  EXPECT_THAT(render_error_message(bad_id.error()),
              HasSubstr("题目 \"Bad_Id\" 的预览 ID 非法：非法题目 ID"));
}

TEST(PreviewDocumentTest, NumbersRunAcrossGroupsAndChoicesFillTheSheet) {
  auto m = material_of(
      {{"一",
        {item("a", choice_question(1), 0), item("b", solve_question("求值。"), -3, 12),
         item("c", choice_question(3))},
        std::string("注意")},
       {"二", {item("d", solve_question("证明。")), item("e", solve_question("计算。"))}, {}}});
  m.duration_min.reset();
  auto doc = build_exam_preview_document(m);
  ASSERT_TRUE(doc) << render_error_message(doc.error());
  const auto& [main, files] = *doc;
  ASSERT_EQ(files.size(), 5u);
  EXPECT_THAT(files[0].typst, HasSubstr("第 1 题 · 0 分"));
  EXPECT_THAT(files[1].typst, HasSubstr("第 2 题 · -3 分"));
  EXPECT_THAT(files[1].typst, HasSubstr("#v(12mm)"));
  EXPECT_THAT(files[0].typst, Not(HasSubstr("mm)")));
  EXPECT_THAT(files[4].typst, HasSubstr("第 5 题 · 5 分"));
  EXPECT_THAT(main, HasSubstr("#let kovrin-preview-group-0-title = "));
  EXPECT_THAT(main, HasSubstr("#let kovrin-preview-group-1-title = "));
  EXPECT_THAT(main, HasSubstr("#let kovrin-preview-group-0-instruction = "));
  EXPECT_THAT(main, Not(HasSubstr("group-1-instruction")));
  EXPECT_THAT(main, HasSubstr("#include \"/kovrin-spike/questions/61/body.typ\"\n"));
  EXPECT_THAT(main, HasSubstr("#let kovrin-duration-min = \"0\""));
  // Two choice questions of five choices each: a cell each, with the five boxes A to E.
  const std::string boxes =
      "#box(stroke: 0.35pt, inset: (x: 3pt, y: 1pt))[ A ] #box(stroke: 0.35pt, inset: (x: 3pt, "
      "y: 1pt))[ B ] #box(stroke: 0.35pt, inset: (x: 3pt, y: 1pt))[ C ] #box(stroke: 0.35pt, "
      "inset: (x: 3pt, y: 1pt))[ D ] #box(stroke: 0.35pt, inset: (x: 3pt, y: 1pt))[ E ] ],\n";
  EXPECT_THAT(main, HasSubstr("[#text(size: 8pt)[第 1 题] " + boxes));
  EXPECT_THAT(main, HasSubstr("[#text(size: 8pt)[第 3 题] " + boxes));
  EXPECT_THAT(main, Not(HasSubstr("第 2 题]")));
  EXPECT_THAT(main, Not(HasSubstr("本页没有选择题")));
}

// A choice question with `n` choices, none of them the answer.
std::string choices_of(int n) {
  std::string s = "\\begin{question}\n选出一项。\n\\begin{choices}\n";
  for (int i = 0; i < n; ++i) s += "\\item 选项" + std::to_string(i) + "\n";
  return s + "\\end{choices}\n\\end{question}\n";
}

TEST(PreviewDocumentTest, SheetCellsOfferTheChoicesTheQuestionHas) {
  struct Case {
    int choices;
    std::string_view letters;
  };
  const Case cases[] = {{1, "A"}, {2, "AB"}, {3, "ABC"}, {4, "ABCD"}, {6, "ABCDEF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choices);
    auto doc =
        build_exam_preview_document(material_of({{"一", {item("a", choices_of(c.choices))}, {}}}));
    ASSERT_TRUE(doc) << render_error_message(doc.error());
    const std::string& main = doc->first;
    const auto cell = main.find("[#text(size: 8pt)[第 1 题] ");
    ASSERT_NE(cell, std::string::npos);
    const std::string row = main.substr(cell, main.find("],\n", cell) - cell);
    std::string offered;
    for (std::size_t at = row.find(")[ "); at != std::string::npos; at = row.find(")[ ", at + 1))
      offered += row[at + 3];
    EXPECT_EQ(offered, c.letters) << row;
  }
}

TEST(PreviewDocumentTest, VariantsPlaceTheAnswers) {
  auto items = std::vector<ExamDocumentItem>{item("a", choice_question(1)),
                                             item("b", solve_question("求值。"))};
  struct Case {
    ExamVariant variant;
    bool body_in_file, answers_in_file, appendix, sheet_empty;
  };
  const Case cases[] = {
      {ExamVariant::Student, true, false, false, false},
      {ExamVariant::Teacher, true, true, false, false},
      {ExamVariant::AnswersOnly, false, true, false, true},
      {ExamVariant::Mixed, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.variant));
    auto doc = build_exam_preview_document(material_of({{"一", items, {}}}, c.variant));
    ASSERT_TRUE(doc) << render_error_message(doc.error());
    const auto& [main, files] = *doc;
    EXPECT_EQ(files[0].typst.find("下列哪个数是偶数") != std::string::npos, c.body_in_file);
    EXPECT_EQ(files[1].typst.find("参考解答") != std::string::npos, c.answers_in_file)
        << files[1].typst;
    EXPECT_EQ(main.find("参考答案与解答") != std::string::npos, c.appendix);
    EXPECT_EQ(main.find("本页没有选择题") != std::string::npos, c.sheet_empty);
    if (c.appendix) {
      EXPECT_THAT(main, HasSubstr("第 2 题]\n"));
    }
  }
}

// A question of an older library (outside items/) whose pictures were added with 添加媒体 and
// named bare, in Chinese, or beside the source: the preview places each where the paper finds
// it, in the question and in its answers, and names the one the paper would not find.
TEST(PreviewDocumentTest, PicturesArePlacedWhereThePaperFindsThem) {
  kovrin::testing::TempDir dir;
  const fs::path folder = dir.path() / "questions" / "q-old-1";
  kovrin::testing::write_file(folder / "assets" / "圆.png", "\x89PNG\r\n\x1a\n");
  kovrin::testing::write_file(folder / "tri.png", "\x89PNG\r\n\x1a\n");
  const std::string source =
      "\\begin{question}\n如图\\includegraphics[width=3cm]{圆.png}，求面积。\n\\end{question}\n"
      "\\begin{solution}\n由图\\includegraphics{tri.png}可得。\n\\end{solution}\n";
  ExamDocumentItem it = item("q-old-1", source);
  it.asset_dir = folder / "assets";
  const std::regex in_file(R"re(#image\("assets/img-[0-9a-f]{16}\.png")re");
  const std::regex from_main(
      R"re(#image\("/kovrin-spike/questions/712d6f6c642d31/assets/img-[0-9a-f]{16}\.png"\))re");
  const auto count = [](const std::string& text, const std::regex& re) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                         std::sregex_iterator());
  };
  struct Case {
    ExamVariant variant;
    long in_file, from_main;
    std::size_t files;
  };
  const Case cases[] = {
      {ExamVariant::Student, 1, 0, 1},
      {ExamVariant::Teacher, 2, 0, 2},
      {ExamVariant::AnswersOnly, 1, 0, 1},
      {ExamVariant::Mixed, 1, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.variant));
    auto doc = build_exam_preview_document(material_of({{"一", {it}, {}}}, c.variant));
    ASSERT_TRUE(doc) << render_error_message(doc.error());
    const auto& [main, files] = *doc;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(count(files[0].typst, in_file), c.in_file) << files[0].typst;
    EXPECT_EQ(count(main, from_main), c.from_main);
    EXPECT_EQ(files[0].pictures.size(), c.files);
    for (const auto& [name, file] : files[0].pictures)
      EXPECT_TRUE(file == fs::canonical(folder / "assets" / "圆.png") ||
                  file == fs::canonical(folder / "tri.png"))
          << name << " " << file;
  }

  // A picture nobody added: the paper would not find it either.
  ExamDocumentItem missing = it;
  missing.source = "\\begin{question}\n如图\\includegraphics{缺.png}\n\\end{question}\n";
  auto refused = build_exam_preview_document(material_of({{"一", {missing}, {}}}));
  ASSERT_FALSE(refused);
  const auto* why = std::get_if<RenderError::QuestionTranslationFailed>(&refused.error().value);
  ASSERT_NE(why, nullptr) << render_error_message(refused.error());
  EXPECT_EQ(why->question_id, "q-old-1");
  EXPECT_EQ(why->error.payload, "missing");
  EXPECT_EQ(why->error.reference, "缺.png");

  // The exam PDF's Typst document still takes no picture: that paper goes to XeLaTeX.
  auto inline_doc = build_exam_document(material_of({{"一", {it}, {}}}), {PreviewLayout{}, true});
  ASSERT_FALSE(inline_doc);
  const auto* no = std::get_if<RenderError::QuestionTranslationFailed>(&inline_doc.error().value);
  ASSERT_NE(no, nullptr);
  EXPECT_EQ(no->error, unsupported_macro_error("includegraphics"));
}

class PreviewRenderTest : public ::testing::Test {
 protected:
  kovrin::testing::TempDir dir;
  fs::path assets = dir.path() / "assets";
  fs::path templ = dir.path() / "template";
  void SetUp() override {
    fs::create_directories(assets);
    fs::create_directories(templ);
  }
  WorkerPoolConfig config() {
    WorkerPoolConfig c = default_worker_pool_config();
    c.document_budget = 60s;
    return c;
  }
};

TEST_F(PreviewRenderTest, TwentyQuestionExamTypesetsInChineseOnA4) {
  WorkerPool pool(config());
  auto doc = build_exam_preview_document(twenty_questions());
  ASSERT_TRUE(doc) << render_error_message(doc.error());
  auto pdf = render_document_pdf(doc->first, doc->second, dir.path(), pool);
  ASSERT_TRUE(pdf) << render_error_message(pdf.error());
  fs::path file = dir.path() / "exam.pdf";
  kovrin::testing::write_file(file, *pdf);
  // In content order: the default reading order drops the spaces around one-digit numbers.
  std::string text = command_output("pdftotext -raw '" + file.string() + "' -");
  EXPECT_THAT(text, HasSubstr("第 1 题 · 5 分"));
  EXPECT_THAT(text, HasSubstr("第 20 题 · 5 分"));
  EXPECT_THAT(text, HasSubstr("准考证号："));
  EXPECT_THAT(text, HasSubstr("密封线内不得答题"));
  EXPECT_THAT(text, HasSubstr("第 1 页 / 共"));
  EXPECT_THAT(command_output("pdffonts '" + file.string() + "'"), HasSubstr("CJKsc"));

  std::vector<PageFingerprint> prints;
  auto pages = render_exam_preview_pages(twenty_questions(), assets, templ, prints, "s", pool);
  ASSERT_TRUE(pages) << render_error_message(pages.error());
  ASSERT_GE(pages->pages.size(), 2u);
  ASSERT_EQ(prints.size(), pages->pages.size());
  for (const auto& p : pages->pages) {
    EXPECT_FALSE(p.reused);
    ASSERT_TRUE(p.png);
  }
  fs::path png = dir.path() / "page-0.png";
  kovrin::testing::write_file(png, *pages->pages[0].png);
  EXPECT_EQ(command_output("identify -format '%w×%h' '" + png.string() + "'"), "1191×1684");

  // Another process typesets the same exam to the same pages.
  WorkerPool other(config());
  auto again = render_exam_preview_pages(twenty_questions(), assets, templ, prints, "s", other);
  ASSERT_TRUE(again) << render_error_message(again.error());
  for (const auto& p : again->pages) EXPECT_TRUE(p.reused) << p.index;
}

TEST_F(PreviewRenderTest, WithoutTheSealingLineNoMarkerLinesAppear) {
  WorkerPool pool(config());
  auto main = fill_exam_preview_template("[标题]", "[数学]", "\"100\"", "\"90\"", "正文", "",
                                         PreviewLayout{"a4", "5", false});
  ASSERT_TRUE(main);
  auto pdf = render_typst_pdf(*main, assets, templ, pool);
  ASSERT_TRUE(pdf) << render_error_message(pdf.error());
  fs::path file = dir.path() / "off.pdf";
  kovrin::testing::write_file(file, *pdf);
  // In content order: the default reading order drops the spaces around one-digit numbers.
  std::string text = command_output("pdftotext -raw '" + file.string() + "' -");
  EXPECT_THAT(text, HasSubstr("准考证号："));
  EXPECT_THAT(text, Not(HasSubstr("密封线")));
  EXPECT_THAT(text, Not(HasSubstr("装订线")));
  EXPECT_THAT(text, Not(HasSubstr("__KOVRIN")));
}

// One word of a PDF page with the left and right edges of its box in points, as
// `pdftotext -bbox` reports it.
struct Word {
  double x_min = 0, x_max = 0;
  std::string text;
};

std::vector<Word> words(const fs::path& pdf) {
  const std::string html = command_output("pdftotext -bbox '" + pdf.string() + "' -");
  const std::regex word(
      R"re(<word xMin="([\d.]+)" yMin="[\d.]+" xMax="([\d.]+)" yMax="[\d.]+">([^<]*)</word>)re");
  std::vector<Word> out;
  for (std::sregex_iterator m(html.begin(), html.end(), word), end; m != end; ++m)
    out.push_back(Word{std::stod((*m)[1]), std::stod((*m)[2]), (*m)[3]});
  return out;
}

// Curly quotes amid Chinese text are set in the CJK face, full width; Latin letters stay in the
// Latin serif.
TEST_F(PreviewRenderTest, QuotationMarksTakeTheChineseFace) {
  WorkerPool pool(config());
  auto m = material_of({{"一、选择题",
                         {item("a", choice_question(1, "下列说法中，“正确”的是")),
                          item("b", solve_question("阅读‘天下兴亡’一句，写出 abc 的意思。"))},
                         {}}});
  m.title = "“期中”考试";
  auto doc = build_exam_document(m, {PreviewLayout{"a4", "-4", false}, true});
  ASSERT_TRUE(doc) << render_error_message(doc.error());
  auto pdf = render_typst_pdf(doc->first, assets, templ, pool);
  ASSERT_TRUE(pdf) << render_error_message(pdf.error());
  const fs::path file = dir.path() / "quotes.pdf";
  kovrin::testing::write_file(file, *pdf);
  std::size_t quoted = 0;
  bool latin_in_serif = false;
  for (const TextRun& run : text_runs(file)) {
    for (std::string_view mark : {"“", "”", "‘", "’"}) {
      if (run.text.find(mark) == std::string::npos) continue;
      ++quoted;
      EXPECT_THAT(run.family, HasSubstr("CJK")) << "「" << run.text << "」 " << mark;
    }
    if (run.text.find("abc") != std::string::npos)
      latin_in_serif = run.family.find("LibertinusSerif") != std::string::npos;
  }
  EXPECT_GE(quoted, 6u);  // the title's, the stem's and the worked question's pairs
  EXPECT_TRUE(latin_in_serif);
}

// The name, class and room fields of the sealing-line furniture stay in the left margin, clear
// of the question column (32 mm from the paper's edge), on A4 and A3 and at two body sizes.
TEST_F(PreviewRenderTest, SealingLineFieldsStayInTheMargin) {
  WorkerPool pool(config());
  constexpr double kColumnLeftPt = 32.0 / 25.4 * 72.0;
  constexpr double kClearancePt = 2.0 / 25.4 * 72.0;
  for (const PreviewLayout& layout :
       {PreviewLayout{"a4", "5", true}, PreviewLayout{"a3", "5", true},
        PreviewLayout{"a3", "-4", true}}) {
    SCOPED_TRACE(layout.paper + " " + layout.zihao);
    auto main =
        fill_exam_preview_template("[标题]", "[数学]", "\"100\"", "\"90\"", "正文", "", layout);
    ASSERT_TRUE(main);
    auto pdf = render_typst_pdf(*main, assets, templ, pool);
    ASSERT_TRUE(pdf) << render_error_message(pdf.error());
    const fs::path file = dir.path() / "seal.pdf";
    kovrin::testing::write_file(file, *pdf);
    std::vector<Word> fields;
    for (const Word& w : words(file))
      for (std::string_view label : {"姓名：", "班级：", "考场："})
        if (w.text.starts_with(label)) fields.push_back(w);
    ASSERT_EQ(fields.size(), 3u);
    for (const Word& w : fields) {
      EXPECT_GT(w.x_min, 0.0) << w.text;
      EXPECT_LT(w.x_max, kColumnLeftPt - kClearancePt) << w.text;
    }
  }
}

// Eight worked questions with room to write after each: about two a page. The fourth one's
// stem is given; stems of equal length lay out alike, so only its page changes.
ExamDocumentMaterial spread_out(std::string_view fourth) {
  ExamDocumentGroup g{"一、解答题", {}, {}};
  for (int i = 1; i <= 8; ++i)
    g.items.push_back(
        item(fmt::format("q-{}", i),
             solve_question(i == 4 ? std::string(fourth) : fmt::format("第 {} 道题的题目。", i)), 5,
             100));
  return material_of({g});
}

TEST_F(PreviewRenderTest, OnlyPagesFromTheFirstChangeOnAreRasterised) {
  WorkerPool pool(config());
  std::vector<PageFingerprint> prints;
  auto first =
      render_exam_preview_pages(spread_out("原来的第四道题。"), assets, templ, prints, "s", pool);
  ASSERT_TRUE(first) << render_error_message(first.error());
  ASSERT_GE(first->pages.size(), 3u);
  const std::vector<PageFingerprint> before = prints;

  // The same document again: every page is reused.
  auto same =
      render_exam_preview_pages(spread_out("原来的第四道题。"), assets, templ, prints, "s", pool);
  ASSERT_TRUE(same);
  for (const auto& p : same->pages) EXPECT_TRUE(p.reused && !p.png) << p.index;
  EXPECT_EQ(prints, before);

  auto second =
      render_exam_preview_pages(spread_out("改过的第四道题。"), assets, templ, prints, "s", pool);
  ASSERT_TRUE(second) << render_error_message(second.error());
  ASSERT_EQ(second->pages.size(), before.size());
  ASSERT_EQ(prints.size(), before.size());
  std::size_t changed = 0;
  while (changed < before.size() && before[changed] == prints[changed]) ++changed;
  ASSERT_LT(changed, before.size());
  ASSERT_GT(changed, 0u);
  // A later page is equal again, yet it is rasterised since it comes after the change.
  EXPECT_EQ(prints.back(), before.back());
  for (std::size_t k = 0; k < second->pages.size(); ++k) {
    EXPECT_EQ(second->pages[k].index, k);
    EXPECT_EQ(second->pages[k].reused, k < changed) << k;
    EXPECT_EQ(second->pages[k].png.has_value(), k >= changed) << k;
  }

  // A failed preview leaves the fingerprints as they were.
  const std::vector<PageFingerprint> kept = prints;
  auto bad = spread_out("x");
  bad.groups[0].items[1].source =
      "\\begin{question}\n\\begin{kvqtypst}\n#panic(\"boom\")\n\\end{kvqtypst}\n\\end{question}\n";
  auto failed = render_exam_preview_pages(bad, assets, templ, prints, "s", pool);
  ASSERT_FALSE(failed);
  EXPECT_EQ(prints, kept);
  auto no_groups = render_exam_preview_pages(material_of({}), assets, templ, prints, "s", pool);
  ASSERT_FALSE(no_groups);
  EXPECT_EQ(prints, kept);
}

// The pixels of `color` in a PNG, counted by ImageMagick.
long pixels_of(const fs::path& png, std::string_view color) {
  const std::string c(color);
  return std::stol("0" +
                   command_output("convert '" + png.string() + "' -fuzz 12% -fill black +opaque '" +
                                  c + "' -fill white -opaque '" + c +
                                  "' -colorspace gray -format '%[fx:round(mean*w*h)]' info:"));
}

// The pictures of a question outside items/, named bare and in Chinese, are on the preview's
// page: the red one at its given width, the blue one beside the source at its own size.
TEST_F(PreviewRenderTest, PicturesNamedBareAreDrawnOnThePage) {
  WorkerPool pool(config());
  const fs::path folder = dir.path() / "questions" / "q-old-1";
  fs::create_directories(folder / "assets");
  command_output("convert -size 200x120 xc:'#ff0000' '" + (folder / "assets" / "圆.png").string() +
                 "'");
  command_output("convert -size 60x40 xc:'#0000ff' '" + (folder / "tri.png").string() + "'");
  ExamDocumentItem it =
      item("q-old-1",
           "\\begin{question}\n如图\\includegraphics[width=3cm]{圆.png}\\includegraphics{tri.png}"
           "，求面积。\n\\end{question}\n");
  it.asset_dir = folder / "assets";
  std::vector<PageFingerprint> prints;
  auto pages = render_exam_preview_pages(material_of({{"一、解答题", {it}, {}}}), dir.path(), templ,
                                         prints, "s", pool);
  ASSERT_TRUE(pages) << render_error_message(pages.error());
  ASSERT_FALSE(pages->pages.empty());
  const fs::path png = dir.path() / "page-0.png";
  kovrin::testing::write_file(png, *pages->pages[0].png);
  // 3 cm at 2 pixels a point is 170 pixels wide, 102 high; the blue one 60 × 40 points.
  EXPECT_GT(pixels_of(png, "#ff0000"), 15000);
  EXPECT_GT(pixels_of(png, "#0000ff"), 8000);
}

// A picture wider than the line is scaled down to it on the preview's page, its proportions
// kept: the page holds all of it, as every screen shows it.
TEST_F(PreviewRenderTest, APictureWiderThanTheLineIsScaledToIt) {
  WorkerPool pool(config());
  const fs::path folder = dir.path() / "questions" / "q-wide-1";
  fs::create_directories(folder / "assets");
  command_output("convert -size 200x120 xc:'#ff0000' '" + (folder / "assets" / "宽.png").string() +
                 "'");
  ExamDocumentItem it = item("q-wide-1",
                             "\\begin{question}\n如图\n\n\\includegraphics[width=30cm]{宽.png}\n"
                             "\\end{question}\n");
  it.asset_dir = folder / "assets";
  std::vector<PageFingerprint> prints;
  auto pages = render_exam_preview_pages(material_of({{"一、解答题", {it}, {}}}), dir.path(), templ,
                                         prints, "s", pool);
  ASSERT_TRUE(pages) << render_error_message(pages.error());
  ASSERT_FALSE(pages->pages.empty());
  const fs::path png = dir.path() / "page-0.png";
  kovrin::testing::write_file(png, *pages->pages[0].png);
  // The A4 line between margins of 32 and 18 mm is 160 mm, 453.5 points, 907 pixels at 2 a
  // point: the picture fills the line, 907 x 544 pixels, where 30 cm would run off the page.
  const long red = pixels_of(png, "#ff0000");
  EXPECT_GT(red, 0.97 * 907 * 544) << red;
  EXPECT_LT(red, 1.03 * 907 * 544) << red;
}

}  // namespace
}  // namespace kovrin::render
