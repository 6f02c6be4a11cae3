/*
 * Turns a handout plan into one XeLaTeX document, compiles it, and explains failures and missing
 * characters in terms of the handout's questions. `build_handout_latex` drives the work: it puts
 * the macros in place, has `handout_tex_document` walk the blocks, then writes and compiles the
 * text. During the walk a `HandoutTexContext` carries the running question number, the collected
 * appendix and the byte span of each question text. Once the document is whole the spans become
 * line ranges, which map TeX's messages back to questions. The text compiled must therefore be
 * exactly the text those lines were counted on.
 */
#include "app/handout/handout_latex.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <variant>

#include "app/exam/exam_error.hpp"
#include "app/exam/exam_tex.hpp"
#include "app/exam/missing_characters.hpp"
#include "app/exam/xelatex_run.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "src/slug.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

namespace {

// Starting capacity in bytes, not a limit: a longer document makes the string grow.
constexpr std::size_t kDocumentReserve = 8192;
constexpr std::string_view kRenderLog = "kovrin_local_lib::exam::render";

// A one-argument macro line with its argument escaped as text.
std::string text_macro(std::string_view name, std::string_view text) {
  // The doubled braces are literal ones for `fmt`: a name `m` and a text `x` give `\m{x}` and a
  // line feed. Only the text is escaped; the name goes in as it is.
  return fmt::format("\\{}{{{}}}\n", name, escape_latex_text(text));
}

// Creates or truncates `path` and writes `text` to it.
std::expected<void, std::string> write_plain_file(const fs::path& path, std::string_view text) {
  // `O_NOFOLLOW` makes the open fail when the last path component is a symbolic link, so the text
  // cannot land in a file elsewhere. The write is not atomic: after a failure a truncated or
  // partial file may remain.
  UniqueFd fd(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, {}, 0644));
  if (!fd) return std::unexpected(errno_text(errno));
  int err = write_all(fd.get(), text);
  // Closing can report a write error the system had put off, so its result counts too, but an
  // earlier error from `write_all` wins because it is nearer to the cause.
  if (const int closed = fd.close(); closed != 0 && err == 0) err = closed;
  if (err != 0) return std::unexpected(errno_text(err));
  return {};
}

}  // namespace

std::expected<void, AppError> prepare_handout_macros(const fs::path& build_dir,
                                                     const fs::path& resource_handout_dir) {
  const fs::path source = resource_handout_dir / "default" / std::string(kHandoutMacrosFile);
  struct stat st {};
  // `stat` follows links, so a link to a regular file passes while a directory or a dangling link
  // does not. Whatever makes `stat` fail is reported as a missing template.
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(
        exam_error("E-CMD-NO-TEMPLATE", fmt::format("讲义宏资源不存在: {}", path_text(source))));
  }
  // The program's resources may be links (an installed program's, a development tree's).
  if (auto copied =
          copy_file_atomic(source, build_dir / std::string(kHandoutMacrosFile), Links::follow);
      !copied) {
    return std::unexpected(
        exam_error("E-CMD-IO", fmt::format("准备讲义宏失败: {}", copied.error().message())));
  }
  return {};
}

std::expected<void, AppError> append_handout_question_tex(HandoutTexContext& ctx,
                                                          std::string& document,
                                                          std::string_view qid,
                                                          std::string_view label) {
  // Counted before the question is read, so numbers start at 1 and follow the order in which the
  // questions are appended. Inline or appendix answers do not advance it.
  const std::uint64_t n = ++ctx.walk.question_counter;
  auto read = read_handout_question(ctx.walk, qid);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto& [path, text, projected] = *read;
  document += text_macro("kovrinhandoutquestionlabel", label);
  // The index is set explicitly inside the group, so the printed number comes from the handout's
  // count: the second question gets `\examsetup{question/index=2}`.
  auto question = question_graphicspath_group(
      ctx.walk.library_root, path,
      fmt::format("\\examsetup{{question/index={}}}\n", n) + projected.source, ctx.pictures);
  // Where the question stands, for a picture of it the handout cannot print.
  const auto where = [&] {
    return json::Object{{"qid", std::string(qid)},
                        {"label", std::string(label)},
                        {"folder", question_folder_text(ctx.walk.library_root, path)}};
  };
  // By now the label line is already in `document`. A failure leaves that partial text behind, so
  // the caller has to discard the document, as `handout_tex_document` does.
  if (!question)
    return std::unexpected(placed_picture_refusal(std::move(question.error()), where()));
  // A question's place starts at its group, not at the label line before it: TeX reads that
  // line ahead while it finishes what precedes, and reports an error there on it.
  const std::size_t start = document.size();
  document += *question;
  // The meta line is appended before the span is closed, so a problem in a source or difficulty
  // text is also traced to this question.
  if (auto meta = handout_meta_line(text, ctx.walk.show_source, ctx.walk.show_difficulty)) {
    document += text_macro("kovrinhandoutmeta", *meta);
  }
  // Offsets count from the start of whichever string received the text, the document or the
  // appendix; the flag records which, so that they can be shifted later.
  const auto place = [&](std::size_t from, std::size_t to, bool in_appendix) {
    ctx.spans.push_back({std::string(qid), std::string(label), path, from, to, in_appendix});
  };
  place(start, document.size(), false);
  if (ctx.walk.answer_display == AnswerDisplay::Hidden) return {};
  // Written also for a question without answers: the environment is then empty.
  const std::string answer_block = "\\begin{kovrinhandoutanswer}\n" +
                                   answer_appendix_tex(projected.blocks) +
                                   "\\end{kovrinhandoutanswer}\n";
  // The answers get a group of their own because the graphics path of the question's group ended
  // with it. In the appendix they stand far from the question but still need its folder for their
  // pictures.
  auto answers =
      question_graphicspath_group(ctx.walk.library_root, path, answer_block, ctx.pictures);
  if (!answers) return std::unexpected(placed_picture_refusal(std::move(answers.error()), where()));
  if (ctx.walk.answer_display == AnswerDisplay::Inline) {
    const std::size_t from = document.size();
    document += *answers;
    place(from, document.size(), false);
  } else {
    // As with the question, the label goes in before the start is taken, so the label line lies
    // outside the span.
    ctx.appendix += text_macro("kovrinhandoutanswerlabel", label);
    const std::size_t from = ctx.appendix.size();
    ctx.appendix += *answers;
    place(from, ctx.appendix.size(), true);
  }
  return {};
}

std::expected<std::string, AppError> handout_tex_document(const HandoutPlan& plan, LibIndex& index,
                                                          const fs::path& library_root,
                                                          const HandoutRenderServices& services,
                                                          PaperPictures* pictures,
                                                          std::vector<HandoutTexPlace>* places) {
  std::string doc;
  doc.reserve(kDocumentReserve);
  doc += "%%KOVRIN-DOCUMENT-META v=0.1\n%% documentKind: handout\n%% documentId: ";
  doc += plan.document_id.value_or("");
  doc += "\n%%END-DOCUMENT-META\n";
  doc +=
      "\\documentclass[a4paper, zihao=-4]{exam-zh}\n\\usepackage{kovrin-macros}\n"
      "\\usepackage{kovrin-handout-macros}\n"
      "\\examsetup{page/show-foot=true,page/foot-content={讲义第;页（共~;页）}}\n"
      "\\begin{document}\n";
  // The context lives for this one document, so question numbers, appendix and spans start afresh
  // with each call.
  HandoutTexContext ctx{.walk = handout_question_walk(plan, index, library_root, services),
                        .appendix = {},
                        .pictures = pictures,
                        .spans = {}};
  // Title and subject come from the plan, only the subtitle from the cover block; an absent
  // subtitle still yields an empty third argument, `{}`, because the macro call is written with
  // three. What is neither cover, heading nor summary becomes a page break.
  const auto text_block = [&](const HandoutBlock& block) {
    if (const auto* cover = std::get_if<HandoutCover>(&block)) {
      doc += fmt::format("\\kovrinhandoutcover{{{}}}{{{}}}{{{}}}\n", escape_latex_text(plan.title),
                         escape_latex_text(plan.subject),
                         escape_latex_text(cover->subtitle.value_or("")));
    } else if (const auto* heading = std::get_if<HandoutHeading>(&block)) {
      doc += fmt::format("\\kovrinhandoutheading{{{}}}{{{}}}\n", unsigned{heading->level},
                         escape_latex_text(handout_heading_text(heading->text)));
    } else if (const auto* summary = std::get_if<HandoutKnowledgeSummary>(&block)) {
      doc += text_macro("kovrinhandoutsummary", summary->text);
    } else {
      doc += "\\clearpage\n";
    }
  };
  const auto question = [&](std::string_view qid, std::string_view label) {
    return append_handout_question_tex(ctx, doc, qid, label);
  };
  // The walk calls `question` and `text_block` in block order, and both append to `doc`, so the
  // document keeps the plan's order. The first error leaves here and `doc` is dropped.
  if (auto ok = walk_handout_blocks(plan, question, text_block); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::size_t appendix_at = doc.size();
  // The second condition keeps a handout without questions from ending in an empty answers section
  // on a page of its own.
  if (plan.answer_display == AnswerDisplay::Appendix && !ctx.appendix.empty()) {
    doc += "\\clearpage\n\\section*{参考答案与解析}\n";
    // Taken after the section heading and right before the appendix text, since spans in the
    // appendix count from its first byte.
    appendix_at = doc.size();
    doc += ctx.appendix;
  }
  doc += "\\end{document}\n";
  // Lines are counted only here, after the last append. Example: an appendix span of bytes 100 to
  // 180 with the appendix at 5000 covers bytes 5100 to 5179 of the document.
  if (places != nullptr) {
    const LineIndex lines(doc);
    places->clear();
    for (const HandoutTexContext::Span& s : ctx.spans) {
      // An empty span keeps its end as it is; subtracting 1 from an end of 0 would wrap around to
      // a huge offset.
      const std::size_t shift = s.in_appendix ? appendix_at : 0;
      // The text ends with its line feed: its last line is the one before it.
      const std::size_t last_byte = s.end > s.start ? s.end - 1 : s.end;
      places->push_back({s.qid, s.label, s.source_path, lines.line_of(s.start + shift),
                         lines.line_of(last_byte + shift)});
    }
  }
  return doc;
}

std::vector<std::string> handout_missing_character_warnings(
    std::string_view log, std::string_view tex, const std::vector<HandoutTexPlace>& places) {
  const std::vector<char32_t> lacking = missing_characters(log);
  if (lacking.empty()) return {};
  // One span per place, in the same order, so that `found.by_span[i]` belongs to `places[i]`;
  // skipping a place here would credit characters to the wrong question.
  std::vector<LineSpan> spans;
  for (const HandoutTexPlace& p : places) spans.push_back({p.first_line, p.last_line});
  const CharactersFound found = characters_in_lines(tex, spans, lacking);
  // A question whose answers stand in the appendix has a second place there: one warning for
  // both, in the order the handout first places its questions.
  std::vector<std::pair<const HandoutTexPlace*, std::vector<char32_t>>> by_question;
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (found.by_span[i].empty()) continue;
    // Both qid and label have to match, so a question the handout uses twice under different
    // labels gets a warning for each. The stored pointers refer into `places`, which must not
    // change meanwhile.
    auto it = std::find_if(by_question.begin(), by_question.end(), [&](const auto& e) {
      return e.first->qid == places[i].qid && e.first->label == places[i].label;
    });
    if (it == by_question.end()) it = by_question.insert(by_question.end(), {&places[i], {}});
    for (char32_t c : found.by_span[i])
      if (std::find(it->second.begin(), it->second.end(), c) == it->second.end())
        it->second.push_back(c);
  }
  std::vector<std::string> out;
  for (const auto& [place, characters] : by_question) {
    // Puts the characters back into the order of `lacking`. If that is A, B and the question's
    // places yielded B first, then A, the warning still names A before B.
    std::vector<char32_t> held;
    for (char32_t c : lacking)
      if (std::find(characters.begin(), characters.end(), c) != characters.end()) held.push_back(c);
    out.push_back(
        fmt::format("[W_MISSING_CHAR] {}（{}）里的{}在讲义的字体里没有，印出的讲义缺了它们",
                    place->label, place->qid, characters_text(held)));
  }
  // Characters found outside all question places go into one common warning, placed after those of
  // the questions.
  if (!found.elsewhere.empty())
    out.push_back(fmt::format(
        "[W_MISSING_CHAR] 讲义标题、小标题或知识梳理里的{}在讲义的字体里没有，印出的讲义缺了它们",
        characters_text(found.elsewhere)));
  return out;
}

// Each step that finds nothing returns the error unchanged: not a command error, log unreadable,
// no failing line in the log, or a line outside every question, such as a heading or a label line.
AppError placed_handout_failure(AppError error, const fs::path& log, const fs::path& tex,
                                const std::vector<HandoutTexPlace>& places,
                                const fs::path& library_root) {
  auto* command = std::get_if<AppError::Command>(&error.value);
  if (command == nullptr) return error;
  auto text = read_file_bytes(log);
  if (!text) return error;
  const auto where = tex_failure_place(*text, path_text(tex.filename()));
  if (!where) return error;
  const auto question = std::find_if(places.begin(), places.end(), [&](const HandoutTexPlace& p) {
    return p.first_line <= where->line && where->line <= p.last_line;
  });
  if (question == places.end()) return error;
  std::string folder;
  // Two error codes, because a successful `fs::absolute` clears the one it is given and could hide
  // the failure of the other call.
  std::error_code a, b;
  // Works on the path text alone, without resolving links: with the library at `/lib`, a source
  // `/lib/ch1/q-1.kvq` gives `ch1`. If either path cannot be made absolute, the folder stays empty
  // but the question is still named.
  const fs::path rel = fs::absolute(question->source_path.parent_path(), a)
                           .lexically_normal()
                           .lexically_relative(fs::absolute(library_root, b).lexically_normal());
  if (!a && !b) folder = slash_path_text(rel);
  command->context = json::Object{
      {"qid", question->qid},
      {"label", question->label},
      {"folder", folder},
      {"picture", where->picture ? json::Value(*where->picture) : json::Value(nullptr)},
  };
  return error;
}

std::expected<HandoutLatexOutput, AppError> build_handout_latex(const HandoutLatexRequest& r) {
  if (auto macros = prepare_xelatex_macros(r.build_dir, r.template_dir); !macros) {
    return std::unexpected(std::move(macros.error()));
  }
  // Tested before it is dereferenced below; a request without this folder ends here, before any
  // document is composed.
  if (!r.resource_handout_dir) {
    return std::unexpected(exam_error("E-CMD-NO-TEMPLATE", "找不到打包 handout 模板资源目录"));
  }
  if (auto macros = prepare_handout_macros(r.build_dir, *r.resource_handout_dir); !macros) {
    return std::unexpected(std::move(macros.error()));
  }
  PaperPictures pictures(r.build_dir);
  std::vector<HandoutTexPlace> places;
  auto tex = handout_tex_document(r.plan, r.index, r.library_root, r.services, &pictures, &places);
  if (!tex) return std::unexpected(std::move(tex.error()));
  // Has to wait until the document is complete, because the questions hand their pictures over
  // while it is composed; earlier, pictures still to come would not be known.
  pictures.prune_unused();
  // All three names share one stem, since XeLaTeX names its output after the input. The `handout-`
  // prefix is also what `copy_handout_pdf` requires of a source.
  const fs::path tex_path = r.build_dir / ("handout-" + format_compact_utc(r.now) + ".tex");
  fs::path pdf_path = tex_path;
  pdf_path.replace_extension(".pdf");
  fs::path log_path = tex_path;
  log_path.replace_extension(".log");
  // Written exactly as composed: an extra line at the top would shift TeX's line numbers away from
  // `places`.
  if (auto written = write_plain_file(tex_path, *tex); !written) {
    return std::unexpected(exam_error(
        "E-CMD-IO", fmt::format("写讲义 TeX {} 失败: {}", path_text(tex_path), written.error())));
  }
  // Looked up after the source is written, so the .tex remains in the build folder even when no
  // xelatex is found.
  auto xelatex = locate_xelatex();
  if (!xelatex) return std::unexpected(std::move(xelatex.error()));
  if (auto ran = run_xelatex(*xelatex, tex_path, r.library_root, r.build_dir, r.template_dir,
                             texinputs_env(r.build_dir, r.template_dir, r.library_root), log_path);
      !ran) {
    // The whole summary goes to the log; the error keeps it as its detail.
    log_warn(kRenderLog,
             fmt::format("讲义 XeLaTeX 编译失败（handout={}）: {}", r.plan.document_id.value_or(""),
                         exam_error_text(ran.error())));
    // The places and the log turn TeX's line number into the question it lies in, if there is one.
    return std::unexpected(
        placed_handout_failure(std::move(ran.error()), log_path, tex_path, places, r.library_root));
  }
  std::error_code ec;
  // A run that reports success can still leave no PDF, as TeX does when a document produces no
  // page. With the error code, `exists` does not throw, and a path that cannot be checked counts
  // as missing.
  if (!fs::exists(pdf_path, ec)) {
    return std::unexpected(
        exam_error("E-CMD-RENDER", fmt::format("讲义编译后未生成 PDF: {}", path_text(pdf_path))));
  }
  // The PDF exists by now, so an unreadable log does not fail the build; it is treated as an empty
  // one.
  auto log_text = read_file_bytes(log_path);
  return HandoutLatexOutput{
      path_text(pdf_path), path_text(tex_path),
      handout_missing_character_warnings(log_text ? *log_text : std::string(), *tex, places)};
}

}  // namespace kovrin::app
