// The handout build: one stored handout of a library to a PDF in its build folder
// `<library>/.index/build/handout-<id>`, Typst first; when the Typst attempt fails, the failure
// is reported (a `typst-error-<stamp>.log` beside the output) and the LaTeX build typesets the
// same handout with XeLaTeX (handout_latex.hpp).
//
//   auto built = kovrin::app::build_handout_pdf(library, exam_zh, handout_res, "h-1", now,
//                                               kovrin::app::handout_render_services());
//   if (!built) return std::unexpected(built.error());   // E-CMD-IO, E-CMD-MISSING-QID, …
//   show(built->pdf_path);
//
// Failures are exam errors (for a question that uses a TeX file primitive, the "E-CMD-IO" error
// whose detail is the "E-RENDER-UNSAFE-TEX: …" text). The build runs on the caller's thread, holds
// the render lock of its build folder for its whole run and blocks on the Typst worker.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/index/lib_db.hpp"
#include "render/world.hpp"
#include "src/answer_projection.hpp"
#include "src/handout_plan.hpp"

namespace kovrin::app {

// What a build gives, and the reply of rendering a handout. Written compactly as `pdfPath`,
// `texPath` ("" when Typst made the PDF), `warnings` (always empty) and `durationMs`.
struct HandoutRenderResult {
  std::string pdf_path;
  std::string tex_path;
  std::vector<std::string> warnings;
  std::uint64_t duration_ms = 0;
};
std::string serialize_handout_render_result(const HandoutRenderResult& result);

struct HandoutRenderServices;

// What the LaTeX build of a handout is handed after a failed Typst attempt; its questions are
// read with load_handout_question and `services`, as the Typst document's are.
struct HandoutLatexRequest {
  const HandoutPlan& plan;
  LibIndex& index;
  const std::filesystem::path& library_root;
  const std::filesystem::path& build_dir;
  const std::filesystem::path& template_dir;  // the exam-zh template folder
  const std::optional<std::filesystem::path>& resource_handout_dir;
  std::uint64_t now;
  const HandoutRenderServices& services;
};
// The PDF and the LaTeX source the LaTeX build wrote, as displayed paths.
struct HandoutLatexOutput {
  std::string pdf_path;
  std::string tex_path;
  // What the page lacks: the characters the compile set in no font, by question.
  std::vector<std::string> warnings;
};

// The pieces of the exam render pipeline that the handout build stands on, as function
// objects, so that the build can be run against the real ones and tests against their own.
struct HandoutRenderServices {
  // Takes the build folder's render lock without waiting; the lock is held while the handle
  // lives.
  std::function<std::expected<std::shared_ptr<void>, AppError>(
      const std::filesystem::path& build_dir)>
      lock_build_dir;
  // The exam-zh template folder ("default") of the library or the application's resources.
  std::function<std::expected<std::filesystem::path, AppError>(
      const std::filesystem::path& library_root,
      const std::optional<std::filesystem::path>& resource_exam_zh)>
      find_template;
  // The name of the first TeX file-access primitive the text uses, if any.
  std::function<std::optional<std::string>(std::string_view text)> unsafe_tex_primitive;
  // Records a failed Typst attempt; never fails.
  std::function<void(const std::filesystem::path& build_dir, std::string_view document_id,
                     std::uint64_t now, std::string_view message)>
      report_typst_fallback;
  // The XeLaTeX road: writes and compiles the LaTeX document of the handout.
  std::function<std::expected<HandoutLatexOutput, AppError>(const HandoutLatexRequest&)>
      latex_build;
};

// The lines of a heading text (a CR before each LF dropped) joined with single spaces.
std::string handout_heading_text(std::string_view text);

// `<library>/.index/build/handout-<id>`.
std::filesystem::path handout_build_dir(const std::filesystem::path& library_root,
                                        std::string_view document_id);

// The source of question `qid`: looked up in the index (E-CMD-IO "查 qid <id> 失败: …",
// E-CMD-MISSING-QID "qid <id> 在题库中不存在"), read as UTF-8 (E-CMD-IO "读题源 <path> 失败:
// …"), one leading byte-order mark removed, CR LF made LF, and refused when it uses a TeX
// file-access primitive ("E-RENDER-UNSAFE-TEX: 题目 <id> 的源码 含文件读写原语 \<name>，…").
std::expected<std::pair<std::filesystem::path, std::string>, AppError> load_handout_question(
    LibIndex& index, const std::filesystem::path& library_root, std::string_view qid,
    const HandoutRenderServices& services);

// "来源：<source>" and "难度：<difficulty>" from the question's META block, each when its flag
// is set and the value is not empty, joined with "；"; none when neither is shown.
std::optional<std::string> handout_meta_line(std::string_view text, bool show_source,
                                             bool show_difficulty);

// What both documents of a handout carry while their questions are appended: where the
// questions are read from, the running count of the handout's questions (raised at the start
// of every question) and the plan's display flags.
struct HandoutQuestionWalk {
  LibIndex& index;
  const std::filesystem::path& library_root;
  const HandoutRenderServices& services;
  std::uint64_t question_counter = 0;
  bool show_source = false;
  bool show_difficulty = false;
  AnswerDisplay answer_display = AnswerDisplay::Hidden;
};
HandoutQuestionWalk handout_question_walk(const HandoutPlan& plan, LibIndex& index,
                                          const std::filesystem::path& library_root,
                                          const HandoutRenderServices& services);

// A question as both documents read it: its source (load_handout_question), refused when
// nothing but white space follows its META block (E-CMD-PARSE "题目 <qid> 没有题目内容"), and
// its answer projection (E-CMD-PARSE "题目 <qid> 答案投影失败: …").
struct HandoutQuestion {
  std::filesystem::path path;
  std::string text;
  AnswerProjection projection;
};
std::expected<HandoutQuestion, AppError> read_handout_question(const HandoutQuestionWalk& walk,
                                                               std::string_view qid);

// The blocks of `plan` in order: each question of an example or practice block goes to
// `question` with its label ("例题 <E>", then "变式 <E>.<j>" for its variations, and "练习 <P>";
// examples and practice questions are counted apart through the whole handout), every other
// block to `other`. The first failing question ends the walk with its message.
using HandoutQuestionStep =
    std::function<std::expected<void, AppError>(std::string_view qid, std::string_view label)>;
std::expected<void, AppError> walk_handout_blocks(
    const HandoutPlan& plan, const HandoutQuestionStep& question,
    const std::function<void(const HandoutBlock&)>& other);

// The Typst document of one handout while it is written.
struct HandoutTypstContext {
  HandoutQuestionWalk walk;
  std::string source;
  std::vector<render::TypstQuestion> questions;
  std::vector<std::pair<std::string, std::string>> appendix;  // (label, answer source id)
};

// Appends one question under `label`: the bold label, the optional source and difficulty
// line, and the include of its own source "hq<N>-<qid>"; its answers inline, in an appendix
// source "ha<N>-<qid>", or not at all, as the plan says.
std::expected<void, AppError> append_handout_question(HandoutTypstContext& ctx,
                                                      std::string_view qid, std::string_view label);

// The whole Typst document of a plan and its question sources (no compile).
std::expected<std::pair<std::string, std::vector<render::TypstQuestion>>, AppError>
handout_typst_document(const HandoutPlan& plan, LibIndex& index,
                       const std::filesystem::path& library_root,
                       const HandoutRenderServices& services);

// The build of stored handout `document_id`; `now` (Unix seconds) names the output files.
// `compile` turns the main source and question sources into PDF bytes with the template
// folder (the engine's document render by default).
using HandoutTypstCompile = std::function<std::expected<std::string, std::string>(
    std::string main, std::vector<render::TypstQuestion> questions,
    const std::filesystem::path& template_dir)>;
std::expected<HandoutRenderResult, AppError> build_handout_pdf(
    const std::filesystem::path& library_root,
    const std::optional<std::filesystem::path>& resource_exam_zh,
    const std::optional<std::filesystem::path>& resource_handout, std::string_view document_id,
    std::uint64_t now, const HandoutRenderServices& services,
    const HandoutTypstCompile& compile = {});

}  // namespace kovrin::app
