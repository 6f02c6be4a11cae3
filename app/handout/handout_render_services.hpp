// The render services the handout build runs with in this program (see HandoutRenderServices):
// the render lock of a build folder, the exam-zh template lookup, the TeX file-primitive scan
// and the Typst fallback report, each the least the build needs until the exam render pipeline
// provides them; and the LaTeX build, which this program does not have yet: it fails with
// "[E_CMD_RENDER] 讲义 XeLaTeX 回退构建暂不可用，Typst 排版失败原因见 typst-error-<stamp>.log".
//
//   auto built = build_handout_pdf(library, exam_zh, handout_res, id, now,
//                                  kovrin::app::handout_render_services());
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/handout/handout_build.hpp"

namespace kovrin::app {

HandoutRenderServices handout_render_services();

// The pieces on their own, for tests.
namespace handout_services {

// `.render.lock` in `build_dir`, held as an open-file-description lock (so a second holder in
// this process is refused too) and holding "version=2\npid=<pid>\n". Never waits:
// "[E_CMD_CONFLICT] 讲义构建目录 <dir> 已被另一渲染占用" when held, "[E_CMD_IO] 打开渲染锁 <path>
// 失败: …" when the file cannot be opened (a symbolic link is refused).
std::expected<std::shared_ptr<void>, std::string> lock_build_dir(
    const std::filesystem::path& build_dir);

// `<library>/.templates/exam-zh/default` when it holds `exam-zh.cls`, else
// `<resource>/default`, else `$KOVRIN_EXAM_ZH/default` (folders); else "[E_CMD_NO_TEMPLATE] 找不到
// exam-zh 模板 'default',已查找:" and the places looked at, one per line after "  - ".
std::expected<std::filesystem::path, std::string> find_template(
    const std::filesystem::path& library_root,
    const std::optional<std::filesystem::path>& resource);

// The first of \input, \@@input, \@input, \openout, \write, \closeout, \include,
// \includeonly, \openin, \read, \readline, \InputIfFileExists, \import, \subimport,
// \lstinputlisting, \verbatiminput (in this order) used outside a comment and not followed by
// a letter; its name without the backslash.
std::optional<std::string> unsafe_tex_primitive(std::string_view text);

// Writes `typst-error-<stamp>.log` into the build folder and logs a warning; never fails.
void report_typst_fallback(const std::filesystem::path& build_dir, std::string_view document_id,
                           std::uint64_t now, std::string_view message);

}  // namespace handout_services

}  // namespace kovrin::app
