// The exam source for XeLaTeX: every "\kovrinq{<qid>}{<score>}" reference of the source that
// write_exam_source produced is replaced by the question's own LaTeX, prepared for the paper's
// variant (student, teacher with answers, answers only, answers in an appendix). Also the scan
// that refuses TeX's file-access primitives in any text that reaches TeX.
//
//   if (auto ok = find_unsafe_exam_texts(plan, layout.raw_preamble); !ok)
//     return std::unexpected(ok.error());
//   auto tex = expand_exam_tex(source, resolved.size(), resolved, plan.variant, library);
//   if (!tex) return std::unexpected(tex.error());  // E-CMD-PARSE, E-CMD-IO, unsafe TeX
//
// References are found without a TeX parser, in a copy of the source whose comments are
// blanked. Each question is wrapped in a group that sets its own folder and that folder's
// assets/, relative to the library, as the graphics path, so its \includegraphics finds the
// pictures beside it and those the editor added, by their bare names: TeX runs in the build
// folder and reads the library only by relative names on its search path.
// Question files are read; nothing is written. Failures are exam errors; a refused primitive
// is the "E-CMD-IO" error whose detail is the "E-RENDER-UNSAFE-TEX: …" text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "src/answer_projection.hpp"
#include "src/exam_plan.hpp"

namespace kovrin::app {

class PaperPictures;

// One question reference of the exam source, in source order; no path for a question the
// library lacks (allowed only when the render accepts missing questions).
struct ResolvedQuestion {
  std::string qid;
  std::int32_t score = 0;
  std::optional<std::filesystem::path> source_path;
};

// What stands in for a raw Typst block, which XeLaTeX cannot typeset.
extern const std::string_view kTypstPlaceholderBox;

// The name (without backslash) of the first refused command in `text`, read as TeX reads it:
// line ends normalised, every "^^" form replaced by the character it stands for ("^^5cinput"
// is \input), then comments blanked, unless something can make "%" an ordinary character (a
// verbatim command or environment, a URL, a category change, a command with verbatim
// arguments), in which case comments count. Refused, in this order: the file commands (input,
// @@input, @input, @iinput, openout, write, closeout, include, includeonly, openin, read, readline,
// InputIfFileExists, IfFileExists,
// @iffileonpath, import, subimport, inputfrom, subinputfrom, includefrom, subincludefrom,
// lstinputlisting, verbatiminput, VerbatimInput, BVerbatimInput, LVerbatimInput, inputminted),
// the file queries (filesize, pdffilesize, filemoddate, pdffilemoddate, filedump, pdffiledump,
// mdfivesum, pdfmdfivesum), the picture and driver commands that open any path (XeTeXpicfile,
// XeTeXpdffile, XeTeXpdfpagecount, special, attachfile, textattachfile, embedfile) and what
// builds names or changes how characters are read (scantokens, csname, primitive, UseName,
// ExpandArgs, @nameuse, csuse, letcs, csletcs, ExplSyntaxOn, ProvidesExplPackage,
// ProvidesExplClass, ProvidesExplFile, endlinechar, lccode, uccode, XeTeXinputencoding,
// XeTeXdefaultencoding, XeTeXinputnormalization); an occurrence counts when no ASCII letter
// follows the name. Then "catcode" for a \catcode that is not a written-out assignment, or
// that makes a character other than "\" an escape, other than "^" a superscript, other than
// "~" active, a non-letter of ASCII but "@" a letter, or an ASCII letter anything else. Then
// "includegraphics" or "graphicspath" for a written-out picture path that is absolute, in the
// home folder, on a drive or climbs with "..".
std::optional<std::string> find_unsafe_tex_primitive(std::string_view text);

// "E-RENDER-UNSAFE-TEX: <what> 含文件读写原语 \<name>，出于安全拒绝装配。…"
std::string unsafe_tex_error(std::string_view what, std::string_view primitive);
// The same refusal as an error: "E-CMD-IO" ("errors.cmd.io") whose detail is that text.
AppError unsafe_tex_app_error(std::string_view what, std::string_view primitive);

// The same scan over the plan texts that reach TeX as written (name, subject, notice, group
// titles and instructions) and over a template's raw preamble.
std::expected<void, AppError> find_unsafe_exam_texts(
    const ExamPlan& plan, const std::optional<std::string>& raw_preamble);

// Where one question's text lies in the expanded source: its lines, 1-based and inclusive, as
// TeX numbers them in its messages. A question of a paper with an answer appendix has a second
// place there.
// The folder of the question whose source is `source_path`, relative to the library and with
// "/" separators ("questions/q-1"), as the sentences name it; empty when it cannot be made.
std::string question_folder_text(const std::filesystem::path& library_root,
                                 const std::filesystem::path& source_path);

// A picture refusal of PaperPictures (an error whose context names a "picture") with the
// entries of `place` (where the question stands) added to its context; any other error as it
// was.
AppError placed_picture_refusal(AppError error, json::Object place);

struct QuestionTexLines {
  std::string qid;
  std::size_t number = 0;  // the question's number on the paper
  std::size_t first_line = 0;
  std::size_t last_line = 0;
};

// The expanded source. `question_ref_count` (references the caller counted in the plan) must
// equal resolved.size() and the number of references in `exam_source`; every question lies
// in `library_root`. With `places`, also where each question's text landed, in line order;
// with `pictures`, every question's pictures handed over to TeX through it (paper_pictures.hpp).
std::expected<std::string, AppError> expand_exam_tex(
    std::string_view exam_source, std::size_t question_ref_count,
    const std::vector<ResolvedQuestion>& resolved, ExamVariant variant,
    const std::filesystem::path& library_root, std::vector<QuestionTexLines>* places = nullptr,
    PaperPictures* pictures = nullptr);

// The question whose text holds line `line` of the expanded source, if any.
const QuestionTexLines* question_at_tex_line(const std::vector<QuestionTexLines>& places,
                                             std::size_t line);

// Each answer as "\par\noindent\textbf{<label>}\par\n<body>\n\par\medskip\n".
std::string answer_appendix_tex(const std::vector<AnswerBlock>& blocks);

// `body` in a group whose graphics path is the folder of `source_path` relative to
// `library_root` ("" for the root itself, else ending in "/"), found as written or, through
// links, as both resolve, and after it that folder's "assets/". Refused: a folder that does
// not exist (E-CMD-IO), one outside the library, and one holding NUL, line breaks or braces
// (E-CMD-PARSE); "%", "#" and "^" are read as ordinary characters. With `pictures`, the body's
// pictures are handed over to TeX through it first (its failures are the group's).
std::expected<std::string, AppError> question_graphicspath_group(
    const std::filesystem::path& library_root, const std::filesystem::path& source_path,
    std::string_view body, PaperPictures* pictures = nullptr);

// Every \begin{kvqtypst} … \end{kvqtypst} block replaced by the placeholder box; an
// unterminated block drops the rest of the text.
std::string replace_kvqtypst_blocks(std::string_view text);

}  // namespace kovrin::app
