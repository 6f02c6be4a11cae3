/*
 * Builds a stored handout into a PDF: it loads the plan, opens the library index, locks the build
 * folder, finds the template, then tries Typst and falls back to LaTeX. For Typst,
 * walk_handout_blocks goes through the plan and sends question blocks to append_handout_question
 * and the rest to a text writer, both of which append to one HandoutTypstContext. That context
 * gathers the main source, the separate question sources and the pending appendix entries. Errors
 * travel up as AppError values, and the first one ends the document being written.
 */
#include "app/handout/handout_build.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <variant>

#include "app/exam/exam_error.hpp"
#include "app/exam/exam_tex.hpp"
#include "app/handout/handout_store.hpp"
#include "app/index/queries.hpp"
#include "base/atomic_file.hpp"
#include "base/file_door.hpp"
#include "base/json/writer.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "render/preview.hpp"
#include "render/translator.hpp"
#include "render/typst_render.hpp"
#include "src/answer_projection.hpp"
#include "src/meta_scalar.hpp"
#include "src/slug.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSourceReserve = 8192;

// A value printed as plain text in Typst markup.
std::string typst_text(std::string_view value) { return "#" + render::typst_string_literal(value); }

// Clamps to 1..3: level 0 gives 1, level 2 stays 2 and level 7 gives 3.
unsigned typst_heading_level(std::uint8_t level) {
  if (level == 0) return 1;
  return level > 3 ? 3 : level;
}

// The steady clock never runs backwards, so the count can't be negative and wrap round in the
// unsigned cast.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Flattens the engine's error to a string, which gives this the same result type as a
// HandoutTypstCompile; build_handout_pdf can then choose between the two in one expression.
std::expected<std::string, std::string> engine_compile(std::string main,
                                                       std::vector<render::TypstQuestion> questions,
                                                       const fs::path& template_dir) {
  auto pdf = render::render_document_pdf(std::move(main), std::move(questions), template_dir);
  if (!pdf) return std::unexpected(render::render_error_message(pdf.error()));
  return std::move(*pdf);
}

}  // namespace

// All four keys are written every time: without warnings the array is empty, and after a Typst
// build texPath is an empty string.
std::string serialize_handout_render_result(const HandoutRenderResult& result) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("pdfPath");
  w.string(result.pdf_path);
  w.key("texPath");
  w.string(result.tex_path);
  w.key("warnings");
  w.begin_array();
  for (const std::string& warning : result.warnings) w.string(warning);
  w.end_array();
  w.key("durationMs");
  w.unsigned_integer(result.duration_ms);
  w.end_object();
  return out;
}

std::string handout_heading_text(std::string_view text) {
  std::string out;
  // A flag rather than a test for empty `out`: after an empty first line `out` is still empty, yet
  // the next line must get its space. "A\nB" gives "A B".
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    if (!first) out += ' ';
    out += line;
    first = false;
  }
  return out;
}

fs::path handout_build_dir(const fs::path& library_root, std::string_view document_id) {
  return library_root / ".index" / "build" / ("handout-" + std::string(document_id));
}

// Returns the path along with the text because the caller derives the question's assets folder
// from it.
std::expected<std::pair<fs::path, std::string>, AppError> load_handout_question(
    LibIndex& index, const fs::path& library_root, std::string_view qid,
    const HandoutRenderServices& services) {
  auto rel = src_file_of_qid(index, qid);
  // Two layers are unwrapped here: the outer one fails when the index query itself fails, the
  // inner one is empty when the query ran but found no such qid. They get different error codes.
  if (!rel)
    return std::unexpected(
        exam_error("E-CMD-IO", fmt::format("查 qid {} 失败: {}", qid, rel.error().message)));
  if (!*rel)
    return std::unexpected(
        exam_error("E-CMD-MISSING-QID", fmt::format("qid {} 在题库中不存在", qid)));
  fs::path path = library_root / **rel;
  // The question file may since have become a link to one of the library's databases: never
  // opened then.
  const fs::path libraries[] = {library_root};
  auto bytes = read_file(path, {.links = Links::follow, .libraries = libraries});
  if (!bytes) {
    return std::unexpected(exam_error(
        "E-CMD-IO", fmt::format("读题源 {} 失败: {}", path_text(path), bytes.error().message)));
  }
  // Checked on the raw bytes, before anything parses or translates them as text.
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(exam_error(
        "E-CMD-IO",
        fmt::format("读题源 {} 失败: stream did not contain valid UTF-8", path_text(path))));
  }
  std::string text = std::move(*bytes);
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  // Only the pair is rewritten; a CR without a following LF stays in the text.
  text = replace_all(text, "\r\n", "\n");
  // Runs after the normalising steps, so the text checked is exactly the text returned. It covers
  // the whole source, META block and answers included, even when the plan hides the answers.
  if (auto primitive = services.unsafe_tex_primitive(text)) {
    return std::unexpected(unsafe_tex_app_error(fmt::format("题目 {} 的源码", qid), *primitive));
  }
  return std::pair{std::move(path), std::move(text)};
}

std::optional<std::string> handout_meta_line(std::string_view text, bool show_source,
                                             bool show_difficulty) {
  const ParsedMeta meta = parse_meta_block(text);
  // A missing key, a value that has no scalar text and an empty text all come out as nullopt, so
  // the caller has a single case to skip.
  const auto value_of = [&](const char* key) -> std::optional<std::string> {
    const auto it = meta.fields.find(key);
    if (it == meta.fields.end()) return std::nullopt;
    auto v = meta_scalar_text(it->second);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  std::vector<std::string> parts;
  if (show_source) {
    if (auto v = value_of("source")) parts.push_back("来源：" + *v);
  }
  if (show_difficulty) {
    if (auto v = value_of("difficulty")) parts.push_back("难度：" + *v);
  }
  if (parts.empty()) return std::nullopt;
  // Starting from the first part puts the separator only between parts: source "A" and difficulty
  // "3" give "来源：A；难度：3", and difficulty alone gives "难度：3".
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += "；" + parts[i];
  return out;
}

// The result refers to `index`, `library_root` and `services`, which must outlive it. The display
// flags are copied, so the plan itself isn't held.
HandoutQuestionWalk handout_question_walk(const HandoutPlan& plan, LibIndex& index,
                                          const fs::path& library_root,
                                          const HandoutRenderServices& services) {
  return HandoutQuestionWalk{.index = index,
                             .library_root = library_root,
                             .services = services,
                             .question_counter = 0,
                             .show_source = plan.show_source,
                             .show_difficulty = plan.show_difficulty,
                             .answer_display = plan.answer_display};
}

std::expected<HandoutQuestion, AppError> read_handout_question(const HandoutQuestionWalk& walk,
                                                               std::string_view qid) {
  auto loaded = load_handout_question(walk.index, walk.library_root, qid, walk.services);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // These names are references into `loaded`; the moves in the return statement take the path and
  // text out of it without copying.
  auto& [path, text] = *loaded;
  // Tested before the projection, so a question made of a META block alone is reported as having
  // no content.
  if (is_blank(strip_meta_block(text))) {
    return std::unexpected(exam_error("E-CMD-PARSE", fmt::format("题目 {} 没有题目内容", qid)));
  }
  auto projected = project_answers(text);
  if (!projected) {
    return std::unexpected(
        exam_error("E-CMD-PARSE", fmt::format("题目 {} 答案投影失败: {}", qid, projected.error())));
  }
  return HandoutQuestion{std::move(path), std::move(text), std::move(*projected)};
}

// An example with two variations, a practice block of one question and a second example give the
// labels 例题 1, 变式 1.1, 变式 1.2, 练习 1, 例题 2. `other` returns nothing, so only a question step can
// stop the walk.
std::expected<void, AppError> walk_handout_blocks(
    const HandoutPlan& plan, const HandoutQuestionStep& question,
    const std::function<void(const HandoutBlock&)>& other) {
  std::uint64_t examples = 0;
  std::uint64_t practices = 0;
  for (const HandoutBlock& block : plan.blocks) {
    if (const auto* example = std::get_if<HandoutExample>(&block)) {
      // The number is kept for the whole block because the variations' labels repeat it.
      const std::uint64_t e = ++examples;
      if (auto ok = question(example->qid, fmt::format("例题 {}", e)); !ok) return ok;
      for (std::size_t j = 0; j < example->variation_qids.size(); ++j) {
        if (auto ok = question(example->variation_qids[j], fmt::format("变式 {}.{}", e, j + 1));
            !ok) {
          return ok;
        }
      }
    } else if (const auto* practice = std::get_if<HandoutPractice>(&block)) {
      for (const std::string& qid : practice->qids) {
        // The count isn't reset between practice blocks: after a block of three questions, the
        // next block starts at 练习 4.
        if (auto ok = question(qid, fmt::format("练习 {}", ++practices)); !ok) return ok;
      }
    } else {
      other(block);
    }
  }
  return {};
}

// A failure can leave `ctx` half extended, for example with a label whose include was never added,
// so the context must be dropped after an error, as handout_typst_document does.
std::expected<void, AppError> append_handout_question(HandoutTypstContext& ctx,
                                                      std::string_view qid,
                                                      std::string_view label) {
  // The number keeps source ids apart when a handout uses a question twice: qid "q7" in first and
  // third place becomes "hq1-q7" and "hq3-q7".
  const std::uint64_t n = ++ctx.walk.question_counter;
  const std::string source_id = fmt::format("hq{}-{}", n, qid);
  auto read = read_handout_question(ctx.walk, qid);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto& [path, text, projected] = *read;
  // Translates the projected source, not the raw text; the raw text is used below only for the
  // source and difficulty line.
  auto body = render::translate_question_to_typst(projected.source, /*allow_assets=*/true);
  if (!body) {
    return std::unexpected(exam_error(
        "E-CMD-RENDER",
        fmt::format("题目 {} 转译失败: {}", qid, render::fmt_translate_error(body.error()))));
  }
  std::string answers;
  // Hidden answers aren't translated, so an answer that can't be translated doesn't fail a handout
  // that leaves it out. The projection has already run by then and can still fail.
  if (ctx.walk.answer_display != AnswerDisplay::Hidden) {
    auto a = render::translate_labelled_blocks(projected.blocks);
    if (!a) {
      return std::unexpected(exam_error(
          "E-CMD-RENDER",
          fmt::format("题目 {} 答案转译失败: {}", qid, render::fmt_translate_error(a.error()))));
    }
    answers = std::move(*a);
  }
  // Assets are taken from the "assets" folder beside the question file. Whether that folder exists
  // isn't checked here.
  const fs::path folder = path.parent_path();
  const std::optional<fs::path> assets =
      folder.empty() ? std::nullopt : std::optional<fs::path>(folder / "assets");

  ctx.source += fmt::format("#v(0.6em)\n#strong[{}]\n", typst_text(label));
  if (auto meta = handout_meta_line(text, ctx.walk.show_source, ctx.walk.show_difficulty)) {
    ctx.source += fmt::format("#text(size: 9pt)[{}]\n", typst_text(*meta));
  }
  std::string typst = std::move(body->typst);
  // A question whose translated answers are blank gets neither an inline block nor an appendix
  // entry.
  const bool has_answers = !is_blank(answers);
  // Inline answers become part of the question's own source, so they share its include and its
  // assets folder.
  if (ctx.walk.answer_display == AnswerDisplay::Inline && has_answers) {
    typst += fmt::format("\n#block(inset: (left: 1em))[\n{}\n]\n", answers);
  }
  auto question = render::new_typst_question(source_id, std::move(typst));
  if (!question) {
    return std::unexpected(
        exam_error("E-CMD-RENDER", fmt::format("题目 {} source 非法: {}", qid, question.error())));
  }
  // The include written below only names the source by id; the source itself must be in this list
  // for the compile to receive it.
  ctx.questions.push_back(assets ? render::with_assets_dir(std::move(*question), *assets)
                                 : std::move(*question));
  auto include = render::question_include_directive(source_id);
  if (!include) {
    return std::unexpected(
        exam_error("E-CMD-RENDER", fmt::format("题目 {} ID 非法: {}", qid, include.error())));
  }
  ctx.source += *include + "\n";
  // Moving `answers` here is fine because the inline and appendix modes exclude each other. The
  // answer source gets the question's number, so "hq3-q7" pairs with "ha3-q7".
  if (ctx.walk.answer_display == AnswerDisplay::Appendix && has_answers) {
    const std::string answer_id = fmt::format("ha{}-{}", n, qid);
    auto answer = render::new_typst_question(answer_id, std::move(answers));
    if (!answer) {
      return std::unexpected(exam_error(
          "E-CMD-RENDER", fmt::format("题目 {} 答案 source 非法: {}", qid, answer.error())));
    }
    ctx.questions.push_back(assets ? render::with_assets_dir(std::move(*answer), *assets)
                                   : std::move(*answer));
    // Only the label and id are kept; handout_typst_document writes the includes once all blocks
    // are done, which puts the answers after the whole handout.
    ctx.appendix.emplace_back(std::string(label), answer_id);
  }
  return {};
}

std::expected<std::pair<std::string, std::vector<render::TypstQuestion>>, AppError>
handout_typst_document(const HandoutPlan& plan, LibIndex& index, const fs::path& library_root,
                       const HandoutRenderServices& services) {
  // One context serves the whole document, so question numbers and appendix order run on across
  // blocks.
  HandoutTypstContext ctx{.walk = handout_question_walk(plan, index, library_root, services),
                          .source = {},
                          .questions = {},
                          .appendix = {}};
  ctx.source.reserve(kSourceReserve);
  // Chinese text in the exam papers' font list: the quotation marks and dashes amid it take
  // the CJK face, full width, not the Latin serif's narrow ones.
  ctx.source += fmt::format(
      "#set page(paper: \"a4\", margin: (x: 2cm, y: 2.2cm), numbering: (n, total) => \"讲义第 \" "
      "+ str(n) + \" 页（共 \" + str(total) + \" 页）\")\n#set text(lang: \"zh\", size: {}pt, "
      "font: {})\n#set par(justify: true)\n{}",
      12, render::kChineseTextFonts, render::kPictureFitRule);
  const auto text_block = [&](const HandoutBlock& block) {
    // The plan's title and subject are printed only here, so a plan without a cover block shows
    // neither in its body.
    if (const auto* cover = std::get_if<HandoutCover>(&block)) {
      ctx.source += "#align(center)[\n";
      ctx.source +=
          fmt::format("  #text(size: 22pt, weight: \"bold\")[{}]\n", typst_text(plan.title));
      ctx.source += fmt::format("  #v(0.4em)\n  #text(size: 13pt)[{}]\n", typst_text(plan.subject));
      if (cover->subtitle && !cover->subtitle->empty()) {
        ctx.source += fmt::format("  #text(size: 12pt)[{}]\n", typst_text(*cover->subtitle));
      }
      ctx.source += "]\n";
    } else if (const auto* heading = std::get_if<HandoutHeading>(&block)) {
      // The heading text is joined into one line first, so line breaks typed in the plan don't
      // reach the heading.
      ctx.source += fmt::format("#heading(level: {})[{}]\n", typst_heading_level(heading->level),
                                typst_text(handout_heading_text(heading->text)));
    } else if (const auto* summary = std::get_if<HandoutKnowledgeSummary>(&block)) {
      ctx.source += fmt::format("#par[#text(size: 10pt)[{}]]\n", typst_text(summary->text));
    } else {
      // The last branch takes whatever block kind isn't named above. A kind newly added to
      // HandoutBlock would come out as a page break until it gets its own branch.
      ctx.source += "#pagebreak()\n";
    }
  };
  const auto question = [&](std::string_view qid, std::string_view label) {
    return append_handout_question(ctx, qid, label);
  };
  if (auto ok = walk_handout_blocks(plan, question, text_block); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Without any entry there is no page break or heading either, so a handout without answers
  // doesn't end in an empty appendix page.
  if (plan.answer_display == AnswerDisplay::Appendix && !ctx.appendix.empty()) {
    ctx.source += "#pagebreak()\n#heading(level: 1)[参考答案与解析]\n";
    // Entries come in the order the questions were appended, each under the label it had in the
    // body.
    for (const auto& [label, answer_id] : ctx.appendix) {
      ctx.source += fmt::format("#v(0.6em)\n#strong[{}]\n", typst_text(label));
      auto include = render::question_include_directive(answer_id);
      if (!include)
        return std::unexpected(exam_error("E-CMD-RENDER", "附录 ID 非法: " + include.error()));
      ctx.source += *include + "\n";
    }
  }
  return std::pair{std::move(ctx.source), std::move(ctx.questions)};
}

// The order of the steps matters: the build folder must exist before it can be locked, and the
// lock and template must be in hand before either attempt writes output. Failures up to that point
// return at once, with no fallback.
std::expected<HandoutRenderResult, AppError> build_handout_pdf(
    const fs::path& library_root, const std::optional<fs::path>& resource_exam_zh,
    const std::optional<fs::path>& resource_handout, std::string_view document_id,
    std::uint64_t now, const HandoutRenderServices& services, const HandoutTypstCompile& compile) {
  // Taken before the record is loaded, so the reported duration covers loading and, after a
  // fallback, the failed Typst attempt too.
  const auto start = std::chrono::steady_clock::now();
  auto wire = load_handout_record(library_root, document_id);
  if (!wire) return std::unexpected(std::move(wire.error()));
  auto plan = handout_plan_from_wire(std::move(*wire));
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto index = open_library_index(library_root);
  if (!index)
    return std::unexpected(
        exam_error("E-CMD-IO", fmt::format("打开题库索引失败: {}", index.error().message)));
  const fs::path build_dir = handout_build_dir(library_root, document_id);
  std::error_code ec;
  // A folder left by an earlier build is no error here; `ec` is set only when the folder can't be
  // made.
  fs::create_directories(build_dir, ec);
  if (ec) {
    return std::unexpected(exam_error("E-CMD-IO", fmt::format("创建讲义构建目录 {} 失败: {}",
                                                              path_text(build_dir), ec.message())));
  }
  // The handle stays in this local until the function returns, so one lock spans the Typst attempt
  // and the LaTeX build.
  auto lock = services.lock_build_dir(build_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto template_dir = services.find_template(library_root, resource_exam_zh);
  if (!template_dir) return std::unexpected(std::move(template_dir.error()));
  // Derived from the caller's `now`, not from the clock, so the same `now` always leads to the
  // same PDF name in this folder.
  const std::string stamp = format_compact_utc(now);

  // The Typst attempt; any failure goes on to the LaTeX build.
  const auto typst_attempt = [&]() -> std::expected<HandoutRenderResult, AppError> {
    // A question that can't be read fails only this attempt, like a compile error. The plan and
    // index are passed by reference and remain usable for the LaTeX build.
    auto document = handout_typst_document(*plan, *index, library_root, services);
    if (!document) return std::unexpected(std::move(document.error()));
    // An empty `compile`, the default argument, selects the engine's own render.
    auto pdf = compile
                   ? compile(std::move(document->first), std::move(document->second), *template_dir)
                   : engine_compile(std::move(document->first), std::move(document->second),
                                    *template_dir);
    if (!pdf)
      return std::unexpected(exam_error("E-CMD-RENDER", "Typst 讲义编译失败: " + pdf.error()));
    const fs::path pdf_path = build_dir / ("handout-" + stamp + ".pdf");
    // Written only after the compile has succeeded, so a failed compile leaves no PDF under this
    // name. A failed write also leads to the LaTeX build.
    if (auto w = write_file_atomic(pdf_path, *pdf); !w) {
      return std::unexpected(exam_error(
          "E-CMD-IO",
          fmt::format("写 Typst 讲义 PDF {} 失败: {}", path_text(pdf_path), w.error().message())));
    }
    // Backslashes become slashes, so C:\lib\a.pdf is replied as C:/lib/a.pdf. The empty second
    // value is the LaTeX source path, which this road doesn't have.
    return HandoutRenderResult{
        replace_all(path_text(pdf_path), "\\", "/"), "", {}, elapsed_ms(start)};
  };
  auto typst = typst_attempt();
  if (typst) return typst;

  // The Typst error goes no further than this report; if LaTeX fails as well, the caller gets the
  // LaTeX error alone.
  services.report_typst_fallback(build_dir, document_id, now, exam_error_text(typst.error()));
  // The request holds references to locals of this function, the plan and index among them, so
  // latex_build may use it only during the call.
  const HandoutLatexRequest request{*plan,         *index,           library_root, build_dir,
                                    *template_dir, resource_handout, now,          services};
  auto latex = services.latex_build(request);
  if (!latex) return std::unexpected(std::move(latex.error()));
  return HandoutRenderResult{std::move(latex->pdf_path), std::move(latex->tex_path),
                             std::move(latex->warnings), elapsed_ms(start)};
}

}  // namespace kovrin::app
