// The XeLaTeX road of a handout build: the LaTeX document of a handout for the exam-zh class,
// the handout macro package put beside it, and the compile that turns both into
// `handout-<stamp>.pdf` when the Typst attempt has failed.
//
//   auto tex = kovrin::app::handout_tex_document(plan, index, library, services);
//   if (!tex) return std::unexpected(tex.error());   // E-CMD-MISSING-QID, E-CMD-PARSE, …
//
//   auto built = kovrin::app::build_handout_latex(request);   // macros, .tex, xelatex
//   if (built) show(built->pdf_path);
//
// Titles, headings, summaries, labels and source lines are escaped as LaTeX text; question
// texts are question language and go in as they are, each in a group whose graphics path is
// the question's own folder. Failures are exam errors (an unsafe primitive is the "E-CMD-IO"
// error whose detail is "E-RENDER-UNSAFE-TEX: …"); the first failing question ends the document,
// and files written so far stay in the build folder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/exam/paper_pictures.hpp"
#include "app/handout/handout_build.hpp"
#include "app/index/lib_db.hpp"
#include "src/handout_plan.hpp"

namespace kovrin::app {

inline constexpr std::string_view kHandoutMacrosFile = "kovrin-handout-macros.sty";

// Copies `<resource handout folder>/default/kovrin-handout-macros.sty` into the build folder,
// replacing an earlier copy atomically. A source that is missing or not a regular file (links
// followed): E-CMD-NO-TEMPLATE "讲义宏资源不存在: <source>"; a failed copy:
// E-CMD-IO "准备讲义宏失败: <system error>".
std::expected<void, AppError> prepare_handout_macros(
    const std::filesystem::path& build_dir, const std::filesystem::path& resource_handout_dir);

// Where one question's text lies in a handout's LaTeX document: its lines, 1-based and
// inclusive, as TeX numbers them in its messages, the label the handout gives it ("例题 1") and
// its source file. A question whose answers are inline or in the appendix has a second place.
struct HandoutTexPlace {
  std::string qid;
  std::string label;
  std::filesystem::path source_path;
  std::size_t first_line = 0;
  std::size_t last_line = 0;
};

// The LaTeX document of one handout while it is written.
struct HandoutTexContext {
  HandoutQuestionWalk walk;
  std::string appendix;  // the collected appendix entries
  // Where the questions' pictures are handed over to TeX (paper_pictures.hpp), if anywhere.
  PaperPictures* pictures = nullptr;
  // Where each question's text went, as byte ranges of the document or (appendix set) of the
  // appendix; lines are counted once the document is whole.
  struct Span {
    std::string qid, label;
    std::filesystem::path source_path;
    std::size_t start = 0, end = 0;
    bool in_appendix = false;
  };
  std::vector<Span> spans;
};

// Appends question `qid` under `label` to `document`: the label macro, the question numbered
// with the running count of the handout's questions, the optional source and difficulty line,
// and its answers inline, in the context's appendix, or not at all, as the context says.
// Fails with the loader's messages, E-CMD-PARSE "题目 <qid> 没有题目内容",
// E-CMD-PARSE "题目 <qid> 答案投影失败: …" and those of the graphics-path group.
std::expected<void, AppError> append_handout_question_tex(HandoutTexContext& ctx,
                                                          std::string& document,
                                                          std::string_view qid,
                                                          std::string_view label);

// The whole LaTeX document of `plan`: the meta header, the exam-zh preamble with both macro
// packages, every block in order and, for answers in an appendix, the "参考答案与解析" section
// on a page of its own; with `pictures`, the questions' pictures handed over to TeX through it;
// with `places`, where each question's text landed, in document order. No partial document is
// returned.
std::expected<std::string, AppError> handout_tex_document(
    const HandoutPlan& plan, LibIndex& index, const std::filesystem::path& library_root,
    const HandoutRenderServices& services, PaperPictures* pictures = nullptr,
    std::vector<HandoutTexPlace>* places = nullptr);

// What the page lacks of the characters the compile of `tex` set in no font, as its log names
// them: one warning per question whose places hold some ("<label>（<qid>）里的 …"), in the order
// the handout first places them, and one for those only the handout's own texts hold.
std::vector<std::string> handout_missing_character_warnings(
    std::string_view log, std::string_view tex, const std::vector<HandoutTexPlace>& places);

// A failed compile of `tex` told with where it stopped, read off its `log`: when the failing
// line lies in a question, the error's context names it as the handout does and where its
// pictures belong ({"qid", "label", "folder" (relative to the library), "picture" (the one the
// picture guard refused, or null)}); any other failure comes back as it was.
AppError placed_handout_failure(AppError error, const std::filesystem::path& log,
                                const std::filesystem::path& tex,
                                const std::vector<HandoutTexPlace>& places,
                                const std::filesystem::path& library_root);

// The fallback compile after a failed Typst attempt: both macro packages into the build folder,
// `handout-<stamp>.tex` written, xelatex run over it (its budget and passes), and the paths of
// the PDF and the .tex in the system's own form. Adds E-CMD-NO-TEMPLATE "找不到打包 handout
// 模板资源目录" (no resource handout folder), E-CMD-IO "写讲义 TeX <path> 失败: …" and
// E-CMD-RENDER "讲义编译后未生成 PDF: <path>" to the messages of the steps it runs.
std::expected<HandoutLatexOutput, AppError> build_handout_latex(const HandoutLatexRequest& request);

}  // namespace kovrin::app
