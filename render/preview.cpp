/*
 * Turns an exam's material into one Typst main source plus question files, and renders that
 * document to page images. A builder walks the groups in order, collecting definitions, body,
 * answer sheet cells and appendix in separate strings, and the template fill joins them only at
 * the end. Numbers, sheet cells and included files therefore all follow the order of the walk, and
 * the first failure ends it. The page render builds the document inside a worker job, compiles it
 * once, then compares page fingerprints with the caller's last set to decide which pages need a
 * new image. The caller's fingerprints are replaced only after the whole job has succeeded.
 */
#include "render/preview.hpp"

#include <fmt/format.h>

#include <array>

#include "base/text.hpp"
#include "render/question_pictures.hpp"
#include "render/raster.hpp"
#include "render/translator.hpp"
#include "render/typst_render.hpp"
#include "src/answer_projection.hpp"

namespace kovrin::render {

namespace {

using Clock = std::chrono::steady_clock;

// The built-in exam template. Chinese text is set with Simplified Chinese forms (language zh,
// region cn) in a CJK face Debian ships; Latin text stays in the engine's default serif. The
// marks both scripts share (curly quotes, ellipsis, dashes, middle dot) go to the CJK face,
// which sets them full width as Chinese text wants them; the Latin serif would set them narrow.
// The lines of the sealing-line furniture are apart by their given spaces only: paragraph
// spacing on top of them widened the rotated block into the question column. No picture is
// wider than its line (kPictureFitRule, spelled out in the template's text).
constexpr std::string_view kExamTemplate =
    R"(#set page(
  paper: __KOVRIN_PAPER__,
  margin: (top: 16mm, bottom: 16mm, left: 32mm, right: 18mm),
  numbering: "第 1 页 / 共 1 页",
)
#set text(size: __KOVRIN_FONT_SIZE__, lang: "zh", region: "cn", font: ((name: "Libertinus Serif", covers: "latin-in-cjk"), "Noto Serif CJK SC", "Noto Sans CJK SC"))
#show image: it => layout(size => {
  let w = measure(it).width
  if w > size.width { scale(size.width / w * 100%, reflow: true, it) } else { it }
})

#let kovrin-title = __KOVRIN_TITLE__
#let kovrin-subject = __KOVRIN_SUBJECT__
#let kovrin-total-score = __KOVRIN_TOTAL_SCORE__
#let kovrin-duration-min = __KOVRIN_DURATION_MIN__
#let kovrin-questions = [
__KOVRIN_QUESTIONS__
]
#let kovrin-answer-sheet = [
__KOVRIN_ANSWER_SHEET__
]
__KOVRIN_SEALLINE_START__
#place(left + top, dx: -26mm, dy: 62mm, rotate(-90deg, reflow: true)[
  #set par(spacing: 0pt)
  #text(size: 8pt)[密封线内不得答题]
  #v(10pt)
  #text(size: 7pt)[姓名：\_\_\_\_\_\_\_\_\_\_]
  #v(8pt)
  #text(size: 7pt)[班级：\_\_\_\_\_\_\_\_\_\_]
  #v(8pt)
  #text(size: 7pt)[考场：\_\_\_\_\_\_\_\_\_\_]
])
#place(left + top, dx: -10mm, dy: 3mm, line(length: 260mm, angle: 90deg, stroke: (thickness: 0.45pt, dash: "dashed")))
#place(left + top, dx: -15mm, dy: 12mm, rotate(-90deg, reflow: true)[#text(size: 7pt)[装订线]])
__KOVRIN_SEALLINE_END__
#align(center)[#text(size: 17pt, weight: "bold")[#kovrin-title]]
#v(5pt)
#align(center)[#text(size: 9pt)[#kovrin-subject · 满分 #kovrin-total-score 分 · 考试时间 #kovrin-duration-min 分钟]]
#v(7pt)
#align(right)[#text(size: 9pt)[准考证号：]#box(grid(
  columns: (12pt,) * 12,
  gutter: 0pt,
  stroke: 0.45pt,
  inset: 0pt,
  ..range(12).map(_ => box(height: 12pt)),
))]
#v(7pt)
#table(
  columns: (1fr,) * 6,
  stroke: 0.5pt,
  align: center + horizon,
  inset: 3pt,
  [得分栏], [第 I 卷], [第 II 卷], [附加题], [总分], [阅卷人],
  [得分], [], [], [], [], [],
)
#v(8pt)
#block(stroke: 0.5pt, inset: 6pt)[
  #text(weight: "bold")[选择题答题卡]
  #v(4pt)
  #kovrin-answer-sheet
]
#v(10pt)
#kovrin-questions
)";
// Ties the template's text to the shared rule: changing either one alone stops the build, so the
// two cannot drift apart unnoticed.
static_assert(kExamTemplate.find(kPictureFitRule) != std::string_view::npos);

// The line feed belongs to each marker, so cutting a marker out removes its whole line and leaves
// no blank line in the source.
constexpr std::string_view kSealStart = "__KOVRIN_SEALLINE_START__\n";
constexpr std::string_view kSealEnd = "__KOVRIN_SEALLINE_END__\n";
// The order must be that in which the slots occur in the template, because the fill searches
// forward only. A slot listed too late would be searched for past its place, and its placeholder
// would stay in the output. The values array in the fill follows the same order, index by index.
constexpr std::array<std::string_view, 8> kSlots = {
    "__KOVRIN_PAPER__",     "__KOVRIN_FONT_SIZE__",    "__KOVRIN_TITLE__",
    "__KOVRIN_SUBJECT__",   "__KOVRIN_TOTAL_SCORE__",  "__KOVRIN_DURATION_MIN__",
    "__KOVRIN_QUESTIONS__", "__KOVRIN_ANSWER_SHEET__",
};

// The text goes into the content block as it is, so it must already be valid Typst markup; the
// callers pass only fixed wording with numbers.
std::string bold_header(std::string_view text) {
  return "#text(weight: \"bold\")[" + std::string(text) + "]";
}

}  // namespace

// Walks the text by code point, not by byte, so that the control characters U+0080 to U+009F are
// recognised while the bytes of other multi-byte characters are left alone. An empty text gives a
// pair of quotes, still a valid literal.
std::string typst_string_literal(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    // The decoder moves pos past the character, so each continue below goes straight on to the
    // next character of the while loop.
    char32_t c = decode_utf8(text, pos);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    // The escaped controls have been handled above; what is left of the range is dropped. For
    // example U+0085 vanishes, while U+00A0, just past the range, is kept.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
    // Copies the original bytes from start to pos instead of encoding the character again.
    out.append(text.substr(start, pos - start));
  }
  out += '"';
  return out;
}

// The brackets make the markup a single value, which can stand on the right of a #let and be shown
// later by name.
std::expected<std::string, RenderError> typst_content_block_from_tex(std::string_view text) {
  auto markup = translate_fragment_to_typst(text);
  if (!markup)
    return std::unexpected(
        RenderError{RenderError::HeaderFieldTranslationFailed{std::move(markup.error())}});
  return "[" + *markup + "]";
}

// The match is exact, without trimming or number parsing: "-4" gives 12pt, while "05" and " 5"
// give none. The returned view points at a string literal, so it stays valid for the whole run.
std::optional<std::string_view> zihao_body_size(std::string_view zihao) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"0", "42pt"},   {"-0", "36pt"}, {"1", "26pt"},  {"-1", "24pt"}, {"2", "22pt"},
      {"-2", "18pt"},  {"3", "16pt"},  {"-3", "15pt"}, {"4", "14pt"},  {"-4", "12pt"},
      {"5", "10.5pt"}, {"-5", "9pt"},  {"6", "7.5pt"},
  };
  for (const auto& [grade, size] : kTable)
    if (grade == zihao) return size;
  return std::nullopt;
}

// Works in two steps: the sealing-line part is kept or cut first, then the slots are filled in one
// pass from left to right. Cutting first means that a marker name inside a question's text is
// never taken for the template's own marker.
std::expected<std::string, RenderError> fill_exam_preview_template(
    std::string_view title, std::string_view subject, std::string_view total_score,
    std::string_view duration_min, std::string_view questions, std::string_view answer_sheet,
    const PreviewLayout& layout) {
  auto size = zihao_body_size(layout.zihao);
  if (!size) return std::unexpected(RenderError{RenderError::UnsupportedZihao{layout.zihao}});
  std::string_view t = kExamTemplate;
  std::size_t s = t.find(kSealStart);
  // Both markers are part of the constant template, so neither search needs a check for a miss.
  std::size_t e = t.find(kSealEnd, s);
  std::string working(t.substr(0, s));
  // With a template of the form "A START B END C" the result is "ABC" when the line is wanted and
  // "AC" when it is not; the markers go in both cases.
  if (layout.sealline) working += t.substr(s + kSealStart.size(), e - s - kSealStart.size());
  working += t.substr(e + kSealEnd.size());

  // The paper name is quoted and escaped here; the caller's texts are inserted raw, so those must
  // arrive as finished Typst.
  const std::string paper = typst_string_literal(layout.paper);
  const std::array<std::string_view, 8> values = {
      paper, *size, title, subject, total_score, duration_min, questions, answer_sheet};
  std::string out;
  // Only an estimate to save reallocations, with the two long texts counted in full; the string
  // still grows if the other values need more.
  out.reserve(working.size() + questions.size() + answer_sheet.size() + 256);
  std::size_t at = 0;
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    std::size_t found = working.find(kSlots[i], at);
    if (found == std::string::npos) continue;
    out.append(working, at, found - at);
    out += values[i];
    // The search goes on in the template after the slot, never in the inserted value. A title that
    // contains "__KOVRIN_SUBJECT__" therefore keeps those characters, and the real subject slot is
    // still the one filled.
    at = found + kSlots[i].size();
  }
  out.append(working, at);
  return out;
}

namespace {

using ExamDocument = std::pair<std::string, std::vector<TypstQuestion>>;

// An exam document as it is built, group by group and question by question: the definitions
// and body of the questions, the answer appendix (mixed papers), the choice answer sheet and
// the question files.
class ExamDocumentBuilder {
 public:
  // Keeps references only, so the material and the form must outlive the builder. The callers here
  // build within a single expression, which also keeps temporary arguments alive long enough.
  ExamDocumentBuilder(const ExamDocumentMaterial& material, const ExamDocumentForm& form)
      : material_(material), form_(form) {}

  // To be called once per builder: it closes the answer sheet's grid and moves the question files
  // out, so the members are used up afterwards.
  std::expected<ExamDocument, RenderError> build() {
    if (material_.groups.empty()) return std::unexpected(R{R::NoGroups{}});
    if (auto ok = add_exam_notes(); !ok) return std::unexpected(std::move(ok).error());
    for (std::size_t gi = 0; gi < material_.groups.size(); ++gi)
      if (auto ok = add_group(gi, material_.groups[gi]); !ok)
        return std::unexpected(std::move(ok).error());
    // The appendix can be added only after the last group, since every question of a mixed paper
    // contributes to it while the body is still growing.
    if (material_.variant == ExamVariant::Mixed)
      body_ += "#pagebreak()\n#heading(level: 1)[参考答案与解答]\n" + appendix_;
    return fill_template();
  }

 private:
  using R = RenderError;
  using Step = std::expected<void, RenderError>;

  // Gathers definitions apart from the body, as Typst needs a name to be bound before its use. The
  // value must be a complete Typst expression, such as a string literal or a bracketed block.
  void define(std::string_view name, std::string_view value) {
    defs_ += "#let ";
    defs_ += name;
    defs_ += " = ";
    defs_ += value;
    defs_ += '\n';
  }

  // The exam date and the notice, above the first group.
  Step add_exam_notes() {
    // An empty date counts as no date. It is bound as a string literal and not translated, so
    // markup characters in it are printed as they are, unlike those of the notice below.
    if (material_.exam_date && !material_.exam_date->empty()) {
      define("kovrin-preview-exam-date", typst_string_literal(*material_.exam_date));
      body_ += "#align(center)[#text(size: 9pt)[考试日期：#kovrin-preview-exam-date]]\n#v(5pt)\n";
    }
    if (material_.notice && !material_.notice->empty()) {
      auto block = typst_content_block_from_tex(*material_.notice);
      if (!block) return std::unexpected(block.error());
      define("kovrin-preview-notice", *block);
      body_ +=
          "#block(fill: luma(245))[#text(size: 9pt)[注意事项：#kovrin-preview-notice]]\n#v(6pt)\n";
    }
    return {};
  }

  // A group: its heading, its instruction, then its questions.
  Step add_group(std::size_t gi, const ExamDocumentGroup& group) {
    if (group.items.empty()) return std::unexpected(R{R::EmptyGroup{group.title}});
    // The group's index keeps the names distinct, so two groups with the same title do not share a
    // binding; the first group gets kovrin-preview-group-0-title.
    const std::string title_name = fmt::format("kovrin-preview-group-{}-title", gi);
    auto title = typst_content_block_from_tex(group.title);
    if (!title) return std::unexpected(title.error());
    define(title_name, *title);
    body_ += "#heading(level: 2)[#" + title_name + "]\n";
    if (group.instruction && !group.instruction->empty()) {
      const std::string name = fmt::format("kovrin-preview-group-{}-instruction", gi);
      auto block = typst_content_block_from_tex(*group.instruction);
      if (!block) return std::unexpected(block.error());
      define(name, *block);
      body_ += "#text(size: 9pt)[#" + name + "]\n#v(5pt)\n";
    }
    for (const ExamDocumentItem& item : group.items)
      if (auto ok = add_item(item); !ok) return ok;
    body_ += "#v(8pt)\n";
    return {};
  }

  // A question: its markup under its number and score, placed inline or in its own file. In
  // its own file (the live preview) its pictures are placed as the paper finds them, in the
  // question text and in the answers alike; inline (the exam PDF) none is accepted.
  Step add_item(const ExamDocumentItem& item) {
    // Counted before anything can fail and for every variant, so a question has the same number on
    // the student paper, in the answers and in the appendix.
    ++n_;
    auto projected = project_answers(item.source);
    if (!projected)
      return std::unexpected(R{R::AnswerProjectionFailed{item.qid, projected.error()}});
    std::optional<QuestionPictures> pictures;
    // The folder passed is the parent of the asset directory, so a picture lying beside the source
    // can be found as well as one inside the assets.
    if (!form_.inline_questions && item.asset_dir)
      pictures.emplace(item.asset_dir->parent_path(), item.qid);
    std::string answers;
    if (material_.variant != ExamVariant::Student) {
      // A mixed paper's answers stand in the main source, which names pictures from the root.
      std::optional<PictureResolver> place;
      if (pictures) place = pictures->resolver(material_.variant == ExamVariant::Mixed);
      auto a = translate_labelled_blocks(projected->blocks, place ? &*place : nullptr);
      if (!a)
        return std::unexpected(R{R::QuestionTranslationFailed{item.qid, std::move(a.error())}});
      answers = std::move(*a);
    }
    std::string file =
        "#v(9pt)\n" + bold_header(fmt::format("第 {} 题 · {} 分", n_, item.score)) + "\n";
    // An answers-only file gets neither the question nor its writing room, and adds no cell to the
    // answer sheet, so the sheet of such a paper ends up with its placeholder text.
    if (material_.variant == ExamVariant::AnswersOnly) {
      file += answers;
    } else if (auto ok = add_question(item, projected->source, answers, pictures, file); !ok) {
      return ok;
    }
    // Must come after both translations: the files of the pictures are collected while the answers
    // and the question are translated, and they are handed over here.
    return place_item(item, std::move(file), pictures);
  }

  // The question itself after its header, with its answers where the variant puts them, its
  // answer sheet entry when it is a choice question, and the room to write after it.
  Step add_question(const ExamDocumentItem& item, std::string_view source,
                    const std::string& answers, std::optional<QuestionPictures>& pictures,
                    std::string& file) {
    std::optional<PictureResolver> place;
    if (pictures) place = pictures->resolver(false);
    auto q = translate_question_to_typst(source, false, place ? &*place : nullptr);
    if (!q) return std::unexpected(R{R::QuestionTranslationFailed{item.qid, std::move(q.error())}});
    file += q->typst;
    // The count comes from the translated question, so the boxes match the choices that were
    // actually set.
    if (q->kind == "choice") add_sheet_entry(q->choice_count);
    if (material_.variant == ExamVariant::Teacher) {
      file += "\n#v(8pt)\n" + answers;
    } else if (material_.variant == ExamVariant::Mixed) {
      // Uses the same running number as the question's header, which is how a reader matches an
      // answer to its question.
      appendix_ += "#v(9pt)\n" + bold_header(fmt::format("第 {} 题", n_)) + "\n" + answers + "\n";
    }
    // Comes after the answers on a teacher's paper, so the room follows them and does not part
    // them from the question. Zero or a negative value adds nothing; 12 gives "#v(12mm)".
    if (item.spacing_after_mm > 0) file += fmt::format("\n#v({}mm)\n", item.spacing_after_mm);
    return {};
  }

  // The question's cell of the answer sheet: a box for each of its choices, lettered as the
  // question letters them, so a two-choice question offers A and B only.
  void add_sheet_entry(std::size_t choice_count) {
    sheet_ += fmt::format("[#text(size: 8pt)[第 {} 题] ", n_);
    for (std::size_t i = 0; i < choice_count; ++i) {
      sheet_ += "#box(stroke: 0.35pt, inset: (x: 3pt, y: 1pt))[ ";
      // The remainder keeps the result a capital letter: index 1 gives B, index 25 gives Z, and
      // index 26 starts again at A.
      sheet_ += static_cast<char>('A' + i % 26);
      sheet_ += " ] ";
    }
    sheet_ += "],\n";
    ++choices_;
  }

  // Inline, the markup joins the body; else it becomes the question's file, included by id,
  // with the pictures it names.
  Step place_item(const ExamDocumentItem& item, std::string file,
                  const std::optional<QuestionPictures>& pictures) {
    if (form_.inline_questions) {
      body_ += file + "\n";
      return {};
    }
    // The id names the path of the included file, so it is checked before the include line or the
    // file is recorded; a bad id fails the whole document.
    if (auto ok = check_typst_question_id(item.qid); !ok)
      return std::unexpected(R{R::InvalidPreviewId{item.qid, ok.error()}});
    auto include = question_include_directive(item.qid);
    if (!include) return std::unexpected(R{R::InvalidPreviewId{item.qid, include.error()}});
    body_ += *include + "\n";
    files_.push_back(TypstQuestion{
        item.qid, std::move(file), item.asset_dir,
        pictures ? pictures->files() : std::map<std::string, std::filesystem::path>{}});
    return {};
  }

  // The template filled with the exam's header fields, the questions and the answer sheet.
  std::expected<ExamDocument, RenderError> fill_template() {
    // Gives the grid one cell of text when no choice question was counted, so that the sheet does
    // not appear as an empty frame.
    if (choices_ == 0) sheet_ += "  [#text(size: 8pt)[本页没有选择题]],\n";
    // Closes the "#grid(" opened by the member's initial value; cells added after this would fall
    // outside the call.
    sheet_ += ")\n";
    auto title = typst_content_block_from_tex(material_.title);
    if (!title) return std::unexpected(title.error());
    auto subject = typst_content_block_from_tex(material_.subject);
    if (!subject) return std::unexpected(subject.error());
    const std::string total = typst_string_literal(std::to_string(material_.total_score));
    // A missing duration is shown as 0, so the slot always holds a value.
    const std::string duration =
        typst_string_literal(std::to_string(material_.duration_min.value_or(0)));
    // Definitions go first because the body refers to them by name.
    const std::string questions = defs_ + "\n" + body_;
    auto main = fill_exam_preview_template(*title, *subject, total, duration, questions, sheet_,
                                           form_.layout);
    if (!main) return std::unexpected(main.error());
    return ExamDocument{std::move(*main), std::move(files_)};
  }

  const ExamDocumentMaterial& material_;
  const ExamDocumentForm& form_;
  std::string defs_, body_, appendix_;
  // Starts as an open call; each choice question appends a cell, and the template fill closes it.
  std::string sheet_ = "#grid(\n  columns: (1fr, 1fr, 1fr, 1fr),\n  gutter: 4pt,\n";
  int n_ = 0;  // the number of the question, counted across groups
  // Counts the cells in the sheet, not the questions; it serves only to tell whether the sheet is
  // empty.
  int choices_ = 0;
  std::vector<TypstQuestion> files_;
};

}  // namespace

std::expected<std::pair<std::string, std::vector<TypstQuestion>>, RenderError> build_exam_document(
    const ExamDocumentMaterial& material, const ExamDocumentForm& form) {
  return ExamDocumentBuilder(material, form).build();
}

std::expected<std::pair<std::string, std::vector<TypstQuestion>>, RenderError>
build_exam_preview_document(const ExamDocumentMaterial& material) {
  return build_exam_document(material, ExamDocumentForm{PreviewLayout{"a4", "5", true}, false});
}

std::expected<PreviewPages, RenderError> render_exam_preview_pages(
    const ExamDocumentMaterial& material, const std::filesystem::path& assets_root,
    const std::filesystem::path& template_dir, std::vector<PageFingerprint>& page_fingerprints,
    const std::string& affinity, WorkerPool& pool) {
  using R = RenderError;
  // Taken before the job is handed to the pool, so the elapsed time covers everything up to the
  // job's return, not just the compile.
  const auto start = Clock::now();
  const std::vector<PageFingerprint> previous = page_fingerprints;
  // The job writes its fingerprints here and not into the caller's vector, so an error at any
  // later page leaves the caller's set matching the images it already has.
  std::vector<PageFingerprint> fresh;
  auto pages = run_render_worker<std::vector<PreviewPage>>(
      pool, kDocumentRenderLabel, pool.config().document_budget, affinity,
      template_font_key(template_dir),
      [&](RenderContext& ctx) -> RenderResult<std::vector<PreviewPage>> {
        auto doc = build_exam_preview_document(material);
        if (!doc) return std::unexpected(doc.error());
        auto world = world_with_questions(std::move(doc->first), std::move(doc->second),
                                          assets_root, template_dir);
        if (!world) return std::unexpected(R{R::CompileFailed{world.error()}});
        // Both outputs come from the same compile: the plain SVG is fingerprinted and the PDF is
        // rasterised, so page k means the same page in each.
        CompileOutputs outputs{true, "rasterize", true, "rasterize"};
        auto out = compile_world_document("compile", *world, ctx, outputs);
        if (!out) return std::unexpected(out.error());
        if (out->pages == 0) return std::unexpected(R{R::NoPages{}});
        auto prints = plain_svg_page_fingerprints(out->plain_svg);
        // The loop below pairs fingerprint k with page k, so a differing count is treated as a
        // failure instead of reusing or drawing the wrong page.
        if (!prints || prints->size() != out->pages)
          return std::unexpected(
              R{R::WorkerPanicked{"rasterize", prints ? fmt::format("页面指纹数 {} 与页数 {} 不符",
                                                                    prints->size(), out->pages)
                                                      : prints.error()}});
        return run_stage<std::vector<PreviewPage>>(
            "rasterize", [&]() -> RenderResult<std::vector<PreviewPage>> {
              // Opened only at the first changed page; when every page is reused the PDF is not
              // opened at all.
              std::optional<PdfPages> pdf;
              std::vector<PreviewPage> result;
              bool diverged = false;
              for (std::size_t k = 0; k < prints->size(); ++k) {
                const auto index = static_cast<std::uint32_t>(k);
                // With old prints a, b, c and new ones a, x, c, page 0 is reused and pages 1 and 2
                // are drawn, though the last is equal. On a first render the old set is empty, so
                // every page is drawn; pages beyond the old count are drawn too.
                if (!diverged && k < previous.size() && previous[k] == (*prints)[k]) {
                  result.push_back(PreviewPage{std::nullopt, index, true});
                  continue;
                }
                diverged = true;
                if (!pdf) {
                  // Moves the PDF bytes out of the compile result, which the check above allows to
                  // happen only once.
                  auto opened = PdfPages::open(std::move(out->pdf));
                  if (!opened) return std::unexpected(R{R::PngEncodeFailed{index, opened.error()}});
                  pdf.emplace(std::move(*opened));
                }
                auto png = pdf->render_png(k, kPreviewPixelsPerPoint);
                if (!png) return std::unexpected(R{R::PngEncodeFailed{index, png.error()}});
                result.push_back(PreviewPage{std::move(*png), index, false});
              }
              // Reached only when every page has been reused or drawn. The new set replaces the
              // old one whole, so a paper that became shorter leaves no prints of its former last
              // pages.
              fresh = std::move(*prints);
              return result;
            });
      });
  if (!pages) return std::unexpected(pages.error());
  page_fingerprints = std::move(fresh);
  auto elapsed = Clock::now() - start;
  return PreviewPages{std::move(*pages),
                      elapsed.count() < 0 ? std::chrono::nanoseconds(0) : elapsed};
}

}  // namespace kovrin::render
